// The program's command line and the main machine's start-up: the configuration check, the
// storage root, the video devices and an unreachable board controller, each run in a private
// mount namespace so the host's /etc, /tmp and mounts stay untouched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quelda/test/Sandbox.hpp"

namespace fs = std::filesystem;

namespace {

// The child reports its own set-up trouble through these exit codes, so they must differ from the
// statuses the tests expect (0, 254, 255 and 128 + signal) and from the 127 that follows a failed
// execv. A new expected status must keep clear of them too.
constexpr int kNoNamespace = 121;
constexpr int kSetUpFailed = 122;

struct Outcome {
  // Stays -1 when the fork or the wait fails, which no finished child can produce. A child killed
  // by SIGABRT (6) gives 134.
  int status = -1;      // exit status, or 128 + signal
  std::string out, err;
};

// A file that cannot be opened reads as empty text, not as an error.
std::string slurp(fs::path const& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Namespaced : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id keeps parallel runs apart. A parameterized test's name contains a slash, as
    // in "Test/ValidFile", so the folder is nested and needs create_directories.
    dir = fs::path(TEST_SCRATCH_DIR) /
          (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
           std::to_string(::getpid()));
    // Process ids are reused, so a run that ended without its tear-down may have left a folder of
    // this name.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    // With an error code the removal does not throw, so leftovers that cannot be deleted do not
    // fail the test.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Runs `argv` in a child in a private mount namespace whose /etc and /tmp are private
  // copies; `prepare` runs there first (mounts, files). `env` entries are added.
  Outcome run(std::vector<std::string> argv, std::function<bool()> prepare = {},
              std::vector<std::string> env = {}) {
    // Output goes to files instead of pipes: the parent can wait for the child first and read
    // afterwards, and a long log cannot block the child on a full pipe.
    std::string outPath = (dir / "out").string(), errPath = (dir / "err").string();
    // Outside every shadowed folder (the build may lie under /tmp): the namespace's own /mnt.
    std::string const hold = "/mnt";
    // These pointers refer to the strings in `argv`, which is taken by value so that they are
    // writable and live until execv. The list must end with a null pointer.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // From here the child must leave through _exit or execv. Returning would run the rest of the
    // test program a second time.
    pid_t pid = ::fork();
    if (pid == 0) {
      // Opened before /tmp is shadowed: the scratch folder may lie under it, and the parent could
      // not see files created in the private copy. Open descriptors keep pointing at the real
      // files.
      int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(kSetUpFailed);
      // Has a code of its own so that a host without the needed rights leads to a skipped test and
      // not a failed one.
      if (!Quelda::test::enterPrivateNamespaces(true)) ::_exit(kNoNamespace);
      // The holding folder has to be mounted first, since both shadowDir calls use it.
      if (!Quelda::test::mountTmpfs(hold) || !Quelda::test::shadowDir("/etc", hold) ||
          !Quelda::test::shadowDir("/tmp", hold))
        ::_exit(kSetUpFailed);
      fs::create_directories("/etc/ondralabs");
      // Runs after the shadowing, so its files and mounts stay inside the namespace. Returning
      // false ends the child with kSetUpFailed before the program starts.
      if (prepare && !prepare()) ::_exit(kSetUpFailed);
      // putenv keeps the pointer and makes no copy; the strings in `env` outlive it because execv
      // follows at once. An LD_PRELOAD set here takes effect only in the program that execv loads.
      for (auto& e : env) ::putenv(e.data());
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    Outcome o;
    int status = 0;
    // The check on `pid` matters: after a failed fork it is -1, and waitpid(-1) would wait for any
    // child.
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid)
      o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.out = slurp(outPath);
    o.err = slurp(errPath);
    return o;
  }

  fs::path dir;
};

// A macro because GTEST_SKIP and ASSERT_NE return from the function they stand in; inside a helper
// they would leave only the helper. Use it right after run(), before the status is compared with
// the program's own.
#define SKIP_WITHOUT_NAMESPACE(o)                                                              \
  if ((o).status == kNoNamespace) GTEST_SKIP() << "no private namespaces (needs root)"; \
  ASSERT_NE((o).status, kSetUpFailed) << (o).err

bool writeFile(std::string const& path, std::string const& text) {
  std::ofstream f(path);
  f << text;
  return bool(f);
}

// ---- the configuration check ----

struct CheckCase {
  const char* name;
  std::vector<std::string> args;
  const char* config;  // nullptr: no file
  // Only the low eight bits of an exit value survive, so -1 would show up as 255 and -2 as 254.
  int status;
  const char* out;     // %s stands for the program's path
};

// The parameter interface is added separately because Namespaced already derives from
// ::testing::Test; TestWithParam would bring in a second copy of that base.
class ConfigCheck : public Namespaced, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(ConfigCheck, PrintsAndExitsAsTheCommandLineSays) {
  CheckCase const& c = GetParam();
  std::vector<std::string> argv{QUELDA_PROGRAM};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  std::optional<std::string> config = c.config ? std::optional<std::string>(c.config) : std::nullopt;
  // The file is written in the child, into the private /etc. Without a configuration the lambda
  // writes nothing and still reports success.
  Outcome o = run(argv, [config] { return !config || writeFile("/etc/ondralabs/quelda.conf", *config); });
  SKIP_WITHOUT_NAMESPACE(o);
  std::string expected = c.out;
  // Each search starts again at the beginning, so this ends only as long as the program's path
  // contains no "%s" itself.
  for (auto at = expected.find("%s"); at != std::string::npos; at = expected.find("%s"))
    expected.replace(at, 2, QUELDA_PROGRAM);
  EXPECT_EQ(o.status, c.status) << o.err;
  EXPECT_EQ(o.out, expected);
}

const char kValid[] = "StoragePath = \"Detect\"\nMaxWarmupTime = 60\n";
// The quote on the first line is never closed, and the second line has two equals signs.
const char kMalformed[] = "StoragePath = \"Detect\nMaxWarmupTime = = 60\n";

// The order of arguments counts: "-x" alone ends with 255, but after "-C" it still prints the
// usage while the check's success decides the status. A stray word gives 255 without the usage.
INSTANTIATE_TEST_SUITE_P(
    Program, ConfigCheck,
    ::testing::Values(CheckCase{"ValidFile", {"-C"}, kValid, 0, "All well!\n"},
                      CheckCase{"LongOption", {"--check-config"}, kValid, 0, "All well!\n"},
                      CheckCase{"MissingFile", {"-C"}, nullptr, 254, ""},
                      CheckCase{"MalformedFile", {"-C"}, kMalformed, 254, ""},
                      CheckCase{"UnknownOption", {"-x"}, kValid, 255, "Usage: %s[-C|--check-config]\nError occurred!\n"},
                      CheckCase{"CheckThenUnknown", {"-C", "-x"}, kValid, 0, "Usage: %s[-C|--check-config]\nAll well!\n"},
                      CheckCase{"NotAnOption", {"-C", "extra"}, kValid, 255, "Error occurred!\n"}),
    [](auto const& p) { return std::string(p.param.name); });

// ---- the machine's start-up ----

struct StartCase {
  // The cases below fill this struct by position, so a field added or moved here shifts the values
  // in each of them.
  const char* name;
  std::string storage;             // configured StoragePath; "@" stands for the case's folder
  std::string mountAs;             // "": none; else a tmpfs named so is mounted on the folder
  bool folderIsFile = false;       // the configured path is a file
  bool readOnly = false;           // the folder is mounted read-only
  std::string platform = "V4L2";
  std::string devices = "video0=DRS,video1=See3CAM_CU20";
  std::string visWidth = "960";
  std::string expectedStorage;     // "@/" the case's folder
  int ir, vis;
  unsigned visSize;
  std::vector<std::string> lines;  // in the log, in this order
  std::vector<std::string> absent; // nowhere in the log
};

class StartUp : public Namespaced, public ::testing::WithParamInterface<StartCase> {};

// Replaces the first "@" only: "@/none" becomes the folder followed by "/none", while "Detect" and
// "/tmp/" pass through unchanged.
std::string replaceAt(std::string s, std::string const& folder) {
  auto at = s.find('@');
  if (at != std::string::npos) s.replace(at, 1, folder);
  return s;
}

TEST_P(StartUp, FindsStorageAndDevicesAsConfigured) {
  StartCase const& c = GetParam();
  std::string folder = (dir / "storage").string();
  std::string configPath = (dir / "quelda.conf").string();
  // The two serial port paths name files that are never created, so start-up runs here without a
  // board or a camera core.
  std::ostringstream conf;
  conf << "StoragePath = \"" << replaceAt(c.storage, folder) << "\"\n"
       << "VideoPlatformName = \"" << c.platform << "\"\nVISCamera {\n  Width = " << c.visWidth << "\n}\n"
       << "PSoCSerialPort = \"" << (dir / "no-board").string() << "\"\nIRCamSerialPort = \""
       << (dir / "no-core").string() << "\"\n";
  ASSERT_TRUE(writeFile(configPath, conf.str()));
  if (c.folderIsFile)
    ASSERT_TRUE(writeFile(folder, "not a folder"));
  else
    fs::create_directories(folder);

  Outcome o = run(
      {STARTUP_PROBE, configPath},
      [&] {
        // The source name of a tmpfs is free text that appears in the mount table, so a tmpfs
        // named /dev/mmcblk1p1 can play the SD-card. It must come before the read-only step, which
        // binds whatever is mounted on the folder by then.
        if (!c.mountAs.empty() && ::mount(c.mountAs.c_str(), folder.c_str(), "tmpfs", 0, nullptr) != 0) return false;
        // Two calls are needed because Linux ignores the read-only flag when a bind mount is
        // created. Binding the folder onto itself makes it a mount point, and the remount then
        // makes that read-only. Unlike permission bits, this stops root as well.
        if (c.readOnly && (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                           ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0))
          return false;
        return true;
      },
      {"LD_PRELOAD=" SIMCAM_PRELOAD, "SIMCAM_DEVICES=" + c.devices});
  SKIP_WITHOUT_NAMESPACE(o);
  ASSERT_EQ(o.status, 0) << o.err;
  std::ostringstream expected;
  // Must match the probe's printf format character for character, since the whole output is
  // compared.
  expected << "storage=" << replaceAt(c.expectedStorage, folder) << "\nir=" << c.ir << "\nvis=" << c.vis
           << "\nvisSize=" << c.visSize << "\n";
  EXPECT_EQ(o.out, expected.str()) << o.err;
  std::size_t from = 0;
  for (auto const& line : c.lines) {
    auto at = o.err.find(line, from);
    EXPECT_NE(at, std::string::npos) << "missing, or out of order: " << line << "\n" << o.err;
    // The search resumes at the start of the match, not behind it, so two expected texts may
    // overlap. After a missing text the position stays put, and the remaining ones are still
    // checked.
    if (at != std::string::npos) from = at;
  }
  for (auto const& line : c.absent) EXPECT_EQ(o.err.find(line), std::string::npos) << line;
}

// UYVY takes two bytes per pixel: 960 * 540 * 2 = 1036800.
const unsigned kUyvy = 960 * 540 * 2;
const char kFallback[] = "Falling back to default path.";

// The frame size is expected even where the VIS device fails, and it follows the configured width:
// width 640 gives 640 * 540 * 2 = 691200. Cases that fall back expect "/tmp/", which is the
// namespace's private copy.
INSTANTIATE_TEST_SUITE_P(
    Program, StartUp,
    ::testing::Values(
        StartCase{"ConfiguredFolderGetsItsSlash", "@", "", false, false, "V4L2", "video0=DRS,video1=See3CAM_CU20",
                  "960", "@/", 1, 1, kUyvy,
                  {"Storage path set to: ", "Events folder missing - creating it.", "Found IR video device: DRS",
                   "Found VIS video device: See3CAM_CU20", "IR video device initialized successfully!",
                   "VIS video device initialized successfully!", "IR video device now captures frames (frame size: 320, 240)"},
                  {kFallback}},
        StartCase{"MissingFolder", "@/none", "", false, false, "V4L2", "video0=DRS,video1=See3CAM_CU20", "960",
                  "/tmp/", 1, 1, kUyvy, {"Unable to find requested path. Falling back to default path."}, {}},
        StartCase{"FileInsteadOfFolder", "@", "", true, false, "V4L2", "video0=DRS,video1=See3CAM_CU20", "960",
                  "/tmp/", 1, 1, kUyvy, {"Requested path is not a directory. Falling back to default path."}, {}},
        StartCase{"ReadOnlyFolder", "@", "", false, true, "V4L2", "video0=DRS,video1=See3CAM_CU20", "960", "/tmp/",
                  1, 1, kUyvy, {"Write permission denied for requested path. Falling back to default path."}, {}},
        StartCase{"DetectWithoutCard", "Detect", "", false, false, "V4L2", "video0=DRS,video1=See3CAM_CU20", "960",
                  "/tmp/", 1, 1, kUyvy,
                  {"Detecting external SD-card.", "Unable to find external SD-card. Falling back to default path."},
                  {}},
        StartCase{"DetectFindsTheCard", "Detect", "/dev/mmcblk1p1", false, false, "V4L2",
                  "video0=DRS,video1=See3CAM_CU20", "960", "@/", 1, 1, kUyvy,
                  {"Detecting external SD-card.", "Found external SD-card."}, {kFallback}},
        StartCase{"DetectReadOnlyCard", "Detect", "/dev/mmcblk1p1", false, true, "V4L2",
                  "video0=DRS,video1=See3CAM_CU20", "960", "/tmp/", 1, 1, kUyvy,
                  {"Write permission denied for SD-card. Falling back to default path."}, {}},
        StartCase{"NoVideoPlatform", "@", "", false, false, "NONE", "video0=DRS,video1=See3CAM_CU20", "960", "@/",
                  0, 0, kUyvy,
                  {"Unable to detect the desired video platform.",
                   "VIS video device is being by-passed using mock-up frames (frame size: 960, 540)"},
                  {"not operational"}},
        StartCase{"NoIrDevice", "@", "", false, false, "V4L2", "video1=See3CAM_CU20", "960", "@/", 0, 1, kUyvy,
                  {"Unable to access IR video device."}, {}},
        StartCase{"NoVisDevice", "@", "", false, false, "V4L2", "video0=DRS", "960", "@/", 1, 0, kUyvy,
                  {"Unable to access VIS video device.", "by-passed using mock-up frames (frame size: 960, 540)"}, {}},
        StartCase{"VisFormatMissing", "@", "", false, false, "V4L2", "video0=DRS,video1=See3CAM_CU20", "640", "@/",
                  1, 0, 640 * 540 * 2, {"VIS video device is not operational!"}, {}}),
    [](auto const& p) { return std::string(p.param.name); });

}  // namespace

namespace {

// A board controller that cannot be reached fails the product settings; the critical error
// sends code 10 (which fails too), waits 5 s and ends the process with the fatal line.
TEST_F(Namespaced, UnreachableBoardEndsInTheFatalLineAfterFiveSeconds) {
  std::string configPath = (dir / "quelda.conf").string();
  fs::create_directories(dir / "storage");
  // With the platform "NONE" the test needs no simulated cameras, so run() gets no preload. The
  // storage folder exists, which leaves the board as the thing that cannot be reached.
  ASSERT_TRUE(writeFile(configPath, "StoragePath = \"" + (dir / "storage").string() +
                                        "\"\nVideoPlatformName = \"NONE\"\nPSoCSerialPort = \"" +
                                        (dir / "no-board").string() + "\"\n"));
  auto started = std::chrono::steady_clock::now();
  // The 30 seconds must exceed the 5 second wait; otherwise the probe would deactivate the machine
  // and exit with 0 before the fatal line.
  Outcome o = run({STARTUP_PROBE, configPath, "--activate", "30"}, {}, {});
  auto took = std::chrono::steady_clock::now() - started;
  SKIP_WITHOUT_NAMESPACE(o);
  EXPECT_EQ(o.status, 128 + SIGABRT) << o.err;
  std::size_t from = 0;
  for (const char* line : {"Unable to set warning state to Boot (101)",
                           "Failed to properly initialize product settings (gp:101)",
                           "Quelda encountered a critical error!",
                           "Unable to set warning state to error indication level (101)",
                           "Attempting to stop all sub-systems.", "Quelda will attempt automatic recovery in 5 seconds.",
                           "Quelda process will now terminate and restart."}) {
    auto at = o.err.find(line, from);
    EXPECT_NE(at, std::string::npos) << "missing, or out of order: " << line << "\n" << o.err;
    if (at != std::string::npos) from = at;
  }
  // Only a lower bound: the measured time also includes the namespace set-up and the start-up,
  // which vary with the host.
  EXPECT_GE(took, std::chrono::seconds(5));
}

}  // namespace
