// Pre-processing calls of the frame loop while resets (shutter calibrations) come from
// another thread: the object's lock keeps every call on consistent state.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "preprocess_fixture.hpp"

namespace {

using namespace preprocess_tests;

class PreProcessThreads : public PreProcessFixture, public ::testing::WithParamInterface<gpucpu::StreamMode> {
protected:
  void SetUp() override { gpucpu::setStreamMode(GetParam()); }
};

// The frame loop's calls and resets from another thread (a shutter calibration) are kept
// apart: every call finishes on consistent state and reports 0 or -4.
TEST_P(PreProcessThreads, ResetsFromAnotherThreadDoNotDisturbARunningCall) {
  build(SceneConfig{});
  calibrate();
  const RawFrame raw = _scene->renderIR(0);
  // A few calibrations against a few frames: enough to interleave, short under sanitizers.
  std::atomic<bool> stop{false};
  std::thread calibration([&] {
    for (unsigned round = 0; round < 4 && !stop; ++round) {
      EXPECT_EQ(_pre->reset(_tcomp), 0);
      for (unsigned k = 0; k < 18; ++k) EXPECT_EQ(_pre->processShutter(_tcomp), 0);
    }
  });
  for (unsigned k = 0; k < 8; ++k) {
    EXPECT_EQ(detect(raw), 0);
    const int heat = _pre->makeOBHeatMapImage(_outBand.get(), _image.get());
    const int temps = quantify();
    const int mask = _pre->refineHotspotsMask(_hot.get(), _valid.get());
    for (int status : {heat, temps, mask}) EXPECT_TRUE(status == 0 || status == -4) << status;
  }
  stop = true;
  calibration.join();
}

GPU_INSTANTIATE_STREAM_MODES(PreProcessThreads);

}  // namespace
