// Emissions classification: quiet-region and threshold learning, the emissions mask, the
// concentration map and the flow estimate from the running median of its sum.
#include "quelda/algo/EmissionsClassifier.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <new>

#include "Gaussian.hpp"
#include "GpuResources.hpp"
#include "SumStats.hpp"
#include "kernels/cu_clamp.h"
#include "kernels/cu_convolve.h"
#include "kernels/cu_lelm_estimation.h"
#include "kernels/cu_mask.h"
#include "kernels/cu_median_filter.h"
#include "kernels/cu_multiply.h"
#include "kernels/cu_reduce.h"
#include "kernels/cu_remap.h"
#include "kernels/cu_rolling_mean.h"
#include "kernels/cu_rolling_std.h"
#include "kernels/cu_sort.h"
#include "kernels/cu_spatial_morph.h"
#include "kernels/cu_threshold.h"
#include "loguru.hpp"

namespace Quelda::Algo {

namespace {

// Learns the strength of a quiet scene, marks the pixels above it, and turns strength into a
// concentration map and a flow. Valid frames given to process first fill a ring that selects the
// quiet pixels; the stored frames are then replayed one per call to build the threshold. Until
// that is finite, process gives empty masks and quantifyEmissions does nothing. The methods share
// the scratch maps `_f` and `_u`, whose contents last only within a call, so the lock is held
// throughout.
constexpr unsigned kBelow = 0;
constexpr unsigned kAbove = 3;
// Takes a pixel out of a statistic, and as `_threshold` means that none is known yet.
constexpr float kInf = std::numeric_limits<float>::infinity();

// a, b = min, max.
void exchange(float& a, float& b) {
  const float lo = std::min(a, b);
  b = std::max(a, b);
  a = lo;
}

// For 5, 1, 3: the smaller of the first two is 1, the larger 5, cut to 3 by the third value; the
// result is 3.
float median3(float a, float b, float c) {
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

}  // namespace

// Sorts three triples, then needs only three candidates. For (1,2,9), (3,4,5), (6,7,8) the largest
// minimum is 6, the median of the middles 4 and the smallest maximum 5; their median, 5, is that
// of all nine.
float Median9::operator()(float const* values) const {
  float v[9];
  std::copy(values, values + 9, v);
  for (unsigned t = 0; t < 9; t += 3) {
    // Three exchanges sort a triple: 3,2,1 becomes 2,3,1, then 2,1,3, then 1,2,3.
    exchange(v[t], v[t + 1]);
    exchange(v[t + 1], v[t + 2]);
    exchange(v[t], v[t + 1]);
  }
  const float largestMin = std::max({v[0], v[3], v[6]});
  const float middle = median3(v[1], v[4], v[7]);
  const float smallestMax = std::min({v[2], v[5], v[8]});
  return median3(largestMin, middle, smallestMax);
}

float MedianGen::operator()(float const* values, unsigned count) const {
  if (count == 0) return 0.0f;
  // Works on a copy because nth_element reorders its input, and the caller's array is a ring whose
  // positions matter.
  std::vector<float> v(values, values + count);
  const auto upper = v.begin() + count / 2;
  std::nth_element(v.begin(), upper, v.end());
  if (count % 2 == 1) return *upper;
  // Everything before `upper` is now no larger than it, so the lower middle value is the maximum
  // there. For 4,1,3,2 the upper is 3, the lower 2 and the median 2.5.
  const float lower = *std::max_element(v.begin(), upper);
  return 0.5f * (lower + *upper);
}

float Median::operator()(float const* values, unsigned count) const {
  return count == 9 ? Median9{}(values) : MedianGen{}(values, count);
}

EmissionsClassifier::EmissionsClassifier(FrameConfig const& map, EmissionsClassifierConfig const& config,
                                         float workDistance, std::weak_ptr<unsigned> badPxlsMap,
                                         bool useDefaultStream)
    : _map(map),
      _pixels(map.width * map.height),
      _config(config),
      _period(config.numThresholdFrames),
      _flowPeriod(config.ppmAccumulationPeriod),
      _concentrationPitch(_pixels + (_pixels & 1u)),  // the rolling mean wants even slots
      _useDefaultStream(useDefaultStream),
      _threshold(kInf),
      _gpu(std::make_unique<detail::GpuResources>()) {
  // A flow ring without entries, a deviation over one frame and a mean over none are
  // divisions by zero.
  if (_flowPeriod == 0 || _period == 1 || _config.lelmTMeanPeriod == 0) {
    finish(kOutOfRange);
    return;
  }
  finish(kResourceFailure);
  if (!_useDefaultStream && !_gpu->createStreams(&_stream, 1)) return;

  finish(kGpuFailure);
  // Holding the shared pointer keeps the map alive as long as this object, so later calls need no
  // further lock of the weak pointer.
  _badPxlsMap = badPxlsMap.lock();
  if (!_badPxlsMap) {
    LOG_F(ERROR, "badPxlsMap.lock() failed in EmissionsClassifier");
    return;
  }

  finish(kResourceFailure);
  const std::vector<float> gaussian = detail::gaussian5x5();
  _gaussian = _gpu->device<float>(gaussian.size());
  if (_gaussian == nullptr) return;
  if (cudaMemcpy(_gaussian, gaussian.data(), gaussian.size() * sizeof(float), cudaMemcpyHostToDevice) !=
      cudaSuccess) {
    finish(kGpuFailure);
    return;
  }
  const std::size_t n = _pixels;
  _erodedValid = _gpu->device<unsigned>(n);
  _ring = _gpu->device<float>((_period + 1) * n);
  _sum = _gpu->device<double>(n);
  _sumSq = _gpu->device<double>(n);
  _deviation = _gpu->device<float>(n);
  _quiet = _gpu->device<unsigned>(n);
  _concentrationRing = _gpu->device<float>((_config.lelmTMeanPeriod + 1) * _concentrationPitch);
  _concentrationMean = _gpu->device<float>(n);
  _reduced = _gpu->device<float>(1);
  bool allocated = _erodedValid && _ring && _sum && _sumSq && _deviation && _quiet && _concentrationRing &&
                   _concentrationMean && _reduced;
  // After a first failure the short circuit skips the remaining allocations.
  for (float*& f : _f) allocated = allocated && (f = _gpu->device<float>(n)) != nullptr;
  for (unsigned*& u : _u) allocated = allocated && (u = _gpu->device<unsigned>(n)) != nullptr;
  if (!allocated) return;
  try {
    _sums.assign(_flowPeriod, 0.0f);
    _medians.assign(_flowPeriod, 0.0f);
  } catch (std::bad_alloc const&) {
    return;
  }
  _buffersComplete = true;

  if (reset() != kOk) {
    LOG_F(ERROR, "Emissions classifier reset() failed.");
    return;
  }
  // A pixel's side grows linearly with distance and its area with the square: distance 20 and ifov
  // 0.001 give a side of 0.02 and an area of 0.0004.
  const float side = workDistance * _config.ifov;
  _pixelArea = side * side;
  _initialized = true;
}

EmissionsClassifier::~EmissionsClassifier() = default;

bool EmissionsClassifier::synchronise() {
  return _useDefaultStream || cudaStreamSynchronize(_stream) == cudaSuccess;
}

int EmissionsClassifier::fillZero(unsigned* mask) {
  if (cudaMemsetAsync(mask, 0, _pixels * sizeof(unsigned), _stream) != cudaSuccess) return kGpuFailure;
  return kOk;
}

int EmissionsClassifier::erodeValidMask() {
  // Two passes with a five-pixel element widen the margin around bad pixels beyond what one pass
  // gives. `_u[0]` holds only the intermediate result.
  cuBinErode5x5Ball(_badPxlsMap.get(), _u[0], _map.width, _map.height, _map.pitch, _stream);
  cuBinErode5x5Ball(_u[0], _erodedValid, _map.width, _map.height, _map.pitch, _stream);
  return synchronise() ? kOk : kGpuFailure;
}

int EmissionsClassifier::reset() {
  // Tests the buffers and not `_initialized`, because the constructor calls this before setting
  // that flag.
  if (!_buffersComplete) return finish(kIncompleteReset);
  std::lock_guard<std::mutex> lock(_mutex);
  finish(kGpuFailure);
  _thresholdLearned = false;
  _slot = 0;
  _concentrationSlot = 0;
  _warmUp = _period;
  _learning = _period;
  _learnedFrames = 0;
  _flowIndex = 0;
  _threshold = kInf;
  const std::size_t n = _pixels;
  struct Clear {
    void* buffer;
    std::size_t bytes;
  };
  // The rolling kernels update their sums from the ring, so rings and sums have to be cleared
  // together. `_deviation` and `_quiet` are missing here because the learning writes them before
  // they are read.
  const Clear clears[] = {
      {_ring, (_period + 1) * n * sizeof(float)},
      {_sum, n * sizeof(double)},
      {_sumSq, n * sizeof(double)},
      {_concentrationRing, (_config.lelmTMeanPeriod + 1) * _concentrationPitch * sizeof(float)},
      {_concentrationMean, n * sizeof(float)},
  };
  for (Clear const& c : clears) {
    if (cudaMemsetAsync(c.buffer, 0, c.bytes, _stream) != cudaSuccess) return finish(kGpuFailure);
  }
  std::fill(_sums.begin(), _sums.end(), 0.0f);
  std::fill(_medians.begin(), _medians.end(), 0.0f);
  _flowTotal = 0.0f;
  _learnedMean = 0.0f;
  _learnedDeviation = 0.0f;
  // The wait inside covers the fills above as well, as they were queued on the same stream.
  return finish(erodeValidMask());
}

// Needed whenever the contents of the shared bad-pixel map change: `_erodedValid` is derived from
// it and would otherwise keep the old margins.
int EmissionsClassifier::updateEEMask() {
  if (!_buffersComplete) return kNotReady;
  std::lock_guard<std::mutex> lock(_mutex);
  return finish(erodeValidMask());
}

// The new area applies to later flow changes only; what `_flowTotal` already holds is not
// rescaled. A rejected distance leaves the old area in force.
int EmissionsClassifier::setPixelSizeByRange(float workDistance) {
  if (!std::isfinite(workDistance) || workDistance <= 0.0f) return kOutOfRange;
  const float side = workDistance * _config.ifov;
  _pixelArea = side * side;
  return kOk;
}

// Warm-up: the filtered frame enters the strength ring and the rolling deviation. After K
// frames the pixels of low deviation, eroded twice, become the quiet region.
int EmissionsClassifier::learnQuietRegion(float const* filtered) {
  const std::size_t n = _pixels;
  if (cudaMemcpyAsync(_ring + _slot * n, filtered, n * sizeof(float), cudaMemcpyDeviceToDevice, _stream) !=
      cudaSuccess)
    return kGpuFailure;
  const unsigned oldest = (_slot + 1) % (_period + 1);
  cuRollingSTD_f(_ring, _period, _pixels, _pixels, oldest, _slot, _sum, _sumSq, _deviation, _stream);
  --_warmUp;
  _slot = oldest;
  if (_warmUp > 0) return kOk;

  // Bad pixels become infinite to keep them out of the mean and deviation that set the limit.
  cuMask_f(_deviation, _badPxlsMap.get(), _f[1], _pixels, kInf, _stream);
  const detail::Stats deviation = detail::sumStats(_f[1], _pixels, _stream);
  if (!deviation.ok) return kGpuFailure;
  // With a mean deviation of 4 and a spread of 1, pixels below 6 count as quiet. The erosions then
  // drop small islands and the borders of larger areas.
  cuTestThreshold_f(_f[1], _u[0], _pixels, kBelow, deviation.mean + 2.0f * deviation.stdDev, _stream);
  cuBinErode5x5Ball(_u[0], _u[1], _map.width, _map.height, _map.pitch, _stream);
  cuBinErode5x5Ball(_u[1], _quiet, _map.width, _map.height, _map.pitch, _stream);
  // Back to the first stored frame: learnThreshold reads the ring from slot 0, where the warm-up
  // began.
  _slot = 0;
  // From here on the flag says that the quiet region is known. `_threshold` itself stays infinite
  // until all stored frames have been replayed.
  _thresholdLearned = true;
  _learning = _period;
  return kOk;
}

// One stored warm-up frame: the quiet pixels, trimmed to two deviations around their
// median, add their mean and deviation to the learned values.
int EmissionsClassifier::learnThreshold() {
  float* quiet = _f[1];
  float* trimmed = _f[2];
  cuMask_f(_ring + static_cast<std::size_t>(_slot) * _pixels, _quiet, quiet, _pixels, kInf, _stream);
  // Only finite values take part: a NaN would sort apart from them and move the median.
  cuCutAbsDistFromRefs_f(quiet, _u[0], _pixels, 0.0f, 0.0f, 0.0f, FLT_MAX, _stream);
  cuMask_f(quiet, _u[0], quiet, _pixels, kInf, _stream);
  const detail::Stats stats = detail::sumStats(quiet, _pixels, _stream);
  if (!stats.ok) return kGpuFailure;
  float mean = 0.0f;
  float deviation = 0.0f;
  const unsigned c = stats.count;
  if (c > 0) {  // no quiet value: nothing to add
    // A failed sort leaves the values unsorted: nothing is learned from this frame, and the
    // next valid frame takes the same slot again.
    if (const int status = cuSort_f(quiet, _pixels, _stream); status != cudaSuccess) {
      LOG_F(ERROR, "cuSort_f failed in EmissionsClassifier (%d)", status);
      return kGpuFailure;
    }
    float middle[2] = {0.0f, 0.0f};
    // The excluded infinities sort behind the c finite values, so the median lies within the first
    // c. For c = 6 the values at 2 and 3 are read, for c = 5 only the one at 2.
    const unsigned lower = (c - 1) / 2;
    const unsigned values = c % 2 == 0 ? 2 : 1;
    if (cudaMemcpyAsync(middle, quiet + lower, values * sizeof(float), cudaMemcpyDeviceToHost, _stream) !=
            cudaSuccess ||
        !synchronise())
      return kGpuFailure;
    const float median = values == 2 ? 0.5f * (middle[0] + middle[1]) : middle[0];
    // With a median of 10 and a deviation of 1.5, values from 7 to 13 are kept and the others
    // become infinite. Centring on the median keeps a few strong outliers from shifting the
    // window.
    cuClampInRangeToValue_f(quiet, trimmed, c, median - 2.0f * stats.stdDev, median + 2.0f * stats.stdDev, kInf,
                            _stream);
    const detail::Stats kept = detail::sumStats(trimmed, c, _stream);
    if (!kept.ok) return kGpuFailure;
    mean = kept.mean;
    deviation = kept.stdDev;
  }
  // Each of the K frames adds its share, so the sums are complete means only when `_learning`
  // reaches zero.
  _learnedMean += mean / static_cast<float>(_period);
  _learnedDeviation += deviation / static_cast<float>(_period);
  if (c > 0) ++_learnedFrames;
  ++_slot;
  if (--_learning > 0) return kOk;
  // Without a single quiet value the sums are empty and would make a threshold of 0 that
  // marks every valid pixel: the learning starts over instead, the mask staying empty.
  if (_learnedFrames == 0) {
    LOG_F(WARNING, "Emissions threshold learning found no quiet pixel; learning again.");
    return restartLearning();
  }
  // A learned mean of 2, a deviation of 0.5 and a factor of 3 give a threshold of 3.5.
  _threshold = _learnedMean + _config.factorOfDeviation * _learnedDeviation;
  return kOk;
}

// Back to the start of the warm-up, the threshold still unknown.
int EmissionsClassifier::restartLearning() {
  // The caller already holds the non-recursive mutex, so reset() cannot be called from here.
  // Unlike reset(), this keeps the concentration ring and the flow history.
  _thresholdLearned = false;
  _slot = 0;
  _warmUp = _period;
  _learning = _period;
  _learnedFrames = 0;
  _learnedMean = 0.0f;
  _learnedDeviation = 0.0f;
  const std::size_t n = _pixels;
  if (cudaMemsetAsync(_ring, 0, (_period + 1) * n * sizeof(float), _stream) != cudaSuccess ||
      cudaMemsetAsync(_sum, 0, n * sizeof(double), _stream) != cudaSuccess ||
      cudaMemsetAsync(_sumSq, 0, n * sizeof(double), _stream) != cudaSuccess)
    return kGpuFailure;
  return kOk;
}

int EmissionsClassifier::process(float const* strength, bool valid, unsigned* emissionsMask) {
  if (!_initialized) return kNotReady;
  std::lock_guard<std::mutex> lock(_mutex);
  // Only valid frames advance the learning; an invalid one gives an empty mask and leaves rings
  // and counters as they are.
  if (valid) {
    float* filtered = _f[0];
    cuMedianFilter3x3_f(strength, _f[1], _map.width, _map.height, _map.pitch, _map.pitch, _stream);
    cuMask_f(_f[1], _badPxlsMap.get(), filtered, _pixels, kInf, _stream);
    if (!_thresholdLearned && _warmUp > 0) {
      const int status = learnQuietRegion(filtered);
      if (status != kOk) return finish(status);
    }
    // Not an alternative to the step above: the frame that ends the warm-up also replays the first
    // stored frame. With K = 10 the threshold is therefore set in the 19th valid call, which
    // already applies it.
    if (_thresholdLearned && _learning > 0) {
      const int status = learnThreshold();
      if (status != kOk) return finish(status);
    }
    if (std::isinf(_threshold)) {
      if (fillZero(emissionsMask) != kOk) return finish(kGpuFailure);
    } else {
      // The learning needs bad pixels at plus infinity, but that would pass any threshold; minus
      // infinity keeps them out of the mask.
      cuMask_f(filtered, _badPxlsMap.get(), _f[1], _pixels, -kInf, _stream);
      cuTestThreshold_f(_f[1], emissionsMask, _pixels, kAbove, _threshold, _stream);
    }
  } else if (fillZero(emissionsMask) != kOk) {
    return finish(kGpuFailure);
  }
  return finish(synchronise() ? kOk : kGpuFailure);
}

int EmissionsClassifier::quantifyEmissions(float const* strength, bool valid, unsigned const* motionMask,
                                           bool maskMotion, float* concentration, float& flowRate,
                                           float& overallFlow) {
  if (!_initialized) return kNotReady;
  std::lock_guard<std::mutex> lock(_mutex);
  // Success is returned with `concentration`, `flowRate` and `overallFlow` untouched, so the
  // caller must have set them beforehand.
  if (!valid || std::isinf(_threshold)) return finish(kOk);
  const unsigned w = _map.width;
  const unsigned h = _map.height;
  const unsigned pitch = _map.pitch;
  const float minConcentration = _config.minPathConcentration;
  const float maxConcentration = _config.maxPathConcentration;

  float* input = _f[0];
  if (maskMotion) {
    // Swaps 0 and 1, because the masking keeps pixels where the mask is set; pixels marked in the
    // motion mask get strength 0.
    cuRemap_u32(motionMask, _u[0], _pixels, 0, 1, 1, 0, _stream);
    cuMask_f(strength, _u[0], input, _pixels, 0.0f, _stream);
  } else if (cudaMemcpyAsync(input, strength, _pixels * sizeof(float), cudaMemcpyDeviceToDevice, _stream) !=
             cudaSuccess) {
    return finish(kGpuFailure);
  }

  // Concentration, zero below the minimum, averaged over the concentration ring.
  cuLELmEstimation(input, _f[1], _pixels, _threshold, _learnedMean, minConcentration, _stream);
  const unsigned meanPeriod = _config.lelmTMeanPeriod;
  // Values under the minimum enter the ring as 0, so faint noise does not build up in the mean.
  cuClampThreshToValue_f(_f[1], _concentrationRing + _concentrationSlot * _concentrationPitch, _pixels, kBelow,
                         minConcentration, 0.0f, _stream);
  const unsigned oldest = (_concentrationSlot + 1) % (meanPeriod + 1);
  cuRollingMean_f(_concentrationRing, meanPeriod, _pixels, static_cast<unsigned>(_concentrationPitch), oldest,
                  _concentrationSlot, _concentrationMean, _stream);
  _concentrationSlot = oldest;

  // Smoothed map G: 2 x 2 median, grey closing, then opening.
  cuMedianFilter2x2_f(_concentrationMean, _f[0], w, h, pitch, pitch, _stream);
  // The closing fills dips smaller than the element, the opening then removes peaks smaller than
  // it. The two scratch maps alternate, and the result ends in `_f[0]`.
  cuGsDilate5x5Ball(_f[0], _f[1], w, h, pitch, _stream);
  cuGsErode5x5Ball(_f[1], _f[0], w, h, pitch, _stream);
  cuGsErode5x5Ball(_f[0], _f[1], w, h, pitch, _stream);
  cuGsDilate5x5Ball(_f[1], _f[0], w, h, pitch, _stream);

  // Its support, grown and closed, on valid pixels away from bad ones.
  cuTestThreshold_f(_f[0], _u[0], _pixels, kAbove, 0.0f, _stream);
  cuBinDilate5x5Ball(_u[0], _u[1], w, h, pitch, _stream);
  cuBinClose5x5Ball(_u[1], _u[0], w, h, pitch, _stream);
  // For masks of 0 and 1 the product is their intersection.
  cuMultiply_u32(_u[0], _erodedValid, _u[1], _pixels, _stream);
  cuMask_f(_f[0], _u[1], _f[1], _pixels, 0.0f, _stream);

  cuClampThreshToValue_f(_f[1], _f[0], _pixels, kAbove, maxConcentration, maxConcentration, _stream);
  cuClampThreshToValue_f(_f[0], _f[1], _pixels, kBelow, minConcentration, 0.0f, _stream);
  // Dilation and smoothing come after the limits, so the output can reach a little beyond the
  // masked support and hold values below the minimum at its edges.
  cuGsDilate3x3Cross(_f[1], _f[0], w, h, pitch, _stream);
  cuConvolve5x5_f(_f[0], _gaussian, concentration, w, h, pitch, pitch, _stream);

  cuReduceSum_f(concentration, _reduced, _pixels, _stream);
  float sum = 0.0f;
  // `sum` is a local variable filled by a queued copy, so it may be read only after the wait.
  if (cudaMemcpyAsync(&sum, _reduced, sizeof(float), cudaMemcpyDeviceToHost, _stream) != cudaSuccess ||
      !synchronise())
    return finish(kGpuFailure);

  // Flow from the change of the running median of the tracked quantity.
  const float tracked = _config.lelmToPPMFactor * sum;
  _sums[_flowIndex] = tracked;
  const float median = Median{}(_sums.data(), _flowPeriod);
  // Both rings share the index, so this entry is the median from one whole period ago, about to be
  // overwritten.
  const float previous = _medians[_flowIndex];
  _medians[_flowIndex] = median;
  _flowIndex = (_flowIndex + 1) % _flowPeriod;
  const float entries = static_cast<float>(_flowPeriod);
  // The changes telescope, so the total follows the average of the last medians. With 9 entries,
  // unit factors and a median rising from 0 to a steady 18, nine frames add 2 each; then old and
  // new cancel and the total stays 18.
  _flowTotal += (median - previous) * _pixelArea * _config.moleToLiterFactor / entries;
  // An old median can leave with a larger pixel area than it entered with if the distance has
  // grown, which may take the total below zero.
  if (_flowTotal < 0.0f) {
    _flowTotal = 0.0f;
    flowRate = 0.0f;
  } else {
    flowRate = _flowTotal * 60.0f;
  }
  // Adds this frame's share to the caller's running sum: a rate of 1080 with 9 entries adds 1080 /
  // 540 = 2.
  overallFlow += flowRate / (entries * 60.0f);
  return finish(kOk);
}

bool EmissionsClassifier::thresholdLearned() const {
  // The lock is held by process during its GPU waits too, so this and the getters below can block
  // for the rest of a frame.
  std::lock_guard<std::mutex> lock(_mutex);
  return _thresholdLearned;
}

float EmissionsClassifier::threshold() const {
  std::lock_guard<std::mutex> lock(_mutex);
  // Infinite until the learning has finished, and again after a reset.
  return _threshold;
}

float EmissionsClassifier::learnedMean() const {
  std::lock_guard<std::mutex> lock(_mutex);
  // A partial sum while the stored frames are still being replayed.
  return _learnedMean;
}

float EmissionsClassifier::learnedDeviation() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _learnedDeviation;
}

float EmissionsClassifier::flowTotal() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _flowTotal;
}

}  // namespace Quelda::Algo
