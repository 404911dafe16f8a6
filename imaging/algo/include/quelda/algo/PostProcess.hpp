// Detection maps and threat levels: the safety map with its per-frame threat decision, the
// emissions map, the long-term emissions map and the bad-pixel overlay.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "gpu/runtime.hpp"
#include "quelda/algo/Status.hpp"
#include "quelda/core/AlgoConfig.hpp"
#include "quelda/core/FrameConfig.hpp"

namespace Quelda::Algo {

namespace detail {
class GpuResources;
}

class PostProcess : public AlgoObject {
public:
  using PostProcessConfig = Quelda::Algo::PostProcessConfig;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  enum DetectionLevel : std::uint32_t {
    DL_NO_DETECTION = 0,  // the detection map is empty
    DL_LOW_THREAT = 1,    // a warning-size window holds enough gas
    DL_HIGH_THREAT = 17,  // an alarm-size window holds enough strong gas (tested first)
    DL_NO_THREAT = 256    // gas in the map, but no window test passed
  };

  // `workDistance` in metres.
  PostProcess(FrameConfig const& map, PostProcessConfig const& config, float workDistance,
              bool useDefaultStream);
  ~PostProcess();

  // Safety detection map (0, 1 or 2 per pixel) and, unless `level` is null, its threat level.
  int genSafetyDetectionMap(unsigned const* validMask, unsigned const* motionMask, bool maskMotion,
                            unsigned const* gasMask, float const* concentration, unsigned* detectionMap,
                            DetectionLevel* level);
  // Emissions map (0..255): the mask summed over the last P frames, scaled. The first
  // argument is not read.
  int genEmissionsDetectionMap(unsigned const*, unsigned const* motionMask, bool maskMotion,
                               unsigned const* emissionsMask, unsigned* emissionsMap);
  int resetEmissionsMap();
  // Adds a concentration map to the long-term map until the accumulation period is over;
  // `stopped` (may be null) tells that it is.
  int accumulateLELmMaps(float const* concentration, bool* stopped);
  // The long-term map scaled to 0..255 by its maximum.
  int finalizeEmissionsMap(unsigned* longTermMap);
  // Starts a new accumulation; -40 unless the previous one was finalised.
  int resetLongTermEmissionsMap();
  // Overlay: 255 on bad pixels, 0 on valid ones.
  int genBadPixelsOverlayMap(unsigned const* validMask, unsigned* overlay);

  // Both recompute the pixel size from the working distance (metres); -3 and no change for
  // a distance that is not a finite positive number.
  int setRange(float workDistance);
  int setPixelSizeByRange(float workDistance);
  // 5 to 1440 minutes, else -3 and no change.
  int setLongTermEmissionsDration(unsigned minutes);
  // All four or none: 20..200, 1.5..3, 100..500 cm, 100..500 cm; else -3 and no change.
  int setSafetyParams(float warningDetectionThresh, float alarmDetectionMultiplier, unsigned warningCloudDiameter,
                      unsigned alarmCloudDiameter);

  // The clock that times the long-term accumulation (the steady clock unless replaced).
  void setClock(Clock clock);
  // Pixel size at the working distance, centimetres.
  float pixelSize() const { return _pixelSize; }

private:
  struct ThreatTest {
    unsigned diameter;  // window side in centimetres
    unsigned filter;    // integral-image filter of the detection map
    float validThresh;
    float detectionThresh;
  };
  // 1 found, 0 not found, negative: a status.
  int threatTest(unsigned const* validMask, unsigned const* detectionMap, ThreatTest const& test);
  unsigned windowSide(unsigned diameter) const;
  bool synchronise(cudaStream_t stream) const;

  FrameConfig _map;
  unsigned _pixels;
  unsigned _slotPitch;
  PostProcessConfig _config;
  bool _useDefaultStream;
  std::atomic<float> _pixelSize{0.0f};
  unsigned _lo;  // emissions scale bounds
  unsigned _hi;

  // The three families (safety, emissions with the long-term map, bad pixels) run on their
  // own workers: each has its own stream and its own lock. The safety family uses the
  // object's lock.
  std::mutex _emissionsMutex;
  std::mutex _badPixelsMutex;

  unsigned _emissionsSlot = 0;
  unsigned _accumulated = 0;
  std::chrono::steady_clock::time_point _accumulationStart{};
  bool _finalized = true;
  Clock _clock;

  cudaStream_t _safety = nullptr;
  cudaStream_t _emissions = nullptr;
  cudaStream_t _badPixels = nullptr;
  unsigned* _emissionsRing = nullptr;  // P + 1 slots
  unsigned* _emissionsSum = nullptr;
  float* _longTerm = nullptr;
  unsigned* _orWord = nullptr;  // mapped host word and its device alias
  unsigned* _orWordDevice = nullptr;
  unsigned* _scratch[4] = {};        // safety
  unsigned* _emissionsScratch = nullptr;

  std::unique_ptr<detail::GpuResources> _gpu;
};

}  // namespace Quelda::Algo
