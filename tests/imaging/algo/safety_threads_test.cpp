// Safety classification frames while resets (shutter calibrations) come from another thread: the
// object's lock keeps every frame on consistent state.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "algo_test_support.hpp"
#include "quelda/algo/SafetyClassifier.hpp"

namespace {

using namespace algo_tests;

using SafetyThreads = ThreadsFixture;

// A small map: the lock is what matters here, and the filters are slow under sanitizers.
constexpr FrameConfig kSmallMap{32, 16, 32, 32 * 16 * 4};
constexpr unsigned kSmallPixels = 32 * 16;

TEST_P(SafetyThreads, ResetsFromAnotherThreadDoNotDisturbARunningFrame) {
  Quelda::Algo::SafetyClassifier classifier(kSmallMap, Quelda::Config::_defaultSafetyClassCfg, false);
  ASSERT_TRUE(classifier.isInitialized());
  auto strength = deviceCopy(std::vector<float>(kSmallPixels, 10.0f));
  auto mask = deviceBuffer<unsigned>(kSmallPixels);
  std::thread calibration([&] {
    for (unsigned i = 0; i < 6; ++i) {
      EXPECT_EQ(classifier.reset(), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (unsigned k = 0; k < 12; ++k) EXPECT_EQ(classifier.process(strength.get(), mask.get()), 0);
  calibration.join();
  // After a reset the run starts again: one frame of gas is not enough.
  EXPECT_EQ(classifier.reset(), 0);
  EXPECT_EQ(classifier.process(strength.get(), mask.get()), 0);
  EXPECT_EQ(download(mask.get(), kSmallPixels), std::vector<unsigned>(kSmallPixels, 0));
}

GPU_INSTANTIATE_STREAM_MODES(SafetyThreads);

}  // namespace
