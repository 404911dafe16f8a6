// rawQuelda's machine on its real peers: both serial simulators on the device paths, both
// simulated cameras through libreel's V4L2 path, a temporary SD card in the mount table and
// the console driven through a pipe; all inside private mount and network namespaces.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "board_sim/board.h"
#include "loguru.hpp"
#include "quelda/recording/RawFile.hpp"
#include "quelda/test/Sandbox.hpp"
#include "rawquelda/Console.hpp"
#include "rawquelda/Program.hpp"
#include "rawquelda/RAWQueldaSM.hpp"
#include "reel/video_platform.hpp"
#include "simcam/device_table.hpp"
#include "simcam/seam_adapter.hpp"
#include "support.hpp"
#include "thermal_core_sim/thermal_core.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool gSandboxed = false;
std::string gWhy;

// Private namespaces before any thread starts, a private /dev holding what the program and
// GStreamer need plus the pseudo-terminals, and thermal zones the sensors thread can read.
class SandboxEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    gSandboxed = Quelda::test::enterPrivateNamespaces(true, &gWhy);
    if (!gSandboxed) return;
    aside = (fs::temp_directory_path() / ("rawquelda-dev-" + std::to_string(::getpid()))).string();
    // /dev/pts is a mount of its own: bound aside by itself, so the pseudo-terminals stay reachable.
    gSandboxed = Quelda::test::mountTmpfs(aside) && Quelda::test::bindOver("/dev", aside + "/host") &&
                 Quelda::test::bindOver("/dev/pts", aside + "/pts") && Quelda::test::mountTmpfs("/dev") &&
                 Quelda::test::bindOver(aside + "/pts", "/dev/pts");
    for (char const* node : {"null", "zero", "urandom", "random"})
      gSandboxed = gSandboxed && Quelda::test::bindOver(aside + "/host/" + node, std::string("/dev/") + node);
    // New pseudo-terminals come from the devpts instance's own multiplexer.
    std::error_code linkError;
    if (gSandboxed) fs::create_symlink("pts/ptmx", "/dev/ptmx", linkError);
    gSandboxed = gSandboxed && !linkError;
    if (!gSandboxed) gWhy = "cannot build a private /dev";
    // The module's thermal zones, in millidegrees.
    if (gSandboxed && Quelda::test::mountTmpfs("/sys/devices/virtual")) {
      for (int zone = 0; zone < 3; ++zone) {
        fs::create_directories("/sys/devices/virtual/thermal/thermal_zone" + std::to_string(zone));
        std::ofstream("/sys/devices/virtual/thermal/thermal_zone" + std::to_string(zone) + "/temp")
            << (45000 + 1000 * zone) << "\n";
      }
    }
    spouttest::initGStreamer();
  }
  // The folder made for the host's /dev lies in the host's /tmp: it goes with the program.
  void TearDown() override {
    if (aside.empty()) return;
    ::umount2(aside.c_str(), MNT_DETACH);
    ::rmdir(aside.c_str());
  }

private:
  std::string aside;
};

::testing::Environment* const gEnvironment = ::testing::AddGlobalTestEnvironment(new SandboxEnvironment);

// The closed shutter's uniform value: no open-shutter frame of either source is uniform.
constexpr uint32_t kShutterValue = 3333;

// IR frames as the core delivers them, the shutter's state taken from the core simulator:
// the test pattern, or two flat halves `lowValue` and `lowValue + step`.
class CoreFrames : public SimCam::FrameSource {
public:
  CoreFrames(sim::ThermalCoreSimulator& core, bool halves, bool silent)
      : _core(core), _halves(halves), _silent(silent) {}
  bool render(const SimCam::FrameLayout& layout, uint64_t sequence, uint8_t* dst) override {
    if (_silent) return false;
    auto* words = reinterpret_cast<uint32_t*>(dst);
    size_t const count = layout.sizeImage / 4;
    // Frames lag the shutter a little, as a core's own pipeline does: for a moment after the
    // core has been told to open, it still delivers closed-shutter frames.
    auto const now = Clock::now();
    if (_core.state().shutterClosed) _closedUntil = now + kShutterLag;
    if (now < _closedUntil) {
      std::fill(words, words + count, kShutterValue);
      return true;
    }
    if (!_halves) return _pattern.render(layout, sequence, dst);
    for (uint32_t y = 0; y < layout.height; ++y)
      for (uint32_t x = 0; x < layout.width; ++x)
        words[y * layout.bytesPerLine / 4 + x] = x < layout.width / 2 ? kLow : kLow + kStep;
    return true;
  }
  static constexpr uint32_t kLow = 6000;
  static constexpr uint32_t kStep = 120;

private:
  sim::ThermalCoreSimulator& _core;
  static constexpr auto kShutterLag = std::chrono::milliseconds(150);
  bool _halves;
  bool _silent;
  Clock::time_point _closedUntil{};
  SimCam::TestPattern _pattern;
};

struct Options {
  bool sdCard = true;
  bool irCamera = true;
  bool visAt30 = true;
  bool halves = false;
  bool silentIr = false;
  bool visPadded = false;  // visible buffers twice a UYVY frame's size
  bool silentVis = false;
};

class Machine : public ::testing::Test {
protected:
  void SetUp() override {
    if (!gSandboxed) GTEST_SKIP() << "no private namespaces: " << gWhy;
    char pattern[] = "/tmp/rawquelda-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    ASSERT_TRUE(core.start()) << "core: " << core.error();
    ASSERT_TRUE(board.start()) << board.error();
    ASSERT_TRUE(Quelda::test::bindOver(core.slavePath(), "/dev/ttyTHS2")) << core.slavePath();
    ASSERT_TRUE(Quelda::test::bindOver(board.slavePath(), "/dev/ttyTHS0"));
    ASSERT_EQ(::pipe(console), 0);
    TVX::Console::instance().useInput(console[0]);
    KRL::PlatformRegistry::instance().setVendorsFolder(root + "/no-vendors");
    loguru::add_callback("rawquelda-test", &Machine::onLog, this, 9);
  }

  void TearDown() override {
    machine.reset();
    loguru::remove_callback("rawquelda-test");
    if (console[1] >= 0) ::close(console[1]);
    if (console[0] >= 0) ::close(console[0]);
    if (!sdCard.empty()) ::umount2(sdCard.c_str(), MNT_DETACH);
    ::umount2("/dev/ttyTHS0", MNT_DETACH);
    ::umount2("/dev/ttyTHS2", MNT_DETACH);
    seam.reset();
    table.reset();
    core.stop();
    board.stop();
    std::error_code ignored;
    if (!root.empty()) fs::remove_all(root, ignored);
  }

  // The cameras, the card, and the machine built on them.
  void build(Options const& options = {}) {
    if (options.sdCard) {
      sdCard = root + "/sd";
      fs::create_directories(sdCard);
      ASSERT_EQ(::mount("/dev/mmcblk1p1", sdCard.c_str(), "tmpfs", 0, "mode=0755"), 0);
    }
    table = std::make_unique<SimCam::DeviceTable>();
    if (options.irCamera)
      table->addNode("/dev/video0", SimCam::drsCamera(), std::make_unique<CoreFrames>(core, options.halves, options.silentIr));
    auto vis = SimCam::see3camCu20Camera();
    if (!options.visAt30) {
      // 960 x 540 at 15 frames a second only.
      for (auto& format : vis.formats)
        for (auto& size : format.sizes)
          if (size.width == 960) size.intervals = {{1, 15}};
    }
    if (options.visPadded) {
      for (auto& format : vis.formats) format.bitsPerPixel = 32;
    }
    if (options.silentVis) {
      table->addNode("/dev/video1", vis, std::make_unique<SimCam::SilentSource>());
    } else {
      table->addNode("/dev/video1", vis);
    }
    seam = std::make_unique<SimCam::SeamAdapter>(*table);
    {
      std::lock_guard<std::mutex> lock(cvar_m);
      cv_exit = false;
    }
    machine = std::make_shared<TVX::SM::RAWQueldaSM>(0, nullptr, cvar, cv_exit);
  }

  // The sensors thread has asked the board once and had its answer: the records hold readings.
  void waitFirstSensorReading() {
    ASSERT_TRUE(board.waitForFrames(2, 10s));
    ASSERT_TRUE(board.waitUntilSent(5s));
    // The link ends its read after a quiet spell on the line.
    std::this_thread::sleep_for(700ms);
  }

  bool waitFinishing(std::chrono::seconds bound = 20s) {
    std::unique_lock<std::mutex> lock(cvar_m);
    return cvar.wait_for(lock, bound, [] { return cv_exit; });
  }

  void type(std::string const& text) { ASSERT_EQ(::write(console[1], text.data(), text.size()), (ssize_t)text.size()); }

  bool logged(std::string const& text) {
    std::lock_guard<std::mutex> lock(logMutex);
    return std::any_of(lines.begin(), lines.end(), [&](auto const& l) { return l.find(text) != std::string::npos; });
  }
  bool waitLogged(std::string const& text, std::chrono::milliseconds bound = 20s) {
    auto const end = Clock::now() + bound;
    while (Clock::now() < end) {
      if (logged(text)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return logged(text);
  }

  // The one folder the card holds whose name ends in `suffix`.
  fs::path folderEnding(std::string const& suffix) {
    for (auto const& e : fs::directory_iterator(sdCard)) {
      std::string const name = e.path().filename().string();
      if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        return e.path();
    }
    return {};
  }

  static void onLog(void* self, loguru::Message const& message) {
    auto* test = static_cast<Machine*>(self);
    std::lock_guard<std::mutex> lock(test->logMutex);
    test->lines.emplace_back(message.message);
  }

  std::string root;
  std::string sdCard;
  sim::ThermalCoreSimulator core;
  sim::board::BoardSimulator board;
  int console[2] = {-1, -1};
  std::unique_ptr<SimCam::DeviceTable> table;
  std::unique_ptr<SimCam::SeamAdapter> seam;
  std::shared_ptr<TVX::SM::RAWQueldaSM> machine;
  std::mutex logMutex;
  std::vector<std::string> lines;
};

std::vector<uint32_t> imageWords(Quelda::RawReader& reader) {
  std::vector<uint32_t> words(reader.imageSize() / 4);
  std::memcpy(words.data(), reader.image(), words.size() * 4);
  return words;
}

bool uniformShutter(std::vector<uint32_t> const& words) {
  return !words.empty() && std::all_of(words.begin(), words.end(), [](uint32_t w) { return w == kShutterValue; });
}

template <typename T>
T at(std::string const& bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

std::string readAll(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Checks a raw file with offsets taken from the file format itself, not from our structures:
// start mark, header fields, end mark, image size.
void checkRawFile(fs::path const& path, int16_t variant, int32_t frameNumber) {
  SCOPED_TRACE(path.string());
  std::string const bytes = readAll(path);
  ASSERT_EQ(bytes.size(), 2u + 92u + 2u + 320u * 240u * 4u);
  EXPECT_EQ(at<uint16_t>(bytes, 0), 0xAA55);
  EXPECT_EQ(at<uint16_t>(bytes, 94), 0x55AA);
  std::string const h = bytes.substr(2, 92);
  EXPECT_EQ(at<int16_t>(h, 0), 1);
  EXPECT_EQ(at<int16_t>(h, 2), variant);
  EXPECT_EQ(at<int32_t>(h, 4), 92);
  EXPECT_EQ(at<uint64_t>(h, 8), 0xAA55u);
  EXPECT_EQ(at<int32_t>(h, 16), frameNumber);
  EXPECT_GT(at<uint64_t>(h, 24), 0u);
  EXPECT_EQ(at<uint32_t>(h, 32), 320u);
  EXPECT_EQ(at<uint32_t>(h, 36), 240u);
  EXPECT_EQ(at<uint32_t>(h, 40), 32u);
  EXPECT_EQ(at<uint32_t>(h, 44), 1280u);
  // The board simulator's readings, ambient temperature from tenths to degrees.
  EXPECT_FLOAT_EQ(at<float>(h, 48), 45.0f);
  EXPECT_FLOAT_EQ(at<float>(h, 48 + 6 * 4), 21.5f);
  EXPECT_FLOAT_EQ(at<float>(h, 48 + 8 * 4), 270.0f);
  // RawReader agrees with the independent reading.
  Quelda::RawReader reader(path.string());
  Quelda::RawFile::RawHeader header{};
  ASSERT_EQ(reader.header(header), 0);
  EXPECT_EQ(header.frameNumber, frameNumber);
  EXPECT_EQ(header.headerVariant, variant);
  EXPECT_EQ(std::memcmp(&header, h.data(), 92), 0);
}

sim::Misbehaviour coreFault(sim::Fault fault, int command, unsigned count) {
  sim::Misbehaviour m;
  m.fault = fault;
  m.commandId = command;
  m.count = count;
  return m;
}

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
        StartupCase{"SilentBoard", Options{},
                    [](sim::ThermalCoreSimulator&, sim::board::BoardSimulator& b) {
                      sim::board::Misbehaviour m;
                      m.count = 0;
                      b.misbehave(m);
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

// The program as built: libreel finds the cameras through the preloaded simulated driver,
// the clock script runs through a stand-in sudo, the log goes to its file only and the
// console is a pipe.
class Program : public Machine {
protected:
  void SetUp() override {
    Machine::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sdCard = root + "/sd";
    fs::create_directories(sdCard);
    ASSERT_EQ(::mount("/dev/mmcblk1p1", sdCard.c_str(), "tmpfs", 0, "mode=0755"), 0);
    ASSERT_TRUE(Quelda::test::mountTmpfs("/var/log"));
    ASSERT_TRUE(Quelda::test::mountTmpfs("/usr/local"));
    fs::create_directories("/usr/local/ondralabs/scripts");
    marker = root + "/clocks";
    std::ofstream("/usr/local/ondralabs/scripts/set_clocks.sh") << "#!/bin/sh\necho \"$1\" > " << marker << "\n";
    fs::create_directories(root + "/bin");
    std::ofstream(root + "/bin/sudo") << "#!/bin/sh\nexec \"$@\"\n";
    for (auto const& file : {std::string("/usr/local/ondralabs/scripts/set_clocks.sh"), root + "/bin/sudo"})
      fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }

  void TearDown() override {
    if (input >= 0) ::close(input);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    Machine::TearDown();
  }

  void start() {
    output = root + "/output";
    std::vector<std::string> env{std::string("LD_PRELOAD=") + SIMCAM_PRELOAD,
                                 std::string("PATH=") + root + "/bin:/usr/bin:/bin",
                                 std::string("GST_PLUGIN_PATH=") + GST_STANDINS_DIR,
                                 std::string("GST_REGISTRY=") + GST_STANDINS_DIR + "/../gstreamer-registry.bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = RAWQUELDA_PROGRAM;
    char* argv[] = {program.data(), nullptr};
    int toProgram[2];
    ASSERT_EQ(::pipe(toProgram), 0);
    pid = ::fork();
    if (pid == 0) {
      int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || ::dup2(toProgram[0], 0) < 0 || ::dup2(out, 1) < 0) ::_exit(90);
      ::close(toProgram[1]);
      ::execve(argv[0], argv, envp.data());
      ::_exit(91);
    }
    ::close(toProgram[0]);
    input = toProgram[1];
    // The menu is up once the machine has started; the board has then been read once.
    auto const deadline = Clock::now() + 30s;
    while (readAll("/var/log/ondra-tvx.log").find("RawQuelda initialization completed successfully!") ==
               std::string::npos &&
           Clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    waitFirstSensorReading();
  }

  void send(std::string const& text) {
    ASSERT_EQ(::write(input, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Closes the console and waits for the program's exit status (-1: it did not end).
  int finish() {
    ::close(input);
    input = -1;
    int status = -1;
    auto const end = Clock::now() + 30s;
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < end) std::this_thread::sleep_for(50ms);
    if (done == 0) return -1;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string marker;
  std::string output;
  int input = -1;
  pid_t pid = -1;
};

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
