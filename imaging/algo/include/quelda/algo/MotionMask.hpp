// Motion mask: marks map pixels whose temporal deviation, spread over their neighbourhood,
// exceeds the threshold of the chosen sensitivity for a run of frames.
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

class MotionMask : public AlgoObject {
public:
  using MotionMaskConfig = Quelda::Algo::MotionMaskConfig;
  enum MotionMaskSensitivity_t : std::uint32_t { Low = 0, Normal = 1, High = 2, VeryHigh = 3 };
  static constexpr unsigned kMaxHistory = 32;

  // Keeps a reference to `config`: the setters write its switch, sensitivity and threshold.
  // A history length above kMaxHistory fails construction with -3.
  MotionMask(FrameConfig const& map, MotionMaskConfig& config, std::weak_ptr<unsigned> badPxlsMap,
             bool useDefaultStream);
  ~MotionMask();

  // `map` in, `mask` out (device maps; 1 on moving pixels); `ready` once the deviation
  // window is full.
  int process(float const* map, unsigned* mask, bool& ready);
  int reset();
  int setMovementMasking(bool enable);
  // -20 and no change above VeryHigh.
  int setMotionMaskSensitivty(MotionMaskSensitivity_t sensitivity);

  // Frames of the run test's history: 2 * (S / 2) + L / 2 + 1.
  static unsigned historyLength(unsigned sigFilterSWin, unsigned sigFilterLWin);

private:
  float thresholdOf(std::uint32_t sensitivity) const;

  FrameConfig _map;
  unsigned _pixels;
  MotionMaskConfig& _config;
  bool _useDefaultStream;
  std::shared_ptr<unsigned> _badPxlsMap;
  unsigned _period;   // T, frames of the rolling deviation
  unsigned _history;  // H
  unsigned _slot = 0;
  unsigned _countdown = 0;
  bool _buffersComplete = false;

  cudaStream_t _stream = nullptr;
  float* _ring = nullptr;  // T + 1 slots of one map
  double* _sum = nullptr;
  double* _sumSq = nullptr;
  unsigned* _runHistory = nullptr;
  float* _a = nullptr;  // work maps, read as floats or as 0/1 words
  float* _b = nullptr;

  std::unique_ptr<detail::GpuResources> _gpu;
};

}  // namespace Quelda::Algo
