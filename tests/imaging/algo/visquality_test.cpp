// Visible-image quality: the worked example frames and the margins of every test as one
// table, the synthetic scene's visible frame, and failures.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "algo_test_support.hpp"
#include "quelda/algo/VISQualityEstimation.hpp"

namespace {

using namespace algo_tests;
using Quality = Quelda::Algo::VISQualityEstimation::VISQuality;
using Quelda::Algo::VISQualityEstimation;

// 20 x 20 pixels: a share of 1 % is four pixels, and 65 % is exactly 260.
constexpr FrameConfig kSmall{20, 20, 20, 20 * 20 * 2};
constexpr unsigned kPixels = 400;

// A UYVY frame whose lumas are `count` pixels of `level` for each pair, in order.
std::vector<unsigned char> frameOf(std::vector<std::pair<unsigned, unsigned char>> const& levels) {
  std::vector<unsigned char> frame;
  for (auto const& [count, level] : levels)
    for (unsigned i = 0; i < count; ++i) frame.insert(frame.end(), {128, level});
  EXPECT_EQ(frame.size(), kSmall.size);
  return frame;
}

struct QualityCase {
  const char* name;
  std::vector<std::pair<unsigned, unsigned char>> levels;
  Quality expected;
};

class Judgement : public GpuFixture, public ::testing::WithParamInterface<ModeAnd<QualityCase>> {
protected:
  void SetUp() override { gpucpu::setStreamMode(std::get<0>(GetParam())); }
};

// Default thresholds: median MD 25 / MV 29, deviation SD 11 / SV 15, bright B 65 %, dark
// K 65 %, saturation margin M 20 (bright at 235 and above, dark at 20 and below).
TEST_P(Judgement, FollowsTheThresholds) {
  const QualityCase& c = std::get<1>(GetParam());
  const auto frame = frameOf(c.levels);
  for (bool useDefaultStream : {false, true}) {
    VISQualityEstimation estimator(Quelda::Config::_defaultVisQalEstCfg, kSmall, useDefaultStream);
    ASSERT_TRUE(estimator.isInitialized());
    Quality q = static_cast<Quality>(7);
    ASSERT_EQ(estimator.process(frame.data(), q), 0);
    EXPECT_EQ(q, c.expected) << useDefaultStream;
    EXPECT_EQ(estimator.lastError(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, Judgement,
    modesAnd<QualityCase>({
        // The worked examples.
        {"UniformMidGreyIsUncertain", {{400, 128}}, Quality::Uncertain},
        {"SeventyPercentNearWhiteIsBad", {{280, 250}, {120, 128}}, Quality::Bad},
        {"DarkMedianWithoutContrastIsBad", {{200, 18}, {200, 22}}, Quality::Bad},
        {"WellExposedIsGood", {{200, 88}, {200, 168}}, Quality::Good},
        // The saturation margin counts from either end, inclusive.
        {"BrightAtTheMarginCounts", {{264, 235}, {136, 128}}, Quality::Bad},
        {"BrightBelowTheMarginDoesNot", {{264, 234}, {136, 128}}, Quality::Uncertain},
        {"DarkAtTheMarginCounts", {{264, 20}, {136, 128}}, Quality::Bad},
        {"DarkAboveTheMarginDoesNot", {{264, 21}, {136, 128}}, Quality::Uncertain},
        // Shares must exceed their thresholds.
        {"BrightShareAtTheThresholdIsNotBad", {{260, 240}, {140, 100}}, Quality::Uncertain},
        {"BrightShareAboveTheThresholdIsBad", {{261, 240}, {139, 100}}, Quality::Bad},
        {"DarkShareAtTheThresholdIsNotBad", {{260, 10}, {140, 100}}, Quality::Uncertain},
        {"DarkShareAboveTheThresholdIsBad", {{261, 10}, {139, 100}}, Quality::Bad},
        // The median is the mean of the two middle values; the validation bounds are strict.
        {"MedianAtTheValidationBoundIsUncertain", {{200, 10}, {200, 48}}, Quality::Uncertain},
        {"MedianAboveTheValidationBoundIsGood", {{200, 10}, {200, 50}}, Quality::Good},
        {"MedianAtTheUpperValidationBoundIsUncertain", {{200, 207}, {200, 245}}, Quality::Uncertain},
        {"LowContrastAtMidMedianIsUncertain", {{200, 120}, {200, 136}}, Quality::Uncertain},
        // A dark median alone is no fault while there is contrast.
        {"DarkMedianWithContrastIsUncertain", {{200, 0}, {200, 40}}, Quality::Uncertain},
        {"BrightMedianWithoutContrastIsBad", {{200, 230}, {200, 233}}, Quality::Bad},
    }),
    modeAndCaseName);

TEST(VISQuality, TheSceneVisibleFrameIsGood) {
  SimScene::SceneConfig c;
  c.object.enabled = true;
  const SimScene::Scene scene(c);
  const auto frame = scene.renderVisible(0);
  const FrameConfig vis{c.visWidth, c.visHeight, c.visWidth, static_cast<std::uint32_t>(frame.size())};
  VISQualityEstimation estimator(Quelda::Config::_defaultVisQalEstCfg, vis, false);
  LogCapture log;
  Quality q = Quality::Bad;
  ASSERT_EQ(estimator.process(frame.data(), q), 0);
  EXPECT_EQ(q, Quality::Good);
  loguru::flush();
  bool meanLine = false, medianLine = false;
  for (auto const& line : log.lines()) {
    meanLine = meanLine || line.rfind("VIS mean: ", 0) == 0;
    medianLine = medianLine || line.rfind("VIS median: ", 0) == 0;
  }
  EXPECT_TRUE(meanLine);
  EXPECT_TRUE(medianLine);
}

struct FailureCase {
  const char* name;
  gpucpu::FaultSite site;
  unsigned nth;
  const char* logged;  // the object's ERROR line, if it logs one
};

class VISQualityFailures : public GpuFixture, public ::testing::WithParamInterface<FailureCase> {};

// A failed upload, a failed wait before the sort, a failed sort, failed statistics and a
// failed final wait are each -10, never an exception nor a quality judged from unsorted or
// missing values.
TEST_P(VISQualityFailures, AreReportedAsGpuFailure) {
  SKIP_WITHOUT_FAULT_INJECTION();
  const auto frame = frameOf({{200, 88}, {200, 168}});
  VISQualityEstimation estimator(Quelda::Config::_defaultVisQalEstCfg, kSmall, false);
  Quality q = Quality::Uncertain;
  LogCapture log;
  gpucpu::injectFault(GetParam().site, GetParam().nth, cudaErrorLaunchFailure);
  EXPECT_EQ(estimator.process(frame.data(), q), -10);
  EXPECT_EQ(estimator.lastError(), -10);
  EXPECT_EQ(q, Quality::Uncertain);
  gpucpu::clearFaults();
  if (GetParam().logged != nullptr) {
    EXPECT_EQ(log.count(GetParam().logged), 1u);
  }
  EXPECT_EQ(estimator.process(frame.data(), q), 0);
  EXPECT_EQ(q, Quality::Good);
}

// Runtime calls in order: synchronisations 1 the wait before the sort, 2 the sort's wait
// for its stream, 3 the statistics, 4 the final wait; the sort's temporaries are the only
// allocation; copies 1 the upload, 2 the middle values, 3 the counts.
INSTANTIATE_TEST_SUITE_P(
    Steps, VISQualityFailures,
    ::testing::Values(
        FailureCase{"Upload", gpucpu::FaultSite::copy, 1, nullptr},
        FailureCase{"WaitBeforeSort", gpucpu::FaultSite::synchronisation, 1, nullptr},
        FailureCase{"SortTemporaries", gpucpu::FaultSite::allocation, 1,
                    "cuSort_f failed in VISQualityEstimation (2)"},
        FailureCase{"WaitInsideSort", gpucpu::FaultSite::synchronisation, 2,
                    "cuSort_f failed in VISQualityEstimation (719)"},
        FailureCase{"Statistics", gpucpu::FaultSite::synchronisation, 3, nullptr},
        FailureCase{"CountsCopy", gpucpu::FaultSite::copy, 3, nullptr},
        FailureCase{"FinalWait", gpucpu::FaultSite::synchronisation, 4, nullptr}),
    caseName);

}  // namespace
