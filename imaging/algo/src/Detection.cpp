// Gas detection strength from the rolling deviations of the reference band and of the band
// difference, the two chains on two streams.
#include "quelda/algo/Detection.hpp"

#include "GpuResources.hpp"
#include "kernels/cu_max_by_element.h"
#include "kernels/cu_median_filter.h"
#include "kernels/cu_rolling_mean.h"
#include "kernels/cu_rolling_std.h"
#include "kernels/cu_subadd.h"

namespace Quelda::Algo {

namespace {
// Compares, pixel by pixel, how strongly the reference band and the band difference fluctuate over
// time. Each chain keeps a ring of filtered frames, takes a rolling deviation from it, and keeps
// those deviations in a second ring for their rolling mean. The larger of newest deviation and
// mean enters the final subtraction. The reference stream prepares the input of both chains and
// finishes the result, with two events ordering it against the difference stream. Clearing the
// rings and sums together in reset starts the history over, which construction needs too.
unsigned evenUp(unsigned n) {
  return n + (n & 1u);
}
}  // namespace

Detection::Detection(FrameConfig const& map, DetectionConfig const& config, bool useDefaultStream)
    : _map(map),
      _pixels(map.width * map.height),
      _slotPitch(evenUp(map.width * map.height)),
      _period(config.tstdPeriod),
      _meanPeriod(config.tmeanPeriod),
      _useDefaultStream(useDefaultStream),
      _gpu(std::make_unique<detail::GpuResources>()) {
  // Stays in force at every early return below, until reset() stores its own result.
  finish(kResourceFailure);
  if (!_useDefaultStream) {
    cudaStream_t streams[2];
    if (!_gpu->createStreams(streams, 2)) return;
    _reference = streams[0];
    _difference = streams[1];
    if (!_gpu->createEvent(_differenceReady) || !_gpu->createEvent(_differenceDone)) return;
  }
  bool allocated = true;
  for (Chain* c : {&_r, &_d}) {
    // One slot more than the period, so that the entering and the leaving frame are present
    // together. With a period of 4 there are 5 slots: while slot 4 is filled, slot 0 holds the
    // oldest frame.
    c->ring = _gpu->device<float>(static_cast<std::size_t>(_period + 1) * _slotPitch);
    c->sum = _gpu->device<double>(_pixels);
    c->sumSq = _gpu->device<double>(_pixels);
    c->deviations = _gpu->device<float>(static_cast<std::size_t>(_meanPeriod + 1) * _slotPitch);
    c->mean = _gpu->device<float>(_pixels);
    c->floored = _gpu->device<float>(_pixels);
    allocated = allocated && c->ring && c->sum && c->sumSq && c->deviations && c->mean && c->floored;
  }
  _scratch = _gpu->device<float>(_pixels);
  if (!allocated || !_scratch) return;
  _buffersComplete = true;
  _initialized = reset() == kOk;
}

Detection::~Detection() = default;

int Detection::reset() {
  if (!_buffersComplete) return finish(kIncompleteReset);
  std::lock_guard<std::mutex> lock(_mutex);
  // Covers the plain returns below; only the last line replaces it.
  finish(kGpuFailure);
  _slot = 0;
  _deviationSlot = 0;
  _countdown = _period + _meanPeriod;
  const std::size_t ringBytes = static_cast<std::size_t>(_period + 1) * _slotPitch * sizeof(float);
  const std::size_t deviationBytes = static_cast<std::size_t>(_meanPeriod + 1) * _slotPitch * sizeof(float);
  // `floored` and `_scratch` need no clearing, since process writes them before reading them.
  for (Chain const* c : {&_r, &_d}) {
    if (cudaMemsetAsync(c->ring, 0, ringBytes, _reference) != cudaSuccess ||
        cudaMemsetAsync(c->sum, 0, _pixels * sizeof(double), _reference) != cudaSuccess ||
        cudaMemsetAsync(c->sumSq, 0, _pixels * sizeof(double), _reference) != cudaSuccess ||
        cudaMemsetAsync(c->deviations, 0, deviationBytes, _reference) != cudaSuccess ||
        cudaMemsetAsync(c->mean, 0, _pixels * sizeof(float), _reference) != cudaSuccess)
      return kGpuFailure;
  }
  // The difference chain's stream reads what these fills clear.
  if (!_useDefaultStream && cudaStreamSynchronize(_reference) != cudaSuccess) return kGpuFailure;
  return finish(kOk);
}

int Detection::process(float const* a, float const* b, float* strength, bool& ready) {
  // Leaves `ready`, `strength` and the last status untouched.
  if (!_initialized) return kNotReady;
  std::lock_guard<std::mutex> lock(_mutex);
  const unsigned w = _map.width;
  const unsigned h = _map.height;
  const unsigned pitch = _map.pitch;
  float* rSlot = _r.ring + static_cast<std::size_t>(_slot) * _slotPitch;
  float* dSlot = _d.ring + static_cast<std::size_t>(_slot) * _slotPitch;
  float* srSlot = _r.deviations + static_cast<std::size_t>(_deviationSlot) * _slotPitch;
  float* sdSlot = _d.deviations + static_cast<std::size_t>(_deviationSlot) * _slotPitch;

  cuMedianFilter2x2_f(a, rSlot, w, h, pitch, pitch, _reference);
  cuMedianFilter2x2_f(b, _scratch, w, h, pitch, pitch, _reference);
  cuSubtract_f(rSlot, _scratch, dSlot, _pixels, _reference);
  // Marks the point where the new difference slot is complete. The other stream may start from
  // there while this one goes on with its own deviation.
  if (!_useDefaultStream && cudaEventRecord(_differenceReady, _reference) != cudaSuccess)
    return finish(kGpuFailure);

  const unsigned oldest = (_slot + 1) % (_period + 1);
  cuRollingSTD_f(_r.ring, _period, _pixels, _slotPitch, oldest, _slot, _r.sum, _r.sumSq, srSlot, _reference);
  if (!_useDefaultStream && cudaStreamWaitEvent(_difference, _differenceReady, 0) != cudaSuccess)
    return finish(kGpuFailure);
  cuRollingSTD_f(_d.ring, _period, _pixels, _slotPitch, oldest, _slot, _d.sum, _d.sumSq, sdSlot, _difference);
  // The frame just dropped from the sums is the next to be overwritten.
  _slot = oldest;

  const unsigned oldestDeviation = (_deviationSlot + 1) % (_meanPeriod + 1);
  cuRollingMean_f(_r.deviations, _meanPeriod, _pixels, _slotPitch, oldestDeviation, _deviationSlot, _r.mean,
                  _reference);
  cuRollingMean_f(_d.deviations, _meanPeriod, _pixels, _slotPitch, oldestDeviation, _deviationSlot, _d.mean,
                  _difference);
  // The mean acts as a floor: a newest deviation of 0.2 with a mean of 0.5 counts as 0.5.
  cuMaxByElement_f(srSlot, _r.mean, _r.floored, _pixels, _reference);
  cuMaxByElement_f(sdSlot, _d.mean, _d.floored, _pixels, _difference);
  _deviationSlot = oldestDeviation;

  // The subtraction below reads the difference chain's result on the reference stream. This wait
  // also lets the single synchronisation at the end cover both streams.
  if (!_useDefaultStream && (cudaEventRecord(_differenceDone, _difference) != cudaSuccess ||
                             cudaStreamWaitEvent(_reference, _differenceDone, 0) != cudaSuccess))
    return finish(kGpuFailure);

  // With periods of 30 and 10 the countdown starts at 40: 39 frames give a zero map and the 40th
  // is the first ready one.
  if (_countdown > 0) --_countdown;
  ready = _countdown == 0;
  if (ready) {
    cuSubtract_f(_d.floored, _r.floored, strength, _pixels, _reference);
  } else if (cudaMemsetAsync(strength, 0, _pixels * sizeof(float), _reference) != cudaSuccess) {
    return finish(kGpuFailure);
  }
  if (!_useDefaultStream && cudaStreamSynchronize(_reference) != cudaSuccess) return finish(kGpuFailure);
  return finish(kOk);
}

}  // namespace Quelda::Algo
