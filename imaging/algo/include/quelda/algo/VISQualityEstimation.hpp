// Visible-image quality: judges from the brightness statistics of a visible frame whether
// it is usable as the background of the overlays.
#pragma once

#include <cstdint>
#include <memory>

#include "gpu/runtime.hpp"
#include "quelda/algo/Status.hpp"
#include "quelda/core/AlgoConfig.hpp"
#include "quelda/core/FrameConfig.hpp"

namespace Quelda::Algo {

namespace detail {
class GpuResources;
}

class VISQualityEstimation : public AlgoObject {
public:
  using VISQualityEstimationConfig = Quelda::Algo::VISQualityEstimationConfig;
  enum VISQuality : std::uint32_t { Bad = 0, Uncertain = 1, Good = 2 };

  // `vis`: the UYVY frame (width, height, size in bytes); the pixel count is a multiple of 4.
  VISQualityEstimation(VISQualityEstimationConfig const& config, FrameConfig const& vis,
                       bool useDefaultStream);
  ~VISQualityEstimation();

  // `uyvyFrame` in host memory.
  int process(unsigned char const* uyvyFrame, VISQuality& quality);

private:
  VISQualityEstimationConfig _config;
  FrameConfig _vis;
  unsigned _pixels;
  bool _useDefaultStream;
  cudaStream_t _stream = nullptr;
  float* _grey = nullptr;
  unsigned* _mask = nullptr;
  unsigned char* _upload = nullptr;  // the frame; afterwards its first two words take the counts
  // Host copies: members, so that a copy still queued never writes into a finished call.
  float _middle[2] = {};
  unsigned _counts[2] = {};
  std::unique_ptr<detail::GpuResources> _gpu;
};

}  // namespace Quelda::Algo
