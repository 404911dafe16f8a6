// The shutter position shared by the thermal-core and camera simulators: a shutter command
// on the core's line changes the frames the simulated camera renders.
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "kestrel/drs_com.h"
#include "loguru.hpp"
#include "sim_shutter/shutter_word.h"
#include "simcam/camera.hpp"
#include "simcam/frame_source.hpp"
#include "simscene/scene.hpp"
#include "thermal_core_sim/thermal_core.h"

namespace {

// The core, the rendering source and the observer meet only through the word file. The expected
// frames come from a scene built with the source's own config, so whole frames can be compared for
// equality.
TEST(ShutterWord, CameraShowsTheShutterWhileTheCoreHasItClosed) {
  loguru::g_stderr_verbosity = loguru::Verbosity_OFF;
  char pattern[] = "/tmp/shutter_word_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string word = std::string(pattern) + "/shutter";
  sim::ThermalCoreSimulator core;
  ASSERT_TRUE(core.start()) << core.error();
  std::string error;
  ASSERT_TRUE(core.shareShutter(word, error)) << error;
  drsCom link(core.slavePath());
  ASSERT_TRUE(link.connected);

  SimScene::SceneConfig config;
  config.seed = 3;
  const SimScene::Scene scene(config);
  auto source = SimCam::makeSceneSource(config, word, &error);
  ASSERT_TRUE(source) << error;
  // Rows are 320 * 4 = 1280 bytes without padding and the image 307200 bytes, exactly what the
  // vector of 320 * 240 32-bit pixels holds.
  SimCam::FrameLayout layout{SimCam::kDrsPixelFormat, 320, 240, 320 * 4, 320 * 240 * 4};
  auto render = [&](std::uint64_t sequence) {
    std::vector<std::uint32_t> frame(320 * 240);
    EXPECT_TRUE(source->render(layout, sequence, reinterpret_cast<std::uint8_t*>(frame.data())));
    return frame;
  };
  sim::ShutterWord observer(word);
  EXPECT_FALSE(observer.closed());
  // The sequence number must be the same on both sides of the comparison.
  EXPECT_EQ(render(5), scene.renderIR(5));
  // The call returns once the core has answered, so the observer and the next frame are checked
  // without a wait.
  ASSERT_EQ(link.shutterSet(true), 0);
  EXPECT_TRUE(observer.closed());
  EXPECT_EQ(render(6), scene.renderShutter(6));
  ASSERT_EQ(link.shutterSet(false), 0);
  EXPECT_FALSE(observer.closed());
  EXPECT_EQ(render(7), scene.renderIR(7));
  core.stop();
  std::filesystem::remove_all(pattern);
}

}  // namespace
