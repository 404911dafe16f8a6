// The visible-camera sub-machine on the simulated camera: frame period, camera test and
// mock-ups, the newest frame and the snapshot, a stalled camera, the IR override, rotation.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <thread>

#include "jpeg_decode.hpp"
#include "simcam/frame_source.hpp"
#include "vis_rig.hpp"

namespace vistest {
namespace {

using Camera = RigOptions::Camera;
using spouttest::Picture;
using spouttest::RtspClient;

// Heat map of the mock-ups: dark on the left half of the map, bright on the right.
constexpr int kDarkHeat = 60, kBrightHeat = 200;
void fillHeatMap(VisRig& rig) {
  rig.fillMap<unsigned char>(rig.host.obHeatMapImage, [&](unsigned x, unsigned) {
    return static_cast<unsigned char>(x < rig.host.mapConfig.width / 2 ? kDarkHeat : kBrightHeat);
  });
}

// A raw-view picture is the mock-up: the heat map's luma, dark left and bright right over the
// whole height, with one flat chroma (the warp writes chroma 0) and no camera colours.
bool isMockUp(Picture const& p) {
  if (p.width != 960 || p.height != 540) return false;
  const Yuv first = yuvAt(p, 100, 20);
  for (int y : {20, 270, 520}) {
    for (int x : {100, 400, 560, 860}) {
      const Yuv c = yuvAt(p, x, y);
      if (std::abs(c.u - first.u) > 12 || std::abs(c.v - first.v) > 12) return false;
      if (std::abs(c.y - (x < 480 ? kDarkHeat : kBrightHeat)) > 25) return false;
    }
  }
  return true;
}

// The samples isMockUp looks at, for failure messages.
std::string samples(Picture const& p) {
  std::string out = std::to_string(p.width) + "x" + std::to_string(p.height) + ":";
  if (p.width != 960 || p.height != 540) return out;
  for (int y : {20, 270, 520})
    for (int x : {100, 400, 560, 860}) {
      const Yuv c = yuvAt(p, x, y);
      out += " (" + std::to_string(c.y) + "," + std::to_string(c.u) + "," + std::to_string(c.v) + ")";
    }
  return out;
}

// A measured visible frame rate: a positive number (how near the camera's 15 frames/s it
// comes depends on how fast this machine runs the loop).
bool measured(float rate) {
  return std::isfinite(rate) && rate > 0.0f;
}

// How many of the test pattern's eight bars show at their place (mirrored when `rotated`);
// the moving stripe may hide one.
int barsInPlace(Picture const& p, bool rotated) {
  const SimCam::YuvColour* bars = SimCam::uyvyBars();
  int matched = 0;
  for (int bar = 0; bar < 8; ++bar) {
    const int x = bar * 120 + 60;
    const Yuv c = yuvAt(p, rotated ? 959 - x : x, 270);
    matched += std::abs(c.u - bars[bar].u) < 16 && std::abs(c.v - bars[bar].v) < 16 ? 1 : 0;
  }
  return matched;
}
bool showsPattern(Picture const& p, bool rotated = false) {
  return barsInPlace(p, rotated) >= 6;
}

struct PeriodCase {
  const char* name;
  Camera camera;
  std::uint32_t numerator, denominator;
  std::int64_t periodUs;
};

class FramePeriod : public ::testing::TestWithParam<PeriodCase> {};

// The loop's period (the denominator plus one) and the streams' announced rate, from the
// camera's format or, without a camera, from the configuration.
TEST_P(FramePeriod, FollowsTheFrameInterval) {
  VIS_REQUIRE_NAMESPACE();
  const PeriodCase& c = GetParam();
  RigOptions options;
  options.camera = c.camera;
  options.numerator = c.numerator;
  options.denominator = c.denominator;
  VisRig rig(options);
  ASSERT_TRUE(rig.toActive());
  EXPECT_EQ(rig.vis->framePeriod().count(), c.periodUs);
  RtspClient client(VISSubsystem::kRawPort);
  const Picture p = nextPicture(client);
  EXPECT_EQ(p.fpsN, static_cast<int>(c.denominator));
  EXPECT_EQ(p.fpsD, 1);
}

INSTANTIATE_TEST_SUITE_P(Intervals, FramePeriod,
                         ::testing::Values(PeriodCase{"Camera15", Camera::Pattern, 1, 15, 62500},
                                           PeriodCase{"Camera30", Camera::Pattern, 1, 30, 32258},
                                           PeriodCase{"Configured15", Camera::None, 1, 15, 62500},
                                           PeriodCase{"Configured30", Camera::None, 1, 30, 32258}),
                         [](auto const& param) { return std::string(param.param.name); });

class WithoutCamera : public ::testing::TestWithParam<Camera> {};

// No camera, or one that delivers nothing within the test's 2 s: bit 0x20 is set and the raw
// view carries whole UYVY mock-ups of the heat map (a mock-up counted in pixels once made the
// renderer write past the frame and the raw stream take half a frame). The frame rate is
// never measured: its reader gets NaN after the bounded wait instead of hanging.
TEST_P(WithoutCamera, RunsOnMockUpsOfTheHeatMap) {
  VIS_REQUIRE_NAMESPACE();
  RigOptions options;
  options.camera = GetParam();
  VisRig rig(options);
  fillHeatMap(rig);
  ASSERT_TRUE(rig.toActive());
  EXPECT_NE(rig.host.statusFlags.load() & Quelda::kStatusIrVideoUsed, 0u);
  RtspClient client(VISSubsystem::kRawPort);
  {
    const Picture p = nextPicture(client);
    EXPECT_TRUE(isMockUp(p)) << samples(p);
  }
  EXPECT_TRUE(std::isnan(rig.vis->getFrameRate()));
}

INSTANTIATE_TEST_SUITE_P(Cameras, WithoutCamera, ::testing::Values(Camera::None, Camera::Silent),
                         [](auto const& param) { return param.param == Camera::None ? "None" : "Silent"; });

// Waits until the loop polls an empty camera again: the iteration before has ended.
void waitIdle(VisRig& rig) {
  // A drain of the driver's four buffers asks at most five times; the rest are idle polls.
  const std::size_t from = rig.dequeues();
  ASSERT_TRUE(eventually([&] { return rig.dequeues() >= from + 10; }));
}

unsigned dropped(spouttest::LogCapture& log) {
  unsigned n = 0;
  for (auto const& [verbosity, line] : log.lines()) n += line == "Dropped VIS video frame." ? 1 : 0;
  return n;
}

// Frames that queued up are dropped for the newest; a snapshot request at stage 1 belongs to
// the IR side and is left alone, stage 2 writes the newest visible frame and returns to 0.
TEST(VisSubsystem, SnapshotTakesTheNewestFrameAtStageTwoOnly) {
  VIS_REQUIRE_NAMESPACE();
  RigOptions options;
  options.camera = Camera::Luma;
  VisRig rig(options);
  spouttest::LogCapture log;
  // Frames only when the test delivers them, once the camera test has passed.
  ASSERT_TRUE(rig.toActive([&] { rig.node->setFrameRate(0); }));
  waitIdle(rig);  // frames left from the camera test are gone
  const unsigned before = dropped(log);

  rig.host.snapshotRequest = 1;
  ASSERT_EQ(rig.node->deliverFrames(3), 3u);
  ASSERT_TRUE(eventually([&] { return dropped(log) >= before + 2; }));
  waitIdle(rig);
  EXPECT_EQ(rig.host.snapshotRequest.load(), 1u);
  EXPECT_TRUE(VisRig::files(rig.snapshots, ".jpg").empty());
  EXPECT_EQ(dropped(log), before + 2);

  rig.host.snapshotRequest = 2;
  const std::uint64_t newest = rig.node->framesProduced() + 2;
  ASSERT_EQ(rig.node->deliverFrames(3), 3u);
  ASSERT_TRUE(eventually([&] { return rig.host.snapshotRequest.load() == 0; }));
  ASSERT_TRUE(eventually([&] { return !VisRig::files(rig.snapshots, ".jpg").empty(); }));
  const auto snaps = VisRig::files(rig.snapshots, ".jpg");
  ASSERT_EQ(snaps.size(), 1u);
  recording_tests::DecodedImage image;
  ASSERT_TRUE(eventually([&] { return (image = recording_tests::decodeJpeg(snaps[0])).ok; }));
  ASSERT_EQ(image.width, 960u);
  ASSERT_EQ(image.height, 540u);
  for (unsigned y : {10u, 270u, 530u})
    for (unsigned x : {10u, 480u, 950u})
      EXPECT_NEAR(image.at(x, y, 0), lumaOfFrame(newest), 6) << x << "," << y;
  EXPECT_EQ(dropped(log), before + 4);
}

// A camera that stops switches the loop to mock-ups after 10 s, sets bit 0x20, and the loop
// never polls it again, even when it delivers once more.
TEST(VisSubsystem, StalledCameraSwitchesToMockUpsForGood) {
  VIS_REQUIRE_NAMESPACE();
  VisRig rig;
  fillHeatMap(rig);
  spouttest::LogCapture log;
  ASSERT_TRUE(rig.toActive());
  RtspClient client(VISSubsystem::kRawPort);
  EXPECT_TRUE(showsPattern(nextPicture(client)));
  EXPECT_TRUE(measured(rig.vis->getFrameRate())) << rig.vis->getFrameRate();
  EXPECT_EQ(rig.host.statusFlags.load(), 0u);

  rig.node->stallAfter(rig.node->framesProduced());
  ASSERT_TRUE(eventually(
      [&] { return log.contains(loguru::Verbosity_ERROR, "No VIS frame acquired for a over 10 seconds."); },
      15000ms));
  EXPECT_NE(rig.host.statusFlags.load() & Quelda::kStatusIrVideoUsed, 0u);
  {
    const Picture p = nextPicture(client);
    EXPECT_TRUE(isMockUp(p)) << samples(p);
  }

  const std::size_t polls = rig.dequeues();
  rig.node->stallAfter(UINT64_MAX);
  {
    const Picture p = nextPicture(client, 10);
    EXPECT_TRUE(isMockUp(p)) << samples(p);
  }
  EXPECT_EQ(rig.dequeues(), polls);
}

// The override shows mock-ups on the views while the camera is still captured and measured;
// a second toggle brings the camera image back.
TEST(VisSubsystem, IROverrideShowsMockUpsWhileTheCameraRuns) {
  VIS_REQUIRE_NAMESPACE();
  VisRig rig;
  fillHeatMap(rig);
  ASSERT_TRUE(rig.toActive());
  RtspClient client(VISSubsystem::kRawPort);
  EXPECT_TRUE(showsPattern(nextPicture(client)));

  ASSERT_TRUE(rig.vis->toggleIROverride());
  ASSERT_TRUE(eventually([&] { return isMockUp(nextPicture(client, 1)); }));
  const std::size_t polls = rig.dequeues();
  std::this_thread::sleep_for(300ms);
  EXPECT_GT(rig.dequeues(), polls);
  EXPECT_TRUE(measured(rig.vis->getFrameRate())) << rig.vis->getFrameRate();
  EXPECT_EQ(rig.host.statusFlags.load(), 0u);

  ASSERT_TRUE(rig.vis->toggleIROverride());
  ASSERT_TRUE(eventually([&] { return showsPattern(nextPicture(client, 1)); }));
}

// Leaving "Active" ends the loop although a frame is always ready: the loop never waits then,
// and a stop that needed the loop's mutex hung as long as the camera delivered.
TEST(VisSubsystem, LeavingActiveEndsALoopThatNeverWaits) {
  VIS_REQUIRE_NAMESPACE();
  VisRig rig;
  ASSERT_TRUE(rig.toActive([&] { rig.node->setFrameRate(0); }));
  std::atomic<bool> feed{true};
  std::thread feeder([&] {
    while (feed) {
      rig.node->deliverFrames(1);
      std::this_thread::sleep_for(1ms);
    }
  });
  const std::size_t from = rig.dequeues();
  ASSERT_TRUE(eventually([&] { return rig.dequeues() > from + 20; }));
  auto left = std::async(std::launch::async, [&] { rig.host.deactivate(); });
  EXPECT_EQ(left.wait_for(10s), std::future_status::ready);
  feed = false;
  feeder.join();
  left.wait();
}

// Rotation turns the raw view by 180 degrees (the bars in mirrored order) and back.
TEST(VisSubsystem, RotationTurnsTheRawView) {
  VIS_REQUIRE_NAMESPACE();
  VisRig rig;
  ASSERT_TRUE(rig.toActive());
  RtspClient client(VISSubsystem::kRawPort);
  EXPECT_TRUE(showsPattern(nextPicture(client)));
  ASSERT_TRUE(rig.vis->setRotVis(true));
  ASSERT_TRUE(eventually([&] { return showsPattern(nextPicture(client, 1), true); }));
  ASSERT_TRUE(rig.vis->setRotVis(false));
  ASSERT_TRUE(eventually([&] { return showsPattern(nextPicture(client, 1)); }));
}

}  // namespace
}  // namespace vistest
