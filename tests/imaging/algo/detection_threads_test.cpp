// Detection frames while resets (shutter calibrations) come from another thread: the
// object's lock keeps every frame on consistent state.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "algo_test_support.hpp"
#include "quelda/algo/Detection.hpp"

namespace {

using namespace algo_tests;

using DetectionThreads = ThreadsFixture;

TEST_P(DetectionThreads, ResetsFromAnotherThreadDoNotDisturbARunningFrame) {
  Quelda::Algo::Detection detection(kThreadsMap, Quelda::Config::_defaultSafetyDetCfg, false);
  ASSERT_TRUE(detection.isInitialized());
  auto a = deviceCopy(std::vector<float>(kThreadsPixels, 4000.0f));
  auto b = deviceCopy(std::vector<float>(kThreadsPixels, 3990.0f));
  auto strength = deviceBuffer<float>(kThreadsPixels);
  std::thread calibration([&] {
    for (unsigned i = 0; i < 6; ++i) {
      EXPECT_EQ(detection.reset(), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (unsigned k = 0; k < 12; ++k) {
    bool ready = true;
    EXPECT_EQ(detection.process(a.get(), b.get(), strength.get(), ready), 0);
  }
  calibration.join();
  // After a reset the warm-up runs again in full.
  EXPECT_EQ(detection.reset(), 0);
  bool ready = true;
  EXPECT_EQ(detection.process(a.get(), b.get(), strength.get(), ready), 0);
  EXPECT_FALSE(ready);
}

GPU_INSTANTIATE_STREAM_MODES(DetectionThreads);

}  // namespace
