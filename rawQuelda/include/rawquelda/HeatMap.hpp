// The operator's view of the IR scene: raw 14-bit frames to an 8-bit grey image whose window
// follows the scene's mean slowly.
#pragma once

#include <atomic>
#include <mutex>

#include "gpu/runtime.hpp"
#include "rawquelda/Records.hpp"

namespace TVX::Algo {

// Each frame is windowed ±256 counts around a running average of frame means (one sample
// every fifth frame, the last 100 samples). Used by one frame thread; `reset` may come from
// any thread.
class HeatMap {
public:
  HeatMap(FrameConfig const& config, bool noSync);
  ~HeatMap();
  HeatMap(HeatMap const&) = delete;
  HeatMap& operator=(HeatMap const&) = delete;

  // `raw`: one frame of config.size bytes (one 32-bit word a pixel); `grey`: width x height
  // bytes. 0, -4 not initialised, -10 a GPU call failed (`grey` then holds what it held).
  int process(const unsigned* raw, unsigned char* grey);
  // Starts a new average at the next processed frame. 0, or -4 when not initialised.
  int reset();

  bool isInitialized() const { return initialized; }
  int lastStatus() const { return status; }

  static constexpr unsigned kRingSize = 100;
  static constexpr unsigned kSampleEvery = 5;
  static constexpr float kHalfWindow = 256.0f;

private:
  void sampleMean(float mean);

  std::atomic<int> status{-1};
  bool initialized = false;
  FrameConfig config;
  unsigned elements;
  unsigned uploadBytes;  // what one frame upload copies: never more than rawDev holds
  unsigned* rawDev = nullptr;
  float* floatDev = nullptr;
  unsigned char* greyDev = nullptr;
  bool noSync;
  cudaStream_t stream = nullptr;

  // The ring belongs to the frame thread; a reset only raises this flag, which the frame
  // thread takes before it samples, so a reset never meets a half-updated ring.
  std::atomic<bool> resetRequested{false};
  float means[kRingSize] = {};
  unsigned meanCount = 0;
  unsigned phase = 0;
  unsigned nextIndex = 0;
  float average = 0.0f;
};

}  // namespace TVX::Algo
