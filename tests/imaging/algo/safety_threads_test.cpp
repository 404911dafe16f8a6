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

TEST_P(SafetyThreads, ResetsFromAnotherThreadDoNotDisturbARunningFrame) {
  Quelda::Algo::SafetyClassifier classifier(kThreadsMap, Quelda::Config::_defaultSafetyClassCfg, false);
  ASSERT_TRUE(classifier.isInitialized());
  auto strength = deviceCopy(std::vector<float>(kThreadsPixels, 10.0f));
  auto mask = deviceBuffer<unsigned>(kThreadsPixels);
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
  EXPECT_EQ(download(mask.get(), kThreadsPixels), std::vector<unsigned>(kThreadsPixels, 0));
}

GPU_INSTANTIATE_STREAM_MODES(SafetyThreads);

}  // namespace
