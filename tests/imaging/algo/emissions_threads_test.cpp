// Emissions frames on a worker thread while resets (calibrations, new hot-spots masks) come
// from the frame thread: the object's lock keeps every call on consistent state.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "algo_test_support.hpp"
#include "quelda/algo/EmissionsClassifier.hpp"

namespace {

using namespace algo_tests;
using Quelda::Algo::EmissionsClassifier;

// Runs sixteen emissions frames on the test's own thread while a second thread resets the
// classifier and changes its pixel size six times. The stream mode, buffers and classifier are
// ready before the second thread starts, and it is joined before they go out of scope. The checks
// cover status codes alone, because the interleaving is not fixed.
class EmissionsThreads : public GpuFixture, public ::testing::WithParamInterface<gpucpu::StreamMode> {
protected:
  void SetUp() override { gpucpu::setStreamMode(GetParam()); }
};

TEST_P(EmissionsThreads, ResetsFromAnotherThreadDoNotDisturbARunningFrame) {
  Quelda::Algo::EmissionsClassifierConfig config = Quelda::Config::_defaultEmissionsClassCfg;
  // The 6 resets split the 16 process calls into at most 7 runs, so one run has at least 3 calls,
  // more than the 2 set here.
  config.numThresholdFrames = 2;  // thresholds come quickly, so that the flow is computed too
  auto badPixels = deviceCopy(std::vector<unsigned>(kThreadsPixels, 1));
  std::vector<float> field(kThreadsPixels);
  for (unsigned i = 0; i < kThreadsPixels; ++i) field[i] = 100.0f + static_cast<float>(i % 5);
  auto strength = deviceCopy(field);
  auto motion = deviceCopy(std::vector<unsigned>(kThreadsPixels, 0));
  auto mask = deviceBuffer<unsigned>(kThreadsPixels);
  auto concentration = deviceBuffer<float>(kThreadsPixels);
  EmissionsClassifier classifier(kThreadsMap, config, 20.0f, badPixels, false);
  ASSERT_TRUE(classifier.isInitialized());
  std::thread frameThread([&] {
    for (unsigned i = 0; i < 6; ++i) {
      EXPECT_EQ(classifier.reset(), 0);
      EXPECT_EQ(classifier.setPixelSizeByRange(20.0f + static_cast<float>(i)), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  float flowRate = 0.0f, overallFlow = 0.0f;
  for (unsigned k = 0; k < 16; ++k) {
    EXPECT_EQ(classifier.process(strength.get(), true, mask.get()), 0);
    EXPECT_EQ(classifier.quantifyEmissions(strength.get(), true, motion.get(), k % 2 == 0, concentration.get(),
                                           flowRate, overallFlow),
              0);
  }
  // Must be reached: destroying a joinable std::thread terminates the program, so both loops use
  // EXPECT, which does not return early.
  frameThread.join();
}

GPU_INSTANTIATE_STREAM_MODES(EmissionsThreads);

}  // namespace
