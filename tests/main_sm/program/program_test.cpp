// The whole camera: the unchanged quelda on the simulated devices in the camera sandbox (the
// demo's own script), from boot through warm-up and routine to a gas plume and back, with a
// Web-UI override, and a SIGTERM that ends it in order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "quelda/test/CameraRun.hpp"

namespace fs = std::filesystem;
using Quelda::test::CameraRun;
using Quelda::test::inOrder;
using Quelda::test::slurp;

namespace {

// One run of the camera sandbox, examined part by part below (ctest runs each test in a
// process of its own, so the run and its checks are one test).
class WholeCamera : public ::testing::Test {
protected:
  static void runCamera() {
    Quelda::test::CameraOptions o;
    o.out = fs::path(SCRATCH_DIR) / ("camera-" + std::to_string(::getpid()));
    o.duration = CAMERA_DURATION;
    o.warmup = CAMERA_WARMUP;
    o.scene = CAMERA_SCENE;
    // In routine, before the plume: an override re-sent every 3 s, as the Web UI holds one.
    for (char const* when : {"4@", "7@", "10@"})
      o.at.emplace_back(std::string(when) + "Quelda has entered routine operational state", "override 12.5");
    o.configExtra = CAMERA_CONFIG_EXTRA;
    // Ends once the plume's event is over and its video closed; the duration is the limit.
    o.until = {"Safety event completed", "Event Recorder - Running::exit"};
    run = Quelda::test::runCamera(o);
  }

  static void bootsThroughWarmUpIntoRoutine();
  static void plumeRaisesThreatCodesAndAlertsThenTheLineReturnsToNormal();
  static void eventVideoAndEmissionsPictureAreWritten();
  static void webUiOverrideIsServedAndEnds();
  static void sigtermEndsTheProgramInOrder();

  static CameraRun run;
};

CameraRun WholeCamera::run;

void WholeCamera::bootsThroughWarmUpIntoRoutine() {
  SCOPED_TRACE("BootsThroughWarmUpIntoRoutine");
  EXPECT_TRUE(inOrder(run.log, {"### Delaying startup by 20 seconds! ###", "Creating Quelda state-machine",
                                "Activating Quelda state-machine", "Quelda is initializing.",
                                "Quelda initialization completed successfully!.",
                                "Quelda is performing built-In testing (BIT).", "storage tests passed.",
                                "Quelda BIT completed successfully!.", "Quelda entered operational state!",
                                "Quelda has begun Warm-up!", "Quelda has completed Warm-up!",
                                "Quelda has entered routine operational state!"}));
  EXPECT_EQ(run.log.find("Quelda encountered a critical error!"), std::string::npos);
  std::vector<int> codes = run.codes();
  ASSERT_FALSE(codes.empty()) << run.board;
  EXPECT_EQ(codes.front(), 12);
  EXPECT_NE(std::find(codes.begin(), codes.end(), 7), codes.end());
  EXPECT_NE(std::find(codes.begin(), codes.end(), 1), codes.end());
}

void WholeCamera::plumeRaisesThreatCodesAndAlertsThenTheLineReturnsToNormal() {
  SCOPED_TRACE("PlumeRaisesThreatCodesAndAlertsThenTheLineReturnsToNormal");
  std::vector<int> codes = run.codes();
  auto threat = std::find_if(codes.begin(), codes.end(), [](int c) { return c == 2 || c == 3; });
  ASSERT_NE(threat, codes.end()) << run.board;
  EXPECT_NE(std::find(codes.begin(), codes.end(), 3), codes.end()) << "no high threat";
  EXPECT_EQ(codes.back(), 1) << run.board;
  EXPECT_TRUE(inOrder(run.log, {"Quelda has entered routine operational state!", "Gas was detected.",
                                "Threat level: LOW", "ONVIF: low-threat alert started"}));
  EXPECT_TRUE(inOrder(run.log, {"Threat level: HIGH", "ONVIF: high-threat alert started",
                                "ONVIF: high-threat alert stopped", "Safety event completed."}));
}

void WholeCamera::eventVideoAndEmissionsPictureAreWritten() {
  SCOPED_TRACE("EventVideoAndEmissionsPictureAreWritten");
  std::vector<fs::path> videos, pictures;
  for (auto const& e : fs::directory_iterator(run.out / "sdcard" / "events"))
    if (e.path().extension() == ".mp4") videos.push_back(e.path());
  for (auto const& e : fs::directory_iterator(run.out / "sdcard" / "emissions"))
    if (e.path().extension() == ".jpg") pictures.push_back(e.path());
  ASSERT_FALSE(videos.empty());
  for (auto const& v : videos) EXPECT_NE(v.filename().string().rfind("Event_", 0), std::string::npos) << v;
  EXPECT_TRUE(Quelda::test::wholeEventFiles(run.out / "sdcard"));
  EXPECT_FALSE(pictures.empty());
  std::string thumbnails = slurp(run.out / "thumbnails.log");
  for (auto const& v : videos) EXPECT_NE(thumbnails.find(v.filename().string()), std::string::npos) << v;
}

void WholeCamera::webUiOverrideIsServedAndEnds() {
  SCOPED_TRACE("WebUiOverrideIsServedAndEnds");
  std::string reply = slurp(run.out / "override.reply");
  EXPECT_EQ(reply, std::string("\x81\xC1\x00", 3));
  // The server answers while the override's state is entered on a transition's thread.
  EXPECT_TRUE(inOrder(run.log, {"Received request to temporarily override 4-20 value with",
                                "4-20 value override succeeded."}));
  EXPECT_TRUE(inOrder(run.log, {"Received request to temporarily override 4-20 value with",
                                "Warning-state (4-20 signal) override started.",
                                "Warning-state (4-20 signal) override ended."}));
  // The re-sent requests hold the one override, which ends 10 s after the last of them; then
  // the line shows the codes again.
  auto requests = run.logTimes("Received request to temporarily override 4-20 value with");
  ASSERT_EQ(requests.size(), 3u) << run.log;
  EXPECT_EQ(run.logTimes("Warning-state (4-20 signal) override started.").size(), 1u);
  auto ended = run.logTimes("Warning-state (4-20 signal) override ended.");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_GE(ended.front(), requests.back() + 9.5);
  EXPECT_NE(run.log.find("update420Signal() called.", run.log.find("Warning-state (4-20 signal) override ended.")),
            std::string::npos)
      << "no update after the override";
}

void WholeCamera::sigtermEndsTheProgramInOrder() {
  SCOPED_TRACE("SigtermEndsTheProgramInOrder");
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(inOrder(run.log, {"Interrupt signal 15 received!", "Allowing a few seconds for process to terminate...",
                                "Attempting to restart the process...", "De-activating Quelda state-machine",
                                "State machine resources released successfully!", "Exiting"}));
}

TEST_F(WholeCamera, RunsFromBootToAPlumeAndBackAndStopsInOrder) {
  if (::geteuid() != 0) GTEST_SKIP() << "the camera sandbox needs root (private namespaces)";
  runCamera();
  ASSERT_EQ(run.scriptStatus, 0) << slurp(run.out / "sandbox.out");
  bootsThroughWarmUpIntoRoutine();
  plumeRaisesThreatCodesAndAlertsThenTheLineReturnsToNormal();
  eventVideoAndEmissionsPictureAreWritten();
  webUiOverrideIsServedAndEnds();
  sigtermEndsTheProgramInOrder();
}

}  // namespace
