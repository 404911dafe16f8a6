// rawQuelda's machine on its real peers: both serial simulators on the device paths, both
// simulated cameras through libreel's V4L2 path, a temporary SD card in the mount table and
// the console driven through a pipe; all inside private mount and network namespaces.
#include "machine_fixture.hpp"

namespace {

using namespace rqtest;

// --- start-up failures: each its log line, no menu, and a machine that releases cleanly.

struct StartupCase {
  const char* name;
  Options options;
  std::function<void(sim::ThermalCoreSimulator&, sim::board::BoardSimulator&)> fault;
  const char* line;
  bool failsInConstructor;
};

class StartupFailure : public Machine, public ::testing::WithParamInterface<StartupCase> {};

TEST_P(StartupFailure, LogsItsLineAndEndsCleanly) {
  auto const& c = GetParam();
  if (c.fault) c.fault(core, board);
  build(c.options);
  ASSERT_TRUE(machine);
  if (c.failsInConstructor) {
    EXPECT_FALSE(machine->isAssembled());
  } else {
    // A sub-system failing its set-up: the machine finishes instead of hanging in Init.
    ASSERT_TRUE(machine->isAssembled());
    machine->activate();
    EXPECT_TRUE(waitFinishing()) << "the machine never finished";
    machine->deactivate();
  }
  EXPECT_TRUE(logged(c.line)) << c.line;
  EXPECT_FALSE(logged("RawQuelda initialization completed successfully!"));
  machine.reset();
  EXPECT_EQ(table->openHandles(), 0u) << "a video device was left open";
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartupFailure,
    ::testing::Values(
        StartupCase{"NoMountEntry", Options{false, true, true, false}, nullptr,
                    "Unable to detect SD Card mount point. Please make sure the SD Card is mounted. Exiting.", true},
        // No serial line to the board at all (a board that is there but does not answer is
        // only logged: older boards do not report a firmware version).
        StartupCase{"NoBoardLine", Options{},
                    [](sim::ThermalCoreSimulator&, sim::board::BoardSimulator&) {
                      ::umount2("/dev/ttyTHS0", MNT_DETACH);
                    },
                    "Unable to connect to pSoC", true},
        StartupCase{"NakOnAutoCalibration", Options{},
                    [](sim::ThermalCoreSimulator& c, sim::board::BoardSimulator&) {
                      c.misbehave(coreFault(sim::Fault::Nak, sim::cmd::kAutoCalibToggle, 1));
                    },
                    "Unable to disable IR camera auto calibration. Exiting.", true},
        StartupCase{"NoDrsDevice", Options{true, false, true, false}, nullptr, "Unable to access IR video device.",
                    true},
        StartupCase{"VisibleOnlyAt15", Options{true, true, false, false}, nullptr,
                    "VIS video device is not operational!", true},
        // The constructor's own shutter request only logs; the IR set-up's stops the start.
        StartupCase{"NakOnShutterDuringIrSetUp", Options{},
                    [](sim::ThermalCoreSimulator& c, sim::board::BoardSimulator&) {
                      c.misbehave(coreFault(sim::Fault::Nak, sim::cmd::kShutter, 2));
                    },
                    "Failed to open DRS shutter (7)", false}),
    [](auto const& param) { return std::string(param.param.name); });

// --- recording with NUC, visible frames every third, read back by both readers.

TEST_F(Machine, RecordingWithNucHoldsOnlyOpenShutterFramesInRawFiles) {
  build();
  ASSERT_TRUE(machine->isAssembled());
  machine->activate();
  ASSERT_TRUE(waitLogged("RawQuelda initialization completed successfully!"));
  waitFirstSensorReading();
  // Menu 1, a name with a blank, NUC, visible frames every third, confirmed.
  type("1\nrun one\ny\ny\ny\n3\ny\n");
  // Once the shutter has closed, its opening is answered late: frames go on arriving with the
  // shutter closed after the last NUC frame, and none of them may become a ".raw".
  auto const closing = Clock::now() + 10s;
  while (!core.state().shutterClosed && Clock::now() < closing) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(core.state().shutterClosed);
  sim::Misbehaviour late = coreFault(sim::Fault::Late, sim::cmd::kShutter, 1);
  late.delayMs = 600;
  core.misbehave(late);
  ASSERT_TRUE(waitLogged("IR processing sub-system exited NUC state!"));
  fs::path const folder = folderEnding("_run_one");
  ASSERT_FALSE(folder.empty()) << "the blank of the name became an underscore";
  auto const countRaw = [&] {
    size_t n = 0;
    for (auto const& e : fs::directory_iterator(folder / "IR"))
      n += e.path().string().size() > 8 && e.path().string().find(".nuc.raw") == std::string::npos;
    return n;
  };
  auto const deadline = Clock::now() + 20s;
  while (countRaw() < 6 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  type("q\n");
  ASSERT_TRUE(waitLogged("Finished recording raw frames."));
  type("4\n");
  ASSERT_TRUE(waitFinishing());
  machine->deactivate();
  machine.reset();

  std::set<std::string> names;
  for (auto const& e : fs::directory_iterator(folder / "IR")) names.insert(e.path().filename().string());
  ASSERT_GE(names.size(), 24u);
  // 00001 .. 00018 are NUC frames of the closed shutter; every later one an open-shutter .raw.
  for (unsigned n = 1; n <= names.size(); ++n) {
    char base[16];
    std::snprintf(base, sizeof base, "%05u", n);
    bool const nuc = n <= 18;
    std::string const name = std::string(base) + (nuc ? ".nuc.raw" : ".raw");
    ASSERT_TRUE(names.count(name)) << name << " missing";
    Quelda::RawReader reader((folder / "IR" / name).string());
    ASSERT_TRUE(reader.isLoaded()) << name;
    EXPECT_EQ(uniformShutter(imageWords(reader)), nuc) << name;
    if (n == 1 || n == 18 || n == 19 || n == names.size()) checkRawFile(folder / "IR" / name, 1, static_cast<int32_t>(n));
  }
  EXPECT_TRUE(logged("Skipping frame for recording"));

  // Visible images 00001.jpg, 00002.jpg, ... with no gap, JPEG files each; the IR headers name
  // the latest of them, never one that does not exist.
  std::set<std::string> images;
  for (auto const& e : fs::directory_iterator(folder / "VIS")) images.insert(e.path().filename().string());
  ASSERT_FALSE(images.empty());
  for (unsigned n = 1; n <= images.size(); ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "%05u.jpg", n);
    ASSERT_TRUE(images.count(name)) << name;
    std::string const jpeg = readAll(folder / "VIS" / name);
    ASSERT_GE(jpeg.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(jpeg[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(jpeg[1]), 0xD8);
  }
  int32_t previous = 0;
  for (auto const& name : names) {
    Quelda::RawReader reader((folder / "IR" / name).string());
    Quelda::RawFile::RawHeader header{};
    ASSERT_EQ(reader.header(header), 0);
    EXPECT_GE(header.visFrameNumber, previous);
    EXPECT_LE(header.visFrameNumber, static_cast<int32_t>(images.size()));
    previous = header.visFrameNumber;
  }
  // Visible frames arrive about three times as fast as they are kept (30/s against 10/s IR):
  // about one image per IR frame, far from every frame.
  EXPECT_LT(images.size(), 3 * names.size());
}

// --- snapshot mode: one folder with 0.raw and 0.jpg, the raw header of a snapshot.

TEST_F(Machine, SnapshotWritesOneRawAndOneJpeg) {
  build();
  ASSERT_TRUE(machine->isAssembled());
  machine->activate();
  ASSERT_TRUE(waitLogged("RawQuelda initialization completed successfully!"));
  waitFirstSensorReading();
  type("5\nn\n");
  fs::path folder;
  auto const deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    folder = folderEnding("_Reg");
    if (!folder.empty() && fs::exists(folder / "IR" / "0.raw") && fs::exists(folder / "VIS" / "0.jpg")) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(folder.empty());
  type("q\n4\n");
  ASSERT_TRUE(waitFinishing());
  machine->deactivate();
  machine.reset();
  EXPECT_FALSE(logged("Failed to take snapshot in a timely fashion."));
  checkRawFile(folder / "IR" / "0.raw", 0, 0);
  std::string const jpeg = readAll(folder / "VIS" / "0.jpg");
  ASSERT_GE(jpeg.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(jpeg[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(jpeg[1]), 0xD8);
}

// --- the GRAY8 heat-map stream on port 9554, decoded by a real RTSP client.

// The window around the frame mean, computed here from the definition: a sigmoid over
// +-256 counts.
int expectedGrey(double value, double average) {
  double const t = 12.0 * (value - (average - 256.0)) / 512.0 - 6.0;
  return static_cast<int>(255.0 / (1.0 + std::exp(-t)));
}

TEST_F(Machine, HeatMapStreamOn9554ShowsTheWindowedFrame) {
  Options options;
  options.halves = true;
  build(options);
  ASSERT_TRUE(machine->isAssembled());
  machine->activate();
  ASSERT_TRUE(waitLogged("RawQuelda initialization completed successfully!"));
  ASSERT_TRUE(spouttest::waitListening(9554));
  spouttest::RtspClient client(9554);
  ASSERT_TRUE(client.waitPictures(5, 20s)) << "no picture from port 9554";
  spouttest::Picture const picture = client.lastPicture();
  client.stop();
  type("4\n");
  ASSERT_TRUE(waitFinishing());
  machine->deactivate();
  machine.reset();

  ASSERT_EQ(picture.width, 320);
  ASSERT_EQ(picture.height, 240);
  double const average = CoreFrames::kLow + CoreFrames::kStep / 2.0;
  int const left = expectedGrey(CoreFrames::kLow, average);
  int const right = expectedGrey(CoreFrames::kLow + CoreFrames::kStep, average);
  // Away from the edge between the halves, where the encoder blurs.
  EXPECT_NEAR(picture.lumaAt(40, 120), left, 12);
  EXPECT_NEAR(picture.lumaAt(280, 120), right, 12);
}

// Leaving the program while the IR camera delivers nothing: the frame loop sees the stop at
// once instead of polling on until its 10 s silence limit reports a broken camera.
TEST_F(Machine, ExitWhileTheIrCameraIsSilentStopsTheLoopAtOnce) {
  Options options;
  options.silentIr = true;
  build(options);
  ASSERT_TRUE(machine->isAssembled());
  machine->activate();
  ASSERT_TRUE(waitLogged("RawQuelda initialization completed successfully!"));
  type("4\n");
  ASSERT_TRUE(waitFinishing());
  machine->deactivate();
  EXPECT_TRUE(logged("IR main loop terminated."));
  EXPECT_FALSE(logged("No IR frame acquired for a over 10 seconds. Something is wrong!"));
  machine.reset();
  EXPECT_EQ(table->openHandles(), 0u);
}

// A snapshot whose visible half never comes: the screen gives up after a second and the
// request stays withdrawn, so no late visible image lands in the snapshot folder.
TEST_F(Machine, SnapshotWithoutVisibleFramesReturnsToTheMenu) {
  Options options;
  options.silentVis = true;
  build(options);
  ASSERT_TRUE(machine->isAssembled());
  machine->activate();
  ASSERT_TRUE(waitLogged("RawQuelda initialization completed successfully!"));
  type("5\nn\n");
  EXPECT_TRUE(waitLogged("Failed to take snapshot in a timely fashion.", 10s));
  fs::path const folder = folderEnding("_Reg");
  type("4\n");
  ASSERT_TRUE(waitFinishing());
  machine->deactivate();
  machine.reset();
  ASSERT_FALSE(folder.empty());
  EXPECT_TRUE(fs::exists(folder / "IR" / "0.raw")) << "the IR half was taken";
  EXPECT_FALSE(fs::exists(folder / "VIS" / "0.jpg"));
}

// The board answers everything but the sensor readings: the headers say "not measured"
// (NaN) rather than whatever the failed reply left behind.
TEST_F(Machine, FailedSensorReadsReachTheHeadersAsNaN) {
  sim::board::Misbehaviour garbage;
  garbage.fault = sim::board::Fault::Garbage;
  garbage.param = sim::board::param::kRelativeHumidity;
  garbage.count = 0;
  board.misbehave(garbage);
  build();
  ASSERT_TRUE(machine->isAssembled());
  machine->activate();
  ASSERT_TRUE(waitLogged("RawQuelda initialization completed successfully!"));
  ASSERT_TRUE(waitLogged("Acquiring sensors information failed."));
  type("5\nn\n");
  fs::path folder;
  auto const deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    folder = folderEnding("_Reg");
    if (!folder.empty() && fs::exists(folder / "IR" / "0.raw")) break;
    std::this_thread::sleep_for(50ms);
  }
  type("q\n4\n");
  ASSERT_TRUE(waitFinishing());
  machine->deactivate();
  machine.reset();
  ASSERT_FALSE(folder.empty());
  std::string const bytes = readAll(folder / "IR" / "0.raw");
  ASSERT_GE(bytes.size(), 96u);
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(std::isnan(at<float>(bytes, 2 + 48 + 4 * i))) << "reading " << i;
}

// A visible camera whose buffers are longer than one UYVY frame: the loop copies one frame's
// worth, and the stream and the recorder work on as usual.
TEST_F(Machine, VisibleBuffersLongerThanAFrameAreCopiedOnlyAsFarAsTheyFit) {
  Options options;
  options.visPadded = true;
  build(options);
  ASSERT_TRUE(machine->isAssembled());
  machine->activate();
  ASSERT_TRUE(waitLogged("RawQuelda initialization completed successfully!"));
  ASSERT_TRUE(spouttest::waitListening(8554));
  spouttest::RtspClient client(8554);
  EXPECT_TRUE(client.waitPictures(3, 20s)) << "no picture from port 8554";
  spouttest::Picture const picture = client.lastPicture();
  client.stop();
  type("5\nn\n");
  fs::path folder;
  auto const deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    folder = folderEnding("_Reg");
    if (!folder.empty() && fs::exists(folder / "VIS" / "0.jpg")) break;
    std::this_thread::sleep_for(50ms);
  }
  type("q\n4\n");
  ASSERT_TRUE(waitFinishing());
  machine->deactivate();
  machine.reset();
  EXPECT_EQ(picture.width, 960);
  EXPECT_EQ(picture.height, 540);
  ASSERT_FALSE(folder.empty());
  EXPECT_TRUE(fs::exists(folder / "VIS" / "0.jpg"));
}

// --- the program as built, its console on a pipe.

TEST_F(Program, TakesASnapshotAndEndsFromTheMenu) {
  start();
  // An interrupt at the console is logged and changes nothing.
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  send("5\nn\n");
  fs::path folder;
  auto const deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    folder = folderEnding("_Reg");
    if (!folder.empty() && fs::exists(folder / "IR" / "0.raw") && fs::exists(folder / "VIS" / "0.jpg")) break;
    std::this_thread::sleep_for(100ms);
  }
  send("q\n4\n");
  EXPECT_EQ(finish(), 0);
  ASSERT_FALSE(folder.empty());
  checkRawFile(folder / "IR" / "0.raw", 0, 0);
  EXPECT_EQ(readAll(marker), "up\n");
  std::string const log = readAll("/var/log/ondra-tvx.log");
  EXPECT_NE(log.find("RawQuelda initialization completed successfully!"), std::string::npos);
  EXPECT_NE(log.find("RawQuelda execution finished!"), std::string::npos);
  EXPECT_NE(log.find("Exiting"), std::string::npos);
  EXPECT_NE(log.find("Interrupt signal 2 received!"), std::string::npos);
  std::string const screen = readAll(output);
  EXPECT_NE(screen.find("Main Menu\n~~~~~~~~~\n1. Perform a new recording\n"), std::string::npos);
  EXPECT_EQ(screen.find("INFO"), std::string::npos) << "log lines on the console";
}

// Version, setup and information screens on the real board; the end of the input ends the
// program as choice 4 would.
TEST_F(Program, ScreensSetAndShowTheBoardsCoefficients) {
  start();
  send("7\nx\n6\n3\n1.5\n2\n0.5\n1.25\n0.01\ny\n2\nq\n");
  EXPECT_EQ(finish(), 0);
  auto const state = board.state();
  EXPECT_FLOAT_EQ(state.rhZeroOffset, 1.5f);
  EXPECT_FLOAT_EQ(state.rhSlope, 2.0f);
  EXPECT_FLOAT_EQ(state.tAmbOffset, 0.5f);
  EXPECT_FLOAT_EQ(state.tAmbLinearGain, 1.25f);
  EXPECT_FLOAT_EQ(state.tAmbSquaredGain, 0.01f);
  std::string const screen = readAll(output);
  for (char const* expected :
       {"Please make your selection: Invalid selection.\n\nPlease make your selection: Invalid selection.\n\n",
        "rawQuelda version = 0.6.1\n\n", "The values entered are:\n - RH Zero offset    = 1.5\n",
        "Current calibration coefficients are set to:\n - RH Zero offset    = 1.5\n - RH Slope          = 2\n"
        " - TAmb offset       = 0.5\n - TAmb linear gain  = 1.25\n - TAmb squared gain = 0.01\n",
        " - TAmb              = 21.5\n - RH %              = 45\n", " - Wind direction    = 270\n",
        " - CPU temp          = 45\n - Mem temp          = 47\n - GPU temp          = 46\n"})
    EXPECT_NE(screen.find(expected), std::string::npos) << expected;
  EXPECT_NE(readAll("/var/log/ondra-tvx.log").find("User updated RH and TAmb calibration coefficients."),
            std::string::npos);
}

}  // namespace
