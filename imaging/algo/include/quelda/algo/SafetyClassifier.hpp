// Safety classification: turns the safety detection strength into a binary gas mask by a
// threshold, a spatial clean-up and a test of persistence over time.
#pragma once

#include <memory>

#include "gpu/runtime.hpp"
#include "quelda/algo/Status.hpp"
#include "quelda/core/AlgoConfig.hpp"
#include "quelda/core/FrameConfig.hpp"

namespace Quelda::Algo {

namespace detail {
class GpuResources;
}

class SafetyClassifier : public AlgoObject {
public:
  using SafetyClassifierConfig = Quelda::Algo::SafetyClassifierConfig;

  // A history length (see historyLength) above 32 fails construction with -3.
  SafetyClassifier(FrameConfig const& map, SafetyClassifierConfig const& config, bool useDefaultStream);
  ~SafetyClassifier();

  // `strength` in, `gasMask` out (device maps; 1 where gas persists).
  int process(float const* strength, unsigned* gasMask);
  // Forgets every pixel's history.
  int reset();

  // Frames of the persistence test's history: 2 * (S / 2) + L / 2 + 1.
  static unsigned historyLength(unsigned sigFilterSWin, unsigned sigFilterLWin);

private:
  FrameConfig _map;
  unsigned _pixels;
  SafetyClassifierConfig _config;
  unsigned _history;  // H
  bool _useDefaultStream;
  bool _buffersComplete = false;

  cudaStream_t _stream = nullptr;
  unsigned* _work[3] = {};
  unsigned* _runHistory = nullptr;  // one bit per frame, newest in bit 0

  std::unique_ptr<detail::GpuResources> _gpu;
};

}  // namespace Quelda::Algo
