// Inhibition tests on the frame thread while the Web UI moves the ROI, switches the test and
// rotates the image.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <vector>

#include "algo_test_support.hpp"
#include "quelda/algo/Inhibition.hpp"

namespace {

using namespace algo_tests;
using Quelda::Algo::Inhibition;

// Processes eight frames on the test's own thread while a second thread moves the ROI, toggles the
// test and rotates the image. The temperature map is uniform, so the expected mean and flags hold
// for whichever ROI, rotation or switch state a frame meets. The second thread is joined before
// the objects it uses are destroyed.
class InhibitionThreads : public GpuFixture, public ::testing::WithParamInterface<gpucpu::StreamMode> {
protected:
  void SetUp() override { gpucpu::setStreamMode(GetParam()); }
};

TEST_P(InhibitionThreads, ROIMovesFromAnotherThreadKeepEveryFrameConsistent) {
  scene_tests::CalibrationFolder folder(SimScene::Scene(SimScene::SceneConfig{}));
  const Quelda::Algo::RendererConfig renderer = rendererConfig(folder.root());
  {
    // The 960 x 540 visible image registered onto the small map (coefficients times 3).
    const float registration[12] = {0, 3.0f * 32 / 960, 0, 0, 0, 0, 0, 0, 3.0f * 16 / 540, 0, 0, 0};
    std::ofstream out(renderer.visRegFile, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<char const*>(registration), sizeof(registration));
  }
  Quelda::Algo::InhibitionConfig config = Quelda::Config::_defaultInhibitionCfg;
  config.roiCentX = 400;
  config.roiCentY = 300;
  auto badPixels = deviceCopy(std::vector<unsigned>(kThreadsPixels, 1));
  auto temperature = deviceCopy(std::vector<float>(kThreadsPixels, 30.0f));
  auto contrast = deviceBuffer<unsigned>(kThreadsPixels);
  auto validContrast = deviceBuffer<unsigned>(kThreadsPixels);
  Quelda::SharedValue<int> roiX{0}, roiY{0};
  Inhibition inhibition(kThreadsMap, config, renderer, badPixels, roiX, roiY, false);
  ASSERT_TRUE(inhibition.isInitialized());
  std::thread webUI([&] {
    // Mixes points that can be placed with ones that are refused, such as (400, 10) above the
    // image, so the update's status is discarded.
    const unsigned points[][2] = {{400, 300}, {100, 200}, {700, 500}, {400, 10}, {0, 75}, {300, 300}};
    for (unsigned i = 0; i < 6; ++i) {
      (void)inhibition.updateROICenterWithResCoords(points[i][0], points[i][1]);
      EXPECT_EQ(inhibition.setInhibitionTesting(i % 2 == 0), 0);
      EXPECT_EQ(inhibition.calcResToVisMat(i % 3 == 0), 0);
    }
  });
  Quelda::SensorData sensors;
  sensors.tAmb = 20.0f;
  for (unsigned k = 0; k < 8; ++k) {
    float mean = 0.0f;
    // Starts at the opposite of the expected flags. 30 is 10 above ambient, beyond the clear
    // margin, and a disabled test also proposes uninhibit.
    bool inhibit = true, uninhibit = false;
    EXPECT_EQ(inhibition.process(temperature.get(), sensors, contrast.get(), validContrast.get(), &mean, &inhibit,
                                 &uninhibit),
              0);
    EXPECT_EQ(mean, 30.0f);
    EXPECT_FALSE(inhibit);
    EXPECT_TRUE(uninhibit);
  }
  webUI.join();
}

GPU_INSTANTIATE_STREAM_MODES(InhibitionThreads);

}  // namespace
