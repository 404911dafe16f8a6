// The health monitor on the test host: status-script outcomes and module temperatures into the
// status word and text, bits that stay set across checks, prompt stops; and the shipped
// SD-card status script against mounts made for it. Runs in a private mount namespace with a
// tmpfs over /usr/local, where each test writes the status script it needs.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loguru.hpp"
#include "quelda/health/HealthMonitorSubsystem.hpp"
#include "quelda/test/QueldaSM.hpp"
#include "quelda/test/Sandbox.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Quelda::SM::HealthMonitorSubsystem;
using Quelda::SM::QueldaSM;

constexpr char const* kScript = Quelda::SM::HealthMonitorSubsysStates::Active::kScriptPath;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Set by the environment when the namespace and the tmpfs over /usr/local are in place.
std::optional<std::string> gSandboxRefused;

class Sandbox : public ::testing::Environment {
public:
  void SetUp() override {
    loguru::g_stderr_verbosity = loguru::Verbosity_OFF;
    std::string why;
    if (!Quelda::test::enterPrivateNamespaces(false, &why)) {
      gSandboxRefused = why;
      return;
    }
    // A tmpfs over the existing /usr/local, so that nothing is made on the host's.
    if (!Quelda::test::mountTmpfs("/usr/local")) {
      gSandboxRefused = "tmpfs over /usr/local refused";
      return;
    }
    std::error_code ec;
    fs::create_directories(fs::path(kScript).parent_path(), ec);
    if (ec) gSandboxRefused = "cannot make " + fs::path(kScript).parent_path().string();
  }
};
auto* const gSandbox = ::testing::AddGlobalTestEnvironment(new Sandbox);

void writeFile(std::string const& path, std::string const& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

std::string readFile(std::string const& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls `done` every 5 ms until it holds or `limit` passes.
template <typename Pred>
bool eventually(Pred done, std::chrono::milliseconds limit) {
  auto const until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Names a parameterised case after its `name` field.
auto const caseName = [](auto const& param) { return std::string(param.param.name); };

unsigned lineCount(std::string const& path) {
  std::string text = readFile(path);
  return static_cast<unsigned>(std::count(text.begin(), text.end(), '\n'));
}

class HealthMonitor : public ::testing::Test {
protected:
  void SetUp() override {
    if (gSandboxRefused) GTEST_SKIP() << "no private mount namespace: " << *gSandboxRefused;
    char pattern[] = "/tmp/health-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    ::unlink(kScript);
  }
  void TearDown() override {
    if (host) host->deactivate();
    sub.reset();
    host.reset();
    ::unlink(kScript);
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  // The status script: appends a line to runs.log, then runs `body`.
  void script(std::string const& body) {
    writeFile(kScript, "#!/bin/sh\necho run >> " + runLog() + "\n" + body + "\n", 0755);
  }
  std::string runLog() const { return dir + "/runs.log"; }

  // Takes the monitor through Init and BIT into Active, where the first check runs at once.
  void start(std::uint32_t presetFlags = 0, std::array<float, 3> zones = {40.0f, 41.0f, 42.0f}) {
    host = std::make_unique<QueldaSM>();
    host->statusFlags = presetFlags;
    host->somSensorData->zone0 = zones[0];
    host->somSensorData->zone1 = zones[1];
    host->somSensorData->zone2 = zones[2];
    sub = std::make_shared<HealthMonitorSubsystem>(
        QueldaSM::key(), config, std::weak_ptr<tq52pSocCom>(), host->somSensorData, host->statusFlags,
        host->statusText, host->startBITEvent, host->operationalEvent, host->criticalErrorEvent);
    host->watch("healthInitDone", sub->healthInitDone);
    host->watch("healthBitDone", sub->healthBitDone);
    host->adopt("HealthMonitor", sub);
    host->activate();
    ASSERT_TRUE(host->journal().waitFor("healthInitDone", 1, 2s));
    host->fire("startBITEvent");
    ASSERT_TRUE(host->journal().waitFor("healthBitDone", 1, 2s));
    host->fire("operationalEvent");
  }

  // The text of the first check (the host's text is empty until then).
  std::string firstText() {
    std::string text;
    eventually([&] { return !(text = host->statusText.get()).empty(); }, 10s);
    return text;
  }

  Quelda::Config config{"/nonexistent/quelda.conf"};
  std::string dir;
  std::unique_ptr<QueldaSM> host;
  std::shared_ptr<HealthMonitorSubsystem> sub;
};

// --- one check: script outcome, module temperatures and bits already set -> word and text ----

struct CheckCase {
  char const* name;
  std::optional<std::string> script;  // body after the shebang; none: no script at the path
  std::uint32_t preset;
  std::array<float, 3> zones;
  std::uint32_t flags;
  char const* text;
};
void PrintTo(CheckCase const& c, std::ostream* os) {
  *os << c.name;
}

class HealthMonitorCheck : public HealthMonitor, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(HealthMonitorCheck, SetsTheWordAndRewritesTheText) {
  auto const& c = GetParam();
  if (c.script) script(*c.script);
  start(c.preset, c.zones);
  EXPECT_EQ(firstText(), c.text);
  EXPECT_EQ(host->statusFlags.load(), c.flags);
}

INSTANTIATE_TEST_SUITE_P(
    Checks, HealthMonitorCheck,
    ::testing::Values(
        // Script outcomes.
        CheckCase{"exit0", "exit 0", 0, {40, 41, 42}, 0, "Quelda is healthy"},
        CheckCase{"exit1ReadOnly", "exit 1", 0, {40, 41, 42}, 0x04, "Issue detected: SD Card read-only; "},
        CheckCase{
            "exit2Unavailable", "exit 2", 0, {40, 41, 42}, 0x08, "Issue detected: SD Card unavailable; "},
        CheckCase{"exit127Error", "exit 127", 0, {40, 41, 42}, 0x10, "Issue detected: SD Card error; "},
        CheckCase{"missingScriptIsShell127",
                  std::nullopt,
                  0,
                  {40, 41, 42},
                  0x10,
                  "Issue detected: SD Card error; "},
        CheckCase{"otherStatusSetsNothing", "exit 3", 0, {40, 41, 42}, 0, "Quelda is healthy"},
        // Bit 0x01 clears only when some zone is below 80 and none is at or above it.
        CheckCase{"hotZoneKeepsModuleBit",
                  "exit 0",
                  0x01,
                  {kNaN, 79.9f, 80.0f},
                  0x01,
                  "Issue detected: SoM Temperature is high; "},
        CheckCase{"coolZonesClearModuleBit", "exit 0", 0x01, {kNaN, 79.9f, 79.9f}, 0, "Quelda is healthy"},
        CheckCase{"allZonesNaNKeepModuleBit",
                  "exit 0",
                  0x01,
                  {kNaN, kNaN, kNaN},
                  0x01,
                  "Issue detected: SoM Temperature is high; "},
        CheckCase{"allAtLimitKeepModuleBit",
                  "exit 0",
                  0x01,
                  {80.0f, 80.0f, 80.0f},
                  0x01,
                  "Issue detected: SoM Temperature is high; "},
        // Text order with bits set elsewhere.
        CheckCase{"irVideoAndReadOnly",
                  "exit 1",
                  0x20,
                  {40, 41, 42},
                  0x24,
                  "Issue detected: SD Card read-only; IR video used; "},
        CheckCase{"everyBit",
                  "exit 127",
                  0x2F,
                  {85, 85, 85},
                  0x3F,
                  "Issue detected: SoM Temperature is high; Abnormal environment temperature; SD Card error; "
                  "SD Card unavailable; SD Card read-only; IR video used; "}),
    caseName);

// --- a script that ends without a status of its own: a warning, and no bit -----------------

// Collects the warnings logged meanwhile.
class WarningCapture {
public:
  WarningCapture() { loguru::add_callback("health-test", &record, this, loguru::Verbosity_WARNING); }
  ~WarningCapture() { loguru::remove_callback("health-test"); }
  WarningCapture(WarningCapture const&) = delete;
  WarningCapture& operator=(WarningCapture const&) = delete;
  bool has(std::string const& text) const {
    std::lock_guard<std::mutex> lock(_mutex);
    return std::any_of(_lines.begin(), _lines.end(),
                       [&](std::string const& line) { return line.find(text) != std::string::npos; });
  }

private:
  static void record(void* self, loguru::Message const& message) {
    if (message.verbosity != loguru::Verbosity_WARNING) return;
    auto* capture = static_cast<WarningCapture*>(self);
    std::lock_guard<std::mutex> lock(capture->_mutex);
    capture->_lines.emplace_back(message.message);
  }
  mutable std::mutex _mutex;
  std::vector<std::string> _lines;
};

struct UnfinishedCase {
  char const* name;
  char const* script;   // body after the shebang
  char const* warning;  // part of the warning logged for it
};
void PrintTo(UnfinishedCase const& c, std::ostream* os) {
  *os << c.name;
}

class HealthMonitorUnfinished : public HealthMonitor, public ::testing::WithParamInterface<UnfinishedCase> {};

// A slow card under load, or a script killed, says nothing about the card: the check is
// reported and sets no bit, since a bit once set would stay until restart.
TEST_P(HealthMonitorUnfinished, WarnsAndSetsNoBit) {
  auto const& c = GetParam();
  WarningCapture warnings;
  script(c.script);
  start();
  EXPECT_EQ(firstText(), "Quelda is healthy");
  EXPECT_EQ(host->statusFlags.load(), 0u);
  EXPECT_TRUE(warnings.has(c.warning)) << c.warning;
}

INSTANTIATE_TEST_SUITE_P(Unfinished, HealthMonitorUnfinished,
                         ::testing::Values(UnfinishedCase{"killedBySignal", "kill -KILL $$", "signal"},
                                           UnfinishedCase{"shellKilledBySignal", "kill -TERM 0", "signal"},
                                           UnfinishedCase{"hungPastTheTimeLimit", "sleep 600 & wait",
                                                          "did not end within"}),
                         caseName);

// --- several checks: SD-card bits stay set, and their text order ---------------------------

struct SequenceCase {
  char const* name;
  std::vector<int> statuses;  // the script's exit status on each check, in order
  char const* text;           // once every one of them has been checked
};
void PrintTo(SequenceCase const& c, std::ostream* os) {
  *os << c.name;
}

class HealthMonitorSequence : public HealthMonitor, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(HealthMonitorSequence, KeepsEveryBitSeen) {
  auto const& c = GetParam();
  // Run n exits with statuses[n - 1]; one further run (status 0) shows that the last listed
  // check has rewritten the text.
  std::string cases;
  for (std::size_t i = 0; i < c.statuses.size(); ++i)
    cases += "  " + std::to_string(i + 1) + ") exit " + std::to_string(c.statuses[i]) + " ;;\n";
  script("n=$(wc -l < " + runLog() + ")\ncase $n in\n" + cases + "esac\nexit 0");
  start();
  auto const runs = static_cast<unsigned>(c.statuses.size()) + 1;
  ASSERT_TRUE(eventually([&] { return lineCount(runLog()) >= runs; }, 30s));
  EXPECT_EQ(host->statusText.get(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, HealthMonitorSequence,
    ::testing::Values(
        SequenceCase{
            "unavailableThenHealthyStaysUnavailable", {2, 0}, "Issue detected: SD Card unavailable; "},
        SequenceCase{"readOnlyUnavailableErrorInTextOrder",
                     {1, 2, 127},
                     "Issue detected: SD Card error; SD Card unavailable; SD Card read-only; "}),
    caseName);

// --- stopping -----------------------------------------------------------------------------------

// Returns how long deactivating the host took.
Clock::duration timedDeactivate(QueldaSM& host) {
  auto const t0 = Clock::now();
  host.deactivate();
  return Clock::now() - t0;
}

// The monitor stops during its 5 s wait without a further check. The bound catches a stop
// that sleeps out the wait, not a slow machine.
TEST_F(HealthMonitor, StopDuringTheWaitReturnsAtOnce) {
  script("exit 0");
  start();
  ASSERT_EQ(firstText(), "Quelda is healthy");
  EXPECT_LT(timedDeactivate(*host), 2500ms);
  EXPECT_EQ(lineCount(runLog()), 1u);
}

// A stop while the script hangs ends the script and returns at once; the unfinished check
// records nothing.
TEST_F(HealthMonitor, StopDuringAHungScriptReturnsAtOnceAndRecordsNothing) {
  script("sleep 600 & wait");
  start();
  ASSERT_TRUE(eventually([&] { return lineCount(runLog()) >= 1; }, 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(timedDeactivate(*host), 2500ms);
  EXPECT_EQ(host->statusFlags.load(), 0u);
}

// --- the shipped SD-card status script ---------------------------------------------------------

constexpr char const* kSdDevice = "/dev/mmcblk1p1";

struct ScriptCase {
  char const* name;
  char const* mountDir;  // under the test's folder; nullptr: the card is not mounted
  bool readOnly;
  bool full;  // filled up before the check
  int status;
};
void PrintTo(ScriptCase const& c, std::ostream* os) {
  *os << c.name;
}

class SdStatusScript : public HealthMonitor, public ::testing::WithParamInterface<ScriptCase> {
protected:
  void TearDown() override {
    if (!mounted.empty()) ::umount2(mounted.c_str(), MNT_DETACH);
    HealthMonitor::TearDown();
  }
  std::string mounted;
};

TEST_P(SdStatusScript, ExitStatusTellsTheCardsState) {
  auto const& c = GetParam();
  if (c.mountDir != nullptr) {
    std::string where = dir + "/" + c.mountDir;
    fs::create_directories(where);
    // A small tmpfs whose source names the card stands in for it in /proc/mounts.
    ASSERT_EQ(::mount(kSdDevice, where.c_str(), "tmpfs", 0, "mode=0755,size=64k"), 0) << std::strerror(errno);
    mounted = where;
    if (c.full) {
      std::ofstream filler(where + "/filler", std::ios::binary);
      std::string const block(4096, 'x');
      while (filler.write(block.data(), block.size()) && filler.flush()) {
      }
    }
    if (c.readOnly) {
      ASSERT_EQ(::mount(nullptr, where.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
          << std::strerror(errno);
    }
  }
  int const status = std::system("sh " CHECK_SD_STATUS_SCRIPT);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), c.status);
  if (!mounted.empty()) {
    for (auto const& e : fs::directory_iterator(mounted))
      EXPECT_EQ(e.path().filename(), "filler") << "left behind";
  }
}

INSTANTIATE_TEST_SUITE_P(Mounts, SdStatusScript,
                         ::testing::Values(ScriptCase{"writable", "card", false, false, 0},
                                           ScriptCase{"blankInMountPoint", "sd card", false, false, 0},
                                           // Full is not read-only: writable once room is made.
                                           ScriptCase{"full", "card", false, true, 0},
                                           ScriptCase{"readOnly", "card", true, false, 1},
                                           ScriptCase{"notMounted", nullptr, false, false, 2}),
                         caseName);

}  // namespace
