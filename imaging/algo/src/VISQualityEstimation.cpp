// Visible-image quality from the median, deviation and saturated shares of the luma.
#include "quelda/algo/VISQualityEstimation.hpp"

#include <algorithm>

#include "GpuResources.hpp"
#include "SumStats.hpp"
#include "kernels/cu_reduce.h"
#include "kernels/cu_sort.h"
#include "kernels/cu_threshold.h"
#include "kernels/cu_uyvy_to_gray.h"
#include "loguru.hpp"

namespace Quelda::Algo {

namespace {
// Rates a visible frame as Good, Bad or Uncertain from its grey levels. The frame is uploaded,
// converted to grey and sorted in place, so the median can be read from the middle; the mean,
// deviation and saturated shares don't depend on the order and use the same sorted buffer. Calls
// are serialised because they share the device buffers and the host fields the results are copied
// to.
constexpr unsigned kThresholdAtMost = 1;
constexpr unsigned kThresholdAtLeast = 2;
}  // namespace

VISQualityEstimation::VISQualityEstimation(VISQualityEstimationConfig const& config, FrameConfig const& vis,
                                           bool useDefaultStream)
    : _config(config),
      _vis(vis),
      _pixels(vis.width * vis.height),
      _useDefaultStream(useDefaultStream),
      _gpu(std::make_unique<detail::GpuResources>()) {
  // Records failure first, so that each early return below leaves it standing; only a complete set
  // of buffers replaces it with kOk.
  finish(kResourceFailure);
  if (!_useDefaultStream && !_gpu->createStreams(&_stream, 1)) return;
  _grey = _gpu->device<float>(_pixels);
  _mask = _gpu->device<unsigned>(_pixels);
  // Sized for the larger of four bytes a pixel and the frame record's size, since process copies
  // _vis.size bytes into it.
  _upload =
      _gpu->device<unsigned char>(std::max<std::size_t>(static_cast<std::size_t>(_pixels) * 4, _vis.size));
  if (!_grey || !_mask || !_upload) return;
  finish(kOk);
  _initialized = true;
}

VISQualityEstimation::~VISQualityEstimation() = default;

// On any failure the quality argument is left as the caller passed it.
int VISQualityEstimation::process(unsigned char const* uyvyFrame, VISQuality& quality) {
  if (!_initialized) return kNotReady;
  std::lock_guard<std::mutex> lock(_mutex);
  const unsigned n = _pixels;
  if (cudaMemcpyAsync(_upload, uyvyFrame, _vis.size, cudaMemcpyHostToDevice, _stream) != cudaSuccess)
    return finish(kGpuFailure);
  cuUYVYToGray_f32(_upload, n, _grey, _stream);
  // A failed upload or conversion shows here, before the sort.
  if (!_useDefaultStream && cudaStreamSynchronize(_stream) != cudaSuccess) return finish(kGpuFailure);
  // A failed sort leaves the values unsorted: their middle is no median.
  if (const int status = cuSort_f(_grey, n, _stream); status != cudaSuccess) {
    LOG_F(ERROR, "cuSort_f failed in VISQualityEstimation (%d)", status);
    return finish(kGpuFailure);
  }
  // Copies the two neighbours of the middle: for n = 8, elements 3 and 4 of the sorted values. The
  // copy is only queued, so _middle must not be read before sumStats returns.
  if (cudaMemcpyAsync(_middle, _grey + n / 2 - 1, sizeof _middle, cudaMemcpyDeviceToHost, _stream) !=
      cudaSuccess)
    return finish(kGpuFailure);

  // Returns once the statistics, and so the two middle values before them, are on the host.
  const detail::Stats stats = detail::sumStats(_grey, n, _stream);
  if (!stats.ok) return finish(kGpuFailure);
  const float median = (_middle[0] + _middle[1]) / 2.0f;
  LOG_F(9, "VIS mean: %.2f, stdev: %.2f", stats.mean, stats.stdDev);
  LOG_F(9, "VIS median: %.2f", median);

  // Saturated shares: levels within the margin of either end.
  const auto margin = static_cast<float>(_config.saturationMargin);
  // The frame bytes are no longer needed once the grey values exist, so the upload buffer's first
  // two words take the counts.
  auto* counts = reinterpret_cast<unsigned*>(_upload);
  // With a margin of 5, levels of 250 and above count as bright and levels up to 5 as dark. The
  // mask can serve both tests because each sum is queued before the next test overwrites it.
  cuTestThreshold_f(_grey, _mask, n, kThresholdAtLeast, 255.0f - margin, _stream);
  cuReduceSum_u32(_mask, counts, n, _stream);
  cuTestThreshold_f(_grey, _mask, n, kThresholdAtMost, margin, _stream);
  cuReduceSum_u32(_mask, counts + 1, n, _stream);
  if (cudaMemcpyAsync(_counts, counts, sizeof _counts, cudaMemcpyDeviceToHost, _stream) != cudaSuccess)
    return finish(kGpuFailure);
  if (!_useDefaultStream && cudaStreamSynchronize(_stream) != cudaSuccess) return finish(kGpuFailure);

  const float bright = static_cast<float>(_counts[0]) * 100.0f / static_cast<float>(n);
  const float dark = static_cast<float>(_counts[1]) * 100.0f / static_cast<float>(n);
  const auto md = static_cast<float>(_config.medianDiscriminationThresh);
  const auto mv = static_cast<float>(_config.medianValidationThresh);
  const auto sd = static_cast<float>(_config.stdevDiscriminationThresh);
  const auto sv = static_cast<float>(_config.stdevValidationThresh);
  const float s = stats.stdDev;
  // Bad is tested first and wins. Low deviation alone is not enough: with sd = 20 and md = 40, a
  // deviation of 15 is Bad at a median of 30 or 220, but not at 128. Either saturated share, in
  // percent, is enough by itself. At 128 with sv = 30 the same frame ends as Uncertain, as Good
  // needs a deviation above sv.
  if ((s < sd && (median < md || median > 255.0f - md)) ||
      dark > static_cast<float>(_config.darkImageThresh) ||
      bright > static_cast<float>(_config.brightImageThresh)) {
    quality = Bad;
  } else if (mv < median && median < 255.0f - mv && s > sv) {
    quality = Good;
  } else {
    quality = Uncertain;
  }
  return finish(kOk);
}

}  // namespace Quelda::Algo
