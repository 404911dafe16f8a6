// Detection maps and threat levels: safety map and window tests, emissions ring and scale,
// long-term accumulation and its finalisation, bad-pixel overlay.
#include "quelda/algo/PostProcess.hpp"

#include <algorithm>
#include <cmath>

#include "GpuResources.hpp"
#include "kernels/cu_detection_map.h"
#include "kernels/cu_estimate_threat.h"
#include "kernels/cu_integral_image.h"
#include "kernels/cu_median_filter.h"
#include "kernels/cu_multiply.h"
#include "kernels/cu_reduce.h"
#include "kernels/cu_remap.h"
#include "kernels/cu_rolling_sum.h"
#include "kernels/cu_subadd.h"
#include "loguru.hpp"

namespace Quelda::Algo {

namespace {

// Filter codes passed to cuIntegralImage_u32: the high-threat test uses kFilterAboveOne, the
// low-threat test kFilterNonZero, and the valid mask is integrated with kFilterNone.
constexpr unsigned kFilterNonZero = 1;  // integral-image filters
constexpr unsigned kFilterAboveOne = 2;
constexpr unsigned kFilterNone = 0;
// 65535 squared is 4294836225, just below 2^32; a side of 65536 would make the unsigned area wrap
// to 0.
constexpr unsigned kMaxWindowSide = 65535;  // its square still fits 32 bits
constexpr unsigned kMinAccMinutes = 5;
constexpr unsigned kMaxAccMinutes = 1440;

bool validDistance(float workDistance) {
  // isfinite turns away NaN and infinity, the comparison zero and negative distances, so the pixel
  // size derived from an accepted distance can be used as a divisor.
  return std::isfinite(workDistance) && workDistance > 0.0f;
}

// Working distance (metres) to the size of one pixel in centimetres.
float pixelSizeAt(float workDistance, float ifov) {
  // The factor 100 turns metres into centimetres: 10 m with an ifov of 0.001 gives 1 cm per pixel.
  return workDistance * 100.0f * ifov;
}

// Inverts a 0/1 motion mask into `out` and multiplies it with `mask`.
// False when a launch failed.
bool maskOutMotion(unsigned const* motionMask, unsigned const* mask, unsigned* out, unsigned n,
                   cudaStream_t stream) {
  // The remap swaps 0 and 1, so moving pixels become 0 and the product clears them from the mask.
  // Both steps write to `out` and leave the inputs untouched; the product is not launched if the
  // remap failed.
  return cuRemap_u32(motionMask, out, n, 0, 1, 1, 0, stream) == cudaSuccess &&
         cuMultiply_u32(out, mask, out, n, stream) == cudaSuccess;
}

}  // namespace

// Acquires all GPU resources up front and records the outcome through finish(); an early return
// skips _initialized = true, which the map methods test first. _slotPitch rounds the pixel count
// up to an even number, so 15 pixels take 16 elements. _lo and _hi turn the clamp fractions into
// frame counts by truncation: a period of 30 and a threshold of 0.25 give 7.
PostProcess::PostProcess(FrameConfig const& map, PostProcessConfig const& config, float workDistance,
                         bool useDefaultStream)
    : _map(map),
      _pixels(map.width * map.height),
      _slotPitch(map.width * map.height + ((map.width * map.height) & 1u)),
      _config(config),
      _useDefaultStream(useDefaultStream),
      _lo(static_cast<unsigned>(static_cast<float>(config.emissionsTSumPeriod) *
                                config.emissionsLowClampThresh)),
      _hi(static_cast<unsigned>(static_cast<float>(config.emissionsTSumPeriod) *
                                config.emissionsHighClampThresh)),
      _clock([] { return std::chrono::steady_clock::now(); }),
      _gpu(std::make_unique<detail::GpuResources>()) {
  // Recorded in advance so that each bare return below already reports a resource failure; it is
  // replaced by kOk once everything is allocated.
  finish(kResourceFailure);
  // Each stream is paired with its own mutex in the methods, so safety, emissions and bad-pixel
  // maps can be made concurrently.
  if (!_useDefaultStream) {
    cudaStream_t streams[3];
    if (!_gpu->createStreams(streams, 3)) return;
    _safety = streams[0];
    _emissions = streams[1];
    _badPixels = streams[2];
  }
  const unsigned period = _config.emissionsTSumPeriod;
  // One slot more than the summing period keeps the slot just written and the oldest slot
  // distinct, since the rolling sum takes both. The cast comes before the product so that the
  // element count is not computed in 32 bits.
  _emissionsRing = _gpu->device<unsigned>(static_cast<std::size_t>(period + 1) * _slotPitch);
  _emissionsSum = _gpu->device<unsigned>(_pixels);
  _longTerm = _gpu->device<float>(_pixels);
  bool allocated = _emissionsRing && _emissionsSum && _longTerm;
  // After one failed allocation the && skips the remaining ones, and the check below ends
  // construction.
  for (unsigned*& s : _scratch) allocated = allocated && (s = _gpu->device<unsigned>(_pixels)) != nullptr;
  _emissionsScratch = _gpu->device<unsigned>(_pixels);
  if (!allocated || !_emissionsScratch) return;
  // Mapped host memory: the reduction writes through the device address and the host reads the
  // same word after a wait, without a copy.
  _orWord = _gpu->mappedHost<unsigned>(1, _orWordDevice);
  if (_orWord == nullptr) return;
  finish(kOk);
  // Starts as finalised so that the first resetLongTermEmissionsMap is accepted; that call zeroes
  // the accumulator and takes the start time, so it belongs before the first accumulation.
  _finalized = true;
  _initialized = true;
  // A distance that is not a finite positive number leaves the pixel size at 0: no window
  // test can pass until a valid range is set.
  if (validDistance(workDistance)) _pixelSize = pixelSizeAt(workDistance, _config.ifov);
}

PostProcess::~PostProcess() = default;

bool PostProcess::synchronise(cudaStream_t stream) const {
  // On the default stream nothing is waited for, so true does not mean there that the queued work
  // has finished.
  return _useDefaultStream || cudaStreamSynchronize(stream) == cudaSuccess;
}

unsigned PostProcess::windowSide(unsigned diameter) const {
  // Read once, so that the check and the division use the same value.
  const float size = _pixelSize;
  // The negated comparison also catches NaN. A result of 0 tells threatTest that there is no
  // window.
  if (!(size > 0.0f)) return 0;
  const float side = static_cast<float>(diameter) / size;
  // A tiny pixel size is capped, not converted out of range.
  if (side >= static_cast<float>(kMaxWindowSide)) return kMaxWindowSide;
  // Truncates to whole pixels: a diameter of 100 cm at 0.75 cm per pixel is 133.3 and gives 133,
  // while a cloud smaller than one pixel gives 0.
  return static_cast<unsigned>(side);
}

// Returns 1 for a threat, 0 for none, or kGpuFailure, which the caller tells apart by its sign.
// Both inputs become integral images, then sums over side x side windows, and cuEstimateThreat
// judges the two sets of sums. The caller must hold _mutex: all four buffers taken here are
// overwritten, including _scratch[0], where the motion-masked valid mask may have been built. The
// detection map must therefore be complete before this call.
int PostProcess::threatTest(unsigned const* validMask, unsigned const* detectionMap, ThreatTest const& test) {
  const unsigned side = windowSide(test.diameter);
  if (side == 0) return 0;  // no window: the test cannot pass
  const unsigned area = side * side;
  const unsigned w = _map.width;
  const unsigned h = _map.height;
  unsigned* temp = _scratch[0];
  unsigned* integral = _scratch[1];
  unsigned* validCounts = _scratch[2];
  unsigned* detectionCounts = _scratch[3];
  if (cuIntegralImage_u32(validMask, integral, temp, w, h, w, kFilterNone, _safety) != cudaSuccess)
    return kGpuFailure;
  cuSumWindow_u32(integral, validCounts, w, h, w, side, side, _safety);
  // Reuses the integral and temp buffers of the valid mask; its window sums were queued earlier on
  // the same stream, so they are read before being overwritten.
  if (cuIntegralImage_u32(detectionMap, integral, temp, w, h, w, test.filter, _safety) != cudaSuccess)
    return kGpuFailure;
  cuSumWindow_u32(integral, detectionCounts, w, h, w, side, side, _safety);
  // Asks for a coverage worth at least three valid pixels, however small the window. With side 2
  // the area is 4 and 3/4 = 0.75 overrides a validThresh of 0.5; with side 10 the floor is only
  // 0.03.
  const float coverage = std::max(3.0f / static_cast<float>(area), test.validThresh);
  const unsigned char found =
      cuEstimateThreat(validCounts, detectionCounts, _pixels, area, coverage, test.detectionThresh, _safety);
  // Singled out before the result is reduced to 0 or 1, otherwise a failed run would read as "no
  // threat".
  if (found == cuThreatFailed) return kGpuFailure;
  return found == cuThreatFound ? 1 : 0;
}

// Makes the detection map of one frame, ORs all its words into one, and runs the window tests only
// when that word is not zero. The high-threat test goes first and settles the level when it
// passes.
int PostProcess::genSafetyDetectionMap(unsigned const* validMask, unsigned const* motionMask, bool maskMotion,
                                       unsigned const* gasMask, float const* concentration,
                                       unsigned* detectionMap, DetectionLevel* level) {
  if (!_initialized) return kNotReady;
  // Held to the end: the scratch buffers, the OR word and the thresholds all have to stay the same
  // for the whole map.
  std::lock_guard<std::mutex> lock(_mutex);
  // Clears the status of an earlier call, because the successful exits below return kOk without
  // passing through finish().
  finish(kOk);
  unsigned const* mask = validMask;
  bool made = true;
  if (maskMotion) {
    // The masked copy goes to scratch, so the caller's valid mask is left as it is and can still
    // serve the window tests.
    made = maskOutMotion(motionMask, validMask, _scratch[0], _pixels, _safety);
    mask = _scratch[0];
  }
  // The alarm threshold is derived from this one: a warning threshold of 50 with a multiplier of 2
  // gives 100.
  const float warning = _config.warningDetectionThresh;
  // The word is the previous frame's until the reduction writes it: cleared first, and a
  // failed map or reduction is a failure, never a verdict on the old word.
  *_orWord = 0;
  // Failures are gathered in `made` rather than returned at once, so that the wait below also
  // covers work launched before the failure.
  made = made &&
         cuGenDetectionMap(mask, gasMask, concentration, detectionMap, warning,
                           warning * _config.alarmDetectionMultiplier, _pixels, _safety) == cudaSuccess &&
         cuReduceBitwiseOr_u32(detectionMap, _orWordDevice, _pixels, _safety) == cudaSuccess;
  // The word is read on the host next: wait for it also on the default stream.
  const bool waited = cudaStreamSynchronize(_safety) == cudaSuccess;
  if (!made || !waited) return finish(kGpuFailure);
  // A null level asks for the map alone and skips the window tests.
  if (level == nullptr) return kOk;
  *level = DL_NO_DETECTION;
  // A zero OR means that no pixel of the map has a bit set, so there is nothing for the windows to
  // find.
  if (*_orWord == 0) return kOk;

  const ThreatTest high{_config.alarmCloudDiameter, kFilterAboveOne, _config.highThreatValidThresh,
                        _config.highThreatDetectionThresh};
  const ThreatTest low{_config.warningCloudDiameter, kFilterNonZero, _config.lowThreatValidThresh,
                       _config.lowThreatDetectionThresh};
  int found = threatTest(validMask, detectionMap, high);
  // On failure *level still holds DL_NO_DETECTION, so a caller must check the status before it
  // believes the level.
  if (found < 0) return finish(found);
  if (found == 1) {
    *level = DL_HIGH_THREAT;
    return kOk;
  }
  // Reached only with at least one detected pixel: if this wider criterion fails too, the result
  // is DL_NO_THREAT, which differs from DL_NO_DETECTION.
  found = threatTest(validMask, detectionMap, low);
  if (found < 0) return finish(found);
  *level = found == 1 ? DL_LOW_THREAT : DL_NO_THREAT;
  return kOk;
}

// Stores the frame's emissions mask in the ring, updates the per-pixel sum over the period,
// smooths it and maps the range _lo to _hi onto 0 to 255. The order of calls is the order of
// frames, since each call advances the ring by one slot.
int PostProcess::genEmissionsDetectionMap(unsigned const*, unsigned const* motionMask, bool maskMotion,
                                          unsigned const* emissionsMask, unsigned* emissionsMap) {
  if (!_initialized) return kNotReady;
  std::lock_guard<std::mutex> lock(_emissionsMutex);
  const unsigned period = _config.emissionsTSumPeriod;
  unsigned* slot = _emissionsRing + static_cast<std::size_t>(_emissionsSlot) * _slotPitch;
  if (maskMotion) {
    // A failed mask leaves an old frame's mask in the slot, as a failed copy would.
    if (!maskOutMotion(motionMask, emissionsMask, slot, _pixels, _emissions)) return finish(kGpuFailure);
  } else if (cudaMemcpyAsync(slot, emissionsMask, _pixels * sizeof(unsigned), cudaMemcpyDeviceToDevice,
                             _emissions) != cudaSuccess) {
    // The slot index has not moved yet, so the next frame writes to this same slot again.
    return finish(kGpuFailure);
  }
  // In a ring of period + 1 slots the one after the newest is the oldest: with period 3 and newest
  // slot 3, it is slot 0. It is also the next to be overwritten, so it becomes the current slot
  // below.
  const unsigned oldest = (_emissionsSlot + 1) % (period + 1);
  cuRollingSum_u32(_emissionsRing, period, _pixels, _slotPitch, oldest, _emissionsSlot, _emissionsSum,
                   _emissions);
  _emissionsSlot = oldest;
  // Filtered into a separate buffer because _emissionsSum is carried over to the next rolling sum
  // and must stay unfiltered.
  cuMedianFilter3x3_u32(_emissionsSum, _emissionsScratch, _map.width, _map.height, _map.width, _map.width,
                        _emissions);
  cuRemap_u32(_emissionsScratch, emissionsMap, _pixels, _lo, _hi, 0, 255, _emissions);
  if (!synchronise(_emissions)) return finish(kGpuFailure);
  return finish(kOk);
}

// Ring, sum and slot index start over together, since the sum has to agree with the frames held in
// the ring.
int PostProcess::resetEmissionsMap() {
  if (!_initialized) return kNotReady;
  std::lock_guard<std::mutex> lock(_emissionsMutex);
  _emissionsSlot = 0;
  const std::size_t ringBytes =
      static_cast<std::size_t>(_config.emissionsTSumPeriod + 1) * _slotPitch * sizeof(unsigned);
  if (cudaMemsetAsync(_emissionsRing, 0, ringBytes, _emissions) != cudaSuccess ||
      cudaMemsetAsync(_emissionsSum, 0, _pixels * sizeof(unsigned), _emissions) != cudaSuccess ||
      !synchronise(_emissions))
    return finish(kGpuFailure);
  return finish(kOk);
}

// Adds one concentration map to the long-term sum while the accumulation time lasts. Once it is
// over, maps are ignored and *stopped becomes true, but the status is still kOk; `stopped` may be
// null.
int PostProcess::accumulateLELmMaps(float const* concentration, bool* stopped) {
  if (!_initialized) return kNotReady;
  std::lock_guard<std::mutex> lock(_emissionsMutex);
  // Read under the lock at each call, so a new duration also applies to an accumulation already
  // under way.
  const auto period = std::chrono::minutes(_config.emissionsMaxAccDuration);
  const bool over = _clock() - _accumulationStart >= period;
  if (!over) {
    cuAdd_f(_longTerm, concentration, _longTerm, _pixels, _emissions);
    ++_accumulated;
  }
  if (stopped != nullptr) *stopped = over;
  if (!synchronise(_emissions)) return finish(kGpuFailure);
  return finish(kOk);
}

int PostProcess::finalizeEmissionsMap(unsigned* longTermMap) {
  if (!_initialized) return kNotReady;
  std::lock_guard<std::mutex> lock(_emissionsMutex);
  LOG_F(9, "_numAccEmDetMaps = %d", static_cast<int>(_accumulated));
  // Borrows the emissions scratch for a single float; the emissions map uses that buffer under the
  // same mutex and refills it before reading.
  float* maximumDevice = reinterpret_cast<float*>(_emissionsScratch);
  float maximum = 0.0f;
  // The scratch holds the emissions map's leftovers until the reduction overwrites it.
  if (cuReduceMax_f(_longTerm, maximumDevice, _pixels, _emissions) != cudaSuccess) {
    cudaStreamSynchronize(_emissions);  // a first pass may still be running
    return finish(kGpuFailure);
  }
  // `maximum` is a local that the host reads next, so this copy is waited for on the default
  // stream as well.
  if (cudaMemcpyAsync(&maximum, maximumDevice, sizeof(float), cudaMemcpyDeviceToHost, _emissions) !=
          cudaSuccess ||
      cudaStreamSynchronize(_emissions) != cudaSuccess)
    return finish(kGpuFailure);
  LOG_F(9, "maxAccVal = %.2f", maximum);
  const bool scaled =
      cuRemap_f_to_u32(_longTerm, longTermMap, _pixels, 255.0f / maximum, 0, 255, _emissions) == cudaSuccess;
  // The wait stands first so that it runs even when the remap failed to launch.
  if (!synchronise(_emissions) || !scaled) return finish(kGpuFailure);
  _finalized = true;
  return finish(kOk);
}

int PostProcess::resetLongTermEmissionsMap() {
  if (!_initialized) return kNotReady;
  std::lock_guard<std::mutex> lock(_emissionsMutex);
  // A reset is refused until a map has been finalised, so accumulated data is not dropped before
  // it has been turned into a map.
  if (!_finalized) return finish(kNotFinalised);
  if (cudaMemsetAsync(_longTerm, 0, _pixels * sizeof(float), _emissions) != cudaSuccess ||
      !synchronise(_emissions))
    return finish(kGpuFailure);
  // Changed only after the memory was cleared: when clearing fails, _finalized is still true and
  // the reset can be repeated.
  _accumulated = 0;
  _accumulationStart = _clock();
  _finalized = false;
  return finish(kOk);
}

int PostProcess::genBadPixelsOverlayMap(unsigned const* validMask, unsigned* overlay) {
  if (!_initialized) return kNotReady;
  std::lock_guard<std::mutex> lock(_badPixelsMutex);
  // Swaps the meaning of the mask: an invalid pixel (0) becomes 255 in the overlay, a valid one
  // (1) becomes 0.
  cuRemap_u32(validMask, overlay, _pixels, 0, 1, 255, 0, _badPixels);
  if (!synchronise(_badPixels)) return finish(kGpuFailure);
  return finish(kOk);
}

int PostProcess::setRange(float workDistance) {
  return setPixelSizeByRange(workDistance);
}

int PostProcess::setPixelSizeByRange(float workDistance) {
  // A rejected distance leaves the previous pixel size in force.
  if (!validDistance(workDistance)) return kOutOfRange;
  _pixelSize = pixelSizeAt(workDistance, _config.ifov);
  return kOk;
}

int PostProcess::setLongTermEmissionsDration(unsigned minutes) {
  // Both limits are accepted, from 5 minutes to 24 hours.
  if (minutes < kMinAccMinutes || minutes > kMaxAccMinutes) return kOutOfRange;
  std::lock_guard<std::mutex> lock(_emissionsMutex);
  _config.emissionsMaxAccDuration = minutes;
  return kOk;
}

int PostProcess::setSafetyParams(float warningDetectionThresh, float alarmDetectionMultiplier,
                                 unsigned warningCloudDiameter, unsigned alarmCloudDiameter) {
  // Limits are inclusive, and NaN fails the comparisons. All four values are checked before one is
  // stored, so a rejected call changes nothing.
  const bool valid = warningDetectionThresh >= 20.0f && warningDetectionThresh <= 200.0f &&
                     alarmDetectionMultiplier >= 1.5f && alarmDetectionMultiplier <= 3.0f &&
                     warningCloudDiameter >= 100 && warningCloudDiameter <= 500 &&
                     alarmCloudDiameter >= 100 && alarmCloudDiameter <= 500;
  if (!valid) return kOutOfRange;
  // Between two safety maps, so that one map never mixes old and new values.
  std::lock_guard<std::mutex> lock(_mutex);
  _config.warningDetectionThresh = warningDetectionThresh;
  _config.alarmDetectionMultiplier = alarmDetectionMultiplier;
  _config.warningCloudDiameter = warningCloudDiameter;
  _config.alarmCloudDiameter = alarmCloudDiameter;
  return kOk;
}

// _accumulationStart is not converted to the new clock, so set the clock before
// resetLongTermEmissionsMap; otherwise elapsed time would be the difference between two time
// sources.
void PostProcess::setClock(Clock clock) {
  std::lock_guard<std::mutex> lock(_emissionsMutex);
  _clock = std::move(clock);
}

}  // namespace Quelda::Algo
