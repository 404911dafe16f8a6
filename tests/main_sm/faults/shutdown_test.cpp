// SIGTERM at each phase of the camera's life: the program ends in order, in about the
// signal handler's 5 s, with status 0, logs no error of its own while it stops, and leaves
// every file on the card whole and under its final name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "quelda/test/CameraRun.hpp"

namespace fs = std::filesystem;
using Quelda::test::inOrder;

namespace {

struct SignalCase {
  const char* name;
  const char* when;   // the sandbox's trigger of the signal
  const char* entered;  // logged before the signal: the phase had begun
  const char* left;   // not logged before the signal: the phase had not ended
  const char* scene;
  int warmup;
  double stopLimit;  // seconds from the signal to "Exiting"
  std::vector<std::pair<std::string, std::string>> before;  // sandbox actions before the signal
};

void PrintTo(SignalCase const& c, std::ostream* os) { *os << c.name; }

// Shut-down lines of the program and of the sub-machines that had started.
const std::vector<std::string> kOrderlyEnd = {
    "Interrupt signal 15 received!", "Allowing a few seconds for process to terminate...",
    "Attempting to restart the process...", "De-activating Quelda state-machine",
    "State machine resources released successfully!", "Exiting"};

// The signal handler's own ERROR lines; a stop logs no other.
const std::vector<std::string> kSignalErrors = {"Interrupt signal 15 received!",
                                                "Allowing a few seconds for process to terminate...",
                                                "Attempting to restart the process..."};

// The texts of the ERROR lines of `log` that are not the signal handler's.
std::vector<std::string> otherErrors(const std::string& log) {
  std::vector<std::string> found;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const auto level = line.find("ERR| ");
    if (level == std::string::npos) continue;
    std::string text = line.substr(level + 5);
    text.erase(0, text.find_first_not_of(" .\t"));
    if (std::find(kSignalErrors.begin(), kSignalErrors.end(), text) == kSignalErrors.end())
      found.push_back(text);
  }
  return found;
}

// Event files still under a temporary name.
std::vector<std::string> unfinishedEventFiles(const fs::path& card) {
  std::vector<std::string> found;
  for (const char* folder : {"events", "emissions"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(card / folder, ec))
      if (e.path().extension() == ".part") found.push_back(e.path().filename().string());
  }
  return found;
}

class SignalDuringPhase : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalDuringPhase, EndsInOrderAndLeavesTheFilesWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "the camera sandbox needs root (private namespaces)";
  const SignalCase& c = GetParam();
  Quelda::test::CameraOptions o;
  o.out = fs::path(SCRATCH_DIR) / (std::string("shutdown-") + c.name + "-" + std::to_string(::getpid()));
  o.duration = 240;  // a limit: the signal ends the run
  o.warmup = c.warmup;
  o.scene = c.scene;
  o.configExtra = "MinEmissionMapInterval = 40\nAlarmDelay = 2\n";
  o.at = c.before;
  o.at.emplace_back(c.when, "signal TERM");
  const auto run = Quelda::test::runCamera(o);
  ASSERT_EQ(run.scriptStatus, 0) << Quelda::test::slurp(run.out / "sandbox.out");

  const auto signalled = run.log.find("Interrupt signal 15 received!");
  ASSERT_NE(signalled, std::string::npos) << run.actions;
  const std::string before = run.log.substr(0, signalled);
  EXPECT_NE(before.find(c.entered), std::string::npos) << "the signal came before \"" << c.entered << "\"";
  EXPECT_EQ(before.find(c.left), std::string::npos) << "the signal came after \"" << c.left << "\"";

  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(inOrder(run.log, kOrderlyEnd));
  EXPECT_EQ(run.log.find("critical error"), std::string::npos);
  EXPECT_EQ(run.log.find("FATAL"), std::string::npos);
  const double stopping = run.logTime("Exiting") - run.logTime("Interrupt signal 15 received!");
  EXPECT_GE(stopping, 4.9) << "the handler's 5 s";
  EXPECT_LT(stopping, c.stopLimit);
  EXPECT_TRUE(Quelda::test::wholeEventFiles(run.out / "sdcard"));
  EXPECT_EQ(unfinishedEventFiles(run.out / "sdcard"), std::vector<std::string>{});
  EXPECT_EQ(otherErrors(run.log.substr(signalled)), std::vector<std::string>{});
}

constexpr const char* kPlume = "seed=7 plume=120,80,30,10 plume-time=400,700,80";

INSTANTIATE_TEST_SUITE_P(
    Phases, SignalDuringPhase,
    ::testing::Values(
        // While the machine is being built: the construction, the activation and the built-in
        // test that follows it run to their end (the sensors' test alone takes 10 s of pauses)
        // before the machine is taken down.
        SignalCase{"Init",
                   "1@Creating Quelda state-machine",
                   "Creating Quelda state-machine",
                   "Quelda BIT completed successfully!.",
                   "seed=7",
                   5,
                   45.0,
                   {}},
        // Otherwise the handler's 5 s and then an orderly shut-down of well under a second here.
        SignalCase{"WarmUp",
                   "3@Quelda has begun Warm-up!",
                   "Quelda has begun Warm-up!",
                   "Quelda has completed Warm-up!",
                   "seed=7",
                   30,
                   10.0,
                   {}},
        // The shutter calibration that follows the warm-up takes about two seconds.
        SignalCase{"Calibration",
                   "0@Starting to collect calibration data",
                   "Starting to collect calibration data",
                   "IR processing sub-system finished calibration.",
                   "seed=7",
                   5,
                   10.0,
                   {}},
        SignalCase{"EventRecording",
                   "3@Saving to file: .*Event_",
                   "Saving to file:",
                   "Event Recorder - Running::exit",
                   kPlume,
                   5,
                   10.0,
                   {}},
        // The event recorders still wait for their streams: the visible camera stalls from its
        // test on, so the streams have no frame until the sub-system gives the camera up 10 s
        // into its loop, after the stop.
        SignalCase{"RecorderStarting",
                   "0@Starting events recorder.",
                   "Starting events recorder.",
                   "Event Recorder - Idle::entry()",
                   "seed=7",
                   1,
                   8.0,
                   {{"0@VIS video device tests passed.", "sh echo video1 > \"$SIMCAM_STALL_FILE\""}}}),
    [](auto const& param) { return std::string(param.param.name); });

}  // namespace
