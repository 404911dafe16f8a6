// Gas detection strength: how much more the band difference fluctuates over time than the
// reference band alone, per map pixel.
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

class Detection : public AlgoObject {
public:
  using DetectionConfig = Quelda::Algo::DetectionConfig;

  Detection(FrameConfig const& map, DetectionConfig const& config, bool useDefaultStream);
  ~Detection();

  // `a` is the reference band (out-band), `b` the other (in-band); device maps. `ready`
  // tells whether `strength` holds a valid map: the first T + M - 1 calls after a reset
  // give false and an all-zero map.
  int process(float const* a, float const* b, float* strength, bool& ready);
  // Forgets the history and restarts the warm-up of T + M frames.
  int reset();

private:
  FrameConfig _map;
  unsigned _pixels;
  unsigned _slotPitch;  // elements between ring slots (the pixels rounded up to even)
  unsigned _period;     // T
  unsigned _meanPeriod; // M
  bool _useDefaultStream;
  bool _buffersComplete = false;
  unsigned _slot = 0;          // R and D
  unsigned _deviationSlot = 0; // SR and SD
  unsigned _countdown = 0;

  cudaStream_t _reference = nullptr;   // stream 1
  cudaStream_t _difference = nullptr;  // stream 2
  cudaEvent_t _differenceReady = nullptr;
  cudaEvent_t _differenceDone = nullptr;

  // One chain per band pair: the reference chain (R, SR, MR, XR) and the difference chain
  // (D, SD, MD, XD).
  struct Chain {
    float* ring = nullptr;       // T + 1 slots
    double* sum = nullptr;       // running sums of the rolling deviation
    double* sumSq = nullptr;
    float* deviations = nullptr; // M + 1 slots
    float* mean = nullptr;
    float* floored = nullptr;    // max(deviation, its rolling mean)
  };
  Chain _r;
  Chain _d;
  float* _scratch = nullptr;  // the filtered second input

  std::unique_ptr<detail::GpuResources> _gpu;
};

}  // namespace Quelda::Algo
