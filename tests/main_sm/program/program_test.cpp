// The whole camera: the unchanged quelda on the simulated devices in the camera sandbox (the
// demo's own script), from boot through warm-up and routine to a gas plume and back, with a
// Web-UI override, a client of the safety view that stops reading, outside clients on the
// other views once the event recorder is idle again, and a SIGTERM that ends it in order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quelda/test/CameraRun.hpp"

namespace fs = std::filesystem;
using Quelda::test::CameraRun;
using Quelda::test::inOrder;
using Quelda::test::slurp;

namespace {

// The views an outside client plays at the end: all but the safety view, whose stalled client
// is still there then.
constexpr int kViewPorts[] = {8554, 11554, 10554};
// The views' 15 frames/s, less a tenth for a machine busy with other tests: a view that stops
// draining loses a third of its frames or more.
constexpr double kViewRate = 13.5;

// An RTSP client that plays a view over TCP and then never reads (a tiny receive buffer, so the
// camera's data for it piles up at once) for SECONDS, then goes. Arguments: PORT SECONDS.
constexpr const char* kStalledClientScript = R"py(import socket, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
url = "rtsp://127.0.0.1:%d/video" % port
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
s.connect(("127.0.0.1", port))

def request(text):
    s.sendall(text.encode())
    reply = b""
    while b"\r\n\r\n" not in reply:
        reply += s.recv(1)
    head = reply.decode()
    for line in head.split("\r\n"):
        if line.startswith("Content-Length: "):
            body = int(line[16:])
            while body > 0:
                body -= len(s.recv(body))
    return head

request("DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n" % url)
setup = request("SETUP %s/stream=0 RTSP/1.0\r\nCSeq: 2\r\n"
                "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n" % url)
session = setup.split("Session: ")[1].split(";")[0].split("\r\n")[0]
play = request("PLAY %s RTSP/1.0\r\nCSeq: 3\r\nSession: %s\r\n\r\n" % (url, session))
print("stalled client on port %d: %s" % (port, play.split("\r\n")[0]), flush=True)
time.sleep(seconds)
s.close()
print("stalled client on port %d gone" % port)
)py";

// What an outside client plays of each of those views for 8 s of the stream's time, over TCP: the
// time stamp of every packet, one per line, in OUT/client_PORT.csv.
std::string outsideClients(fs::path const& out) {
  std::string command = "sh for p in";
  for (int port : kViewPorts) command += " " + std::to_string(port);
  return command +
         "; do timeout 60 ffprobe -v error -rtsp_transport tcp -select_streams v:0 "
         "-show_entries packet=pts_time -of csv=p=0 -read_intervals %+8 rtsp://127.0.0.1:$p/video > " +
         out.string() + "/client_$p.csv 2>&1 & done; wait";
}

// The packets' time stamps in a client's file ("N/A" and empty lines left out).
std::vector<double> timeStamps(fs::path const& file) {
  std::vector<double> stamps;
  std::istringstream lines(slurp(file));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])))
      stamps.push_back(std::strtod(line.c_str(), nullptr));
  return stamps;
}

// Frames a second once the client has settled (from 2 s after its first frame), or -1 with
// too few frames.
double framesPerSecond(std::vector<double> stamps) {
  if (stamps.empty()) return -1;
  const double from = stamps.front() + 2;
  stamps.erase(stamps.begin(),
               std::find_if(stamps.begin(), stamps.end(), [&](double t) { return t >= from; }));
  if (stamps.size() < 20) return -1;
  return (stamps.size() - 1) / (stamps.back() - stamps.front());
}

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
    // From routine until after the outside clients: a client of the safety view, which the
    // safety event recorder also pulls, that never reads.
    const std::string stalled = o.out.string() + ".stalled.py";
    std::ofstream(stalled) << kStalledClientScript;
    o.at.emplace_back("5@Quelda has entered routine operational state",
                      "sh setsid python3 " + stalled + " 9554 100 &");
    // Once the threat is over and the event recorder idle again, a client on every view; then
    // the ordered stop. The duration is the limit.
    o.at.emplace_back("12@Safety event completed", outsideClients(o.out));
    o.at.emplace_back("30@Safety event completed", "signal TERM");
    run = Quelda::test::runCamera(o);
  }

  static void bootsThroughWarmUpIntoRoutine();
  static void plumeRaisesThreatCodesAndAlertsThenTheLineReturnsToNormal();
  static void eventVideoAndEmissionsPictureAreWritten();
  static void webUiOverrideIsServedAndEnds();
  static void viewsKeepTheirRateAfterTheEvent();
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

// A client of the safety view that stopped reading long before stalls neither the other views
// nor the safety event recorder: after the event files and the recorder's pauses every other
// view still runs at 15 frames/s for an outside client, every event file runs at 15 frames/s,
// and the first one also holds the video from before the threat.
void WholeCamera::viewsKeepTheirRateAfterTheEvent() {
  SCOPED_TRACE("ViewsKeepTheirRateAfterTheEvent");
  EXPECT_NE(run.actions.find("stalled client on port 9554: RTSP/1.0 200 OK"), std::string::npos) << run.actions;
  for (int port : kViewPorts) {
    const std::vector<double> stamps = timeStamps(run.out / ("client_" + std::to_string(port) + ".csv"));
    EXPECT_GE(framesPerSecond(stamps), kViewRate) << "port " << port << ", " << stamps.size() << " frames";
  }
  std::vector<fs::path> videos;
  for (auto const& e : fs::directory_iterator(run.out / "sdcard" / "events"))
    if (e.path().extension() == ".mp4") videos.push_back(e.path());
  std::sort(videos.begin(), videos.end());
  ASSERT_GE(videos.size(), 2u) << "the threat is recorded as files of 10 s with pauses between them";
  for (auto const& v : videos) {
    std::istringstream probe(Quelda::test::capture(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
        "-show_entries format=duration -of default=nw=1:nk=1 '" +
        v.string() + "'"));
    double frames = 0, duration = 0;
    probe >> frames >> duration;
    ASSERT_GT(duration, 0) << v;
    EXPECT_GE(frames / duration, kViewRate) << v << ": " << frames << " frames in " << duration << " s";
    if (v == videos.front()) {
      EXPECT_GE(duration, 15) << v << ": no video from before the threat";
    }
  }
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
  viewsKeepTheirRateAfterTheEvent();
  sigtermEndsTheProgramInOrder();
}

}  // namespace
