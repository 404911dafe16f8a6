// The rawQuelda machine tests' fixtures: private namespaces with a private /dev, both serial
// simulators on the device paths, both simulated cameras, a temporary SD card, and the program
// as built with its console on a pipe or on a pseudo-terminal.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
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

namespace rqtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline bool gSandboxed = false;
inline std::string gWhy;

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

inline ::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new SandboxEnvironment);

// The closed shutter's uniform value: no open-shutter frame of either source is uniform.
inline constexpr uint32_t kShutterValue = 3333;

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
      table->addNode("/dev/video0", SimCam::drsCamera(),
                     std::make_unique<CoreFrames>(core, options.halves, options.silentIr));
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

  void type(std::string const& text) {
    ASSERT_EQ(::write(console[1], text.data(), text.size()), (ssize_t)text.size());
  }

  bool logged(std::string const& text) {
    std::lock_guard<std::mutex> lock(logMutex);
    return std::any_of(lines.begin(), lines.end(),
                       [&](auto const& l) { return l.find(text) != std::string::npos; });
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
      if (name.size() >= suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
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

inline std::vector<uint32_t> imageWords(Quelda::RawReader& reader) {
  std::vector<uint32_t> words(reader.imageSize() / 4);
  std::memcpy(words.data(), reader.image(), words.size() * 4);
  return words;
}

inline bool uniformShutter(std::vector<uint32_t> const& words) {
  return !words.empty() &&
         std::all_of(words.begin(), words.end(), [](uint32_t w) { return w == kShutterValue; });
}

template <typename T>
inline T at(std::string const& bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

inline std::string readAll(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Checks a raw file with offsets taken from the file format itself, not from our structures:
// start mark, header fields, end mark, image size.
inline void checkRawFile(fs::path const& path, int16_t variant, int32_t frameNumber) {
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

inline sim::Misbehaviour coreFault(sim::Fault fault, int command, unsigned count) {
  sim::Misbehaviour m;
  m.fault = fault;
  m.commandId = command;
  m.count = count;
  return m;
}

// The program as built: libreel finds the cameras through the preloaded simulated driver,
// the clock script runs through a stand-in sudo and the log goes to its file only. Its
// console is a pipe (standard output to a file), or a pseudo-terminal holding its standard
// input, output and error, as an operator's serial console or SSH session would.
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
    std::ofstream("/usr/local/ondralabs/scripts/set_clocks.sh")
        << "#!/bin/sh\necho \"$1\" > " << marker << "\n";
    fs::create_directories(root + "/bin");
    std::ofstream(root + "/bin/sudo") << "#!/bin/sh\nexec \"$@\"\n";
    for (auto const& file : {std::string("/usr/local/ondralabs/scripts/set_clocks.sh"), root + "/bin/sudo"})
      fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }

  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    reading = false;
    if (reader.joinable()) reader.join();
    if (input >= 0) ::close(input);
    Machine::TearDown();
  }

  enum class Attach { Pipe, Terminal };

  // Starts the program and waits until its menu is up and the board has been read once.
  // `environment` adds variables (e.g. the cameras' frame source).
  void start(Attach how = Attach::Pipe, std::vector<std::string> environment = {}) {
    output = root + "/output";
    std::vector<std::string> env{
        std::string("LD_PRELOAD=") + SIMCAM_PRELOAD, std::string("PATH=") + root + "/bin:/usr/bin:/bin",
        std::string("GST_PLUGIN_PATH=") + GST_STANDINS_DIR,
        std::string("GST_REGISTRY=") + GST_STANDINS_DIR + "/../gstreamer-registry.bin"};
    env.insert(env.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = RAWQUELDA_PROGRAM;
    char* argv[] = {program.data(), nullptr};
    if (how == Attach::Pipe) {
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
    } else {
      startOnTerminal(argv, envp.data());
      if (HasFatalFailure()) return;
    }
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

  // Closes a piped console and waits for the program's exit status (-1: it did not end).
  int finish() {
    ::close(input);
    input = -1;
    return waitExit();
  }

  // The program's exit status once it has ended by itself (-1: it did not end in time).
  int waitExit(std::chrono::seconds bound = 30s) {
    int status = -1;
    auto const end = Clock::now() + bound;
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < end)
      std::this_thread::sleep_for(50ms);
    if (done != pid) return -1;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // What the terminal has shown so far, its line ends as the program wrote them ("\n").
  std::string screen() {
    std::lock_guard<std::mutex> lock(screenMutex);
    return shown;
  }

  // Waits until `text` shows on the terminal at or after `from`; returns the offset just past
  // it, or npos.
  size_t waitShown(std::string const& text, size_t from, std::chrono::milliseconds bound = 20s) {
    auto const end = Clock::now() + bound;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(screenMutex);
        size_t const at = shown.find(text, from);
        if (at != std::string::npos) return at + text.size();
      }
      if (Clock::now() >= end) return std::string::npos;
      std::this_thread::sleep_for(20ms);
    }
  }

  std::string marker;
  std::string output;
  int input = -1;
  pid_t pid = -1;

private:
  // A new session on the terminal, which becomes the program's controlling terminal. Echo is
  // off, so the screen holds exactly what the program wrote; the line discipline stays
  // canonical, so the program reads whole lines and Ctrl-D ends its input.
  void startOnTerminal(char** argv, char** envp) {
    int const master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0) << std::strerror(errno);
    input = master;
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    char name[64];
    ASSERT_EQ(::ptsname_r(master, name, sizeof name), 0);
    int const slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0) << name;
    termios mode{};
    ASSERT_EQ(::tcgetattr(slave, &mode), 0);
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL);
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &mode), 0);
    pid = ::fork();
    if (pid == 0) {
      if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) < 0) ::_exit(92);
      if (::dup2(slave, 0) < 0 || ::dup2(slave, 1) < 0 || ::dup2(slave, 2) < 0) ::_exit(90);
      ::execve(argv[0], argv, envp);
      ::_exit(91);
    }
    ::close(slave);
    ASSERT_GT(pid, 0);
    reading = true;
    reader = std::thread([this, master] {
      std::string pending;
      while (reading) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char chunk[512];
        ssize_t const n = ::read(master, chunk, sizeof chunk);
        // EIO: the program has ended and closed the terminal.
        if (n <= 0) {
          if (n < 0 && errno == EINTR) continue;
          std::this_thread::sleep_for(20ms);
          continue;
        }
        pending.append(chunk, static_cast<size_t>(n));
        // The terminal turns "\n" into "\r\n"; a lone "\r" waits for its partner.
        std::string text;
        size_t i = 0;
        for (; i < pending.size(); ++i) {
          if (pending[i] == '\r' && i + 1 == pending.size()) break;
          if (pending[i] == '\r' && pending[i + 1] == '\n') continue;
          text += pending[i];
        }
        pending.erase(0, i);
        std::lock_guard<std::mutex> lock(screenMutex);
        shown += text;
      }
    });
  }

  std::atomic<bool> reading{false};
  std::thread reader;
  std::mutex screenMutex;
  std::string shown;
};

}  // namespace rqtest
