// Safety classification: the history length limit, the persistence test on a gas patch,
// the spatial clean-up, resets, failures and agreement of the GPU layer's modes.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "algo_test_support.hpp"
#include "quelda/algo/SafetyClassifier.hpp"

namespace {

using namespace algo_tests;
using Quelda::Algo::SafetyClassifier;
using Quelda::Algo::SafetyClassifierConfig;

constexpr unsigned kW = 48;
constexpr unsigned kH = 32;
constexpr unsigned kN = kW * kH;
constexpr FrameConfig kSmall{kW, kH, kW, kN * 4};
constexpr float kThreshold = 2.5f;

struct HistoryCase {
  const char* name;
  unsigned s, l, history;
  int status;
};

class HistoryLength : public GpuFixture, public ::testing::WithParamInterface<HistoryCase> {};

TEST_P(HistoryLength, AboveThirtyTwoFramesFailsConstruction) {
  const HistoryCase& c = GetParam();
  EXPECT_EQ(SafetyClassifier::historyLength(c.s, c.l), c.history);
  SafetyClassifier classifier(kSmall, SafetyClassifierConfig{kThreshold, c.s, c.l}, false);
  EXPECT_EQ(classifier.lastError(), c.status);
  EXPECT_EQ(classifier.isInitialized(), c.status == 0);
  if (c.status != 0) {
    EXPECT_EQ(classifier.process(nullptr, nullptr), -4);
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, HistoryLength,
                         ::testing::Values(HistoryCase{"Defaults", 9, 15, 16, 0},
                                           HistoryCase{"ThirtyTwo", 31, 2, 32, 0},
                                           HistoryCase{"ThirtyThree", 31, 4, 33, -3},
                                           HistoryCase{"EvenRunThirtyThree", 32, 0, 33, -3}),
                         caseName);

class SafetyFixture : public GpuFixture {
protected:
  void build(unsigned s = 9, unsigned l = 15, bool useDefaultStream = false) {
    _classifier = std::make_unique<SafetyClassifier>(kSmall, SafetyClassifierConfig{kThreshold, s, l},
                                                      useDefaultStream);
    ASSERT_TRUE(_classifier->isInitialized());
  }
  // Strength above the threshold on the given pixels, 0 elsewhere.
  void feed(std::set<unsigned> const& candidates, float level = kThreshold + 1.0f) {
    Map strength(kN, 0.0f);
    for (unsigned i : candidates) strength[i] = level;
    EXPECT_EQ(cudaMemcpy(_strength.get(), strength.data(), kN * 4, cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(_classifier->process(_strength.get(), _mask.get()), 0);
  }
  std::vector<unsigned> mask() const { return download(_mask.get(), kN); }
  unsigned maskAt(unsigned x, unsigned y) const { return mask()[y * kW + x]; }

  std::shared_ptr<float> _strength = deviceBuffer<float>(kN);
  std::shared_ptr<unsigned> _mask = deviceBuffer<unsigned>(kN);
  std::unique_ptr<SafetyClassifier> _classifier;
};

// A square patch of side `side` with its top-left corner at (x, y).
std::set<unsigned> patch(unsigned x, unsigned y, unsigned side) {
  std::set<unsigned> p;
  for (unsigned j = y; j < y + side; ++j)
    for (unsigned i = x; i < x + side; ++i) p.insert(j * kW + i);
  return p;
}

class SafetyTest : public SafetyFixture, public ::testing::WithParamInterface<gpucpu::StreamMode> {
protected:
  void SetUp() override { gpucpu::setStreamMode(GetParam()); }
};

// S = 9: a patch that is gas in frames 1-8, not in 9 and again in 10-18 passes from frame
// 18 on (a run of nine), not before; the mask then covers the patch and its rim.
TEST_P(SafetyTest, APatchPassesOnceItsRunReachesTheMinimum) {
  build();
  const std::set<unsigned> gas = patch(20, 12, 5);
  for (unsigned frame = 1; frame <= 20; ++frame) {
    feed(frame == 9 ? std::set<unsigned>{} : gas);
    EXPECT_EQ(maskAt(22, 14), frame >= 18 ? 1u : 0u) << frame;
  }
  const auto m = mask();
  // The cross opening leaves the patch less its corners, the cross dilation grows that by one
  // pixel (rows of 3, 5, 7, 7, 7, 5, 3), the final 3 x 3 dilation by one more in every
  // direction (rows of 5, 7, 9, 9, 9, 9, 9, 7, 5).
  EXPECT_EQ(m[14 * kW + 19], 1u);
  EXPECT_EQ(m[14 * kW + 18], 1u);
  EXPECT_EQ(m[14 * kW + 17], 0u);
  EXPECT_EQ(std::count(m.begin(), m.end(), 1u), 69);
}

// The cross opening removes specks and lines one pixel wide, however long they persist;
// a strength equal to the threshold is no candidate.
TEST_P(SafetyTest, SpecksLinesAndThresholdEqualStrengthNeverPass) {
  build();
  std::set<unsigned> specks{3 * kW + 3, 3 * kW + 5, 20 * kW + 40};
  for (unsigned x = 10; x < 40; ++x) specks.insert(28 * kW + x);
  for (unsigned frame = 0; frame < 20; ++frame) feed(specks);
  EXPECT_EQ(mask(), std::vector<unsigned>(kN, 0));
  for (unsigned frame = 0; frame < 20; ++frame) feed(patch(20, 12, 6), kThreshold);
  EXPECT_EQ(mask(), std::vector<unsigned>(kN, 0));
}

// A reset forgets the history: a run interrupted by it starts again from nothing.
TEST_P(SafetyTest, AResetForgetsTheHistory) {
  build();
  const std::set<unsigned> gas = patch(20, 12, 5);
  for (unsigned frame = 0; frame < 8; ++frame) feed(gas);
  ASSERT_EQ(_classifier->reset(), 0);
  for (unsigned frame = 1; frame <= 9; ++frame) {
    feed(gas);
    EXPECT_EQ(maskAt(22, 14), frame == 9 ? 1u : 0u) << frame;
  }
}

// With a short window (S = 3, L = 2: H = 4) a run older than the window no longer counts.
TEST_P(SafetyTest, ARunLeavingTheWindowNoLongerCounts) {
  build(3, 2);
  const std::set<unsigned> gas = patch(20, 12, 5);
  std::vector<unsigned> seen;
  for (unsigned frame = 1; frame <= 8; ++frame) {
    feed(frame <= 3 ? gas : std::set<unsigned>{});
    seen.push_back(maskAt(22, 14));
  }
  // Frames 3 and 4 keep the run of three in the four-frame history; frame 5 pushes its
  // first frame out.
  EXPECT_EQ(seen, (std::vector<unsigned>{0, 0, 1, 1, 0, 0, 0, 0}));
}

TEST_P(SafetyTest, GpuFailuresAreReported) {
  SKIP_WITHOUT_FAULT_INJECTION();
  build();
  gpucpu::injectFault(gpucpu::FaultSite::synchronisation, 1, cudaErrorLaunchFailure);
  EXPECT_EQ(_classifier->process(_strength.get(), _mask.get()), -10);
  EXPECT_EQ(_classifier->lastError(), -10);
  gpucpu::injectFault(gpucpu::FaultSite::copy, 1, cudaErrorLaunchFailure);
  EXPECT_EQ(_classifier->reset(), -10);
  gpucpu::clearFaults();
  EXPECT_EQ(_classifier->reset(), 0);
}

GPU_INSTANTIATE_STREAM_MODES(SafetyTest);

TEST(SafetyConstruction, FailuresLeaveItUnusable) {
  SKIP_WITHOUT_FAULT_INJECTION();
  gpucpu::injectFault(gpucpu::FaultSite::allocation, 4, cudaErrorMemoryAllocation);
  SafetyClassifier noHistory(kSmall, SafetyClassifierConfig{kThreshold, 9, 15}, false);
  gpucpu::injectFault(gpucpu::FaultSite::copy, 1, cudaErrorUnknown);
  SafetyClassifier noClear(kSmall, SafetyClassifierConfig{kThreshold, 9, 15}, false);
  gpucpu::clearFaults();
  EXPECT_EQ(noHistory.lastError(), -1);
  EXPECT_EQ(noHistory.reset(), -2);
  EXPECT_EQ(noHistory.process(nullptr, nullptr), -4);
  EXPECT_EQ(noClear.lastError(), -10);
  EXPECT_FALSE(noClear.isInitialized());
  EXPECT_EQ(noClear.reset(), 0);
}

TEST(SafetyModes, AsynchronousSynchronousAndDefaultStreamAgree) {
  auto run = [](gpucpu::StreamMode mode, bool useDefaultStream) {
    gpucpu::setStreamMode(mode);
    SafetyClassifier c(kSmall, SafetyClassifierConfig{kThreshold, 3, 4}, useDefaultStream);
    auto strength = deviceBuffer<float>(kN);
    auto out = deviceBuffer<unsigned>(kN);
    std::vector<unsigned> all;
    for (unsigned k = 0; k < 10; ++k) {
      Map s(kN);
      // Blocks that switch every four frames, with a little speckle.
      for (unsigned i = 0; i < kN; ++i) {
        const unsigned x = i % kW, y = i / kW;
        s[i] = ((x / 6 + y / 6 + k / 4) % 2 == 0 || (i * 7 + k) % 13 == 0) ? 3.0f : 0.0f;
      }
      EXPECT_EQ(cudaMemcpy(strength.get(), s.data(), kN * 4, cudaMemcpyHostToDevice), cudaSuccess);
      EXPECT_EQ(c.process(strength.get(), out.get()), 0);
      const auto m = download(out.get(), kN);
      all.insert(all.end(), m.begin(), m.end());
    }
    gpucpu::setStreamMode(gpucpu::StreamMode::async);
    return all;
  };
  const auto async = run(gpucpu::StreamMode::async, false);
  EXPECT_GT(std::count(async.begin(), async.end(), 1u), 0);
  EXPECT_EQ(run(gpucpu::StreamMode::sync, false), async);
  EXPECT_EQ(run(gpucpu::StreamMode::async, true), async);
}

}  // namespace
