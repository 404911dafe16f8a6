// Motion mask: readiness after the deviation window, a moving object masked where a static
// noisy scene is not, the run test's minimum, the setters, the history length, failures,
// agreement of the GPU layer's modes and resets from another thread.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "algo_test_support.hpp"
#include "quelda/algo/MotionMask.hpp"

namespace {

using namespace algo_tests;
using Quelda::Algo::MotionMask;
using Quelda::Algo::MotionMaskConfig;
using SimScene::Scene;
using SimScene::SceneConfig;

// Drives MotionMask from host memory: a map is uploaded, processed on the GPU, and the resulting
// mask is downloaded and compared. The fixture holds one configuration that tests edit before
// build(), because the mask is constructed from it there. Fixture tests that depend on the stream
// mode select it in SetUp(), ahead of that construction. The setter, construction and history
// tests make their own mask instead and read results back from the configuration object, which
// MotionMask writes to.
constexpr unsigned kW = SimScene::kMapWidth;
constexpr unsigned kH = SimScene::kMapHeight;

// The out-band DL map of a scene frame, as the pre-processing hands it over.
Map outBandMap(Scene const& scene, std::uint64_t frame) {
  return bandOf(scene.renderIR(frame), SimScene::outBandRawPixel);
}

class MotionMaskFixture : public GpuFixture {
protected:
  void build(bool useDefaultStream = false) {
    _motion = std::make_unique<MotionMask>(kMapGeometry, _config, _badPixels, useDefaultStream);
    // ASSERT_TRUE needs a function returning void, so build() reports a failed construction this
    // way and returns no status.
    ASSERT_TRUE(_motion->isInitialized());
  }
  // One frame through the mask; the mask is left in `_mask`.
  bool feed(Map const& map) {
    EXPECT_EQ(cudaMemcpy(_input.get(), map.data(), kMapPixels * sizeof(float), cudaMemcpyHostToDevice),
              cudaSuccess);
    bool ready = false;
    EXPECT_EQ(_motion->process(_input.get(), _mask.get(), ready), 0);
    // A bool return rules out ASSERT macros here, so a failed copy or frame is recorded by EXPECT
    // and the test goes on.
    return ready;
  }
  std::vector<unsigned> mask() const { return download(_mask.get(), kMapPixels); }
  // Downloads the whole map on each call and picks one entry; rows are stored one after another,
  // kW entries each.
  unsigned maskAt(unsigned x, unsigned y) const { return mask()[y * kW + x]; }

  // MotionMask refers to this object rather than to a copy. Declared ahead of _motion, it is
  // destroyed after it.
  MotionMaskConfig _config = Quelda::Config::_defaultMotionMaskCfg;
  // A 1 means a usable pixel, the same convention as the scene's validPixelMap(), so here no pixel
  // is excluded.
  std::shared_ptr<unsigned> _badPixels = deviceCopy(std::vector<unsigned>(kMapPixels, 1));
  std::shared_ptr<float> _input = deviceBuffer<float>(kMapPixels);
  std::shared_ptr<unsigned> _mask = deviceBuffer<unsigned>(kMapPixels);
  std::unique_ptr<MotionMask> _motion;
};

class MotionMaskTest : public MotionMaskFixture, public ::testing::WithParamInterface<gpucpu::StreamMode> {
protected:
  void SetUp() override { gpucpu::setStreamMode(GetParam()); }
};

struct PeriodCase {
  const char* name;
  unsigned period;
};

class Readiness : public MotionMaskFixture, public ::testing::WithParamInterface<ModeAnd<PeriodCase>> {
protected:
  void SetUp() override { gpucpu::setStreamMode(std::get<0>(GetParam())); }
};

// The first T - 1 frames after construction or a reset are not ready, the T-th and later are.
TEST_P(Readiness, ComesAtTheFrameThatFillsTheDeviationWindow) {
  _config.tstdPeriod = std::get<1>(GetParam()).period;
  build();
  const Map flat(kMapPixels, 4000.0f);
  // The second round starts from the reset that ends the first. With T = 4 it must again give
  // three frames that are not ready, which shows that the reset restarts the count.
  for (int round = 0; round < 2; ++round) {
    for (unsigned k = 1; k < _config.tstdPeriod; ++k) EXPECT_FALSE(feed(flat)) << k;
    EXPECT_TRUE(feed(flat));
    EXPECT_TRUE(feed(flat));
    ASSERT_EQ(_motion->reset(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Periods, Readiness, modesAnd<PeriodCase>({{"Four", 4}, {"Sixteen", 16}}),
                         modeAndCaseName);

TEST_P(MotionMaskTest, MovingObjectIsMaskedAndAStaticNoisySceneIsNot) {
  build();
  SceneConfig moving;
  moving.object = {true, 20.0f, 80.0f, 3.0f, 0.0f, 6.0f, 8.0f};
  const Scene withObject(moving);
  const Scene still(SceneConfig{});
  bool ready = false;
  // The last frame fed is k = 39, which puts the object's centre at 20 + 39 * 3 = 137; 6 pixels to
  // either side give the 131 to 143 below.
  for (unsigned k = 0; k < 40; ++k) ready = feed(outBandMap(withObject, k));
  ASSERT_TRUE(ready);
  // The object (x = 131 to 143 now, 3 pixels a frame along row 80) leaves a masked trail:
  // a pixel is marked once it has deviated for S = 7 frames and stays so while the object's
  // passage is in its 16-frame window.
  EXPECT_EQ(maskAt(90, 80), 1u);
  EXPECT_EQ(maskAt(120, 80), 1u);
  EXPECT_EQ(maskAt(120, 70), 1u);
  // The object passed x = 40 at about frames 5 to 8, while the deviation window at frame 39
  // reaches back to frame 24, so the trail has already faded here.
  EXPECT_EQ(maskAt(40, 80), 0u);
  // Ahead of the object: its centre would get within 6 pixels of x = 200 at frame 58.
  EXPECT_EQ(maskAt(200, 80), 0u);
  EXPECT_EQ(maskAt(110, 10), 0u);
  EXPECT_EQ(maskAt(110, 150), 0u);

  // The warm-up's transient (the window still holding cleared slots) leaves the run test's
  // history after T + H frames; from then on a still scene shows no motion.
  ASSERT_EQ(_motion->reset(), 0);
  // With the defaults this is 16 + 12 = 28, so the still scene is checked from k = 27 to k = 49.
  const unsigned settled =
      _config.tstdPeriod + MotionMask::historyLength(_config.sigFilterSWin, _config.sigFilterLWin);
  for (unsigned k = 0; k < 50; ++k) {
    feed(outBandMap(still, k));
    if (k + 1 >= settled) {
      // Comparing the whole map lets a single pixel marked by noise fail the test.
      EXPECT_EQ(mask(), std::vector<unsigned>(kMapPixels, 0)) << k;
    }
  }
}

// With T = 2 a ramp of r steps over a region gives r consecutive frames of deviation: with
// S = 3, two such frames are never marked and three are.
TEST_P(MotionMaskTest, ARunShorterThanTheMinimumIsNeverMarked) {
  _config.tstdPeriod = 2;
  _config.sigFilterSWin = 3;
  _config.sigFilterLWin = 5;
  for (unsigned steps : {2u, 3u}) {
    // A new mask for each step count, so that no history from the two-step run can lengthen the
    // three-step one.
    build();
    Map frame(kMapPixels, 4000.0f);
    for (unsigned k = 0; k < 10; ++k) feed(frame);  // past the warm-up's transient
    bool marked = false;
    for (unsigned k = 0; k < 12; ++k) {
      // The additions pile up: 4000, 4010, 4020 and, with three steps, 4030. Neighbouring frames
      // differ at k = 1 to steps and are equal again afterwards, which ends the run. One larger
      // jump would give just one deviating frame with T = 2.
      if (k >= 1 && k <= steps) {
        for (unsigned y = 60; y < 100; ++y)
          for (unsigned x = 100; x < 140; ++x) frame[y * kW + x] += 10.0f;
      }
      feed(frame);
      // Collected over all twelve frames, since a mark may appear after the ramp has ended and
      // disappear again before the loop does.
      marked = marked || maskAt(120, 80) == 1u;
    }
    EXPECT_EQ(marked, steps == 3) << steps;
  }
}

TEST_P(MotionMaskTest, GpuFailuresAreReported) {
  SKIP_WITHOUT_FAULT_INJECTION();
  build();
  bool ready = false;
  // The 1 selects the first synchronisation call from here on, so the failure falls inside
  // process().
  gpucpu::injectFault(gpucpu::FaultSite::synchronisation, 1, cudaErrorLaunchFailure);
  EXPECT_EQ(_motion->process(_input.get(), _mask.get(), ready), -10);
  EXPECT_EQ(_motion->lastError(), -10);
  gpucpu::injectFault(gpucpu::FaultSite::copy, 1, cudaErrorLaunchFailure);
  EXPECT_EQ(_motion->reset(), -10);
  // Faults are cleared before the retry, which shows that neither failure leaves the object
  // unusable.
  gpucpu::clearFaults();
  EXPECT_EQ(_motion->reset(), 0);
  EXPECT_EQ(_motion->process(_input.get(), _mask.get(), ready), 0);
}

GPU_INSTANTIATE_STREAM_MODES(MotionMaskTest);

TEST(MotionMaskModes, AsynchronousSynchronousAndDefaultStreamAgreeBitForBit) {
  SceneConfig c;
  c.object.enabled = true;
  c.badPixels = 40;
  const Scene scene(c);
  auto run = [&](gpucpu::StreamMode mode, bool useDefaultStream) {
    gpucpu::setStreamMode(mode);
    MotionMaskConfig config = Quelda::Config::_defaultMotionMaskCfg;
    auto badPixels = deviceCopy(scene.validPixelMap());
    auto input = deviceBuffer<float>(kMapPixels);
    auto out = deviceBuffer<unsigned>(kMapPixels);
    MotionMask motion(kMapGeometry, config, badPixels, useDefaultStream);
    std::vector<unsigned> masks;
    // 24 frames go past the 16-frame window, so the comparison covers the warm-up as well as ready
    // frames.
    for (unsigned k = 0; k < 24; ++k) {
      const Map map = outBandMap(scene, k);
      EXPECT_EQ(cudaMemcpy(input.get(), map.data(), kMapPixels * sizeof(float), cudaMemcpyHostToDevice),
                cudaSuccess);
      bool ready = false;
      EXPECT_EQ(motion.process(input.get(), out.get(), ready), 0);
      const auto m = download(out.get(), kMapPixels);
      masks.insert(masks.end(), m.begin(), m.end());
    }
    // The stream mode outlives this run, so it is put back to async for whatever follows.
    gpucpu::setStreamMode(gpucpu::StreamMode::async);
    return masks;
  };
  const auto async = run(gpucpu::StreamMode::async, false);
  // Without a marked pixel the comparisons below would hold for masks that are all zero.
  EXPECT_GT(std::count(async.begin(), async.end(), 1u), 0);
  EXPECT_EQ(run(gpucpu::StreamMode::sync, false), async);
  EXPECT_EQ(run(gpucpu::StreamMode::async, true), async);
}

struct SensitivityCase {
  const char* name;
  std::uint32_t sensitivity;
  int status;
  float threshold;  // afterwards
};

class Sensitivity : public ::testing::TestWithParam<SensitivityCase> {};

TEST_P(Sensitivity, SelectsItsThresholdOrIsRejected) {
  const SensitivityCase& c = GetParam();
  MotionMaskConfig config = Quelda::Config::_defaultMotionMaskCfg;  // normal, 1.5
  auto badPixels = deviceCopy(std::vector<unsigned>(kMapPixels, 1));
  MotionMask motion(kMapGeometry, config, badPixels, false);
  EXPECT_EQ(config.motionThreshold, 1.5f);
  // The cast lets the table pass 4, which is refused with -20 and must leave both threshold and
  // sensitivity as they were.
  EXPECT_EQ(motion.setMotionMaskSensitivty(static_cast<MotionMask::MotionMaskSensitivity_t>(c.sensitivity)),
            c.status);
  EXPECT_EQ(config.motionThreshold, c.threshold);
  EXPECT_EQ(config.sensitivity, c.status == 0 ? c.sensitivity : 1u);
  EXPECT_EQ(motion.setMovementMasking(false), 0);
  EXPECT_FALSE(config.enableMovementMask);
  EXPECT_EQ(motion.setMovementMasking(true), 0);
  EXPECT_TRUE(config.enableMovementMask);
}

INSTANTIATE_TEST_SUITE_P(Setters, Sensitivity,
                         ::testing::Values(SensitivityCase{"Low", 0, 0, 2.5f},
                                           SensitivityCase{"Normal", 1, 0, 1.5f},
                                           SensitivityCase{"High", 2, 0, 0.8f},
                                           SensitivityCase{"VeryHigh", 3, 0, 0.1f},
                                           SensitivityCase{"OutOfRange", 4, -20, 1.5f}),
                         caseName);

TEST(MotionMaskConstruction, TakesTheThresholdOfTheConfiguredSensitivity) {
  MotionMaskConfig config = Quelda::Config::_defaultMotionMaskCfg;
  config.sensitivity = 2;
  // A value that belongs to no sensitivity: construction must replace it with the 0.8 of
  // sensitivity 2.
  config.motionThreshold = 99.0f;
  auto badPixels = deviceCopy(std::vector<unsigned>(kMapPixels, 1));
  MotionMask motion(kMapGeometry, config, badPixels, false);
  EXPECT_EQ(config.motionThreshold, 0.8f);
}

struct HistoryCase {
  const char* name;
  unsigned s, l, history;
  bool builds;
};

class HistoryLength : public ::testing::TestWithParam<HistoryCase> {};

TEST_P(HistoryLength, AboveThirtyTwoFailsConstructionBeforeAnyAllocation) {
  const HistoryCase& c = GetParam();
  EXPECT_EQ(MotionMask::historyLength(c.s, c.l), c.history);
  MotionMaskConfig config = Quelda::Config::_defaultMotionMaskCfg;
  config.sigFilterSWin = c.s;
  config.sigFilterLWin = c.l;
  auto badPixels = deviceCopy(std::vector<unsigned>(kMapPixels, 1));
#if !defined(GPU_USE_CUDA)
  // Read after the bad-pixel map is allocated, so that a difference can come from the constructor
  // alone.
  const auto before = gpucpu::counters().bytesAllocated;
#endif
  MotionMask motion(kMapGeometry, config, badPixels, false);
  EXPECT_EQ(motion.isInitialized(), c.builds);
  EXPECT_EQ(motion.lastError(), c.builds ? 0 : -3);
#if !defined(GPU_USE_CUDA)
  if (!c.builds) {
    EXPECT_EQ(gpucpu::counters().bytesAllocated, before);
  }
#endif
}

// ThirtyTwo sits exactly on the limit and must still build; TooLong, at 35, must be refused with
// -3.
INSTANTIATE_TEST_SUITE_P(Windows, HistoryLength,
                         ::testing::Values(HistoryCase{"Default", 7, 11, 12, true},
                                           HistoryCase{"Longest", 31, 1, 31, true},
                                           HistoryCase{"ThirtyTwo", 30, 3, 32, true},
                                           HistoryCase{"TooLong", 30, 8, 35, false}),
                         caseName);

}  // namespace
