// Quantification frames on the frame thread while the Web UI changes the working distance.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "algo_test_support.hpp"
#include "quelda/algo/Quantification.hpp"

namespace {

using namespace algo_tests;
using Quelda::Algo::Quantification;

// Processes frames on the test thread while a second thread changes the range of the same object
// and reads its atmosphere back. Both sides check status codes and bands; the concentrations
// themselves are not compared.
class QuantificationThreads : public GpuFixture, public ::testing::WithParamInterface<gpucpu::StreamMode> {
protected:
  void SetUp() override { gpucpu::setStreamMode(GetParam()); }
};

TEST_P(QuantificationThreads, RangeChangesFromAnotherThreadKeepEveryFrameConsistent) {
  scene_tests::CalibrationFolder folder(SimScene::Scene(SimScene::SceneConfig{}));
  const Quelda::Algo::QuantificationConfig config = quantificationConfig(folder.root());
  auto inBand = deviceCopy(std::vector<float>(kThreadsPixels, 36.0f));
  auto outBand = deviceCopy(std::vector<float>(kThreadsPixels, 40.0f));
  auto concentration = deviceBuffer<float>(kThreadsPixels);
  Quantification q(kThreadsMap, config, false);
  ASSERT_TRUE(q.isInitialized());
  // Only this thread sets the range, so the band it reads back must be its own: 3 m gives -1, 12 m
  // gives 1.
  std::thread webUI([&] {
    for (float d : {3.0f, 12.0f, 47.0f, 20.0f, 8.0f, 60.0f}) {
      EXPECT_EQ(q.setRange(d), 0);
      const Quantification::Atmosphere a = q.atmosphere();
      EXPECT_EQ(a.distanceBand, Quantification::distanceBandOf(d));
    }
  });
  Quelda::SensorData sensors;
  for (unsigned k = 0; k < 12; ++k) {
    // The ambient differs from frame to frame, so the weather changes alongside the range.
    sensors.tAmb = 15.0f + static_cast<float>(k % 3);
    EXPECT_EQ(q.process(inBand.get(), outBand.get(), sensors, concentration.get()), 0);
  }
  // The lambda refers to locals, so it must finish before they go.
  webUI.join();
}

GPU_INSTANTIATE_STREAM_MODES(QuantificationThreads);

}  // namespace
