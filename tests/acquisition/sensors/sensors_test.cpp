// The sensors sub-machine on the test host against the board-controller and thermal-core
// simulators: calibration at start, the built-in test, and the refresh thread's records, NaN
// counting and stop. Thermal zones are files on a tmpfs over /sys/devices/virtual inside a
// private mount namespace.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "board_sim/board.h"
#include "kestrel/drs_com.h"
#include "loguru.hpp"
#include "quelda/acquisition/SensorsSubsystem.hpp"
#include "quelda/test/QueldaSM.hpp"
#include "quelda/test/Sandbox.hpp"
#include "thermal_core_sim/thermal_core.h"
#include "wren/psoc_com.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace board = sim::board;
using Clock = std::chrono::steady_clock;
using Quelda::SM::QueldaSM;
using Quelda::SM::SensorsSubsystem;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr char const* kZoneRoot = "/sys/devices/virtual/thermal";

std::string zonePath(int zone) {
  return std::string(kZoneRoot) + "/thermal_zone" + std::to_string(zone) + "/temp";
}

// Set by the environment when the namespace and the thermal-zone folders are in place.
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
    // This machine has no thermal zones: a tmpfs over the existing parent holds ours.
    if (!Quelda::test::mountTmpfs("/sys/devices/virtual")) {
      gSandboxRefused = "tmpfs over /sys/devices/virtual refused";
      return;
    }
    for (int zone = 0; zone < 3; ++zone) {
      std::error_code ec;
      fs::create_directories(fs::path(zonePath(zone)).parent_path(), ec);
      if (ec) gSandboxRefused = "cannot make the thermal-zone folders";
    }
  }
};
auto* const gSandbox = ::testing::AddGlobalTestEnvironment(new Sandbox);

auto const caseName = [](auto const& param) { return std::string(param.param.name); };

// Log lines (verbosity and message) written while the capture lives.
class LogCapture {
public:
  LogCapture() { loguru::add_callback(kId, &record, this, loguru::Verbosity_9); }
  ~LogCapture() { loguru::remove_callback(kId); }
  LogCapture(LogCapture const&) = delete;
  LogCapture& operator=(LogCapture const&) = delete;

  unsigned count(loguru::Verbosity verbosity, std::string const& message) const {
    std::lock_guard<std::mutex> lock(_mutex);
    return static_cast<unsigned>(
        std::count(_lines.begin(), _lines.end(), std::make_pair(verbosity, message)));
  }
  // Waits up to `bound` for the line to have been logged `n` times; the count then.
  unsigned waitForCount(loguru::Verbosity verbosity, std::string const& message, unsigned n,
                        std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
    auto const until = std::chrono::steady_clock::now() + bound;
    unsigned seen = count(verbosity, message);
    while (seen < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      seen = count(verbosity, message);
    }
    return seen;
  }
  std::vector<std::string> at(loguru::Verbosity verbosity) const {
    std::lock_guard<std::mutex> lock(_mutex);
    std::vector<std::string> out;
    for (auto const& [v, m] : _lines)
      if (v == verbosity) out.push_back(m);
    return out;
  }

private:
  static constexpr char const* kId = "sensors-test";
  static void record(void* self, loguru::Message const& m) {
    auto* capture = static_cast<LogCapture*>(self);
    std::lock_guard<std::mutex> lock(capture->_mutex);
    capture->_lines.emplace_back(m.verbosity, m.message);
  }
  mutable std::mutex _mutex;
  std::vector<std::pair<loguru::Verbosity, std::string>> _lines;
};

// The calibration file's five values, in file order.
struct Calibration {
  float rhZeroOffset, rhSlope, tAmbSquaredGain, tAmbLinearGain, tAmbOffset;
};

// The board simulator's own calibration, so that a file holding it sends nothing.
constexpr Calibration kBoardDefaults{0.0f, 1.0f, 0.0f, 1.0f, 0.0f};

std::string littleEndian(Calibration const& c) {
  std::string bytes;
  for (float v : {c.rhZeroOffset, c.rhSlope, c.tAmbSquaredGain, c.tAmbLinearGain, c.tAmbOffset}) {
    std::uint32_t word;
    std::memcpy(&word, &v, sizeof word);
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>(word >> (8 * b) & 0xFF));
  }
  return bytes;
}

// "get 0x12" / "set 0x42": a board request's service and first parameter.
std::string summary(board::Bytes const& frame) {
  if (frame.size() < 7) return "short";
  char text[16];
  std::snprintf(text, sizeof text, "%s 0x%02x", frame[4] == board::kSetRequest ? "set" : "get",
                static_cast<unsigned>(frame[5] << 8 | frame[6]));
  return text;
}

// The board's requests after the first `from`.
std::vector<std::string> requests(board::BoardSimulator const& b, std::size_t from = 0) {
  std::vector<std::string> out;
  auto frames = b.receivedFrames();
  for (std::size_t i = from; i < frames.size(); ++i) out.push_back(summary(frames[i].bytes));
  return out;
}

// Sensor index of the board's readings (board::kSensorIds order).
enum Reading : std::size_t { kRh = 0, kPressure = 1, kTAmb = 6, kWindDirection = 8 };

class Sensors : public ::testing::Test {
public:  // the case tables arrange through the fixture
  void SetUp() override {
    if (gSandboxRefused) GTEST_SKIP() << "no private mount namespace: " << *gSandboxRefused;
    char pattern[] = "/tmp/sensors-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    for (int zone = 0; zone < 3; ++zone) ::unlink(zonePath(zone).c_str());
    ASSERT_TRUE(boardSim.start()) << boardSim.error();
    ASSERT_TRUE(coreSim.start()) << coreSim.error();
    config.psocSerialPort = boardSim.slavePath();
    config.irCamSerialPort = coreSim.slavePath();
    config.sensorsCalibPath = dir + "/sensors.calib";
    config.sensorUpdInterval = 250000;
    writeCalibration(kBoardDefaults);
  }
  void TearDown() override {
    if (host) host->deactivate();
    sub.reset();
    host.reset();
    for (int zone = 0; zone < 3; ++zone) ::unlink(zonePath(zone).c_str());
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  void writeCalibration(Calibration const& c) {
    std::ofstream(config.sensorsCalibPath, std::ios::binary | std::ios::trunc) << littleEndian(c);
  }
  static void writeZone(int zone, std::string const& text) { std::ofstream(zonePath(zone)) << text; }

  // Builds the sub-machine on the links of the configured device paths and activates the
  // host, which runs the initialisation.
  void build(bool withBoardLink = true) {
    if (withBoardLink) {
      psoc = std::make_shared<tq52pSocCom>(config.psocSerialPort);
      // The first exchange with a fresh simulator is the slowest (its thread's first run); it
      // is made here, outside the steps under test, and left out of the frame log.
      unsigned version = 0;
      for (int attempt = 0; attempt < 3 && psoc->getFwVersion(version) != 0; ++attempt) {
      }
      boardSim.clearReceivedFrames();
    }
    drs = std::make_shared<drsCom>(config.irCamSerialPort);
    host = std::make_unique<QueldaSM>();
    sub = std::make_shared<SensorsSubsystem>(QueldaSM::key(), config, psoc, drs, host->sensorData,
                                             host->tcompData, host->somSensorData, host->startBITEvent,
                                             host->operationalEvent, host->criticalErrorEvent);
    host->watch("sensorsInitDone", sub->sensorsInitDone);
    host->watch("sensorsBitDone", sub->sensorsBitDone);
    host->adopt("Sensors", sub);
    host->activate();
  }

  // Initialisation and the built-in test with the board's readings as they are; the board's
  // frame log is cleared once the test has passed.
  void buildPastBit() {
    build();
    ASSERT_EQ(host->journal().count("sensorsInitDone"), 1u);
    host->fire("startBITEvent");
    ASSERT_TRUE(host->journal().waitFor("sensorsBitDone", 1, 20s));
    boardSim.clearReceivedFrames();
  }

  void setReading(Reading r, float value) {
    boardSim.updateState([&](board::BoardState& s) { s.sensors[r] = value; });
  }
  // Waits until the board has received `n` frames since its log was last cleared.
  void waitForRequests(std::size_t n) { ASSERT_TRUE(boardSim.waitForFrames(n, 10s)) << n << " requests"; }

  Quelda::Config config{"/nonexistent/quelda.conf"};
  LogCapture log;  // after the configuration, whose missing file is no concern here
  std::string dir;
  board::BoardSimulator boardSim;
  sim::ThermalCoreSimulator coreSim;
  std::shared_ptr<tq52pSocCom> psoc;
  std::shared_ptr<drsCom> drs;
  std::unique_ptr<QueldaSM> host;
  std::shared_ptr<SensorsSubsystem> sub;
};

// --- initialisation: calibration check and update ------------------------------------------

struct InitCase {
  char const* name;
  std::function<void(Sensors&)> arrange;
  std::vector<std::string> requests;  // the board's, in order
  char const* error;                  // the ERROR line; nullptr: initialisation completes
  bool boardLink = true;              // false: the link object no longer exists
};
void PrintTo(InitCase const& c, std::ostream* os) {
  *os << c.name;
}

constexpr Calibration kFactory{1.25f, 0.97f, 0.0015f, 1.02f, -0.5f};

class SensorsInit : public Sensors, public ::testing::WithParamInterface<InitCase> {};

TEST_P(SensorsInit, ChecksTheBoardsCalibrationAgainstTheFile) {
  auto const& c = GetParam();
  if (c.arrange) c.arrange(*this);
  build(c.boardLink);

  EXPECT_EQ(requests(boardSim), c.requests);
  if (c.error) {
    EXPECT_EQ(log.at(loguru::Verbosity_ERROR), std::vector<std::string>{c.error});
    EXPECT_TRUE(host->journal().waitFor("criticalErrorEvent", 1, 2s));
    EXPECT_EQ(host->journal().count("sensorsInitDone"), 0u);
    return;
  }
  EXPECT_EQ(host->journal().count("sensorsInitDone"), 1u);
  EXPECT_EQ(host->journal().count("criticalErrorEvent"), 0u);
  EXPECT_EQ(log.count(loguru::Verbosity_INFO, "Humidity sensor calibration parameters are set."), 1u);
  EXPECT_EQ(log.count(loguru::Verbosity_INFO, "Ambient temperature sensor calibration parameters are set."),
            1u);
  EXPECT_EQ(log.count(loguru::Verbosity_INFO, "Sensors sub-system initialization completed."), 1u);
  // Whatever was sent, the board now holds the file's values, each in its own place.
  auto const s = boardSim.state();
  Calibration file{};
  std::ifstream in(config.sensorsCalibPath, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 20u);
  std::memcpy(&file, bytes.data(), 20);
  EXPECT_EQ(s.rhZeroOffset, file.rhZeroOffset);
  EXPECT_EQ(s.rhSlope, file.rhSlope);
  EXPECT_EQ(s.tAmbSquaredGain, file.tAmbSquaredGain);
  EXPECT_EQ(s.tAmbLinearGain, file.tAmbLinearGain);
  EXPECT_EQ(s.tAmbOffset, file.tAmbOffset);
}

INSTANTIATE_TEST_SUITE_P(
    Calibration, SensorsInit,
    ::testing::Values(
        InitCase{"equalCalibrationSendsNothing", nullptr, {"get 0x12", "get 0x42"}, nullptr},
        InitCase{"differentCalibrationIsSentInOrder",
                 [](Sensors& fx) { fx.writeCalibration(kFactory); },
                 {"get 0x12", "set 0x12", "get 0x42", "set 0x42"},
                 nullptr},
        InitCase{
            "onlyAmbientDiffers",
            [](Sensors& fx) {
              fx.writeCalibration({kBoardDefaults.rhZeroOffset, kBoardDefaults.rhSlope, 0.0015f, 1.0f, 0.0f});
            },
            {"get 0x12", "get 0x42", "set 0x42"},
            nullptr},
        // The board holds NaN: never equal, so the file's value is sent.
        InitCase{"boardNaNIsReplaced",
                 [](Sensors& fx) { fx.boardSim.updateState([](board::BoardState& s) { s.rhSlope = kNaN; }); },
                 {"get 0x12", "set 0x12", "get 0x42"},
                 nullptr},
        InitCase{"missingFile",
                 [](Sensors& fx) { ::unlink(fx.config.sensorsCalibPath.c_str()); },
                 {},
                 "Failed to load sensors calibration parameters (-3)."},
        InitCase{"shortFile",
                 [](Sensors& fx) {
                   std::ofstream(fx.config.sensorsCalibPath, std::ios::binary | std::ios::trunc)
                       << "0123456789";
                 },
                 {},
                 "Failed to load sensors calibration parameters (-2)."},
        InitCase{"boardSilentOnHumidity",
                 [](Sensors& fx) {
                   fx.boardSim.misbehave({board::Fault::Silence, 0x12, 1});
                 },
                 {"get 0x12"},
                 "Failed to verify humidity sensor calibration parameters (100)."},
        InitCase{"boardSilentOnAmbient",
                 [](Sensors& fx) {
                   fx.writeCalibration(kFactory);
                   fx.boardSim.misbehave({board::Fault::Silence, 0x42, 0});
                 },
                 {"get 0x12", "set 0x12", "get 0x42"},
                 "Failed to verify ambient temperature sensor calibration parameters (100)."},
        InitCase{"boardLinkGone", nullptr, {}, "Failed to communicate with firmware (unavailable).", false}),
    caseName);

// --- built-in test: five readings 2 s apart -------------------------------------------------

struct BitCase {
  char const* name;
  // The humidity and ambient temperature of each of the five readings.
  std::array<std::pair<float, float>, 5> readings;
  bool silent;       // the board does not answer the first reading
  char const* line;  // the WARNING or ERROR line; nullptr: none
  bool passes;
};
void PrintTo(BitCase const& c, std::ostream* os) {
  *os << c.name;
}

class SensorsBit : public Sensors, public ::testing::WithParamInterface<BitCase> {};

TEST_P(SensorsBit, CountsReadingsWithoutHumidityOrAmbientTemperature) {
  auto const& c = GetParam();
  build();
  ASSERT_EQ(host->journal().count("sensorsInitDone"), 1u);
  boardSim.clearReceivedFrames();
  auto apply = [&](std::size_t cycle) {
    setReading(kRh, c.readings[cycle].first);
    setReading(kTAmb, c.readings[cycle].second);
  };
  apply(0);
  if (c.silent) boardSim.misbehave({board::Fault::Silence, -1, 1});
  host->fire("startBITEvent");
  // Each reading is answered before the next is asked, 2 s later.
  for (std::size_t cycle = 1; cycle < 5 && !c.silent; ++cycle) {
    waitForRequests(cycle);
    apply(cycle);
  }
  auto const outcome = c.passes ? "sensorsBitDone" : "criticalErrorEvent";
  ASSERT_TRUE(host->journal().waitFor(outcome, 1, 20s));
  EXPECT_EQ(host->journal().count(c.passes ? "criticalErrorEvent" : "sensorsBitDone"), 0u);
  EXPECT_EQ(boardSim.receivedFrames().size(), c.silent ? 1u : 5u);
  auto const level = c.passes ? loguru::Verbosity_WARNING : loguru::Verbosity_ERROR;
  EXPECT_EQ(log.at(level), c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
  EXPECT_EQ(log.count(loguru::Verbosity_INFO, "Sensors BIT passed."), c.passes ? 1u : 0u);
}

constexpr std::pair<float, float> kValid{45.0f, 215.0f};

INSTANTIATE_TEST_SUITE_P(
    Readings, SensorsBit,
    ::testing::Values(BitCase{"twoInvalidPassWithWarning",
                              {{{kNaN, 215.0f}, kValid, {45.0f, kNaN}, kValid, kValid}},
                              false,
                              "Sensors failed to return valid information 2 out of 5 times. Acceptable.",
                              true},
                      BitCase{"threeInvalidFail",
                              {{kValid, {kNaN, 215.0f}, {kNaN, kNaN}, kValid, {45.0f, kNaN}}},
                              false,
                              "Sensors failed to return valid information 3 out of 5 times. Exiting.",
                              false},
                      BitCase{"silentBoardFails",
                              {{kValid, kValid, kValid, kValid, kValid}},
                              true,
                              "Acquiring sensors information failed during BIT (100).",
                              false}),
    caseName);

// --- operation: the refresh thread ------------------------------------------------------------

// Board readings, the core's compensation status and the thermal zones reach the records.
TEST_F(Sensors, ActivePublishesBoardCoreAndZoneReadings) {
  boardSim.updateState([](board::BoardState& s) {
    s.sensors = {45.5f, 1013.25f, 35.0f, 36.0f, 37.0f, 38.0f, 235.0f, 3.5f, 270.0f};
  });
  coreSim.updateState([](sim::CoreState& s) {
    s.tcompOn = true;
    s.tcompWords = {2, 11, 12, 13, 14, 15};
  });
  writeZone(0, "45500\n");
  // zone 1 has no file
  writeZone(2, "not a number\n");
  buildPastBit();
  host->fire("operationalEvent");
  waitForRequests(2);  // the first cycle has ended

  auto const& d = *host->sensorData;
  EXPECT_EQ(d.relativeHumidity.load(), 45.5f);
  EXPECT_EQ(d.pressure.load(), 1013.25f);
  EXPECT_EQ(d.internalTemp1.load(), 35.0f);
  EXPECT_EQ(d.internalTemp4.load(), 38.0f);
  EXPECT_EQ(d.tAmb.load(), 23.5f);
  EXPECT_EQ(d.windSpeed.load(), 3.5f);
  EXPECT_EQ(d.windDirection.load(), 270.0f);
  auto const& t = *host->tcompData;
  EXPECT_EQ(t.range.load(), 2);
  EXPECT_EQ(t.word1.load(), 11);
  EXPECT_EQ(t.word2.load(), 12);
  EXPECT_EQ(t.value.load(), 13);
  EXPECT_EQ(t.status.load(), Quelda::kTCompActive);
  auto const& z = *host->somSensorData;
  EXPECT_EQ(z.zone0.load(), 45.5f);
  EXPECT_TRUE(std::isnan(z.zone1.load()));
  EXPECT_EQ(z.zone2.load(), 0.0f);
  EXPECT_EQ(host->journal().count("criticalErrorEvent"), 0u);
}

// A failed first exchange publishes NaN, not zeros; a failed later one repeats the last
// readings, the ambient temperature scaled once; a failed core exchange keeps its status.
TEST_F(Sensors, ActiveFailedExchangesRepeatTheLastReadings) {
  boardSim.updateState([](board::BoardState& s) { s.sensors[kTAmb] = 235.0f; });
  coreSim.updateState([](sim::CoreState& s) { s.tcompWords = {3, 21, 22, 23, 24, 25}; });
  buildPastBit();
  boardSim.misbehave({board::Fault::Silence, -1, 1});
  host->fire("operationalEvent");
  waitForRequests(2);
  EXPECT_TRUE(std::isnan(host->sensorData->pressure.load()));
  EXPECT_TRUE(std::isnan(host->sensorData->windDirection.load()));
  EXPECT_EQ(log.count(loguru::Verbosity_ERROR, "Acquiring sensors information failed."), 1u);

  waitForRequests(3);  // a cycle with fresh readings
  EXPECT_EQ(host->sensorData->tAmb.load(), 23.5f);
  EXPECT_EQ(host->sensorData->pressure.load(), 1013.25f);

  // Both exchanges of the third cycle are done: from now on both links fail. (A cycle already
  // under way on a loaded machine may still be served on one link before its fault is set;
  // the core's new words are never served, whichever cycle that is.)
  ASSERT_TRUE(coreSim.waitForFrames(3, 10s));
  boardSim.misbehave({board::Fault::Silence, -1, 0});
  coreSim.misbehave({sim::Fault::Silence, sim::cmd::kTCompStat, 0});
  coreSim.updateState([](sim::CoreState& s) { s.tcompWords = {0, 0, 0, 0, 0, 0}; });
  EXPECT_GE(log.waitForCount(loguru::Verbosity_ERROR, "Acquiring sensors information failed.", 3u), 3u);
  EXPECT_GE(log.waitForCount(loguru::Verbosity_ERROR, "Acquiring TComp information failed.", 2u), 2u);
  EXPECT_EQ(host->sensorData->tAmb.load(), 23.5f);
  EXPECT_EQ(host->sensorData->pressure.load(), 1013.25f);
  EXPECT_EQ(host->tcompData->range.load(), 3);
  EXPECT_EQ(host->tcompData->value.load(), 23);
}

// Four NaN readings then a number restart the count; five in a row fire one critical error.
struct NaNCase {
  char const* name;
  Reading reading;
  float valid;
  char const* error;
};
void PrintTo(NaNCase const& c, std::ostream* os) {
  *os << c.name;
}

class SensorsNaN : public Sensors, public ::testing::WithParamInterface<NaNCase> {};

TEST_P(SensorsNaN, FiveInARowFireOneCriticalError) {
  auto const& c = GetParam();
  buildPastBit();
  setReading(c.reading, kNaN);
  host->fire("operationalEvent");
  waitForRequests(4);
  setReading(c.reading, c.valid);
  waitForRequests(5);
  setReading(c.reading, kNaN);
  waitForRequests(6);
  EXPECT_EQ(host->journal().count("criticalErrorEvent"), 0u) << "four NaN then a number";

  ASSERT_TRUE(host->journal().waitFor("criticalErrorEvent", 1, 10s));
  // The error follows the tenth reading: the fifth NaN after the number.
  auto const frames = boardSim.receivedFrames();
  ASSERT_GE(frames.size(), 10u);
  Clock::time_point fired{};
  for (auto const& e : host->journal().entries())
    if (e.name == "criticalErrorEvent") fired = e.at;
  EXPECT_GT(fired, frames[9].at);
  // The error moves the sub-machine to "Error", which stops the thread: nothing more fires.
  std::this_thread::sleep_for(4 * std::chrono::microseconds(config.sensorUpdInterval));
  EXPECT_EQ(host->journal().count("criticalErrorEvent"), 1u);
  EXPECT_EQ(log.at(loguru::Verbosity_ERROR), std::vector<std::string>{c.error});
}

INSTANTIATE_TEST_SUITE_P(
    Readings, SensorsNaN,
    ::testing::Values(NaNCase{"humidity", kRh, 45.0f,
                              "Humidity sensor returned invalid value 5 times in a row. Aborting!"},
                      NaNCase{"ambientTemperature", kTAmb, 215.0f,
                              "TAmb sensor returned invalid value 5 times in a row. Aborting!"}),
    caseName);

// Leaving Active during the wait between cycles wakes the thread at once. The bound catches
// a stop that sleeps out the 30 s interval, not a slow machine.
TEST_F(Sensors, ActiveStopsAtOnceDuringTheWait) {
  config.sensorUpdInterval = 30000000;
  buildPastBit();
  host->fire("operationalEvent");
  waitForRequests(1);
  std::this_thread::sleep_for(500ms);  // the first cycle has ended
  auto const t0 = Clock::now();
  host->deactivate();
  EXPECT_LT(Clock::now() - t0, 3s);
  EXPECT_EQ(boardSim.receivedFrames().size(), 1u);
}

}  // namespace
