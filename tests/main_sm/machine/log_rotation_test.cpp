// The daily log rotation against the local clock, which the test moves through the time zone:
// the logs rotate in the first seconds after local midnight, once, and not when the date
// changes at any other time (a clock set at boot by a unit without a real-time clock).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "loguru.hpp"
#include "quelda/sm/QueldaSM.hpp"
#include "quelda/sm/QueldaSMStates.hpp"
#include "test_access.hpp"

namespace Quelda::SM {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A local time: seconds after local midnight, on today's UTC date plus `dayShift` days.
struct LocalTime {
  int secondOfDay;
  int dayShift;
};

// Sets the time zone so that the local clock reads `at` now.
void setLocalClock(LocalTime at) {
  long const utc = static_cast<long>(std::time(nullptr) % 86400);
  long east = at.secondOfDay - utc + 86400L * at.dayShift;  // seconds the local clock is ahead
  char zone[64];
  long west = -east;  // a POSIX zone names the offset to add to the local time to reach UTC
  std::snprintf(zone, sizeof zone, "LOC%s%ld:%02ld:%02ld", west < 0 ? "-" : "+", std::labs(west) / 3600,
                std::labs(west) / 60 % 60, std::labs(west) % 60);
  ::setenv("TZ", zone, 1);
  ::tzset();
}

std::string contents(fs::path const& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Case {
  char const* name;
  LocalTime before, after;
  bool rotates;
};

void PrintTo(Case const& c, std::ostream* out) {
  *out << c.name;
}

class LogRotation : public ::testing::TestWithParam<Case> {
protected:
  void SetUp() override {
    char const* zone = std::getenv("TZ");
    hadZone = zone != nullptr;
    if (hadZone) savedZone = zone;
    dir = fs::temp_directory_path() / ("log-rotation-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (auto const& log : {operationLog(), systemLog()}) std::ofstream(log) << "yesterday\n";
  }
  void TearDown() override {
    loguru::remove_callback(operationLog().c_str());
    loguru::remove_callback(systemLog().c_str());
    if (hadZone)
      ::setenv("TZ", savedZone.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
    fs::remove_all(dir);
  }

  std::string operationLog() const { return (dir / "operation.log").string(); }
  std::string systemLog() const { return (dir / "system.log").string(); }

  fs::path dir;
  bool hadZone = false;
  std::string savedZone;
};

TEST_P(LogRotation, RotatesOnceInTheFirstSecondsAfterMidnightOnly) {
  auto const& c = GetParam();
  setLocalClock(c.before);
  QueldaSMStates::Maintenance maintenance(QueldaSMTestAccess::key(), operationLog(), systemLog(), 10ms);
  maintenance.entry();
  std::this_thread::sleep_for(60ms);  // a few checks on the first clock
  setLocalClock(c.after);
  std::this_thread::sleep_for(100ms);  // a few more on the second
  maintenance.exit();

  for (auto const& log : {operationLog(), systemLog()}) {
    if (c.rotates) {
      // Rotated once: a second rotation would have replaced yesterday's backup.
      EXPECT_EQ(contents(log + ".t"), "yesterday\n") << log;
    } else {
      EXPECT_FALSE(fs::exists(log + ".t")) << log;
    }
  }
}

constexpr int kHour = 3600;

INSTANTIATE_TEST_SUITE_P(
    Clocks, LogRotation,
    ::testing::Values(Case{"MidnightPasses", {24 * kHour - 1, 0}, {1, 1}, true},
                      Case{"StartsInTheFirstSecondsOfTheDay", {2, 0}, {3, 0}, true},
                      Case{"ClockStepsToTheNextDayAtNoon", {13 * kHour, 0}, {13 * kHour + 60, 1}, false},
                      Case{"ClockStepsBackADay", {13 * kHour, 0}, {13 * kHour + 60, -1}, false},
                      Case{"JustAfterTheFirstSeconds", {6, 0}, {30, 0}, false}),
    [](auto const& clock) { return std::string(clock.param.name); });

}  // namespace
}  // namespace Quelda::SM
