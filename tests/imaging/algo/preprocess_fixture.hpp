// Fixture of the pre-processing tests: a scene, its calibration folder, a PreProcess over
// them with its output maps, and host versions of what the object computes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "algo_test_support.hpp"
#include "quelda/algo/PreProcess.hpp"

namespace preprocess_tests {

using namespace algo_tests;
using Quelda::Algo::PreProcess;
using SimScene::Scene;
using SimScene::SceneConfig;

inline constexpr unsigned kW = SimScene::kMapWidth;
inline constexpr unsigned kH = SimScene::kMapHeight;

inline Map outBandOf(RawFrame const& raw) {
  return bandOf(raw, SimScene::outBandRawPixel);
}
inline Map inBandHalfOf(RawFrame const& raw) {
  return bandOf(raw, SimScene::inBandRawPixel);
}
// Writes a map back into its band of the raw frame, so a test can blur or warm one band before
// upload and leave the other as rendered.
inline void setOutBand(RawFrame& raw, Map const& map) {
  setBand(raw, map, SimScene::outBandRawPixel);
}
inline void setInBandHalf(RawFrame& raw, Map const& half) {
  setBand(raw, half, SimScene::inBandRawPixel);
}

// In-band half registered onto the out-band map by an integer shift (NaN where it has no data).
inline Map registered(Map const& half, int shiftX, int shiftY) {
  // Starts as all NaN, so a pixel whose source falls outside the half keeps NaN without a separate
  // branch.
  Map map(kMapPixels, kNaN);
  for (int y = 0; y < static_cast<int>(kH); ++y)
    for (int x = 0; x < static_cast<int>(kW); ++x) {
      // With shift (3, -2), map pixel (0, 2) reads half pixel (3, 0). The last 3 columns and first
      // 2 rows have no source, which leaves 3 * kH + 2 * kW - 6 NaN pixels, the shared corner
      // counted once.
      const int sx = x + shiftX, sy = y + shiftY;
      if (sx >= 0 && sy >= 0 && sx < static_cast<int>(kW) && sy < static_cast<int>(kH))
        map[static_cast<unsigned>(y) * kW + static_cast<unsigned>(x)] =
            half[static_cast<unsigned>(sy) * kW + static_cast<unsigned>(sx)];
    }
  return map;
}

// Replicated-border correlation with a k x k kernel, row-major, y outer.
inline Map convolve(Map const& in, std::vector<float> const& kernel, int k) {
  Map out(kMapPixels);
  // k must be odd for the window to be centred: 5 gives r = 2, and the kernel index runs from 0 at
  // (-2, -2) to 24 at (2, 2).
  const int r = k / 2;
  for (int y = 0; y < static_cast<int>(kH); ++y)
    for (int x = 0; x < static_cast<int>(kW); ++x) {
      float sum = 0.0f;
      for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx) {
          const int cx = std::clamp(x + dx, 0, static_cast<int>(kW) - 1);
          const int cy = std::clamp(y + dy, 0, static_cast<int>(kH) - 1);
          // A NaN anywhere in the window makes the sum NaN, so a missing pixel spreads to every
          // output within r of it.
          sum += kernel[static_cast<unsigned>((dy + r) * k + dx + r)] *
                 in[static_cast<unsigned>(cy) * kW + static_cast<unsigned>(cx)];
        }
      out[static_cast<unsigned>(y) * kW + static_cast<unsigned>(x)] = sum;
    }
  return out;
}

inline std::vector<float> gaussian5x5() {
  std::vector<float> k;
  float sum = 0.0f;
  for (int y = -2; y <= 2; ++y)
    for (int x = -2; x <= 2; ++x) {
      // 1.62 is 2 * 0.9 * 0.9, a Gaussian with a sigma of 0.9 pixels.
      k.push_back(std::exp(-static_cast<float>(x * x + y * y) / 1.62f));
      sum += k.back();
    }
  // Weights must sum to 1, or blurring would shift the level of flat areas.
  for (float& v : k) v /= sum;
  return k;
}

// Two 5 x 5 means in a row reach 4 pixels each way, a stronger blur than one pass.
inline Map boxBlur(Map const& in) {
  return convolve(convolve(in, std::vector<float>(25, 1.0f / 25), 5), std::vector<float>(25, 1.0f / 25), 5);
}

inline float round2(float f) {
  return std::round(f * 100.0f) / 100.0f;
}

// Largest difference over the finite pixels; NaN must sit at the same places.
inline float maxDifference(Map const& a, Map const& b) {
  float worst = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) || std::isnan(b[i])) {
      // Infinity fails every finite tolerance, so a NaN on one side only can't pass as a small
      // difference.
      if (std::isnan(a[i]) != std::isnan(b[i])) return std::numeric_limits<float>::infinity();
      continue;
    }
    worst = std::max(worst, std::fabs(a[i] - b[i]));
  }
  return worst;
}

// Tests call build, then calibrate, then frame for each raw frame; detection alone also works
// straight after build. Derived classes choose the stream mode.
class PreProcessFixture : public GpuFixture {
protected:
  // Builds the scene, its calibration folder (edited by `edit` if given) and the object.
  void build(SceneConfig const& c, std::function<void(std::string const&)> const& edit = {},
             bool useDefaultStream = false) {
    _scene = std::make_unique<Scene>(c);
    _folder = std::make_unique<scene_tests::CalibrationFolder>(*_scene);
    ASSERT_TRUE(_folder->written);
    // Edits must land after the folder is written and before PreProcess is constructed from it.
    if (edit) edit(_folder->root());
    _badPixels = deviceCopy(_scene->validPixelMap());
    _pre = std::make_unique<PreProcess>(kRawGeometry, kMapGeometry, preProcessConfig(_folder->root()),
                                        _badPixels, _roiX, _roiY, useDefaultStream);
    ASSERT_TRUE(_pre->isInitialized());
    // Overwrites _tcomp from the scene, so a test wanting another range sets it after build.
    setTComp(_tcomp, c.ambient.tcompRange, c.ambient.tcompValue);
  }

  // 18 frames complete the shutter reference; after 17 it is still not ready and quantify returns
  // -4.
  void calibrate(unsigned frames = 18) {
    ASSERT_EQ(_pre->reset(_tcomp), 0);
    for (unsigned k = 0; k < frames; ++k) {
      const RawFrame shutter = _scene->renderShutter(k);
      ASSERT_EQ(_pre->uploadDLFrame(shutter.data(), true), 0);
      ASSERT_EQ(_pre->processShutter(_tcomp), 0);
    }
  }

  int detect(RawFrame const& raw) {
    const int upload = _pre->uploadDLFrame(raw.data(), false);
    // Hands back the upload's own error code and leaves the band maps and probe values as they
    // were.
    if (upload != 0) return upload;
    return _pre->prepForDetection(_inBand.get(), _outBand.get(), _roiOut, _roiIn, _probe);
  }
  // Uploads nothing: it works on the frame last given to detect, so a test can change _tcomp or
  // the threshold and call it again.
  int quantify() { return _pre->prepForQuantification(_tcomp, _inTemp.get(), _outTemp.get(), _hot.get()); }
  // One scene frame through detection, heat map and quantification.
  void frame(RawFrame const& raw) {
    // Detection comes first because it fills _outBand, which the heat map then reads.
    ASSERT_EQ(detect(raw), 0);
    ASSERT_EQ(_pre->makeOBHeatMapImage(_outBand.get(), _image.get()), 0);
    ASSERT_EQ(quantify(), 0);
  }

  Map inBand() const { return download(_inBand.get(), kMapPixels); }
  Map outBand() const { return download(_outBand.get(), kMapPixels); }
  Map inTemp() const { return download(_inTemp.get(), kMapPixels); }
  Map outTemp() const { return download(_outTemp.get(), kMapPixels); }
  std::vector<unsigned> hot() const { return download(_hot.get(), kMapPixels); }

  // The camera's temperature chain on the host, with the scene's files: DL, less the
  // shutter's nominal level, plus the measured shutter mean, through the linear fit.
  Map expectedOutTemp(RawFrame const& raw, std::vector<float> const& shutterMean, float offset = 0.0f) const {
    const float nominal = SimScene::celsiusToDL(_scene->config().shutterTemp);
    Map map(kMapPixels);
    for (unsigned y = 0; y < kH; ++y)
      for (unsigned x = 0; x < kW; ++x) {
        const auto p = SimScene::outBandRawPixel(x, y);
        // The shutter mean is indexed by raw pixel, not map pixel, so frame and mean share i.
        const unsigned i = p.y * SimScene::kIRWidth + p.x;
        // For example, a fit of 0.02 v + 10 at v = 1000 gives an offset of 30 DL.
        const float v = ((dl(raw[i]) - offset) - nominal) + shutterMean[i];
        map[y * kW + x] = round2(-40.0f + v / SimScene::kDLPerKelvin);
      }
    return map;
  }
  // A shutter measured exactly at its nominal level, so both terms cancel and only the frame's DL
  // less the offset remains.
  std::vector<float> nominalShutterMean() const {
    return std::vector<float>(SimScene::kIRPixels, SimScene::celsiusToDL(_scene->config().shutterTemp));
  }

  std::unique_ptr<Scene> _scene;
  std::unique_ptr<scene_tests::CalibrationFolder> _folder;
  std::shared_ptr<unsigned> _badPixels;
  std::unique_ptr<PreProcess> _pre;
  Quelda::TCompData _tcomp;
  Quelda::SharedValue<int> _roiX{120};
  Quelda::SharedValue<int> _roiY{80};
  // Written by detect. The two ROI values are NaN when (_roiX, _roiY) lies outside the map; _probe
  // reads column 120, row 10 whatever the ROI.
  float _roiOut = 0, _roiIn = 0, _probe = 0;
  std::shared_ptr<float> _inBand = deviceBuffer<float>(kMapPixels);
  std::shared_ptr<float> _outBand = deviceBuffer<float>(kMapPixels);
  std::shared_ptr<float> _inTemp = deviceBuffer<float>(kMapPixels);
  std::shared_ptr<float> _outTemp = deviceBuffer<float>(kMapPixels);
  std::shared_ptr<unsigned> _hot = deviceBuffer<unsigned>(kMapPixels);
  // Output of refineHotspotsMask, which grows the hot pixels of _hot into blocks limited to valid
  // pixels.
  std::shared_ptr<unsigned> _valid = deviceBuffer<unsigned>(kMapPixels);
  std::shared_ptr<unsigned char> _image = deviceBuffer<unsigned char>(kMapPixels);
};

}  // namespace preprocess_tests
