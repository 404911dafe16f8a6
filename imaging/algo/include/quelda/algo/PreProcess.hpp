// First stage of the IR pipeline: upload of raw frames, the shutter reference, the two
// registered DL maps for detection, the temperature maps, the heat-map image and the
// hot-spots mask.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "gpu/runtime.hpp"
#include "quelda/algo/Status.hpp"
#include "quelda/core/AlgoConfig.hpp"
#include "quelda/core/FrameConfig.hpp"
#include "quelda/core/Records.hpp"
#include "quelda/core/SharedValue.hpp"

namespace Quelda::Algo {

namespace detail {
class GpuResources;
}

class PreProcess : public AlgoObject {
public:
  using PreProcessConfig = Quelda::Algo::PreProcessConfig;

  // Focus states: which band is blurred to match the other's focus.
  enum FocusState : std::uint32_t { kNoAdjustment = 0, kBlurOutBand = 1, kBlurInBand = 2, kUndecided = 3 };
  static constexpr unsigned kHeatMapWindow = 45;  // frames of the heat-map statistics

  // `irRaw`: the raw frame; `map`: the transposed half frame. `badPxlsMap` (1 = valid map
  // pixel) is locked once and kept. `roiX`, `roiY` (map coordinates) are read at every call.
  PreProcess(FrameConfig const& irRaw, FrameConfig const& map, PreProcessConfig const& config,
             std::weak_ptr<unsigned> badPxlsMap, SharedValue<int>& roiX, SharedValue<int>& roiY,
             bool useDefaultStream);
  ~PreProcess();

  // Starts a shutter calibration: the shutter reference and the heat-map window start over
  // and the focus is decided again.
  int reset(TCompData const& tcomp);
  // Uploads one raw frame (host memory) and converts it to DL.
  int uploadDLFrame(unsigned const* frame, bool shutterFrame);
  // Adds the uploaded frame to the shutter reference.
  int processShutter(TCompData const& tcomp);
  // Device maps for detection and three probe values (host).
  int prepForDetection(float* inBand, float* outBand, float& outBandAtROI, float& inBandAtROI,
                       float& outBandAtProbe);
  // 8-bit heat-map image (one byte per map pixel) of a map.
  int makeOBHeatMapImage(float const* outBand, unsigned char* image);
  // Temperature maps and the hot-spots mask (1 = hot spot on a valid pixel).
  int prepForQuantification(TCompData const& tcomp, float* inBandTemp, float* outBandTemp,
                            unsigned* hotspotsMask);
  // Grows a hot-spots mask by two pixels and inverts it into a valid-pixel mask.
  int refineHotspotsMask(unsigned const* mask, unsigned* validMask);
  int setHSThresh(float celsius);
  // Brings the compensation offset map up to date only.
  int updateTComp(TCompData const& tcomp);

  bool shutterReady() const { return _shutterReady; }
  FocusState focusState() const { return _focusState; }
  // The heat-map window's smoothed mean and standard deviation of the out-band map.
  float heatMapMean() const { return _smoothedMean; }
  float heatMapStdDev() const { return _smoothedStdDev; }

private:
  int updateTCompLocked(std::uint16_t range, std::uint16_t value);
  int decideFocus(float const* inBand, float const* outBand);
  int blur(float* band, cudaStream_t stream);
  bool waitForUpload(cudaStream_t stream);
  bool synchronise(cudaStream_t stream);

  FrameConfig _raw;
  FrameConfig _map;
  unsigned _rawPixels;
  unsigned _mapPixels;
  PreProcessConfig _config;
  std::atomic<float> _hotspotThresh;
  bool _useDefaultStream;
  SharedValue<int>& _roiX;
  SharedValue<int>& _roiY;
  std::shared_ptr<unsigned> _badPxlsMap;

  std::atomic<bool> _shutterReady{false};
  std::uint32_t _shutterFrames = 0;
  std::uint16_t _tcompRange = 0xFFFF;
  std::uint16_t _tcompValue = 0xFFFF;
  std::atomic<FocusState> _focusState{kUndecided};
  float _ringMean[kHeatMapWindow] = {};
  float _ringStdDev[kHeatMapWindow] = {};
  unsigned _ringFill = 0;
  unsigned _ringIndex = 0;
  std::atomic<float> _smoothedMean{0.0f};
  std::atomic<float> _smoothedStdDev{0.0f};

  // Streams: upload, detection, calibration, heat map, mask; the event marks the upload's end.
  cudaStream_t _upload = nullptr;
  cudaStream_t _detection = nullptr;
  cudaStream_t _calibration = nullptr;
  cudaStream_t _heatMap = nullptr;
  cudaStream_t _mask = nullptr;
  cudaEvent_t _uploaded = nullptr;

  // Device memory.
  unsigned* _rawUpload = nullptr;
  float* _frame = nullptr;      // the uploaded frame in DL
  float* _band = nullptr;       // in-band half before registration
  float* _work[4] = {};         // raw-frame sized scratch
  unsigned* _maskWork[2] = {};  // map sized scratch
  float* _quant[2] = {};        // the temperature chain
  float* _shutterMean = nullptr;
  float* _tcompOffset = nullptr;
  float* _focusKernel = nullptr;  // six coefficients of the symmetric 6 x 6 focus filter
  float* _blurKernel = nullptr;   // 5 x 5 Gaussian
  float* _bandsTransform = nullptr;
  float* _tcompFit = nullptr;
  float* _dlToTempFit = nullptr;
  float* _dlNormalisation = nullptr;

  // Owns the streams, the event and the device memory above.
  std::unique_ptr<detail::GpuResources> _gpu;
};

}  // namespace Quelda::Algo
