// Motion mask: rolling deviation, grey opening, 19 x 19 maximum, threshold, binary
// clean-up and the run test.
#include "quelda/algo/MotionMask.hpp"

#include "GpuResources.hpp"
#include "RunHistory.hpp"
#include "kernels/cu_mask.h"
#include "kernels/cu_max_filter.h"
#include "kernels/cu_rolling_lss.h"
#include "kernels/cu_rolling_std.h"
#include "kernels/cu_spatial_morph.h"
#include "kernels/cu_threshold.h"
#include "loguru.hpp"

namespace Quelda::Algo {

namespace {
// Turns a sequence of maps into a per-pixel motion mask. Each call of process() stores the map in
// a ring, updates the rolling deviation, and passes the result through filters, a threshold and
// binary clean-up to the run test. Ring, sums, run history and countdown carry state from call to
// call, so maps must arrive in order and reset() starts the sequence afresh. Two work maps serve
// nearly all intermediate steps, first as floats and then as words.
constexpr unsigned kThresholdOver = 3;

// Lets a float work map hold a binary mask once its float values are no longer needed; both
// element types have the same size on the GPU.
unsigned* words(float* map) {
  return reinterpret_cast<unsigned*>(map);
}
}  // namespace

unsigned MotionMask::historyLength(unsigned sigFilterSWin, unsigned sigFilterLWin) {
  return detail::runHistoryLength(sigFilterSWin, sigFilterLWin);
}

float MotionMask::thresholdOf(std::uint32_t sensitivity) const {
  switch (sensitivity) {
    case Low:
      return _config.motionThresholdLow;
    case Normal:
      return _config.motionThresholdNormal;
    case High:
      return _config.motionThresholdHigh;
    case VeryHigh:
      return _config.motionThresholdVeryHigh;
    default:
      return _config.motionThreshold;  // left as configured
  }
}

MotionMask::MotionMask(FrameConfig const& map, MotionMaskConfig& config, std::weak_ptr<unsigned> badPxlsMap,
                       bool useDefaultStream)
    : _map(map),
      _pixels(map.width * map.height),
      _config(config),
      _useDefaultStream(useDefaultStream),
      _period(config.tstdPeriod),
      _history(historyLength(config.sigFilterSWin, config.sigFilterLWin)),
      _gpu(std::make_unique<detail::GpuResources>()) {
  // Sensitivity takes precedence over the configured threshold, which survives only if the
  // sensitivity is none of the four known levels.
  _config.motionThreshold = thresholdOf(_config.sensitivity);
  if (_history > kMaxHistory) {
    finish(kOutOfRange);
    return;
  }
  finish(kResourceFailure);
  if (!_useDefaultStream && !_gpu->createStreams(&_stream, 1)) return;
  _a = _gpu->device<float>(_pixels);
  _b = _gpu->device<float>(_pixels);
  // One map more than the period, so the map leaving the window is still there when the new one
  // enters.
  _ring = _gpu->device<float>(static_cast<std::size_t>(_period + 1) * _pixels);
  _sum = _gpu->device<double>(_pixels);
  _sumSq = _gpu->device<double>(_pixels);
  _runHistory = _gpu->device<unsigned>(_pixels);
  if (!_a || !_b || !_ring || !_sum || !_sumSq || !_runHistory) return;

  finish(kGpuFailure);
  _badPxlsMap = badPxlsMap.lock();
  if (!_badPxlsMap) {
    LOG_F(ERROR, "badPxlsMap.lock() failed in MotionMask");
    return;
  }
  // Has to be set before reset(), which refuses to run without the complete set of buffers.
  _buffersComplete = true;
  _initialized = reset() == kOk;
}

MotionMask::~MotionMask() = default;

// Ring and sums must be cleared together, since the sums describe the ring's contents. The clears
// are queued on the same stream as the kernels and so take effect before the next map is
// processed.
int MotionMask::reset() {
  if (!_buffersComplete) return finish(kIncompleteReset);
  std::lock_guard<std::mutex> lock(_mutex);
  finish(kGpuFailure);
  _slot = 0;
  _countdown = _period;
  const std::size_t ringBytes = static_cast<std::size_t>(_period + 1) * _pixels * sizeof(float);
  if (cudaMemsetAsync(_ring, 0, ringBytes, _stream) != cudaSuccess ||
      cudaMemsetAsync(_sum, 0, _pixels * sizeof(double), _stream) != cudaSuccess ||
      cudaMemsetAsync(_sumSq, 0, _pixels * sizeof(double), _stream) != cudaSuccess ||
      cudaMemsetAsync(_runHistory, 0, _pixels * sizeof(unsigned), _stream) != cudaSuccess)
    return kGpuFailure;
  return finish(kOk);
}

int MotionMask::process(float const* map, unsigned* mask, bool& ready) {
  if (!_initialized) return kNotReady;
  std::lock_guard<std::mutex> lock(_mutex);
  const unsigned w = _map.width;
  const unsigned h = _map.height;
  const unsigned pitch = _map.pitch;
  // Bad pixels enter the window as 0, so they never show motion.
  cuMask_f(map, _badPxlsMap.get(), _ring + static_cast<std::size_t>(_slot) * _pixels, _pixels, 0.0f, _stream);
  // After the newest slot comes the one written a full period ago. With period 4 there are five
  // slots, and slot 4 is followed by slot 0, which is also where the next map goes.
  const unsigned oldest = (_slot + 1) % (_period + 1);
  cuRollingSTD_f(_ring, _period, _pixels, _pixels, oldest, _slot, _sum, _sumSq, _a, _stream);
  _slot = oldest;

  // Grey opening, spread, threshold.
  cuGsErode4x4Rect(_a, _b, w, h, pitch, _stream);
  cuGsDilate4x4Rect(_b, _a, w, h, pitch, _stream);
  cuMaxFilter19x19_f(_a, _b, w, h, pitch, pitch, _stream);
  cuTestThreshold_f(_b, words(_a), _pixels, kThresholdOver, _config.motionThreshold, _stream);

  // Binary clean-up, alternating between the two work maps; the result ends in B.
  cuBinClose4x4Rect(words(_a), words(_b), w, h, pitch, _stream);
  cuBinOpen2x2Rect(words(_b), words(_a), w, h, pitch, _stream);
  cuBinDilate4x4Rect(words(_a), words(_b), w, h, pitch, _stream);
  cuBinClose2x2Rect(words(_b), words(_a), w, h, pitch, _stream);
  cuBinClose2x5Rect(words(_a), words(_b), w, h, pitch, _stream);
  cuBinClose2x5Rect(words(_b), words(_a), w, h, pitch, _stream);
  cuBinClose2x5Rect(words(_a), words(_b), w, h, pitch, _stream);

  cuRollingLSSFilter(words(_b), _runHistory, mask, _pixels, _config.sigFilterSWin, _history, _stream);
  if (_countdown > 0) --_countdown;
  // The mask is written on every call, but ready stays false until a full period of maps has
  // arrived: with period 4, from the fourth call after a reset.
  ready = _countdown == 0;
  if (!_useDefaultStream && cudaStreamSynchronize(_stream) != cudaSuccess) return finish(kGpuFailure);
  return finish(kOk);
}

// Only stores the switch; process() computes the mask the same way in either state.
int MotionMask::setMovementMasking(bool enable) {
  _config.enableMovementMask = enable;
  return kOk;
}

int MotionMask::setMotionMaskSensitivty(MotionMaskSensitivity_t sensitivity) {
  // Rejected before anything is stored, so sensitivity and threshold keep matching each other.
  if (sensitivity > VeryHigh) return kInvalidArgument;
  _config.sensitivity = sensitivity;
  _config.motionThreshold = thresholdOf(sensitivity);
  return kOk;
}

}  // namespace Quelda::Algo
