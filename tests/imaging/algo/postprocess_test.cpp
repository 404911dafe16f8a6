// Detection maps and threat levels: the cloud table of threat levels, the window sizes and
// the working distance, the parameter setters, the emissions map's scale, the long-term
// accumulation with its clock, the bad-pixel overlay, failures and the GPU layer's modes.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "algo_test_support.hpp"
#include "quelda/algo/PostProcess.hpp"

namespace {

using namespace algo_tests;
using Quelda::Algo::PostProcess;
using Quelda::Algo::PostProcessConfig;
using Level = PostProcess::DetectionLevel;
using Words = std::vector<unsigned>;

constexpr unsigned kW = SimScene::kMapWidth;
constexpr unsigned kH = SimScene::kMapHeight;
constexpr float kDistance = 20.0f;  // metres: 10 cm pixels with the default field of view

// Defaults: warning at 50, alarm at 100, windows of 40 (low) and 25 (high) pixels, 30 %.
PostProcessConfig defaults() {
  return Quelda::Config::_defaultPostprocCfg;
}

struct Rect {
  unsigned x, y, w, h;
  bool contains(unsigned px, unsigned py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

template <class T>
std::vector<T> rectMap(Rect const& r, T inside, T outside) {
  std::vector<T> m(kMapPixels);
  for (unsigned y = 0; y < kH; ++y)
    for (unsigned x = 0; x < kW; ++x) m[y * kW + x] = r.contains(x, y) ? inside : outside;
  return m;
}

// What the safety map is made from: everything valid, nothing moving, gas everywhere,
// no concentration, unless changed.
struct SafetyInput {
  Words valid = Words(kMapPixels, 1);
  Words motion = Words(kMapPixels, 0);
  bool maskMotion = false;
  Words gas = Words(kMapPixels, 1);
  Map concentration = Map(kMapPixels, 0.0f);
};

class PostProcessFixture : public GpuFixture {
protected:
  void build(PostProcessConfig const& config = defaults(), bool useDefaultStream = false,
             float distance = kDistance) {
    _post = std::make_unique<PostProcess>(kMapGeometry, config, distance, useDefaultStream);
    ASSERT_TRUE(_post->isInitialized());
    // The emissions ring starts empty only after a reset, as the shutter calibration makes
    // before the first frame.
    ASSERT_EQ(_post->resetEmissionsMap(), 0);
  }

  // One safety map; returns the level, leaves the map in `_detection`.
  Level safety(SafetyInput const& in) {
    auto valid = deviceCopy(in.valid);
    auto motion = deviceCopy(in.motion);
    auto gas = deviceCopy(in.gas);
    auto concentration = deviceCopy(in.concentration);
    Level level = static_cast<Level>(12345);
    EXPECT_EQ(_post->genSafetyDetectionMap(valid.get(), motion.get(), in.maskMotion, gas.get(),
                                           concentration.get(), _detection.get(), &level),
              0);
    return level;
  }
  Words detectionMap() const { return download(_detection.get(), kMapPixels); }

  std::unique_ptr<PostProcess> _post;
  std::shared_ptr<unsigned> _detection = deviceBuffer<unsigned>(kMapPixels);
};

// The detection map the safety map must hold: mask x gas x level of the concentration.
Words expectedDetectionMap(SafetyInput const& in, float warning, float alarm) {
  Words m(kMapPixels);
  for (unsigned i = 0; i < kMapPixels; ++i) {
    const unsigned mask = in.valid[i] * (in.maskMotion ? 1 - in.motion[i] : 1);
    const float c = in.concentration[i];
    const unsigned level = c > alarm ? 2 : c > warning ? 1 : 0;
    m[i] = mask * in.gas[i] * level;
  }
  return m;
}

struct CloudCase {
  const char* name;
  Rect cloud;
  float concentration;
  Level level;
  Rect valid = {0, 0, kW, kH};  // valid-contrast pixels
  bool gas = true;              // the classifier's mask over the cloud
  bool moving = false;          // the cloud lies under the motion mask, masking on
  float validThresh = -1.0f;    // both valid-share thresholds, when not negative
};

class Clouds : public PostProcessFixture, public ::testing::WithParamInterface<ModeAnd<CloudCase>> {
protected:
  void SetUp() override { gpucpu::setStreamMode(std::get<0>(GetParam())); }
};

TEST_P(Clouds, GiveTheirThreatLevelAndDetectionMap) {
  const CloudCase& c = std::get<1>(GetParam());
  PostProcessConfig config = defaults();
  if (c.validThresh >= 0.0f) config.lowThreatValidThresh = config.highThreatValidThresh = c.validThresh;
  build(config);
  SafetyInput in;
  in.valid = rectMap<unsigned>(c.valid, 1, 0);
  in.gas = rectMap<unsigned>(c.cloud, c.gas ? 1 : 0, 0);
  in.concentration = rectMap<float>(c.cloud, c.concentration, 5.0f);
  if (c.moving) {
    in.motion = rectMap<unsigned>(c.cloud, 1, 0);
    in.maskMotion = true;
  }
  EXPECT_EQ(safety(in), c.level);
  EXPECT_EQ(detectionMap(), expectedDetectionMap(in, 50.0f, 100.0f));
}

// Windows at 10 cm pixels: 25 x 25 (area 625) for the high threat, 40 x 40 (1600) for the
// low one; 30 % of the window valid and 30 % of the valid pixels detected.
INSTANTIATE_TEST_SUITE_P(
    Table, Clouds,
    modesAnd<CloudCase>({
        {"NoGas", {100, 60, 30, 30}, 150.0f, PostProcess::DL_NO_DETECTION, {0, 0, kW, kH}, false},
        {"BelowWarning", {100, 60, 30, 30}, 50.0f, PostProcess::DL_NO_DETECTION},
        {"LargeStrongCloudIsHighOnly", {100, 60, 30, 30}, 150.0f, PostProcess::DL_HIGH_THREAT},
        {"LargeWeakCloudIsLow", {100, 60, 30, 30}, 70.0f, PostProcess::DL_LOW_THREAT},
        // 14 x 14 = 196 of 625 is 31 %: high; 13 x 13 = 169 is 27 %, and 169 of 1600 not low.
        {"StrongCloudJustLargeEnough", {100, 60, 14, 14}, 150.0f, PostProcess::DL_HIGH_THREAT},
        {"StrongCloudJustTooSmall", {100, 60, 13, 13}, 150.0f, PostProcess::DL_NO_THREAT},
        // 22 x 22 = 484 of 1600 is 30.25 %: low; 21 x 21 = 441 is 27.6 %.
        {"WeakCloudJustLargeEnough", {100, 60, 22, 22}, 70.0f, PostProcess::DL_LOW_THREAT},
        {"WeakCloudJustTooSmall", {100, 60, 21, 21}, 70.0f, PostProcess::DL_NO_THREAT},
        // All detected, but the window holds too few valid-contrast pixels.
        {"TooFewValidPixels", {100, 60, 10, 10}, 150.0f, PostProcess::DL_NO_THREAT, {100, 60, 10, 10}},
        {"CloudAtTheMapCorner", {kW - 20, kH - 20, 20, 20}, 150.0f, PostProcess::DL_HIGH_THREAT},
        {"MovingCloudIsMaskedOut",
         {100, 60, 30, 30},
         150.0f,
         PostProcess::DL_NO_DETECTION,
         {0, 0, kW, kH},
         true,
         true},
        // Without a valid-share threshold a window still needs three valid pixels.
        {"TwoValidPixelsAreTooFew",
         {100, 60, 2, 1},
         150.0f,
         PostProcess::DL_NO_THREAT,
         {100, 60, 2, 1},
         true,
         false,
         0.0f},
        {"ThreeValidPixelsAreEnough",
         {100, 60, 3, 1},
         150.0f,
         PostProcess::DL_HIGH_THREAT,
         {100, 60, 3, 1},
         true,
         false,
         0.0f},
    }),
    modeAndCaseName);

class PostProcessTest : public PostProcessFixture, public ::testing::WithParamInterface<gpucpu::StreamMode> {
protected:
  void SetUp() override { gpucpu::setStreamMode(GetParam()); }
};

SafetyInput strongCloud() {
  SafetyInput in;
  in.concentration = rectMap<float>({0, 0, kW, kH}, 150.0f, 0.0f);
  return in;
}

// A diameter below the pixel size gives a window side 0: no test can pass, however much
// gas the map holds.
TEST_P(PostProcessTest, WindowSideZeroNeverPasses) {
  build(defaults(), false, 1000.0f);  // 5 m pixels
  EXPECT_FLOAT_EQ(_post->pixelSize(), 500.0f);
  EXPECT_EQ(safety(strongCloud()), PostProcess::DL_NO_THREAT);
}

// The level is optional: without it the map is made and nothing else.
TEST_P(PostProcessTest, WithoutALevelOnlyTheMapIsMade) {
  build();
  const SafetyInput in = strongCloud();
  auto valid = deviceCopy(in.valid), motion = deviceCopy(in.motion), gas = deviceCopy(in.gas);
  auto concentration = deviceCopy(in.concentration);
  EXPECT_EQ(_post->genSafetyDetectionMap(valid.get(), motion.get(), false, gas.get(), concentration.get(),
                                         _detection.get(), nullptr),
            0);
  EXPECT_EQ(detectionMap(), Words(kMapPixels, 2));
}

struct RangeCase {
  const char* name;
  float distance;
  int status;
  float pixelSize;  // afterwards, from 10 cm
};

class Range : public PostProcessFixture, public ::testing::WithParamInterface<RangeCase> {};

// A working distance from the Web UI that is not a finite positive number is refused and
// changes nothing; the threat windows keep working.
TEST_P(Range, OnlyFinitePositiveDistancesAreTaken) {
  const RangeCase& c = GetParam();
  build();
  EXPECT_EQ(_post->setRange(c.distance), c.status);
  EXPECT_FLOAT_EQ(_post->pixelSize(), c.pixelSize);
  EXPECT_EQ(_post->setPixelSizeByRange(c.distance), c.status);
  EXPECT_FLOAT_EQ(_post->pixelSize(), c.pixelSize);
  // 25 m: 12.5 cm pixels, 20 x 20 windows: a 12 x 12 strong cloud (144 of 400) is high.
  SafetyInput in;
  in.concentration = rectMap<float>({100, 60, 12, 12}, 150.0f, 0.0f);
  EXPECT_EQ(safety(in), c.distance == 25.0f ? PostProcess::DL_HIGH_THREAT : PostProcess::DL_NO_THREAT);
}

constexpr float kInf = std::numeric_limits<float>::infinity();
INSTANTIATE_TEST_SUITE_P(
    Distances, Range,
    ::testing::Values(RangeCase{"TwentyFiveMetres", 25.0f, 0, 12.5f}, RangeCase{"NaN", kNaN, -3, 10.0f},
                      RangeCase{"Infinity", kInf, -3, 10.0f}, RangeCase{"MinusInfinity", -kInf, -3, 10.0f},
                      RangeCase{"Zero", 0.0f, -3, 10.0f}, RangeCase{"Negative", -20.0f, -3, 10.0f}),
    caseName);

struct SafetyParamsCase {
  const char* name;
  float warning, multiplier;
  unsigned warningDiameter, alarmDiameter;
  int status;
};

class SafetyParams : public PostProcessFixture, public ::testing::WithParamInterface<SafetyParamsCase> {};

// The four values are taken together or not at all; the detection map shows which
// thresholds are in force.
TEST_P(SafetyParams, AreTakenAllTogetherOrNotAtAll) {
  const SafetyParamsCase& c = GetParam();
  build();
  EXPECT_EQ(_post->setSafetyParams(c.warning, c.multiplier, c.warningDiameter, c.alarmDiameter), c.status);
  SafetyInput in;
  const float values[] = {55.0f, 65.0f, 105.0f, 185.0f, 205.0f};
  for (unsigned i = 0; i < kMapPixels; ++i) in.concentration[i] = values[i % 5];
  safety(in);
  const float warning = c.status == 0 ? c.warning : 50.0f;
  const float alarm = c.status == 0 ? c.warning * c.multiplier : 100.0f;
  EXPECT_EQ(detectionMap(), expectedDetectionMap(in, warning, alarm));
}

INSTANTIATE_TEST_SUITE_P(Values, SafetyParams,
                         ::testing::Values(SafetyParamsCase{"Accepted", 60.0f, 3.0f, 100, 500, 0},
                                           SafetyParamsCase{"LowestOfAll", 20.0f, 1.5f, 100, 100, 0},
                                           SafetyParamsCase{"WarningTooLow", 19.9f, 2.0f, 400, 250, -3},
                                           SafetyParamsCase{"WarningTooHigh", 200.5f, 2.0f, 400, 250, -3},
                                           SafetyParamsCase{"MultiplierTooLow", 60.0f, 1.4f, 400, 250, -3},
                                           SafetyParamsCase{"MultiplierTooHigh", 60.0f, 3.1f, 400, 250, -3},
                                           SafetyParamsCase{"WarningCloudTooSmall", 60.0f, 2.0f, 99, 250, -3},
                                           SafetyParamsCase{"AlarmCloudTooLarge", 60.0f, 2.0f, 400, 501, -3}),
                         caseName);

// Emissions map: P = 40 frames summed, the 3 x 3 median, then 12..28 (0.3 and 0.7 of P)
// scaled to 0..255.
struct EmissionsCase {
  const char* name;
  unsigned onFrames;   // frames with the mask set, first
  unsigned offFrames;  // then frames without it
  unsigned expected;   // at the patch's centre
};

class EmissionsScale : public PostProcessFixture,
                       public ::testing::WithParamInterface<ModeAnd<EmissionsCase>> {
protected:
  void SetUp() override { gpucpu::setStreamMode(std::get<0>(GetParam())); }
};

TEST_P(EmissionsScale, MapsTheRollingSumOntoTheScale) {
  const EmissionsCase& c = std::get<1>(GetParam());
  build();
  auto on = deviceCopy(rectMap<unsigned>({100, 60, 9, 9}, 1, 0));
  auto off = deviceCopy(Words(kMapPixels, 0));
  auto map = deviceBuffer<unsigned>(kMapPixels);
  for (unsigned k = 0; k < c.onFrames + c.offFrames; ++k)
    ASSERT_EQ(_post->genEmissionsDetectionMap(nullptr, off.get(), false, (k < c.onFrames ? on : off).get(),
                                              map.get()),
              0);
  const Words m = download(map.get(), kMapPixels);
  EXPECT_EQ(m[64 * kW + 104], c.expected);
  EXPECT_EQ(m[10 * kW + 10], 0u);
}

INSTANTIATE_TEST_SUITE_P(Frames, EmissionsScale,
                         modesAnd<EmissionsCase>({{"BelowTheScale", 12, 0, 0},
                                                  {"Middle", 20, 0, 127},  // (20 - 12) / 16 * 255
                                                  {"Top", 28, 0, 255},
                                                  {"OldFramesLeaveTheWindow", 60, 20, 127}}),
                         modeAndCaseName);

// Moving pixels are left out of the emissions sum when masking is on; a reset empties it.
TEST_P(PostProcessTest, EmissionsMaskMotionAndReset) {
  build();
  auto on = deviceCopy(Words(kMapPixels, 1));
  auto motion = deviceCopy(rectMap<unsigned>({0, 0, kW / 2, kH}, 1, 0));
  auto map = deviceBuffer<unsigned>(kMapPixels);
  for (unsigned k = 0; k < 30; ++k)
    ASSERT_EQ(_post->genEmissionsDetectionMap(nullptr, motion.get(), true, on.get(), map.get()), 0);
  Words m = download(map.get(), kMapPixels);
  EXPECT_EQ(m[80 * kW + 20], 0u);
  EXPECT_EQ(m[80 * kW + 200], 255u);
  ASSERT_EQ(_post->resetEmissionsMap(), 0);
  ASSERT_EQ(_post->genEmissionsDetectionMap(nullptr, motion.get(), false, on.get(), map.get()), 0);
  m = download(map.get(), kMapPixels);
  EXPECT_EQ(m[80 * kW + 200], 0u);
}

// A clock the test moves by hand.
struct ManualClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  PostProcess::Clock clock() {
    return [this] { return now; };
  }
};

// Long-term map: three maps summed, scaled by 255 over the maximum with halves rounded
// away from zero; the cycle of resets and finalisations; the stop after the configured
// minutes of the injected clock.
TEST_P(PostProcessTest, LongTermAccumulationFinalisationAndCycle) {
  build();
  ManualClock clock;
  _post->setClock(clock.clock());
  EXPECT_EQ(_post->resetLongTermEmissionsMap(), 0);  // construction counts as finalised
  EXPECT_EQ(_post->resetLongTermEmissionsMap(), -40);
  EXPECT_EQ(_post->lastError(), -40);

  // Pixel 0 gets 10, 20, 30 (60: the maximum), pixel 1 0, 10, 20 (30), pixel 2 1, 1, 1.
  const std::vector<Map> frames = {{10, 0, 1}, {20, 10, 1}, {30, 20, 1}};
  for (unsigned k = 0; k < frames.size(); ++k) {
    Map m = frames[k];
    m.resize(kMapPixels, 0.0f);
    auto concentration = deviceCopy(m);
    bool stopped = true;
    clock.now += std::chrono::minutes(10);
    ASSERT_EQ(_post->accumulateLELmMaps(concentration.get(), &stopped), 0);
    EXPECT_FALSE(stopped);
  }
  // 59 minutes 59 seconds after the reset the period still runs; at 60 minutes it is over
  // and nothing more is added.
  auto extra = deviceCopy(Map(kMapPixels, 1000.0f));
  clock.now += std::chrono::minutes(29) + std::chrono::seconds(59);
  bool stopped = true;
  ASSERT_EQ(_post->accumulateLELmMaps(extra.get(), nullptr), 0);
  clock.now += std::chrono::seconds(1);
  ASSERT_EQ(_post->accumulateLELmMaps(extra.get(), &stopped), 0);
  EXPECT_TRUE(stopped);

  LogCapture log;
  auto longTerm = deviceBuffer<unsigned>(kMapPixels);
  ASSERT_EQ(_post->finalizeEmissionsMap(longTerm.get()), 0);
  Words m = download(longTerm.get(), kMapPixels);
  // With the 1000 added at 59:59: 1060, 1030, 1003, 1000 elsewhere.
  EXPECT_EQ(m[0], 255u);
  EXPECT_EQ(m[1], static_cast<unsigned>(std::lround(1030.0 * 255.0 / 1060.0)));
  EXPECT_EQ(m[2], static_cast<unsigned>(std::lround(1003.0 * 255.0 / 1060.0)));
  EXPECT_EQ(log.count("_numAccEmDetMaps = 4"), 1u);
  EXPECT_EQ(log.count("maxAccVal = 1060.00"), 1u);

  // The next cycle starts empty and stops after the new duration.
  ASSERT_EQ(_post->resetLongTermEmissionsMap(), 0);
  EXPECT_EQ(_post->setLongTermEmissionsDration(4), -3);
  EXPECT_EQ(_post->setLongTermEmissionsDration(1441), -3);
  EXPECT_EQ(_post->setLongTermEmissionsDration(1440), 0);
  ASSERT_EQ(_post->setLongTermEmissionsDration(5), 0);
  Map small(kMapPixels, 0.0f);
  small[7] = 2.0f;
  small[8] = 1.0f;
  auto concentration = deviceCopy(small);
  clock.now += std::chrono::minutes(4);
  ASSERT_EQ(_post->accumulateLELmMaps(concentration.get(), &stopped), 0);
  EXPECT_FALSE(stopped);
  clock.now += std::chrono::minutes(1);
  ASSERT_EQ(_post->accumulateLELmMaps(extra.get(), &stopped), 0);
  EXPECT_TRUE(stopped);
  ASSERT_EQ(_post->finalizeEmissionsMap(longTerm.get()), 0);
  m = download(longTerm.get(), kMapPixels);
  EXPECT_EQ(m[7], 255u);
  EXPECT_EQ(m[8], 128u);  // 127.5, away from zero
  EXPECT_EQ(m[0], 0u);
}

TEST_P(PostProcessTest, AnEmptyLongTermMapFinalisesToZero) {
  build();
  ASSERT_EQ(_post->resetLongTermEmissionsMap(), 0);
  auto zero = deviceCopy(Map(kMapPixels, 0.0f));
  ASSERT_EQ(_post->accumulateLELmMaps(zero.get(), nullptr), 0);
  auto longTerm = deviceCopy(Words(kMapPixels, 7));
  ASSERT_EQ(_post->finalizeEmissionsMap(longTerm.get()), 0);
  EXPECT_EQ(download(longTerm.get(), kMapPixels), Words(kMapPixels, 0));
}

TEST_P(PostProcessTest, BadPixelOverlayMarksInvalidPixels) {
  build();
  Words valid(kMapPixels, 1);
  valid[5] = valid[kMapPixels - 1] = 0;
  auto in = deviceCopy(valid);
  auto overlay = deviceBuffer<unsigned>(kMapPixels);
  ASSERT_EQ(_post->genBadPixelsOverlayMap(in.get(), overlay.get()), 0);
  Words expected(kMapPixels, 0);
  expected[5] = expected[kMapPixels - 1] = 255;
  EXPECT_EQ(download(overlay.get(), kMapPixels), expected);
}

TEST_P(PostProcessTest, GpuFailuresAreReported) {
  SKIP_WITHOUT_FAULT_INJECTION();
  build();
  const SafetyInput in = strongCloud();
  auto valid = deviceCopy(in.valid), gas = deviceCopy(in.gas);
  auto concentration = deviceCopy(in.concentration);
  auto out = deviceBuffer<unsigned>(kMapPixels);
  Level level = PostProcess::DL_NO_DETECTION;
  using gpucpu::FaultSite;
  gpucpu::injectFault(FaultSite::synchronisation, 1, cudaErrorLaunchFailure);
  EXPECT_EQ(_post->genSafetyDetectionMap(valid.get(), valid.get(), false, gas.get(), concentration.get(),
                                         out.get(), &level),
            -10);
  gpucpu::injectFault(FaultSite::copy, 1, cudaErrorLaunchFailure);
  EXPECT_EQ(_post->resetEmissionsMap(), -10);
  gpucpu::injectFault(FaultSite::copy, 1, cudaErrorLaunchFailure);
  EXPECT_EQ(_post->resetLongTermEmissionsMap(), -10);
  EXPECT_EQ(_post->lastError(), -10);
  gpucpu::clearFaults();
  // A failed reset leaves the previous cycle finalised: the reset can be repeated.
  EXPECT_EQ(_post->resetLongTermEmissionsMap(), 0);
  EXPECT_EQ(_post->genSafetyDetectionMap(valid.get(), valid.get(), false, gas.get(), concentration.get(),
                                         out.get(), &level),
            0);
  EXPECT_EQ(level, PostProcess::DL_HIGH_THREAT);
}

// A threat estimation that fails (its flag copy, its wait) is -10: neither read as no
// threat nor passed over to the next test. The strong cloud fails in the high-threat test,
// the weak one (detections of 1 only) in the low-threat test after the high one found none.
TEST_P(PostProcessTest, FailedThreatEstimationIsAGpuFailure) {
  SKIP_WITHOUT_FAULT_INJECTION();
  struct ThreatFault {
    const char* name;
    float concentration;
    gpucpu::FaultSite site;
    unsigned nth;
    Level level;  // without the fault
  };
  using gpucpu::FaultSite;
  // Runtime calls: synchronisation 1 waits for the detection map's OR word; each threat
  // estimation then copies its flag in and out (copies 1, 2; 3, 4) and waits
  // (synchronisation 2; 3).
  const ThreatFault faults[] = {
      {"HighFlagClear", 150.0f, FaultSite::copy, 1, PostProcess::DL_HIGH_THREAT},
      {"HighWait", 150.0f, FaultSite::synchronisation, 2, PostProcess::DL_HIGH_THREAT},
      {"LowWait", 70.0f, FaultSite::synchronisation, 3, PostProcess::DL_LOW_THREAT},
  };
  build();
  for (ThreatFault const& f : faults) {
    SCOPED_TRACE(f.name);
    SafetyInput in;
    in.concentration = Map(kMapPixels, f.concentration);
    auto valid = deviceCopy(in.valid), gas = deviceCopy(in.gas);
    auto concentration = deviceCopy(in.concentration);
    Level level = PostProcess::DL_NO_DETECTION;
    gpucpu::injectFault(f.site, f.nth, cudaErrorLaunchFailure);
    EXPECT_EQ(_post->genSafetyDetectionMap(valid.get(), valid.get(), false, gas.get(), concentration.get(),
                                           _detection.get(), &level),
              -10);
    EXPECT_EQ(_post->lastError(), -10);
    gpucpu::clearFaults();
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(safety(in), f.level);
    EXPECT_EQ(_post->lastError(), 0);
  }
}

// A failed launch of the safety map's kernels or of its OR reduction is -10: the verdict is
// never taken from the word or the map of the frame before (a strong cloud here, while the
// failed frame holds no gas at all). Launches: with motion masking the mask takes 1 and 2;
// then the detection map, then the reduction's two passes.
TEST_P(PostProcessTest, FailedSafetyMapLaunchesAreGpuFailures) {
  SKIP_WITHOUT_FAULT_INJECTION();
  struct LaunchFault {
    const char* name;
    bool maskMotion;
    unsigned nth;
  };
  const LaunchFault faults[] = {
      {"MotionMask", true, 2},
      {"DetectionMap", false, 1},
      {"OrReductionFirstPass", false, 2},
      {"OrReductionSecondPass", false, 3},
  };
  build();
  for (LaunchFault const& f : faults) {
    SCOPED_TRACE(f.name);
    SafetyInput strong = strongCloud();
    strong.maskMotion = f.maskMotion;
    ASSERT_EQ(safety(strong), PostProcess::DL_HIGH_THREAT);
    SafetyInput clear;
    clear.maskMotion = f.maskMotion;
    clear.gas = Words(kMapPixels, 0);
    auto valid = deviceCopy(clear.valid), motion = deviceCopy(clear.motion), gas = deviceCopy(clear.gas);
    auto concentration = deviceCopy(clear.concentration);
    Level level = static_cast<Level>(12345);
    gpucpu::injectFault(gpucpu::FaultSite::launch, f.nth, cudaErrorLaunchFailure);
    EXPECT_EQ(_post->genSafetyDetectionMap(valid.get(), motion.get(), f.maskMotion, gas.get(),
                                           concentration.get(), _detection.get(), &level),
              -10);
    gpucpu::clearFaults();
    EXPECT_EQ(_post->lastError(), -10);
    EXPECT_EQ(level, static_cast<Level>(12345)) << "no verdict on a failed map";
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(safety(clear), PostProcess::DL_NO_DETECTION);
  }
}

// A failed launch while the long-term map is finalised (the maximum's two passes, the
// scaling) is -10, not a map scaled by whatever the scratch held; the map can then be
// finalised again. An emissions map whose motion masking fails is -10 too.
TEST_P(PostProcessTest, FailedLongTermAndEmissionsLaunchesAreGpuFailures) {
  SKIP_WITHOUT_FAULT_INJECTION();
  build();
  ASSERT_EQ(_post->resetLongTermEmissionsMap(), 0);
  Map m(kMapPixels, 0.0f);
  m[0] = 40.0f;
  m[1] = 10.0f;
  auto concentration = deviceCopy(m);
  ASSERT_EQ(_post->accumulateLELmMaps(concentration.get(), nullptr), 0);
  auto longTerm = deviceBuffer<unsigned>(kMapPixels);
  for (unsigned nth : {1u, 2u, 3u}) {
    SCOPED_TRACE(nth);
    // Leftovers in the scratch that the maximum shares with the emissions map.
    auto mask = deviceCopy(Words(kMapPixels, 1));
    auto none = deviceCopy(Words(kMapPixels, 0));
    auto emissions = deviceBuffer<unsigned>(kMapPixels);
    ASSERT_EQ(_post->genEmissionsDetectionMap(nullptr, none.get(), false, mask.get(), emissions.get()), 0);
    gpucpu::injectFault(gpucpu::FaultSite::launch, nth, cudaErrorLaunchFailure);
    EXPECT_EQ(_post->finalizeEmissionsMap(longTerm.get()), -10);
    gpucpu::clearFaults();
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(_post->resetLongTermEmissionsMap(), -40) << "a failed finalisation finalises nothing";
  }
  ASSERT_EQ(_post->finalizeEmissionsMap(longTerm.get()), 0);
  const Words finalised = download(longTerm.get(), kMapPixels);
  EXPECT_EQ(finalised[0], 255u);
  EXPECT_EQ(finalised[1], 64u);  // 63.75, away from zero
  EXPECT_EQ(finalised[2], 0u);

  auto mask = deviceCopy(Words(kMapPixels, 1));
  auto motion = deviceCopy(Words(kMapPixels, 0));
  auto emissions = deviceBuffer<unsigned>(kMapPixels);
  gpucpu::injectFault(gpucpu::FaultSite::launch, 2, cudaErrorLaunchFailure);
  EXPECT_EQ(_post->genEmissionsDetectionMap(nullptr, motion.get(), true, mask.get(), emissions.get()), -10);
  gpucpu::clearFaults();
}

GPU_INSTANTIATE_STREAM_MODES(PostProcessTest);

TEST(PostProcessConstruction, FailuresLeaveItUnusableButSettersWork) {
  SKIP_WITHOUT_FAULT_INJECTION();
  using gpucpu::FaultSite;
  for (auto [site, nth] : {std::pair{FaultSite::creation, 3u}, std::pair{FaultSite::allocation, 1u},
                           std::pair{FaultSite::allocation, 9u}}) {
    gpucpu::injectFault(site, nth, cudaErrorMemoryAllocation);
    PostProcess p(kMapGeometry, defaults(), kDistance, false);
    gpucpu::clearFaults();
    EXPECT_FALSE(p.isInitialized());
    EXPECT_EQ(p.lastError(), -1);
    PostProcess::DetectionLevel level = PostProcess::DL_LOW_THREAT;
    EXPECT_EQ(p.genSafetyDetectionMap(nullptr, nullptr, false, nullptr, nullptr, nullptr, &level), -4);
    EXPECT_EQ(level, PostProcess::DL_LOW_THREAT);
    EXPECT_EQ(p.genEmissionsDetectionMap(nullptr, nullptr, false, nullptr, nullptr), -4);
    EXPECT_EQ(p.resetEmissionsMap(), -4);
    EXPECT_EQ(p.accumulateLELmMaps(nullptr, nullptr), -4);
    EXPECT_EQ(p.finalizeEmissionsMap(nullptr), -4);
    EXPECT_EQ(p.resetLongTermEmissionsMap(), -4);
    EXPECT_EQ(p.genBadPixelsOverlayMap(nullptr, nullptr), -4);
    EXPECT_EQ(p.setRange(30.0f), 0);
    EXPECT_FLOAT_EQ(p.pixelSize(), 15.0f);
  }
}

TEST(PostProcessModes, AsynchronousSynchronousAndDefaultStreamAgree) {
  auto run = [](gpucpu::StreamMode mode, bool useDefaultStream) {
    gpucpu::setStreamMode(mode);
    PostProcess p(kMapGeometry, defaults(), kDistance, useDefaultStream);
    EXPECT_EQ(p.resetEmissionsMap(), 0);
    Words all;
    Words valid(kMapPixels, 1), gas(kMapPixels);
    Map concentration(kMapPixels);
    for (unsigned i = 0; i < kMapPixels; ++i) {
      gas[i] = (i / 7 + i / kW) % 3 != 0;
      concentration[i] = static_cast<float>((i * 37) % 200);
    }
    auto v = deviceCopy(valid), g = deviceCopy(gas);
    auto c = deviceCopy(concentration);
    auto out = deviceBuffer<unsigned>(kMapPixels);
    for (unsigned k = 0; k < 3; ++k) {
      PostProcess::DetectionLevel level = PostProcess::DL_NO_DETECTION;
      EXPECT_EQ(p.genSafetyDetectionMap(v.get(), g.get(), true, g.get(), c.get(), out.get(), &level), 0);
      all.push_back(level);
      for (unsigned w : download(out.get(), kMapPixels)) all.push_back(w);
      EXPECT_EQ(p.genEmissionsDetectionMap(nullptr, v.get(), false, g.get(), out.get()), 0);
      for (unsigned w : download(out.get(), kMapPixels)) all.push_back(w);
    }
    gpucpu::setStreamMode(gpucpu::StreamMode::async);
    return all;
  };
  const Words async = run(gpucpu::StreamMode::async, false);
  EXPECT_EQ(run(gpucpu::StreamMode::sync, false), async);
  EXPECT_EQ(run(gpucpu::StreamMode::async, true), async);
}

}  // namespace
