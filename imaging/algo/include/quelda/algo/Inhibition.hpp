// Inhibition test: marks the out-band pixels with enough thermal contrast to the ambient
// temperature and judges, from a region of interest placed on the rendered video, whether
// gas imaging should be inhibited or may resume.
#pragma once

#include <memory>
#include <vector>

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

class Inhibition : public AlgoObject {
public:
  using InhibitionConfig = Quelda::Algo::InhibitionConfig;

  // Where the inner rectangle of the visible image is shown in the result frame.
  struct Placement {
    unsigned displayedWidth;
    unsigned displayedHeight;
    int horizontalOffset;
    int verticalOffset;
    float inverseScale;  // visible pixels per result pixel
  };

  // Keeps a reference to `config`: the ROI centre and the test switch are written into it.
  // `roiX`, `roiY` receive the ROI centre in map coordinates (shared: the Web-UI thread moves
  // the ROI while the frame thread reads it). The ROI size is taken here.
  Inhibition(FrameConfig const& map, InhibitionConfig& config, RendererConfig const& renderer,
             std::weak_ptr<unsigned> badPxlsMap, SharedValue<int>& roiX, SharedValue<int>& roiY,
             bool useDefaultStream);
  ~Inhibition();

  // Out-band temperature map in; contrast mask and valid contrast mask out (device maps);
  // the ROI mean and the two proposals on the host (a null pointer skips that result).
  int process(float const* outBandTemp, SensorData const& sensors, unsigned* contrastMask,
              unsigned* validContrastMask, float* roiMean, bool* inhibit, bool* uninhibit);
  // Moves the ROI to a result-frame point and stores that point as the configured centre;
  // -20 and no change when the point is outside the image or the ROI would leave the map.
  int updateROICenterWithResCoords(unsigned x, unsigned y);
  // As above without writing the configuration.
  int updateCenterWithResCoords(unsigned x, unsigned y);
  int setInhibitionTesting(bool enable);
  // Rebuilds the result-to-visible mapping; the ROI stays where it is.
  int calcResToVisMat(bool rotate180);

  Placement placement() const { return _placement; }
  // Top-left corner of the ROI in the map.
  int roiLeft() const;
  int roiTop() const;

private:
  int placeLocked(unsigned x, unsigned y);
  void buildPlacement();
  void buildMatrix(bool rotate180);

  FrameConfig _map;
  unsigned _pixels;
  InhibitionConfig& _config;
  unsigned _roiWidth;
  unsigned _roiHeight;
  unsigned _resultWidth;
  unsigned _resultHeight;
  bool _shareTest = false;  // "Precentile"; else "DistOfMean"
  bool _useDefaultStream;
  SharedValue<int>& _roiX;
  SharedValue<int>& _roiY;
  std::shared_ptr<unsigned> _badPxlsMap;

  float _registration[12] = {};  // map column, then map row polynomials (times 3)
  unsigned _innerRect[4] = {};   // top, left, bottom, right, inclusive
  Placement _placement{};
  float _resToVis[6] = {};  // first two rows of the 3 x 3 matrix
  int _left = 0;
  int _top = 0;

  std::vector<float> _roiValues;
  std::vector<unsigned> _roiMask;
  cudaStream_t _stream = nullptr;
  unsigned* _work[2] = {};

  std::unique_ptr<detail::GpuResources> _gpu;
};

}  // namespace Quelda::Algo
