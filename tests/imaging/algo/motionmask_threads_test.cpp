// Motion-mask frames while resets (shutter calibrations) come from another thread: the
// object's lock keeps every frame on consistent state.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "algo_test_support.hpp"
#include "quelda/algo/MotionMask.hpp"

namespace {

using namespace algo_tests;
using Quelda::Algo::MotionMask;

// Runs motion-mask frames on the test's thread while a second thread resets the same object, in
// each stream mode. Both loops check returned status codes, not mask contents.
class MotionMaskThreads : public GpuFixture, public ::testing::WithParamInterface<gpucpu::StreamMode> {
protected:
  void SetUp() override { gpucpu::setStreamMode(GetParam()); }
};

TEST_P(MotionMaskThreads, ResetsFromAnotherThreadDoNotDisturbARunningFrame) {
  Quelda::Algo::MotionMaskConfig config = Quelda::Config::_defaultMotionMaskCfg;
  auto badPixels = deviceCopy(std::vector<unsigned>(kThreadsPixels, 1));
  auto input = deviceCopy(std::vector<float>(kThreadsPixels, 4000.0f));
  auto mask = deviceBuffer<unsigned>(kThreadsPixels);
  MotionMask motion(kThreadsMap, config, badPixels, false);
  ASSERT_TRUE(motion.isInitialized());
  std::thread calibration([&] {
    for (unsigned i = 0; i < 6; ++i) {
      EXPECT_EQ(motion.reset(), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (unsigned k = 0; k < 12; ++k) {
    // Not checked after the call: a reset may restart the warm-up at any moment, so readiness
    // depends on timing.
    bool ready = false;
    EXPECT_EQ(motion.process(input.get(), mask.get(), ready), 0);
  }
  // Joined before motion and the buffers go out of scope, as the thread uses motion by reference
  // and destroying a joinable std::thread ends the program.
  calibration.join();
}

GPU_INSTANTIATE_STREAM_MODES(MotionMaskThreads);

}  // namespace
