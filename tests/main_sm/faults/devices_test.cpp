// Device faults on the running camera: the unchanged quelda on the simulated devices in the
// camera sandbox, with the thermal core, the board controller and the two cameras failing in the
// middle of routine operation. Each fault is one case: the state the camera keeps or enters, the
// 4-20 mA code the line shows, the lines it logs, and the event files already written intact.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "quelda/test/CameraRun.hpp"

namespace fs = std::filesystem;
using Quelda::test::CameraRun;
using Quelda::test::inOrder;
using Quelda::test::slurp;

namespace {

const char kRoutine[] = "Quelda has entered routine operational state!";
const char kCriticalError[] = "Quelda encountered a critical error!";
const char kFatal[] = "Quelda process will now terminate and restart.";
const char kVisStalled[] = "No VIS frame acquired for a over 10 seconds. Something is wrong!";
const char kIrStalled[] = "No IR frame acquired for a over 10 seconds. Something is wrong!";

// When a fault lasts, in seconds after quelda started, from the actions the sandbox did.
struct Window {
  double from = -1;
  double to = -1;  // the end of the run when the fault is not taken away
};

// One fault. While it lasts, `repeated` is logged (the failed exchange of every cycle) and
// stops once it is taken away; `logged` appear after it began, in order; `deviceLine` is what the
// device's link prints on quelda's standard error; `code` is the last 4-20 mA code the board
// received by 4 s after the fault's end (or by the run's end).
struct FaultCase {
  std::string name;
  std::string from;  // text of the sandbox action that brings the fault
  std::string to;    // ... and that takes it away; empty: it lasts
  std::string repeated;
  std::vector<std::string> logged;
  std::string deviceLine;
  int code = 1;
  std::function<void(CameraRun const&, Window const&)> more;
};

// One camera run: its scene, timings and timed actions, the faults it brings in turn, and how
// it ends.
struct DeviceRun {
  std::string name;
  std::string scene;
  std::string configExtra;
  std::vector<std::pair<std::string, std::string>> at;
  int duration;  // the limit
  std::vector<FaultCase> faults;
  bool criticalError;  // it ends through the critical error, else through SIGTERM
  int exitStatus;
  bool eventVideo;  // an event video was finished before the faults
};

std::string at(int seconds, std::string const& after) {
  return std::to_string(seconds) + "@" + after;
}

// The log from its first line stamped at or after `seconds`.
std::string logSince(CameraRun const& run, double seconds) {
  std::size_t at = 0;
  while (at < run.log.size()) {
    const auto open = run.log.find('(', at);
    const auto next = run.log.find('\n', at);
    if (open != std::string::npos && open < next &&
        std::strtod(run.log.c_str() + open + 1, nullptr) >= seconds)
      return run.log.substr(at);
    if (next == std::string::npos) break;
    at = next + 1;
  }
  return "";
}

// The pixels of a picture, RGB; `crop` is ffmpeg's "w:h:x:y".
std::string pixels(fs::path const& png, std::string const& crop) {
  std::string rgb;
  const std::string command = "ffmpeg -v error -i '" + png.string() + "' -vf crop=" + crop +
                              " -f rawvideo -pix_fmt rgb24 - 2>/dev/null";
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) rgb.append(buffer, n);
    ::pclose(pipe);
  }
  return rgb;
}

// How many pixels are clearly red and clearly green.
std::pair<int, int> redAndGreen(std::string const& rgb) {
  int red = 0, green = 0;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    const int r = static_cast<unsigned char>(rgb[i]), g = static_cast<unsigned char>(rgb[i + 1]),
              b = static_cast<unsigned char>(rgb[i + 2]);
    if (r - std::max(g, b) > 60) ++red;
    if (g - std::max(r, b) > 60) ++green;
  }
  return {red, green};
}

// The mean difference of two pictures of the same size, over their three colours.
double meanDifference(std::string const& a, std::string const& b) {
  if (a.empty() || a.size() != b.size()) return -1;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    sum += std::abs(static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]));
  return sum / static_cast<double>(a.size());
}

// The visible camera stopped: the views go on with mock-up frames made from the IR heat map
// (far from the visible picture: a stretched contrast), and the status text, drawn at (20, 20),
// turns from green to red: bit 0x20, "IR video used", is set.
void viewsGoOnWithMockUpsAndARedStatus(CameraRun const& run, Window const&) {
  const fs::path grabs = run.out / "grabs";
  const std::string statusText = "360:30:15:12";
  const auto before = redAndGreen(pixels(grabs / "healthy_8554.png", statusText));
  const auto after = redAndGreen(pixels(grabs / "mockup_8554.png", statusText));
  EXPECT_GT(before.second, 20) << "no green status text before the stall";
  EXPECT_LT(before.first, 5);
  EXPECT_GT(after.first, 20) << "no red status text after the stall";
  EXPECT_LT(after.second, 5);
  // Below the texts, the awareness view's background.
  const std::string background = "600:300:100:150";
  EXPECT_GT(meanDifference(pixels(grabs / "healthy_8554.png", background),
                           pixels(grabs / "mockup_8554.png", background)),
            25);
  for (const char* view : {"mockup_11554.png", "mockup_9554.png", "mockup_10554.png"}) {
    EXPECT_TRUE(fs::exists(grabs / view) && fs::file_size(grabs / view) > 0) << view << ": the view stopped";
  }
}

// The board was gone: nothing could reach it. Back, it receives codes again: the 4-20 mA
// override's end re-sends the current code.
void boardReceivesCodesAgain(CameraRun const& run, Window const& w) {
  const auto codes = run.timedCodes();
  const bool during = std::any_of(codes.begin(), codes.end(), [&](auto const& c) {
    return c.first > (w.from + 1) * 1000 && c.first < w.to * 1000;
  });
  EXPECT_FALSE(during);
  const bool after = std::any_of(codes.begin(), codes.end(),
                                 [&](auto const& c) { return c.first > w.to * 1000 && c.second == 1; });
  EXPECT_TRUE(after) << run.board;
  EXPECT_TRUE(inOrder(run.log, {"Warning-state (4-20 signal) override started.",
                                "Warning-state (4-20 signal) override ended."}));
}

// The threat's code, asked for while the board was gone, reaches it once it is back, and the
// event's end brings the line back to normal.
void boardShowsTheThreatOnceBack(CameraRun const& run, Window const& w) {
  const auto codes = run.timedCodes();
  const bool during = std::any_of(codes.begin(), codes.end(), [&](auto const& c) {
    return c.first > (w.from + 1) * 1000 && c.first < w.to * 1000;
  });
  EXPECT_FALSE(during);
  ASSERT_FALSE(codes.empty());
  EXPECT_TRUE(inOrder(logSince(run, w.to), {"Safety event completed."}));
  std::vector<int> after;
  for (auto const& [ms, c] : codes) {
    if (ms > w.to * 1000) after.push_back(c);
  }
  ASSERT_FALSE(after.empty()) << run.board;
  EXPECT_EQ(after[0], 3) << run.board;
  EXPECT_NE(std::find(after.begin(), after.end(), 1), after.end()) << run.board;
}

// The frame loop gives up after 10 s without a frame; the critical error ends the process 5 s
// later.
void criticalErrorInTime(CameraRun const& run, Window const& w) {
  const double stalled = run.logTime(kIrStalled);
  EXPECT_GE(stalled, w.from + 9);
  EXPECT_LE(stalled, w.from + 13);
  const double error = run.logTime(kCriticalError);
  const double fatal = run.logTime(kFatal);
  EXPECT_GE(fatal - error, 4.9);
  EXPECT_LE(fatal - error, 7);
}

const char kStallVisible[] = "sh echo video1 > $SIMCAM_STALL_FILE";
const char kStallIr[] = "sh echo video0 > $SIMCAM_STALL_FILE";
// A 4-20 mA override of 12.5 mA from the Web UI, for 10 s.
const char kOverride[] =
    "sh perl -e 'print pack(\"CCf<\", 0x80, 0xC1, 12.5)' | socat -t 2 - UNIX-CONNECT:/tmp/server.sock > "
    "/dev/null";

std::vector<DeviceRun> deviceRuns() {
  const std::string tcomp = "Acquiring TComp information failed.";
  return {
      // Faults that the camera rides out, one after the other in routine operation.
      DeviceRun{
          "RoutineRidesOutDeviceFaults",
          "seed=7",
          // The sensors' cycle (a board and a core exchange) once a second.
          "SensorUpdInterval = 1000000\n",
          {{at(4, kRoutine), "core fault silence,count=0"},
           {at(8, kRoutine), "core clear"},
           {at(12, kRoutine), "core fault nak,count=0"},
           {at(16, kRoutine), "core clear"},
           // Each reply 1.2 s late: after the link's 1 s wait, before its next request.
           {at(20, kRoutine), "core fault late,delay=1200,count=0"},
           {at(24, kRoutine), "core clear"},
           {at(28, kRoutine), "board unplug"},
           {at(33, kRoutine), "board plug"},
           {at(36, kRoutine), kOverride},
           // A grab holds the sandbox's actions until it has its pictures: none comes in
           // the middle of a fault.
           {at(37, kRoutine), "grab healthy"},
           {at(39, kRoutine), kStallVisible},
           // The health monitor rewrites the status text every 5 s; a loaded machine
           // delays the streams by a few seconds.
           {at(10, kVisStalled), "grab mockup"},
           {at(12, kVisStalled), "signal TERM"}},
          180,
          {FaultCase{"ThermalCoreSilent", "core fault silence", "core clear", tcomp, {}, "", 1, nullptr},
           FaultCase{"ThermalCoreNaks",
                     "core fault nak",
                     "core clear",
                     tcomp,
                     {},
                     "ERROR - NAK received on CMD ID: 16",
                     1,
                     nullptr},
           FaultCase{"ThermalCoreAnswersLate", "core fault late", "core clear", tcomp, {}, "", 1, nullptr},
           FaultCase{"BoardGoneAndBack",
                     "board unplug",
                     "board plug",
                     "Acquiring sensors information failed.",
                     {},
                     "pSoC serial port reopened.",
                     1,
                     boardReceivesCodesAgain},
           FaultCase{"VisibleCameraStalled",
                     "video1",
                     "",
                     "",
                     {kVisStalled},
                     "",
                     1,
                     viewsGoOnWithMockUpsAndARedStatus}},
          false,
          0,
          false},
      // The board goes while a plume raises a threat, and is back before the event ends; then
      // the IR camera stops: a critical error, which ends the process for its supervisor to
      // start it again.
      DeviceRun{"ThreatReachesABoardBackThenIrCameraStalls",
                "seed=7 plume=120,80,30,10 plume-time=400,520,40",
                "AlarmDelay = 2\nSensorUpdInterval = 1000000\n",
                {{at(0, "Gas was detected."), "board unplug"},
                 {at(6, "Gas was detected."), "board plug"},
                 {at(2, "Event Recorder - Running::exit"), kStallIr}},
                200,
                {FaultCase{"BoardGoneDuringAThreat",
                           "board unplug",
                           "board plug",
                           "Acquiring sensors information failed.",
                           {"Threat level: HIGH", "Unable to set warning state (101)"},
                           "pSoC serial port reopened.",
                           3,
                           boardShowsTheThreatOnceBack},
                 FaultCase{"IrCameraStalled",
                           "video0",
                           "",
                           "",
                           {kIrStalled, kCriticalError, "Attempting to stop all sub-systems.",
                            "Quelda will attempt automatic recovery in 5 seconds.", kFatal},
                           "",
                           10,
                           criticalErrorInTime}},
                true,
                128 + 6,  // SIGABRT: a fatal log line aborts
                true},
  };
}

void PrintTo(DeviceRun const& r, std::ostream* os) {
  *os << r.name;
}

class DeviceFaults : public ::testing::TestWithParam<DeviceRun> {};

// Checks one fault of a run.
void checkFault(CameraRun const& run, FaultCase const& f, double end) {
  SCOPED_TRACE(f.name);
  Window w;
  w.from = run.actionTime(f.from);
  w.to = f.to.empty() ? end : run.actionTime(f.to, w.from);
  ASSERT_GE(w.from, 0) << "not brought: " << f.from << "\n" << run.actions;
  ASSERT_GE(w.to, w.from) << "not taken away: " << f.to << "\n" << run.actions;
  if (!f.repeated.empty()) {
    // Each cycle's exchange fails while the fault lasts, and none once it is gone (the next
    // fault comes 4 s later; the last failing cycle may have begun just before it ended).
    const auto times = run.logTimes(f.repeated);
    const auto during =
        std::count_if(times.begin(), times.end(), [&](double t) { return t >= w.from && t < w.to + 2; });
    EXPECT_GE(during, 2) << f.repeated;
    const auto after =
        std::count_if(times.begin(), times.end(), [&](double t) { return t > w.to + 2.5 && t < w.to + 4; });
    EXPECT_EQ(after, 0) << f.repeated << " goes on after the fault";
  }
  if (!f.logged.empty()) {
    EXPECT_TRUE(inOrder(logSince(run, w.from), f.logged));
  }
  if (!f.deviceLine.empty()) {
    EXPECT_NE(run.stderrText.find(f.deviceLine), std::string::npos) << f.deviceLine;
  }
  int code = -1;
  for (auto const& [ms, c] : run.timedCodes()) {
    if (ms <= (w.to + 4) * 1000) code = c;
  }
  EXPECT_EQ(code, f.code) << run.board;
  if (f.more) f.more(run, w);
}

TEST_P(DeviceFaults, CameraKeepsItsStateCodeAndFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "the camera sandbox needs root (private namespaces)";
  DeviceRun const& r = GetParam();
  Quelda::test::CameraOptions o;
  o.out = fs::path(SCRATCH_DIR) / ("devices-" + r.name + "-" + std::to_string(::getpid()));
  o.duration = r.duration;
  o.scene = r.scene;
  o.configExtra = r.configExtra;
  o.at = r.at;
  const CameraRun run = Quelda::test::runCamera(o);
  ASSERT_EQ(run.scriptStatus, 0) << slurp(run.out / "sandbox.out");
  ASSERT_GE(run.logTime(kRoutine), 0) << "never reached routine operation";
  const double end = run.lastLogTime();

  for (auto const& f : r.faults) checkFault(run, f, end);

  EXPECT_EQ(run.status, r.exitStatus);
  if (r.criticalError) {
    EXPECT_TRUE(inOrder(run.log, {kCriticalError, "Attempting to stop all sub-systems.",
                                  "Quelda will attempt automatic recovery in 5 seconds.", kFatal}));
    ASSERT_FALSE(run.codes().empty());
    EXPECT_EQ(run.codes().back(), 10);
  } else {
    EXPECT_EQ(run.log.find(kCriticalError), std::string::npos) << "left routine operation";
    EXPECT_TRUE(inOrder(run.log, {"Interrupt signal 15 received!", "Exiting"}));
  }
  if (r.eventVideo) {
    bool video = false;
    for (auto const& e : fs::directory_iterator(run.out / "sdcard" / "events"))
      video = video || e.path().extension() == ".mp4";
    EXPECT_TRUE(video) << "no event video written before the fault";
  }
  EXPECT_TRUE(Quelda::test::wholeEventFiles(run.out / "sdcard"));
}

INSTANTIATE_TEST_SUITE_P(Devices, DeviceFaults, ::testing::ValuesIn(deviceRuns()),
                         [](auto const& p) { return p.param.name; });

}  // namespace
