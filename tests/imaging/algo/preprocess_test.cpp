// Pre-processing on the synthetic scene: shutter reference, compensation ranges, band split
// and registration, the focus decision, the heat-map window, temperatures, the hot-spots
// mask, probe values, agreement of the GPU layer's modes and resets from another thread.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "preprocess_fixture.hpp"

namespace {

using namespace preprocess_tests;

class PreProcessTest : public PreProcessFixture, public ::testing::WithParamInterface<gpucpu::StreamMode> {
protected:
  void SetUp() override { gpucpu::setStreamMode(GetParam()); }
};

TEST_P(PreProcessTest, ShutterReferenceIsTheMeanOfTheConfiguredNumberOfFrames) {
  SceneConfig c;
  c.noise = 20.0f;  // shutter means differ from the nominal level by several DL
  build(c);
  calibrate(17);
  EXPECT_FALSE(_pre->shutterReady());
  EXPECT_EQ(_pre->makeOBHeatMapImage(_outBand.get(), _image.get()), -4);
  EXPECT_EQ(quantify(), -4);
  EXPECT_EQ(_pre->refineHotspotsMask(_hot.get(), _valid.get()), -4);
  EXPECT_EQ(_pre->lastError(), -4);
  const RawFrame last = _scene->renderShutter(17);
  ASSERT_EQ(_pre->uploadDLFrame(last.data(), true), 0);
  ASSERT_EQ(_pre->processShutter(_tcomp), 0);
  EXPECT_TRUE(_pre->shutterReady());

  std::vector<double> sum(SimScene::kIRPixels, 0.0);
  for (unsigned k = 0; k < 18; ++k) {
    const RawFrame s = _scene->renderShutter(k);
    for (unsigned i = 0; i < SimScene::kIRPixels; ++i) sum[i] += s[i];
  }
  std::vector<float> mean(SimScene::kIRPixels);
  for (unsigned i = 0; i < SimScene::kIRPixels; ++i) mean[i] = static_cast<float>(sum[i] / 18.0);

  const RawFrame raw = _scene->renderIR(0);
  frame(raw);
  const Map temps = outTemp();
  EXPECT_LE(maxDifference(temps, expectedOutTemp(raw, mean)), 0.011f);
  // The measured mean matters: the nominal level alone would be far off.
  EXPECT_GT(maxDifference(temps, expectedOutTemp(raw, nominalShutterMean())), 0.2f);
}

TEST_P(PreProcessTest, CompensationRangeSelectsItsFitAndRangeFourChangesNothing) {
  SceneConfig c;
  c.noise = 0.0f;
  // Range r: offset = 0.01 (r + 1) v + 5 (r + 1) DL for compensation value v.
  build(c, [](std::string const& folder) {
    std::vector<float> fit;
    for (unsigned r = 0; r < 4; ++r)
      for (unsigned i = 0; i < SimScene::kIRPixels; ++i)
        fit.insert(fit.end(), {0.01f * (r + 1), 5.0f * (r + 1)});
    std::ofstream out(folder + "/" + SimScene::CalibPath::kTCompFit, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<char const*>(fit.data()),
              static_cast<std::streamsize>(fit.size() * sizeof(float)));
  });
  setTComp(_tcomp, 1, 1000);
  calibrate();
  const RawFrame raw = _scene->renderIR(0);
  frame(raw);
  EXPECT_LE(maxDifference(outTemp(), expectedOutTemp(raw, nominalShutterMean(), 30.0f)), 0.011f);

  setTComp(_tcomp, 2, 1000);
  ASSERT_EQ(quantify(), 0);
  const Map rangeTwo = outTemp();
  EXPECT_LE(maxDifference(rangeTwo, expectedOutTemp(raw, nominalShutterMean(), 45.0f)), 0.011f);

  Quelda::TCompData bad;
  setTComp(bad, 4, 1000);
  EXPECT_EQ(_pre->updateTComp(bad), -20);
  EXPECT_EQ(_pre->processShutter(bad), -20);
  EXPECT_EQ(_pre->prepForQuantification(bad, _inTemp.get(), _outTemp.get(), _hot.get()), -20);
  EXPECT_EQ(_pre->lastError(), -20);
  ASSERT_EQ(quantify(), 0);
  EXPECT_TRUE(sameBits(outTemp(), rangeTwo));

  // A reset with a bad range reports it and still starts the shutter reference over.
  EXPECT_EQ(_pre->reset(bad), -20);
  EXPECT_FALSE(_pre->shutterReady());
}

struct RegistrationCase {
  const char* name;
  int shiftX, shiftY;
  unsigned nanPixels;  // map pixels that registration leaves without data
};

class Registration : public PreProcessFixture,
                     public ::testing::WithParamInterface<ModeAnd<RegistrationCase>> {
protected:
  void SetUp() override { gpucpu::setStreamMode(std::get<0>(GetParam())); }
  RegistrationCase const& registration() const { return std::get<1>(GetParam()); }
};

// The out-band map is the transposed right half; the in-band map is the left half moved by
// the bands transform, NaN where it has no data; a plume in the in-band image lands on the
// map pixel of its scene position.
TEST_P(Registration, BandsSplitAndRegisterOntoTheOutBandMap) {
  const RegistrationCase& r = registration();
  SceneConfig c;
  c.registrationShiftX = static_cast<float>(r.shiftX);
  c.registrationShiftY = static_cast<float>(r.shiftY);
  c.plume = {true, 100.0f, 60.0f, 6.0f, 2.0f, 0.0f};
  c.badPixels = 5;
  build(c);
  const RawFrame raw = _scene->renderIR(0);
  ASSERT_EQ(detect(raw), 0);
  const Map ob = outBand(), ib = inBand();
  EXPECT_EQ(maxDifference(ob, outBandOf(raw)), 0.0f);
  EXPECT_EQ(maxDifference(ib, registered(inBandHalfOf(raw), r.shiftX, r.shiftY)), 0.0f);
  unsigned nan = 0, badOutBand = 0;
  for (unsigned i = 0; i < kMapPixels; ++i) {
    nan += std::isnan(ib[i]);
    badOutBand += std::isnan(ob[i]);
  }
  EXPECT_GE(nan, r.nanPixels);
  EXPECT_LE(nan, r.nanPixels + 5);  // bad in-band pixels read NaN too
  EXPECT_LE(badOutBand, 5u);

  // The coolest in-band pixel relative to the out-band is the plume's centre.
  unsigned coolest = 0;
  float depth = 0.0f;
  for (unsigned i = 0; i < kMapPixels; ++i) {
    const float d = ib[i] - ob[i];
    if (d < depth) {
      depth = d;
      coolest = i;
    }
  }
  EXPECT_EQ(coolest, 60u * kW + 100u);
  EXPECT_NEAR(depth, -2.0f * SimScene::kDLPerKelvin, 2.0f);
}

struct FocusCase {
  const char* name;
  float texture;    // degrees; 0 leaves too little contrast to judge
  int blurredBand;  // the band whose half is blurred in the raw frames: 0 none, 1 in-band, 2 out-band
  PreProcess::FocusState state;
  const char* line;  // logged once, when the focus is decided
};

class FocusDecision : public PreProcessFixture, public ::testing::WithParamInterface<ModeAnd<FocusCase>> {
protected:
  void SetUp() override { gpucpu::setStreamMode(std::get<0>(GetParam())); }
  RawFrame rawFrame(unsigned k, int blurredBand) const {
    RawFrame raw = _scene->renderIR(k);
    if (blurredBand == 1) setInBandHalf(raw, boxBlur(inBandHalfOf(raw)));
    if (blurredBand == 2) setOutBand(raw, boxBlur(outBandOf(raw)));
    return raw;
  }
};

// The sharper band is blurred with the 5 x 5 Gaussian from the deciding frame on, in
// detection and in quantification, until the next reset; the decision is logged once.
TEST_P(FocusDecision, BlursTheSharperBandFromTheDecidingFrameOn) {
  const FocusCase& f = std::get<1>(GetParam());
  SceneConfig c;
  c.textureAmplitude = f.texture;
  build(c);
  calibrate();
  EXPECT_EQ(_pre->focusState(), PreProcess::kUndecided);
  LogCapture log;
  for (unsigned k = 0; k < 3; ++k) {
    const RawFrame raw = rawFrame(k, f.blurredBand);
    frame(raw);
    EXPECT_EQ(_pre->focusState(), f.state);
    const Map ob = outBandOf(raw);
    const Map ib = registered(inBandHalfOf(raw), 0, 0);
    const Map expectedOB = f.state == PreProcess::kBlurOutBand ? convolve(ob, gaussian5x5(), 5) : ob;
    const Map expectedIB = f.state == PreProcess::kBlurInBand ? convolve(ib, gaussian5x5(), 5) : ib;
    EXPECT_LE(maxDifference(outBand(), expectedOB), 1e-3f) << k;
    EXPECT_LE(maxDifference(inBand(), expectedIB), 1e-3f) << k;
    const Map temps = expectedOutTemp(raw, nominalShutterMean());
    const Map expectedTemps = f.state == PreProcess::kBlurOutBand ? convolve(temps, gaussian5x5(), 5) : temps;
    EXPECT_LE(maxDifference(outTemp(), expectedTemps), 0.011f) << k;
  }
  EXPECT_EQ(log.count(f.line), 1u);
  ASSERT_EQ(_pre->reset(_tcomp), 0);
  EXPECT_EQ(_pre->focusState(), PreProcess::kUndecided);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FocusDecision,
    modesAnd<FocusCase>(
        {{"LowContrast", 0.0f, 0, PreProcess::kNoAdjustment,
          "Contrast in frames is too low - no focus adjustment will be made."},
         {"EqualFocus", 2.0f, 0, PreProcess::kNoAdjustment, "No focus adjustment is needed."},
         {"BlurredInBand", 2.0f, 1, PreProcess::kBlurOutBand, "Out-band focus will be adjusted."},
         {"BlurredOutBand", 2.0f, 2, PreProcess::kBlurInBand, "In-band focus will be adjusted"}}),
    modeAndCaseName);

// The heat-map window averages the statistics of the last 45 frames (of the map without its
// last column), and the image spans two deviations either side of the mean.
TEST_P(PreProcessTest, HeatMapWindowAveragesTheLast45Frames) {
  build(SceneConfig{});
  calibrate();
  std::vector<double> means, deviations;
  const RawFrame scene = _scene->renderIR(0);
  for (unsigned k = 0; k < 50; ++k) {
    RawFrame raw = scene;
    Map ob = outBandOf(raw);
    for (float& v : ob) v += 10.0f * static_cast<float>(k);  // the scene warms frame by frame
    setOutBand(raw, ob);
    ASSERT_EQ(detect(raw), 0);
    ASSERT_EQ(_pre->makeOBHeatMapImage(_outBand.get(), _image.get()), 0);
    double sum = 0, sumSq = 0;
    const double n = kH * (kW - 1);
    for (unsigned y = 0; y < kH; ++y)
      for (unsigned x = 0; x + 1 < kW; ++x) sum += ob[y * kW + x];
    for (unsigned y = 0; y < kH; ++y)
      for (unsigned x = 0; x + 1 < kW; ++x) sumSq += (ob[y * kW + x] - sum / n) * (ob[y * kW + x] - sum / n);
    means.push_back(sum / n);
    deviations.push_back(std::sqrt(sumSq / (n - 1)));
    const std::size_t first =
        means.size() > PreProcess::kHeatMapWindow ? means.size() - PreProcess::kHeatMapWindow : 0;
    double mean = 0, deviation = 0;
    for (std::size_t i = first; i < means.size(); ++i) {
      mean += means[i];
      deviation += deviations[i];
    }
    mean /= static_cast<double>(means.size() - first);
    deviation /= static_cast<double>(means.size() - first);
    ASSERT_NEAR(_pre->heatMapMean(), mean, 1e-4 * mean) << k;
    ASSERT_NEAR(_pre->heatMapStdDev(), deviation, 1e-3 * deviation) << k;
  }
  // A pixel at the window's middle is mid-grey, far below it black, far above it white.
  const auto image = download(_image.get(), kMapPixels);
  const Map ob = outBand();
  const float mean = _pre->heatMapMean(), deviation = _pre->heatMapStdDev();
  for (unsigned i = 0; i < kMapPixels; ++i) {
    if (std::fabs(ob[i] - mean) < 0.01f * deviation) {
      EXPECT_NEAR(image[i], 127, 2);
    }
    if (ob[i] < mean - 3.0f * deviation) {
      EXPECT_LE(image[i], 1);
    }
    if (ob[i] > mean + 3.0f * deviation) {
      EXPECT_GE(image[i], 254);
    }
  }
}

// Temperatures follow the scene through the linear calibration; hot spots above the
// threshold on valid pixels make the hot-spots mask.
TEST_P(PreProcessTest, TemperaturesFollowTheSceneAndHotSpotsMakeTheMask) {
  SceneConfig c;
  c.noise = 0.0f;
  c.plume = {true, 100.0f, 60.0f, 8.0f, 2.0f, 0.0f};
  c.hotSpot = {true, 60, 40, 1, 150.0f};
  c.badPixels = 20;
  build(c);
  calibrate();
  const RawFrame raw = _scene->renderIR(0);
  frame(raw);
  const Map out = outTemp(), in = inTemp();
  const auto valid = _scene->validPixelMap();
  unsigned checked = 0;
  for (unsigned y = 0; y < kH; ++y)
    for (unsigned x = 0; x < kW; ++x) {
      const unsigned i = y * kW + x;
      const auto obPixel = SimScene::outBandRawPixel(x, y);
      const auto ibPixel = SimScene::inBandRawPixel(x, y);
      const bool obBad = _scene->isBadRawPixel(obPixel.x, obPixel.y);
      const bool ibBad = _scene->isBadRawPixel(ibPixel.x, ibPixel.y);
      EXPECT_EQ(std::isnan(out[i]), obBad);
      EXPECT_EQ(std::isnan(in[i]), ibBad);
      const float scene = _scene->temperature(0, static_cast<float>(x), static_cast<float>(y));
      // Whole DL levels are 0.02 degrees apart; the result is rounded to 0.01.
      if (!obBad) {
        EXPECT_NEAR(out[i], scene, 0.021f) << x << "," << y;
      }
      const float cooled = scene - _scene->plumeCooling(0, static_cast<float>(x), static_cast<float>(y));
      if (!ibBad) {
        EXPECT_NEAR(in[i], cooled, 0.021f) << x << "," << y;
      }
      ++checked;
    }
  EXPECT_EQ(checked, kMapPixels);

  std::vector<unsigned> expected(kMapPixels, 0);
  for (unsigned y = 39; y <= 41; ++y)
    for (unsigned x = 59; x <= 61; ++x) expected[y * kW + x] = valid[y * kW + x];
  EXPECT_EQ(hot(), expected);
  EXPECT_EQ(_pre->setHSThresh(200.0f), 0);
  ASSERT_EQ(quantify(), 0);
  EXPECT_EQ(hot(), std::vector<unsigned>(kMapPixels, 0));
}

TEST_P(PreProcessTest, HotPixelBecomesAFiveByFiveBlockOfTheValidMask) {
  SceneConfig c;
  c.hotSpot = {true, 60, 40, 0, 150.0f};
  build(c);
  calibrate();
  frame(_scene->renderIR(0));
  std::vector<unsigned> single(kMapPixels, 0);
  single[40 * kW + 60] = 1;
  ASSERT_EQ(hot(), single);
  ASSERT_EQ(_pre->refineHotspotsMask(_hot.get(), _valid.get()), 0);
  EXPECT_EQ(download(_valid.get(), kMapPixels), _scene->hotSpotsMask());
}

TEST_P(PreProcessTest, ProbeValuesReadTheMapsAndNaNOutsideThem) {
  SceneConfig c;
  c.plume = {true, 50.0f, 70.0f, 6.0f, 2.0f, 0.0f};
  build(c);
  _roiX = 50;
  _roiY = 70;
  ASSERT_EQ(detect(_scene->renderIR(0)), 0);
  const Map ob = outBand(), ib = inBand();
  EXPECT_EQ(_probe, ob[10 * kW + 120]);
  EXPECT_EQ(_roiOut, ob[70 * kW + 50]);
  EXPECT_EQ(_roiIn, ib[70 * kW + 50]);
  EXPECT_LT(_roiIn, _roiOut - 50.0f);  // the plume
  for (auto [x, y] :
       {std::pair{-1, 5}, std::pair{static_cast<int>(kW), 0}, std::pair{0, static_cast<int>(kH)}}) {
    _roiX = x;
    _roiY = y;
    ASSERT_EQ(detect(_scene->renderIR(1)), 0);
    EXPECT_TRUE(std::isnan(_roiOut));
    EXPECT_TRUE(std::isnan(_roiIn));
    EXPECT_FALSE(std::isnan(_probe));
  }
}

// Failed runtime calls and statistics inside a frame are -10.
TEST_P(PreProcessTest, GpuFailuresDuringAFrameAreReported) {
  SKIP_WITHOUT_FAULT_INJECTION();
  build(SceneConfig{});
  calibrate();
  const RawFrame raw = _scene->renderIR(0);
  // Each step fails at the given runtime call of the given kind (1 = its first). A failed
  // wait leaves the work queued before it running (the layer's injected faults skip only the
  // call itself), so the device is drained before the next step, as a real GPU's failure
  // would end it.
  struct Step {
    gpucpu::FaultSite site;
    unsigned nth;
    std::function<int()> call;
  };
  const Step steps[] = {
      {gpucpu::FaultSite::copy, 1, [&] { return _pre->uploadDLFrame(raw.data(), false); }},
      // The upload's statistics wait for its stream first: a failed wait is a failed statistic.
      {gpucpu::FaultSite::synchronisation, 1, [&] { return _pre->uploadDLFrame(raw.data(), false); }},
      {gpucpu::FaultSite::event, 1, [&] { return detect(raw); }},
      // The first frame after a calibration decides the focus: after the upload's statistics
      // come those of the out-band map, then (with enough contrast) the focus scores.
      {gpucpu::FaultSite::synchronisation, 2, [&] { return detect(raw); }},
      {gpucpu::FaultSite::synchronisation, 4, [&] { return detect(raw); }},
      {gpucpu::FaultSite::synchronisation, 1,
       [&] { return _pre->makeOBHeatMapImage(_outBand.get(), _image.get()); }},
      {gpucpu::FaultSite::synchronisation, 1, [&] { return quantify(); }},
      {gpucpu::FaultSite::synchronisation, 1,
       [&] { return _pre->refineHotspotsMask(_hot.get(), _valid.get()); }},
  };
  for (Step const& step : steps) {
    ASSERT_EQ(_pre->focusState(), PreProcess::kUndecided);
    gpucpu::injectFault(step.site, step.nth, cudaErrorLaunchFailure);
    EXPECT_EQ(step.call(), -10);
    EXPECT_EQ(_pre->lastError(), -10);
    gpucpu::clearFaults();
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  }
  frame(raw);
  EXPECT_EQ(_pre->lastError(), 0);
}

// The same frames give the same bits with asynchronous streams, synchronous streams and the
// default stream.
class PreProcessModes : public PreProcessFixture {
protected:
  struct Outputs {
    Map inBand, outBand, inTemp, outTemp;
    std::vector<unsigned> hot, valid;
    std::vector<unsigned char> image;
    std::vector<float> probes;
  };
  Outputs run(gpucpu::StreamMode mode, bool useDefaultStream) {
    gpucpu::setStreamMode(mode);
    SceneConfig c;
    c.plume.enabled = true;
    c.object.enabled = true;
    c.hotSpot.enabled = true;
    c.badPixels = 30;
    build(c, {}, useDefaultStream);
    calibrate();
    Outputs o;
    for (unsigned k = 0; k < 3; ++k) {
      RawFrame raw = _scene->renderIR(k);
      setInBandHalf(raw, boxBlur(inBandHalfOf(raw)));  // so that one band is blurred too
      frame(raw);
      o.probes.insert(o.probes.end(), {_probe, _roiOut, _roiIn});
    }
    EXPECT_EQ(_pre->refineHotspotsMask(_hot.get(), _valid.get()), 0);
    o.inBand = inBand();
    o.outBand = outBand();
    o.inTemp = inTemp();
    o.outTemp = outTemp();
    o.hot = hot();
    o.valid = download(_valid.get(), kMapPixels);
    o.image = download(_image.get(), kMapPixels);
    return o;
  }
};

TEST_F(PreProcessModes, AsynchronousSynchronousAndDefaultStreamAgreeBitForBit) {
  const Outputs async = run(gpucpu::StreamMode::async, false);
  EXPECT_TRUE(_pre->focusState() == PreProcess::kBlurOutBand ||
              _pre->focusState() == PreProcess::kBlurInBand);
  for (auto const& other : {run(gpucpu::StreamMode::sync, false), run(gpucpu::StreamMode::async, true)}) {
    EXPECT_TRUE(sameBits(other.inBand, async.inBand));
    EXPECT_TRUE(sameBits(other.outBand, async.outBand));
    EXPECT_TRUE(sameBits(other.inTemp, async.inTemp));
    EXPECT_TRUE(sameBits(other.outTemp, async.outTemp));
    EXPECT_TRUE(sameBits(other.probes, async.probes));
    EXPECT_EQ(other.hot, async.hot);
    EXPECT_EQ(other.valid, async.valid);
    EXPECT_EQ(other.image, async.image);
  }
}

GPU_INSTANTIATE_STREAM_MODES(PreProcessTest);
INSTANTIATE_TEST_SUITE_P(Shifts, Registration,
                         modesAnd<RegistrationCase>({{"Identity", 0, 0, 0},
                                                     {"Shifted", 3, -2, 3 * kH + 2 * kW - 6}}),
                         modeAndCaseName);

}  // namespace
