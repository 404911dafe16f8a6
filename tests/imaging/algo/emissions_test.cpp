// Emissions classifier: the median functors, the learning phases and the threshold they
// learn, the emissions mask, the concentration map and the flow estimate against a host
// model, the pixel-size setter and construction failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo_test_support.hpp"
#include "quelda/algo/EmissionsClassifier.hpp"

namespace {

using namespace algo_tests;
using Quelda::Algo::EmissionsClassifier;
using Quelda::Algo::EmissionsClassifierConfig;
using Quelda::Algo::Median;
using Quelda::Algo::Median9;
using Quelda::Algo::MedianGen;

// A small map keeps a long learning phase quick; it is large enough for the quiet region
// to survive two erosions around the loud block.
constexpr unsigned kW = 48;
constexpr unsigned kH = 32;
constexpr unsigned kN = kW * kH;
constexpr FrameConfig kSmallMap{kW, kH, kW, kN * 4};

// The strength field the classifier learns from: mean kMu, a temporal checkerboard of
// amplitude kQuiet, a loud block of amplitude kLoud in one corner (not quiet) and two static
// outlier blocks, one far above and one far below the rest, that the trimming around the
// median must discard.
constexpr float kMu = 100.0f;
constexpr float kQuiet = 2.0f;
constexpr float kLoud = 20.0f;
constexpr float kOutlier = 50.0f;

bool inLoudBlock(unsigned x, unsigned y) {
  return x < 10 && y < 12;
}
// +1 in the upper outlier block, -1 in the lower one, 0 elsewhere.
int outlierBlock(unsigned x, unsigned y) {
  if (x >= 30 && x < 34 && y >= 22 && y < 26) return 1;
  if (x >= 38 && x < 42 && y >= 4 && y < 8) return -1;
  return 0;
}

Map noiseField(unsigned frame) {
  Map map(kN);
  for (unsigned y = 0; y < kH; ++y)
    for (unsigned x = 0; x < kW; ++x) {
      const float sign = (x + y + frame) % 2 == 0 ? 1.0f : -1.0f;
      float v = kMu + sign * (inLoudBlock(x, y) ? kLoud : kQuiet);
      if (outlierBlock(x, y) != 0) v = kMu + static_cast<float>(outlierBlock(x, y)) * kOutlier;
      map[y * kW + x] = v;
    }
  return map;
}

// A calm field (kMu everywhere) with a 5 x 5 blob far above the threshold at (30, 16).
Map calmWithBlob() {
  Map map(kN, kMu);
  for (unsigned y = 14; y <= 18; ++y)
    for (unsigned x = 28; x <= 32; ++x) map[y * kW + x] = kMu + 200.0f;
  return map;
}

EmissionsClassifierConfig smallConfig(unsigned period) {
  EmissionsClassifierConfig c = Quelda::Config::_defaultEmissionsClassCfg;
  c.numThresholdFrames = period;
  return c;
}

// --- The median functors -----------------------------------------------------------------

float referenceMedian(std::vector<float> v) {
  const std::size_t n = v.size();
  std::nth_element(v.begin(), v.begin() + n / 2, v.end());
  const float upper = v[n / 2];
  if (n % 2 == 1) return upper;
  std::nth_element(v.begin(), v.begin() + n / 2 - 1, v.end());
  return 0.5f * (v[n / 2 - 1] + upper);
}

TEST(Median9, AgreesWithNthElementOnRandomAndRepeatedValues) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> wide(-1000.0f, 1000.0f);
  std::uniform_int_distribution<int> few(0, 3);  // many repeats
  for (unsigned trial = 0; trial < 20000; ++trial) {
    std::vector<float> v(9);
    for (float& x : v) x = trial % 2 == 0 ? wide(rng) : static_cast<float>(few(rng));
    ASSERT_EQ(Median9{}(v.data()), referenceMedian(v)) << "trial " << trial;
  }
  // Every order of a sorted run, by rotation and reversal.
  std::vector<float> run{1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (unsigned r = 0; r < 9; ++r) {
    std::rotate(run.begin(), run.begin() + 1, run.end());
    EXPECT_EQ(Median9{}(run.data()), 5.0f);
    std::vector<float> reversed(run.rbegin(), run.rend());
    EXPECT_EQ(Median9{}(reversed.data()), 5.0f);
  }
}

// Any ring length gets a real median: the mean of the two middle values for an even count.
TEST(Median, IsARealMedianForAnyCount) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> d(-50.0f, 50.0f);
  for (unsigned count : {1u, 2u, 3u, 4u, 8u, 9u, 10u, 31u, 60u}) {
    for (unsigned trial = 0; trial < 200; ++trial) {
      std::vector<float> v(count);
      for (float& x : v) x = d(rng);
      const std::vector<float> before = v;
      ASSERT_FLOAT_EQ(Median{}(v.data(), count), referenceMedian(v)) << count;
      ASSERT_FLOAT_EQ(MedianGen{}(v.data(), count), referenceMedian(v)) << count;
      ASSERT_EQ(v, before) << "the input is left as it was";
    }
  }
  EXPECT_EQ(Median{}(nullptr, 0), 0.0f);
}

// --- The object on its stream modes ------------------------------------------------------

class EmissionsFixture : public GpuFixture {
protected:
  void build(EmissionsClassifierConfig const& config, bool useDefaultStream = false) {
    _config = config;
    _classifier = std::make_unique<EmissionsClassifier>(kSmallMap, _config, _workDistance, _badPixels,
                                                        useDefaultStream);
    ASSERT_TRUE(_classifier->isInitialized());
  }
  void upload(Map const& map) {
    ASSERT_EQ(cudaMemcpy(_strength.get(), map.data(), kN * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
  }
  // One frame through `process`; the mask is returned.
  std::vector<unsigned> classify(Map const& map, bool valid = true) {
    upload(map);
    EXPECT_EQ(_classifier->process(_strength.get(), valid, _mask.get()), 0);
    return download(_mask.get(), kN);
  }
  // Feeds the noise field until the threshold is known: 2K - 1 valid frames.
  void learn() {
    for (unsigned k = 0; k + 1 < 2 * _config.numThresholdFrames; ++k) classify(noiseField(k));
    ASSERT_TRUE(std::isfinite(_classifier->threshold()));
  }
  int quantify(Map const& map, bool valid = true, bool maskMotion = false) {
    upload(map);
    return _classifier->quantifyEmissions(_strength.get(), valid, _motion.get(), maskMotion,
                                          _concentration.get(), _flowRate, _overallFlow);
  }
  // A uniform strength whose concentration is `level` times the minimum concentration.
  Map uniformAt(float level) const {
    const float mean = _classifier->learnedMean();
    return Map(kN, mean + level * (_classifier->threshold() - mean));
  }

  EmissionsClassifierConfig _config;
  float _workDistance = 20.0f;
  std::shared_ptr<unsigned> _badPixels = deviceCopy(std::vector<unsigned>(kN, 1));
  std::shared_ptr<float> _strength = deviceBuffer<float>(kN);
  std::shared_ptr<unsigned> _mask = deviceBuffer<unsigned>(kN);
  std::shared_ptr<unsigned> _motion = deviceCopy(std::vector<unsigned>(kN, 0));
  std::shared_ptr<float> _concentration = deviceBuffer<float>(kN);
  float _flowRate = 0.0f;
  float _overallFlow = 0.0f;
  std::unique_ptr<EmissionsClassifier> _classifier;
};

unsigned ones(std::vector<unsigned> const& mask) {
  return static_cast<unsigned>(std::count(mask.begin(), mask.end(), 1u));
}

struct PeriodCase {
  const char* name;
  unsigned period;
};

class LearningPhases : public EmissionsFixture, public ::testing::WithParamInterface<ModeAnd<PeriodCase>> {
protected:
  void SetUp() override { gpucpu::setStreamMode(std::get<0>(GetParam())); }
};

// Calls 1 to 2K - 2 after a reset give an empty mask even with a strong blob in view; call
// 2K - 1 is the first thresholded one and marks the blob only: without its corners, which
// the 3 x 3 median removes, and without its bad pixel.
TEST_P(LearningPhases, FirstMaskComesAtCallTwoKMinusOne) {
  const unsigned K = std::get<1>(GetParam()).period;
  std::vector<unsigned> valid(kN, 1);
  valid[16 * kW + 30] = 0;
  _badPixels = deviceCopy(valid);
  build(smallConfig(K));
  for (int round = 0; round < 2; ++round) {
    for (unsigned call = 1; call <= 2 * K - 1; ++call) {
      // The warm-up stores its frames: those are plain noise. Later frames carry the blob.
      const Map frame = call <= K ? noiseField(call) : calmWithBlob();
      const std::vector<unsigned> mask = classify(frame);
      EXPECT_EQ(_classifier->thresholdLearned(), call >= K) << call;
      if (call < 2 * K - 1) {
        ASSERT_EQ(ones(mask), 0u) << "call " << call;
        continue;
      }
      EXPECT_TRUE(std::isfinite(_classifier->threshold()));
      EXPECT_EQ(ones(mask), 20u);
      EXPECT_EQ(mask[16 * kW + 30], 0u);
      EXPECT_EQ(mask[16 * kW + 29], 1u);
      EXPECT_EQ(mask[5 * kW + 5], 0u);
    }
    ASSERT_EQ(_classifier->reset(), 0);
    EXPECT_FALSE(_classifier->thresholdLearned());
    EXPECT_TRUE(std::isinf(_classifier->threshold()));
  }
}

INSTANTIATE_TEST_SUITE_P(Periods, LearningPhases, modesAnd<PeriodCase>({{"Three", 3}, {"Sixty", 60}}),
                         modeAndCaseName);

class EmissionsTest : public EmissionsFixture, public ::testing::WithParamInterface<gpucpu::StreamMode> {
protected:
  void SetUp() override { gpucpu::setStreamMode(GetParam()); }
};

// Invalid frames clear the mask and leave the learning where it was.
TEST_P(EmissionsTest, InvalidFramesDoNotAdvanceTheLearning) {
  const unsigned K = 4;
  build(smallConfig(K));
  const Map blob = calmWithBlob();
  unsigned validCalls = 0;
  for (unsigned call = 0; validCalls < 2 * K - 1; ++call) {
    ASSERT_EQ(cudaMemset(_mask.get(), 0xFF, kN * sizeof(unsigned)), cudaSuccess);
    if (call % 2 == 1) {
      EXPECT_EQ(ones(classify(blob, false)), 0u);
      EXPECT_TRUE(std::isinf(_classifier->threshold())) << call;
      continue;
    }
    ++validCalls;
    classify(noiseField(validCalls));
    EXPECT_EQ(std::isfinite(_classifier->threshold()), validCalls == 2 * K - 1) << call;
  }
  EXPECT_GT(ones(classify(blob)), 0u);
  const std::vector<unsigned> cleared = classify(blob, false);
  EXPECT_EQ(std::count(cleared.begin(), cleared.end(), 0u), static_cast<long>(kN));
}

// The learned values of a known field: mean kMu, deviation kQuiet (the outliers trimmed,
// the loud block outside the quiet region), threshold mean + factor x deviation.
TEST_P(EmissionsTest, LearnsTheThresholdOfAKnownNoiseField) {
  build(smallConfig(8));
  learn();
  EXPECT_NEAR(_classifier->learnedMean(), kMu, 0.05f);
  EXPECT_NEAR(_classifier->learnedDeviation(), kQuiet, 0.02f * kQuiet);
  EXPECT_FLOAT_EQ(_classifier->threshold(),
                  _classifier->learnedMean() + _config.factorOfDeviation * _classifier->learnedDeviation());
  // Marks strengths above it only.
  EXPECT_EQ(ones(classify(Map(kN, _classifier->threshold() - 0.01f))), 0u);
  EXPECT_EQ(ones(classify(Map(kN, _classifier->threshold() + 0.01f))), kN);
}

// A learning round without one quiet value (every valid pixel next to a bad one, or a NaN
// strength) learns nothing: the threshold stays unknown, the mask empty even for a strong
// blob, the round is logged and the learning starts over; a quiet scene later still teaches it.
TEST_P(EmissionsTest, LearningWithoutQuietPixelsStartsOverInsteadOfMarkingEverything) {
  const unsigned K = 3;
  const std::string warning = "Emissions threshold learning found no quiet pixel; learning again.";
  const Map nan(kN, std::numeric_limits<float>::quiet_NaN());
  struct Case {
    char const* name;
    bool denseBadPixels;
    Map const* learnFrom;  // nullptr: the noise field
  };
  for (Case const& c : {Case{"dense bad-pixel block", true, nullptr}, Case{"NaN strength", false, &nan}}) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned> valid(kN, 1);
    if (c.denseBadPixels)
      for (unsigned y = 0; y < kH; ++y)
        for (unsigned x = 0; x < kW; ++x) valid[y * kW + x] = (x + y) % 2;
    _badPixels = deviceCopy(valid);
    build(smallConfig(K));
    LogCapture log;
    for (unsigned round = 1; round <= 2; ++round) {
      for (unsigned call = 1; call <= 2 * K - 1; ++call) {  // one learning round
        // Noise while the quiet region forms, then a strong blob.
        const Map frame = c.learnFrom != nullptr ? *c.learnFrom : call <= K ? noiseField(call) : calmWithBlob();
        EXPECT_EQ(ones(classify(frame)), 0u) << "round " << round << " call " << call;
      }
      EXPECT_TRUE(std::isinf(_classifier->threshold())) << "round " << round;
      EXPECT_EQ(log.count(warning), round);
      EXPECT_EQ(quantify(calmWithBlob()), 0);
      EXPECT_EQ(_flowRate, 0.0f);
    }
    if (c.denseBadPixels) continue;
    // The NaN frames have passed: the next round learns the noise field's threshold.
    for (unsigned k = 0; k < 2 * K - 1; ++k) classify(noiseField(k));
    EXPECT_EQ(log.count(warning), 2u);
    EXPECT_TRUE(std::isfinite(_classifier->threshold()));
    EXPECT_NEAR(_classifier->learnedMean(), kMu, 0.05f);
  }
}

TEST_P(EmissionsTest, QuantifyLeavesItsOutputsAloneUntilTheThresholdIsKnown) {
  build(smallConfig(3));
  ASSERT_EQ(cudaMemset(_concentration.get(), 0x7F, kN * sizeof(float)), cudaSuccess);
  const std::vector<float> before = download(_concentration.get(), kN);
  _flowRate = -7.0f;
  _overallFlow = 3.0f;
  for (unsigned k = 0; k < 4; ++k) {
    classify(noiseField(k));
    EXPECT_EQ(quantify(uniformAt(5.0f)), 0);
  }
  EXPECT_EQ(quantify(uniformAt(5.0f), false), 0);  // invalid frames neither
  classify(noiseField(4));
  ASSERT_TRUE(std::isfinite(_classifier->threshold()));
  EXPECT_EQ(quantify(uniformAt(5.0f), false), 0);
  EXPECT_TRUE(sameBits(download(_concentration.get(), kN), before));
  EXPECT_EQ(_flowRate, -7.0f);
  EXPECT_EQ(_overallFlow, 3.0f);
  EXPECT_EQ(quantify(uniformAt(5.0f)), 0);
  EXPECT_FALSE(sameBits(download(_concentration.get(), kN), before));
}

// Pixels that move, or are bad, carry no concentration (the bad block is eroded away from
// its valid neighbours first); the rest of a uniform plume keeps its level.
TEST_P(EmissionsTest, MovingAndBadPixelsCarryNoConcentration) {
  auto block = [](unsigned x, unsigned y) { return x >= 16 && x < 32 && y >= 8 && y < 24; };
  std::vector<unsigned> valid(kN, 1), motion(kN, 0);
  for (unsigned y = 0; y < kH; ++y)
    for (unsigned x = 0; x < kW; ++x)
      if (block(x, y)) motion[y * kW + x] = 1;
  for (bool maskBadPixels : {false, true}) {
    SCOPED_TRACE(maskBadPixels ? "bad pixels" : "motion");
    if (maskBadPixels) {
      valid = std::vector<unsigned>(kN, 1);
      for (unsigned i = 0; i < kN; ++i) valid[i] = 1 - motion[i];
    }
    _badPixels = deviceCopy(valid);
    _motion = deviceCopy(motion);
    EmissionsClassifierConfig c = smallConfig(3);
    c.lelmTMeanPeriod = 1;
    build(c);
    learn();
    ASSERT_EQ(quantify(uniformAt(10.0f), true, !maskBadPixels), 0);
    const Map concentration = download(_concentration.get(), kN);
    EXPECT_EQ(concentration[16 * kW + 24], 0.0f);
    EXPECT_NEAR(concentration[2 * kW + 2], 10.0f * c.minPathConcentration, 0.01f * 10.0f * c.minPathConcentration);
    // With motion masking off the same frame has no hole.
    if (!maskBadPixels) {
      ASSERT_EQ(quantify(uniformAt(10.0f), true, false), 0);
      EXPECT_GT(download(_concentration.get(), kN)[16 * kW + 24], 0.0f);
    }
  }
}

GPU_INSTANTIATE_STREAM_MODES(EmissionsTest);

// --- The flow estimate against a host model ----------------------------------------------

struct FlowCase {
  const char* name;
  unsigned ring;        // P
  float lelmToPPMFactor;  // negative: a tracked sum that falls below zero
};

class Flow : public EmissionsFixture, public ::testing::WithParamInterface<ModeAnd<FlowCase>> {
protected:
  void SetUp() override { gpucpu::setStreamMode(std::get<0>(GetParam())); }
};

// The host model of the flow: running median of the tracked sums, its change per frame
// scaled to litres, the total restarting at 0 when it falls below.
struct FlowModel {
  explicit FlowModel(unsigned p) : sums(p, 0.0), medians(p, 0.0), ring(p) {}
  double step(double tracked, double area, double moleToLiter, double& overall) {
    restarted = false;
    sums[index] = tracked;
    std::vector<float> asFloat(sums.begin(), sums.end());
    const double median = referenceMedian(asFloat);
    const double old = medians[index];
    medians[index] = median;
    index = (index + 1) % ring;
    total += (median - old) * area * moleToLiter / ring;
    double rate = total * 60.0;
    if (total < 0.0) {
      total = rate = 0.0;
      restarted = true;
    }
    overall += rate / (ring * 60.0);
    return rate;
  }
  std::vector<double> sums, medians;
  unsigned ring;
  unsigned index = 0;
  double total = 0.0;
  bool restarted = false;  // by the last step
};

// A plume that grows, then fades: the flow follows the model for any ring length. A total
// driven below zero (by a tracked sum below zero) restarts at 0 with a zero rate.
TEST_P(Flow, FollowsTheRunningMedianOfTheTrackedSum) {
  const FlowCase& f = std::get<1>(GetParam());
  EmissionsClassifierConfig c = smallConfig(3);
  c.ppmAccumulationPeriod = f.ring;
  c.lelmToPPMFactor = f.lelmToPPMFactor;
  c.lelmTMeanPeriod = 1;  // the concentration of each frame as it is
  build(c);
  learn();
  const double area = std::pow(static_cast<double>(_workDistance) * c.ifov, 2.0);
  EXPECT_FLOAT_EQ(_classifier->pixelArea(), static_cast<float>(area));

  FlowModel model(f.ring);
  double expectedOverall = 0.0;
  std::vector<float> levels;
  for (unsigned k = 0; k < f.ring + 3; ++k) levels.push_back(2.0f + 3.0f * static_cast<float>(k));
  for (unsigned k = 0; k < 2 * f.ring + 2; ++k) levels.push_back(1.5f);
  bool sawFlow = false;
  bool sawRestart = false;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    ASSERT_EQ(quantify(uniformAt(levels[i])), 0);
    const Map concentration = download(_concentration.get(), kN);
    double sum = 0.0;
    for (float v : concentration) sum += v;
    const double expected = model.step(c.lelmToPPMFactor * sum, area, c.moleToLiterFactor, expectedOverall);
    EXPECT_NEAR(_flowRate, expected, 1e-3 * std::fabs(expected) + 1e-6) << "frame " << i;
    EXPECT_NEAR(_overallFlow, expectedOverall, 1e-3 * std::fabs(expectedOverall) + 1e-6) << "frame " << i;
    sawFlow = sawFlow || expected > 0.0;
    if (model.restarted) {
      sawRestart = true;
      EXPECT_EQ(_flowRate, 0.0f) << "frame " << i;
      EXPECT_EQ(_classifier->flowTotal(), 0.0f) << "frame " << i;
    }
  }
  EXPECT_TRUE(sawFlow);
  EXPECT_EQ(sawRestart, f.lelmToPPMFactor < 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Rings, Flow,
                         modesAnd<FlowCase>({{"Three", 3, 500.0f},
                                             {"Four", 4, 500.0f},
                                             {"Nine", 9, 500.0f},
                                             {"Twelve", 12, 500.0f},
                                             {"ThreeBelowZero", 3, -500.0f},
                                             {"NineBelowZero", 9, -500.0f}}),
                         modeAndCaseName);

// --- Setters and construction -------------------------------------------------------------

TEST(EmissionsSetters, PixelSizeTakesFinitePositiveDistancesOnly) {
  auto badPixels = deviceCopy(std::vector<unsigned>(kN, 1));
  EmissionsClassifierConfig c = smallConfig(3);
  EmissionsClassifier classifier(kSmallMap, c, 20.0f, badPixels, false);
  ASSERT_TRUE(classifier.isInitialized());
  EXPECT_EQ(classifier.setPixelSizeByRange(47.0f), 0);
  EXPECT_FLOAT_EQ(classifier.pixelArea(), (47.0f * c.ifov) * (47.0f * c.ifov));
  for (float bad : {0.0f, -3.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    EXPECT_EQ(classifier.setPixelSizeByRange(bad), -3) << bad;
    EXPECT_FLOAT_EQ(classifier.pixelArea(), (47.0f * c.ifov) * (47.0f * c.ifov));
  }
}

struct RejectedConfig {
  const char* name;
  unsigned period;      // K
  unsigned ring;        // P
  unsigned meanPeriod;  // lelmTMeanPeriod
};

class EmissionsRejected : public ::testing::TestWithParam<RejectedConfig> {};

// Lengths that would divide by zero fail construction with -3; K = 0 is allowed and never
// learns a threshold.
TEST_P(EmissionsRejected, FailConstructionWithOutOfRange) {
  const RejectedConfig& r = GetParam();
  EmissionsClassifierConfig c = smallConfig(r.period);
  c.ppmAccumulationPeriod = r.ring;
  c.lelmTMeanPeriod = r.meanPeriod;
  auto badPixels = deviceCopy(std::vector<unsigned>(kN, 1));
  auto strength = deviceCopy(std::vector<float>(kN, 1.0f));
  auto mask = deviceBuffer<unsigned>(kN);
  EmissionsClassifier classifier(kSmallMap, c, 20.0f, badPixels, false);
  EXPECT_FALSE(classifier.isInitialized());
  EXPECT_EQ(classifier.lastError(), -3);
  EXPECT_EQ(classifier.process(strength.get(), true, mask.get()), -4);
  EXPECT_EQ(classifier.reset(), -2);
}

INSTANTIATE_TEST_SUITE_P(Lengths, EmissionsRejected,
                         ::testing::Values(RejectedConfig{"EmptyFlowRing", 3, 0, 10},
                                           RejectedConfig{"OneFrameLearning", 1, 9, 10},
                                           RejectedConfig{"EmptyConcentrationMean", 3, 9, 0}),
                         caseName);

TEST(EmissionsConstruction, WithoutLearningFramesTheMaskStaysEmpty) {
  auto badPixels = deviceCopy(std::vector<unsigned>(kN, 1));
  auto strength = deviceCopy(std::vector<float>(kN, 1e6f));
  auto mask = deviceBuffer<unsigned>(kN);
  EmissionsClassifier classifier(kSmallMap, smallConfig(0), 20.0f, badPixels, false);
  ASSERT_TRUE(classifier.isInitialized());
  for (unsigned k = 0; k < 5; ++k) {
    ASSERT_EQ(classifier.process(strength.get(), true, mask.get()), 0);
    EXPECT_EQ(ones(download(mask.get(), kN)), 0u);
  }
}

TEST(EmissionsConstruction, ExpiredValidPixelMaskIsAGpuFailureWithItsLogLine) {
  LogCapture log;
  auto badPixels = deviceCopy(std::vector<unsigned>(kN, 1));
  std::weak_ptr<unsigned> expired = badPixels;
  badPixels.reset();
  EmissionsClassifier classifier(kSmallMap, smallConfig(3), 20.0f, expired, false);
  EXPECT_FALSE(classifier.isInitialized());
  EXPECT_EQ(classifier.lastError(), -10);
  EXPECT_EQ(classifier.reset(), -2);
  EXPECT_EQ(log.count("badPxlsMap.lock() failed in EmissionsClassifier"), 1u);
}

#if !defined(GPU_USE_CUDA)

struct EmissionsFault {
  const char* name;
  gpucpu::FaultSite site;
  unsigned nth;
  int status;
  int resetAfterwards;  // -2 while buffers are missing, else 0
  bool resetLogged;
};

class EmissionsConstructionFaults : public ::testing::TestWithParam<EmissionsFault> {
protected:
  void TearDown() override { gpucpu::clearFaults(); }
};

TEST_P(EmissionsConstructionFaults, LeaveTheObjectUnusable) {
  const EmissionsFault& f = GetParam();
  auto badPixels = deviceCopy(std::vector<unsigned>(kN, 1));
  LogCapture log;
  gpucpu::injectFault(f.site, f.nth, f.site == gpucpu::FaultSite::allocation ? cudaErrorMemoryAllocation
                                                                              : cudaErrorUnknown);
  EmissionsClassifier classifier(kSmallMap, smallConfig(3), 20.0f, badPixels, false);
  gpucpu::clearFaults();
  EXPECT_FALSE(classifier.isInitialized());
  EXPECT_EQ(classifier.lastError(), f.status);
  EXPECT_EQ(log.count("Emissions classifier reset() failed."), f.resetLogged ? 1u : 0u);
  float rate = 0, overall = 0;
  EXPECT_EQ(classifier.process(nullptr, true, nullptr), -4);
  EXPECT_EQ(classifier.quantifyEmissions(nullptr, true, nullptr, false, nullptr, rate, overall), -4);
  EXPECT_EQ(classifier.reset(), f.resetAfterwards);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EmissionsConstructionFaults,
    ::testing::Values(EmissionsFault{"Stream", gpucpu::FaultSite::creation, 1, -1, -2, false},
                      EmissionsFault{"KernelBuffer", gpucpu::FaultSite::allocation, 1, -1, -2, false},
                      EmissionsFault{"KernelUpload", gpucpu::FaultSite::copy, 1, -10, -2, false},
                      EmissionsFault{"LastScratchMap", gpucpu::FaultSite::allocation, 16, -1, -2, false},
                      EmissionsFault{"ResetClear", gpucpu::FaultSite::copy, 3, -10, 0, true},
                      EmissionsFault{"ResetSynchronisation", gpucpu::FaultSite::synchronisation, 1, -10, 0,
                                     true}),
    caseName);

TEST(EmissionsFaults, GpuFailuresWhileProcessingAreReported) {
  auto badPixels = deviceCopy(std::vector<unsigned>(kN, 1));
  auto strength = deviceCopy(noiseField(0));
  auto mask = deviceBuffer<unsigned>(kN);
  EmissionsClassifier classifier(kSmallMap, smallConfig(3), 20.0f, badPixels, false);
  ASSERT_TRUE(classifier.isInitialized());
  gpucpu::injectFault(gpucpu::FaultSite::synchronisation, 1, cudaErrorLaunchFailure);
  EXPECT_EQ(classifier.process(strength.get(), true, mask.get()), -10);
  EXPECT_EQ(classifier.lastError(), -10);
  gpucpu::injectFault(gpucpu::FaultSite::copy, 1, cudaErrorLaunchFailure);
  EXPECT_EQ(classifier.process(strength.get(), false, mask.get()), -10);
  gpucpu::clearFaults();
  EXPECT_EQ(classifier.process(strength.get(), true, mask.get()), 0);
  EXPECT_EQ(classifier.lastError(), 0);
}

// A GPU failure while learning (statistics, the median's sort) is -10 and leaves the learned
// values as they were: no threshold comes from the failed frame.
struct LearningFault {
  const char* name;
  unsigned call;  // valid call after the reset (K = 3: the warm-up ends at call 3)
  gpucpu::FaultSite site;
  unsigned nth;
  const char* logged;  // start of an ERROR line the failure leaves
  bool retried;        // the next valid call learns from the same stored frame again
};

class EmissionsLearningFaults : public EmissionsFixture,
                                public ::testing::WithParamInterface<ModeAnd<LearningFault>> {
protected:
  void SetUp() override { gpucpu::setStreamMode(std::get<0>(GetParam())); }
};

TEST_P(EmissionsLearningFaults, AreGpuFailuresAndLearnNothing) {
  const LearningFault& f = std::get<1>(GetParam());
  constexpr unsigned K = 3;
  // What a run without failure learns.
  build(smallConfig(K));
  learn();
  const float mean = _classifier->learnedMean();
  const float deviation = _classifier->learnedDeviation();
  const float threshold = _classifier->threshold();

  build(smallConfig(K));
  for (unsigned call = 1; call < f.call; ++call) classify(noiseField(call - 1));
  const float meanBefore = _classifier->learnedMean();
  const float deviationBefore = _classifier->learnedDeviation();
  upload(noiseField(f.call - 1));
  {
    LogCapture log;
    gpucpu::injectFault(f.site, f.nth, cudaErrorLaunchFailure);
    EXPECT_EQ(_classifier->process(_strength.get(), true, _mask.get()), -10);
    gpucpu::clearFaults();
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(_classifier->lastError(), -10);
    const auto lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](std::string const& l) { return l.rfind(f.logged, 0) == 0; }))
        << "no line starting with " << f.logged;
  }
  EXPECT_TRUE(std::isinf(_classifier->threshold()));
  EXPECT_EQ(_classifier->learnedMean(), meanBefore);
  EXPECT_EQ(_classifier->learnedDeviation(), deviationBefore);
  if (!f.retried) return;
  // The failed frame did not count: the threshold comes one valid call later, and it is the
  // one learned without the failure.
  for (unsigned call = f.call; call < 2 * K - 1; ++call) {
    classify(noiseField(call));
    EXPECT_TRUE(std::isinf(_classifier->threshold())) << call;
  }
  classify(noiseField(2 * K - 1));
  EXPECT_EQ(_classifier->learnedMean(), mean);
  EXPECT_EQ(_classifier->learnedDeviation(), deviation);
  EXPECT_EQ(_classifier->threshold(), threshold);
}

// Runtime calls of call 3 in order: synchronisations 1 the deviation's statistics, 2 those
// of the first stored frame, 3 the sort's wait for its stream; of call 4: 1 the statistics,
// 2 the sort's wait, 3 the median copy's wait, 4 the trimmed values' statistics.
INSTANTIATE_TEST_SUITE_P(
    Steps, EmissionsLearningFaults,
    modesAnd<LearningFault>({
        {"QuietRegionStatistics", 3, gpucpu::FaultSite::synchronisation, 1, "cuSumStats_f", false},
        {"FirstSortAfterTheWarmUp", 3, gpucpu::FaultSite::synchronisation, 3,
         "cuSort_f failed in EmissionsClassifier (719)", true},
        {"Statistics", 4, gpucpu::FaultSite::synchronisation, 1, "cuSumStats_f", true},
        {"SortTemporaries", 4, gpucpu::FaultSite::allocation, 1, "cuSort_f failed in EmissionsClassifier (2)",
         true},
        {"WaitInsideSort", 4, gpucpu::FaultSite::synchronisation, 2,
         "cuSort_f failed in EmissionsClassifier (719)", true},
        {"TrimmedStatistics", 4, gpucpu::FaultSite::synchronisation, 4, "cuSumStats_f", true},
        {"LastSort", 5, gpucpu::FaultSite::synchronisation, 2, "cuSort_f failed in EmissionsClassifier (719)",
         true},
    }),
    modeAndCaseName);

#endif  // !GPU_USE_CUDA

}  // namespace
