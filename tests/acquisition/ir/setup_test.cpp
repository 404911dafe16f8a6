// The IR set-up states on the simulators: Init's command sequence and its failures, the
// built-in test's frame gaps, the warm-up and the shutter calibration.
#include <atomic>

#include "ir_rig.hpp"

namespace IRTest {
namespace {

::testing::Environment* const kMedia = ::testing::AddGlobalTestEnvironment(new PrivateMedia);

std::vector<std::uint8_t> commandIds(sim::ThermalCoreSimulator const& core) {
  std::vector<std::uint8_t> ids;
  for (auto const& frame : core.receivedFrames()) ids.push_back(frame.at(1));
  return ids;
}

struct InitCase {
  char const* name;
  bool tcompOn;
  std::uint16_t outputFormat;                  // non-volatile parameter 7
  int failingCommand;                          // -1: none
  std::vector<std::uint8_t> expectedCommands;  // in order
  char const* error;                           // logged at ERROR when failing
};

void PrintTo(InitCase const& c, std::ostream* out) {
  *out << c.name;
}

class InitSequence : public ::testing::TestWithParam<InitCase> {};

TEST_P(InitSequence, ConfiguresTheCoreOrFailsWithACriticalError) {
  IR_REQUIRE_PRIVATE_MEDIA();
  InitCase const& c = GetParam();
  LogCapture log;
  Rig rig;
  rig.core.updateState([&](sim::CoreState& s) {
    s.tcompOn = c.tcompOn;
    s.nonVolatile[7] = c.outputFormat;
  });
  if (c.failingCommand >= 0) {
    sim::Misbehaviour nak;
    nak.fault = sim::Fault::Nak;
    nak.commandId = c.failingCommand;
    rig.core.misbehave(nak);
  }
  rig.host.activate();  // Init runs here, on this thread
  EXPECT_EQ(commandIds(rig.core), c.expectedCommands);
  const bool fails = c.failingCommand >= 0;
  EXPECT_EQ(rig.journal().count("irInitDone"), fails ? 0u : 1u);
  EXPECT_EQ(rig.journal().count("criticalErrorEvent"), fails ? 1u : 0u);
  if (fails) {
    EXPECT_EQ(log.count(loguru::Verbosity_ERROR, c.error), 1u);
  } else {
    const sim::CoreState s = rig.core.state();
    EXPECT_FALSE(s.shutterClosed);
    EXPECT_FALSE(s.autoCalibOn);
    EXPECT_FALSE(s.autoCalibActive);
    EXPECT_TRUE(s.tcompOn);
    EXPECT_EQ(s.nonVolatile.at(7), 7);
  }
  EXPECT_EQ(
      log.count(loguru::Verbosity_INFO, "Setting IR Camera to 14-bit output with 1 latency frame."),
      (c.outputFormat != 7 && (c.failingCommand < 0 || c.failingCommand == sim::cmd::kNvSet)) ? 1u : 0u);
}

using namespace sim::cmd;
INSTANTIATE_TEST_SUITE_P(
    Core, InitSequence,
    ::testing::Values(
        InitCase{"CompensationOnFormatSet",
                 true,
                 7,
                 -1,
                 {kShutter, kAutoCalibToggle, kTCompStat, kAutoCalibActivity, kNvGet},
                 nullptr},
        InitCase{"CompensationOffFormatUnset",
                 false,
                 0,
                 -1,
                 {kShutter, kAutoCalibToggle, kTCompStat, kTcomp, kAutoCalibActivity, kNvGet, kNvSet},
                 nullptr},
        InitCase{"ShutterFails", false, 0, kShutter, {kShutter}, "Failed to open DRS shutter (7)"},
        InitCase{"AutoCalibrationFails",
                 false,
                 0,
                 kAutoCalibToggle,
                 {kShutter, kAutoCalibToggle},
                 "Failed to disable automatic calibration (7)"},
        InitCase{"CompensationStatusFails",
                 false,
                 0,
                 kTCompStat,
                 {kShutter, kAutoCalibToggle, kTCompStat},
                 "Failed to acquire TComp information. (7)"},
        InitCase{"CompensationFails",
                 false,
                 0,
                 kTcomp,
                 {kShutter, kAutoCalibToggle, kTCompStat, kTcomp},
                 "Failed to enable TComp (7)"},
        InitCase{"ActivityControlFails",
                 false,
                 0,
                 kAutoCalibActivity,
                 {kShutter, kAutoCalibToggle, kTCompStat, kTcomp, kAutoCalibActivity},
                 "Failed to disable automatic calibration activity control (7)"},
        InitCase{"FormatCheckFails",
                 false,
                 0,
                 kNvGet,
                 {kShutter, kAutoCalibToggle, kTCompStat, kTcomp, kAutoCalibActivity, kNvGet},
                 "Failed to check IR camera's output format configuration. (7)"},
        InitCase{"FormatSetFails",
                 false,
                 0,
                 kNvSet,
                 {kShutter, kAutoCalibToggle, kTCompStat, kTcomp, kAutoCalibActivity, kNvGet, kNvSet},
                 "Failed to set IR camera's output format configuration. (7)"}),
    [](::testing::TestParamInfo<InitCase> const& p) { return std::string(p.param.name); });

// Delivers a frame every `spacing` on its own thread while it lives; `gapAfter` frames in, it
// waits `gap` once.
class FramePump {
public:
  FramePump(SimCam::VideoNode& node, std::chrono::milliseconds spacing, unsigned gapAfter = 0,
            std::chrono::milliseconds gap = {})
      : _thread([this, &node, spacing, gapAfter, gap] {
          unsigned delivered = 0;
          while (!_stop) {
            std::this_thread::sleep_for(delivered == gapAfter && gapAfter > 0 ? gap : spacing);
            delivered += node.deliverFrames(1);
          }
        }) {}
  ~FramePump() {
    _stop = true;
    _thread.join();
  }

private:
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

struct GapCase {
  char const* name;
  std::chrono::milliseconds gap;
  bool passes;
};

class BuiltInTest : public ::testing::TestWithParam<GapCase> {};

TEST_P(BuiltInTest, ToleratesFrameGapsUpToTwoSeconds) {
  IR_REQUIRE_PRIVATE_MEDIA();
  LogCapture log;
  RigOptions options;
  options.framesPerSecond = 0;
  Rig rig(options);
  rig.host.activate();
  ASSERT_TRUE(rig.journal().waitFor("irInitDone"));
  FramePump pump(*rig.node, std::chrono::milliseconds(40), 2, GetParam().gap);
  rig.host.fire("startBITEvent");
  const char* expected = GetParam().passes ? "irBitDone" : "criticalErrorEvent";
  ASSERT_TRUE(rig.journal().waitFor(expected, 1, std::chrono::seconds(10)));
  EXPECT_EQ(rig.journal().count(GetParam().passes ? "criticalErrorEvent" : "irBitDone"), 0u);
  EXPECT_EQ(log.count(loguru::Verbosity_ERROR, "No IR frame acquired for over 2 seconds. Exiting."),
            GetParam().passes ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, BuiltInTest,
    ::testing::Values(GapCase{"OneAndAHalfSeconds", std::chrono::milliseconds(1500), true},
                      GapCase{"TwoAndAHalfSeconds", std::chrono::milliseconds(2500), false}),
    [](::testing::TestParamInfo<GapCase> const& p) { return std::string(p.param.name); });

std::size_t queued(SimCam::VideoNode const& node) {
  const auto requests = node.requests();
  return static_cast<std::size_t>(std::count(requests.begin(), requests.end(), VIDIOC_QBUF));
}

bool waitUntil(std::function<bool()> const& condition, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs to the calibration with frames delivered by the test: BIT on a pump, then nothing
// until the calibration has restarted capture.
::testing::AssertionResult runToCalibration(Rig& rig) {
  rig.host.activate();
  if (!rig.journal().waitFor("irInitDone")) return ::testing::AssertionFailure() << "no irInitDone";
  {
    FramePump pump(*rig.node, std::chrono::milliseconds(20));
    rig.host.fire("startBITEvent");
    if (!rig.journal().waitFor("irBitDone")) return ::testing::AssertionFailure() << "no irBitDone";
  }
  rig.host.fire("operationalEvent");
  const bool restarted = waitUntil(
      [&] {
        const auto ids = commandIds(rig.core);
        return std::count(ids.begin(), ids.end(), sim::cmd::kFieldCalib) == 1 && rig.node->streaming();
      },
      std::chrono::seconds(10));
  if (!restarted) return ::testing::AssertionFailure() << "calibration did not restart capture";
  return ::testing::AssertionSuccess();
}

// The calibration discards two frames after the field calibration, uses NumFramesForDLShutter
// closed-shutter frames and fires nucDone once, then reopens the shutter.
TEST(Calibration, DropsTwoUsesEighteenAndFinishesOnce) {
  IR_REQUIRE_PRIVATE_MEDIA();
  RigOptions options;
  options.framesPerSecond = 0;
  options.framePeriod = std::chrono::microseconds(5000);
  Rig rig(options);
  ASSERT_EQ(rig.config.preProcess.numFramesForDLShutter, 18u);
  ASSERT_TRUE(runToCalibration(rig));
  EXPECT_TRUE(rig.core.state().shutterClosed);
  EXPECT_EQ(rig.core.state().fieldCalibKind, drsCom::FIELD_CALIB_SHUTTER);
  EXPECT_FALSE(rig.context().preProcess->shutterReady());
  // One frame at a time, each taken and released before the next.
  const std::size_t start = queued(*rig.node);
  for (unsigned k = 1; k <= 20; ++k) {
    ASSERT_EQ(rig.node->deliverFrames(1), 1u) << k;
    ASSERT_TRUE(waitUntil([&] { return queued(*rig.node) >= start + k; }, std::chrono::seconds(5))) << k;
    if (k < 20) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(rig.journal().count("nucDone"), 0u) << "after " << k << " frames";
    }
  }
  ASSERT_TRUE(rig.journal().waitFor("nucDone"));
  EXPECT_TRUE(rig.context().preProcess->shutterReady());
  ASSERT_TRUE(waitUntil([&] { return !rig.core.state().shutterClosed; }, std::chrono::seconds(5)));
  // Close, calibrate, then open again: nothing else reached the core after Init.
  std::vector<std::vector<std::uint8_t>> shutterAndCalibration;
  for (auto const& frame : rig.core.receivedFrames())
    if (frame.at(1) == sim::cmd::kShutter || frame.at(1) == sim::cmd::kFieldCalib)
      shutterAndCalibration.push_back({frame.at(1), frame.at(4)});
  EXPECT_EQ(shutterAndCalibration, (std::vector<std::vector<std::uint8_t>>{{sim::cmd::kShutter, 0},
                                                                           {sim::cmd::kShutter, 1},
                                                                           {sim::cmd::kFieldCalib, 4},
                                                                           {sim::cmd::kShutter, 0}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(rig.journal().count("nucDone"), 1u);
  EXPECT_EQ(rig.journal().count("criticalErrorEvent"), 0u);
}

// A camera that stops during the calibration: a critical error from elsewhere leaves the
// calibration at once, and on its own the calibration gives up with a critical error.
TEST(Calibration, StalledCameraNeverHangsTheCalibration) {
  IR_REQUIRE_PRIVATE_MEDIA();
  LogCapture log;
  {
    RigOptions options;
    options.framesPerSecond = 0;
    Rig rig(options);
    ASSERT_TRUE(runToCalibration(rig));
    const auto t0 = std::chrono::steady_clock::now();
    rig.host.fire("criticalErrorEvent");
    ASSERT_TRUE(waitUntil([&] { return !rig.core.state().shutterClosed; }, std::chrono::seconds(5)))
        << "the calibration's exit never ran";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  }
  RigOptions options;
  options.framesPerSecond = 0;
  Rig rig(options);
  ASSERT_TRUE(runToCalibration(rig));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.journal().waitFor("criticalErrorEvent", 1, std::chrono::seconds(15)));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(9));
  EXPECT_EQ(log.count(loguru::Verbosity_ERROR, "No IR frame acquired during calibration"), 1u);
  EXPECT_EQ(rig.journal().count("nucDone"), 0u);
}

// Routine requests a calibration once MinNUCInterval has passed since the last one; each
// calibration reuses the state's thread (joined before every new start) and returns to Routine.
TEST(Calibration, RepeatsEveryMinimumInterval) {
  IR_REQUIRE_PRIVATE_MEDIA();
  RigOptions options;
  options.framesPerSecond = 30;
  options.framePeriod = std::chrono::microseconds(33333);
  options.configure = [](Quelda::Config& c) {
    c.minNUCInterval = 1;
    c.preProcess.numFramesForDLShutter = 4;
  };
  LogCapture log;
  Rig rig(options);
  ASSERT_TRUE(rig.runToRoutine());
  ASSERT_TRUE(rig.journal().waitFor("nucDone", 3, std::chrono::seconds(20)));
  ASSERT_TRUE(rig.journal().waitFor("frameProcessed", rig.journal().count("frameProcessed") + 1,
                                    std::chrono::seconds(10)));
  EXPECT_EQ(rig.journal().count("criticalErrorEvent"), 0u);
  // A calibration starts at least the interval after the previous one started (the line
  // comes just before the start time is taken).
  const auto starts = log.times(loguru::Verbosity_9, "Starting calibration process...");
  ASSERT_GE(starts.size(), 3u);
  for (std::size_t i = 1; i < starts.size(); ++i)
    EXPECT_GE(starts[i] - starts[i - 1], std::chrono::milliseconds(950)) << i;
}

// The warm-up timer clears its run flag itself when it fires; the exit still joins it (a
// thread left joinable would end the process when the state goes).
TEST(Lifecycle, RunsFromInitToRoutineAndStopsCleanly) {
  IR_REQUIRE_PRIVATE_MEDIA();
  Rig rig;
  ASSERT_TRUE(rig.runToRoutine());
  ASSERT_TRUE(rig.journal().waitFor("frameProcessed", 5, std::chrono::seconds(20)));
  EXPECT_EQ(rig.journal().count("criticalErrorEvent"), 0u);
  // The rate of the frames taken: at most the camera's, lower when the machine is slow.
  const float rate = rig.ir->getFrameRate();
  EXPECT_GT(rate, 1.0f);
  EXPECT_LT(rate, 10.0f);
  rig.host.deactivate();
  // No driver buffer is left held: once the filled ones are taken back, all four wait for
  // frames again.
  rig.node->setFrameRate(0);
  KRL::FrameBuffer frame;
  while (rig.device->acquireFrame(frame)) rig.device->releaseFrame(frame);
  EXPECT_EQ(rig.node->deliverFrames(4), 4u);
}

}  // namespace
}  // namespace IRTest
