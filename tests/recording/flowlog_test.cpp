// The flow-estimation log: file layout, repeat compression, finalisation and its failures,
// and entries and finalisation from two threads.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "quelda/recording/FlowEstimationLogger.hpp"
#include "recording_test_support.hpp"

namespace {

using namespace Quelda;
using namespace std::chrono_literals;
using recording_tests::caseName;
using recording_tests::LogCapture;
using recording_tests::readAll;
using recording_tests::TempFolder;
namespace fs = std::filesystem;

// 2023-11-14 22:13:20 UTC; the tests run with TZ=UTC.
constexpr std::chrono::seconds kStart{1700000000};
constexpr char const* kCreated = "2023-11-14_22-13-20";
constexpr char const* kHead =
    "File created on: 2023-11-14_22-13-20\n\nTime, Wind Speed, Wind Direction, Temporary Flow (liters/min), "
    "Overall Flow (liters)\n";

// A clock that moves on by `step` at every reading, from kStart.
struct SteppingClock {
  std::chrono::milliseconds step;
  std::shared_ptr<std::atomic<int>> readings = std::make_shared<std::atomic<int>>(0);
  std::chrono::system_clock::time_point operator()() const {
    return std::chrono::system_clock::time_point(kStart) + step * readings->fetch_add(1);
  }
};

struct Entry {
  float temporary, overall, windSpeed, windDirection;
};

struct LogCase {
  char const* name;
  std::vector<Entry> entries;
  bool finalize;      // else the logger is destroyed with the log open
  char const* lines;  // after the column line; the clock reads 250 ms apart, the file takes the first
};

void PrintTo(LogCase const& c, std::ostream* os) {
  *os << c.name;
}

float const kNaN = std::nanf("");

std::vector<LogCase> const kLogCases = {
    {"DistinctEntries",
     {{12.567F, 0.834F, 3.2F, 181.0F}, {13.0F, 1.0F, 3.3F, 182.5F}},
     true,
     "2023-11-14_22-13-20-250, 3.20, 181.00, 12.57, 0.83\n"
     "2023-11-14_22-13-20-500, 3.30, 182.50, 13.00, 1.00\n"},
    // The line for the last skipped repeat carries that entry's own time and wind values.
    {"RepeatRunWrittenAsFirstEllipsisLast",
     {{1.0F, 2.0F, 3.0F, 10.0F},
      {1.0F, 2.0F, 4.0F, 20.0F},
      {1.0F, 2.0F, 5.0F, 30.0F},
      {1.5F, 2.0F, 6.0F, 40.0F}},
     true,
     "2023-11-14_22-13-20-250, 3.00, 10.00, 1.00, 2.00\n"
     "... , ... , ... , ... , ...\n"
     "2023-11-14_22-13-20-750, 5.00, 30.00, 1.00, 2.00\n"
     "2023-11-14_22-13-21-0, 6.00, 40.00, 1.50, 2.00\n"},
    // A run still pending when the log is finalised keeps its last time stamp.
    {"RepeatRunPendingAtFinalize",
     {{1.0F, 2.0F, 3.0F, 10.0F}, {1.0F, 2.0F, 4.0F, 20.0F}, {1.0F, 2.0F, 5.0F, 30.0F}},
     true,
     "2023-11-14_22-13-20-250, 3.00, 10.00, 1.00, 2.00\n"
     "... , ... , ... , ... , ...\n"
     "2023-11-14_22-13-20-750, 5.00, 30.00, 1.00, 2.00\n"},
    {"RepeatRunPendingAtDestruction",
     {{1.0F, 2.0F, 3.0F, 10.0F}, {1.0F, 2.0F, 4.0F, 20.0F}},
     false,
     "2023-11-14_22-13-20-250, 3.00, 10.00, 1.00, 2.00\n"
     "... , ... , ... , ... , ...\n"
     "2023-11-14_22-13-20-500, 4.00, 20.00, 1.00, 2.00\n"},
    // A new file's "last flows" are -1, so a first entry of -1 flows counts as a repeat.
    {"FirstEntryOfMinusOneIsARepeat",
     {{-1.0F, -1.0F, 3.0F, 10.0F}, {0.5F, 1.0F, 4.0F, 20.0F}},
     true,
     "... , ... , ... , ... , ...\n"
     "2023-11-14_22-13-20-250, 3.00, 10.00, -1.00, -1.00\n"
     "2023-11-14_22-13-20-500, 4.00, 20.00, 0.50, 1.00\n"},
    {"NaNNeverRepeats",
     {{kNaN, 1.0F, 3.0F, 10.0F}, {kNaN, 1.0F, 3.0F, 10.0F}},
     true,
     "2023-11-14_22-13-20-250, 3.00, 10.00, nan, 1.00\n"
     "2023-11-14_22-13-20-500, 3.00, 10.00, nan, 1.00\n"},
    {"OverallFlowChangeAloneIsNew",
     {{1.0F, 2.0F, 3.0F, 10.0F}, {1.0F, 2.5F, 3.0F, 10.0F}},
     false,
     "2023-11-14_22-13-20-250, 3.00, 10.00, 1.00, 2.00\n"
     "2023-11-14_22-13-20-500, 3.00, 10.00, 1.00, 2.50\n"},
};

class FlowLogContent : public ::testing::TestWithParam<LogCase> {};

TEST_P(FlowLogContent, FileHoldsTheExpectedLines) {
  LogCase const& c = GetParam();
  TempFolder folder;
  std::string const tmpPath = folder.at("flow_estimation_") + kCreated + ".log.tmp";
  std::string const finalPath = folder.at("flow_estimation_final.log");
  {
    FlowEstimationLogger logger(folder.root() + "/", SteppingClock{250ms});
    for (Entry const& e : c.entries) {
      ASSERT_EQ(logger.logEntry(e.temporary, e.overall, e.windSpeed, e.windDirection), 0);
    }
    if (c.finalize) {
      ASSERT_EQ(logger.finalizeLogFile(finalPath), 0);
    }
  }
  std::string const path = c.finalize ? finalPath : tmpPath;
  ASSERT_TRUE(fs::exists(path)) << path;
  EXPECT_EQ(readAll(path), std::string(kHead) + c.lines);
  EXPECT_EQ(folder.names().size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlowLogContent, ::testing::ValuesIn(kLogCases), caseName);

TEST(FlowEstimationLogger, FinalizeWithoutAnOpenLogIsRefused) {
  TempFolder folder;
  LogCapture log;
  FlowEstimationLogger logger(folder.root() + "/", SteppingClock{250ms});
  EXPECT_EQ(logger.finalizeLogFile(folder.at("never.log")), -1);
  ASSERT_EQ(logger.logEntry(1.0F, 2.0F, 3.0F, 4.0F), 0);
  EXPECT_EQ(logger.finalizeLogFile(folder.at("first.log")), 0);
  EXPECT_EQ(logger.finalizeLogFile(folder.at("second.log")), -1);
  EXPECT_EQ(log.count("Flow estimation log file is not open when asked to finalize it."), 2U);
  EXPECT_EQ(folder.names(), (std::set<std::string>{"first.log"}));
}

TEST(FlowEstimationLogger, EntriesAfterFinalizingStartANewFile) {
  TempFolder folder;
  FlowEstimationLogger logger(folder.root() + "/", SteppingClock{1000ms});
  ASSERT_EQ(logger.logEntry(1.0F, 2.0F, 3.0F, 4.0F), 0);  // file at +0 s, entry at +1 s
  ASSERT_EQ(logger.finalizeLogFile(folder.at("first.log")), 0);
  ASSERT_EQ(logger.logEntry(1.0F, 2.0F, 3.0F, 4.0F), 0);  // new file at +2 s; same flows, yet written
  ASSERT_EQ(logger.finalizeLogFile(folder.at("second.log")), 0);
  EXPECT_EQ(readAll(folder.at("second.log")),
            "File created on: 2023-11-14_22-13-22\n\nTime, Wind Speed, Wind Direction, Temporary Flow "
            "(liters/min), "
            "Overall Flow (liters)\n2023-11-14_22-13-23-0, 3.00, 4.00, 1.00, 2.00\n");
}

TEST(FlowEstimationLogger, UncreatableFileLosesTheEntryAndTheNextOneRetries) {
  TempFolder folder;
  LogCapture log;
  FlowEstimationLogger logger(folder.at("emissions/"), SteppingClock{250ms});
  EXPECT_EQ(logger.logEntry(1.0F, 2.0F, 3.0F, 4.0F), -1);
  std::string const wanted = folder.at("emissions/flow_estimation_") + kCreated + ".log.tmp";
  EXPECT_EQ(log.count("Unable to create a new flow estimation log file at: " + wanted), 1U);
  EXPECT_EQ(logger.finalizeLogFile(folder.at("x.log")), -1);

  fs::create_directory(folder.at("emissions"));
  EXPECT_EQ(logger.logEntry(1.0F, 2.0F, 3.0F, 4.0F), 0);
  EXPECT_EQ(folder.names("emissions").size(), 1U);
}

TEST(FlowEstimationLogger, FailedRenameLeavesTheClosedTemporaryFile) {
  TempFolder folder;
  LogCapture log;
  FlowEstimationLogger logger(folder.root() + "/", SteppingClock{250ms});
  ASSERT_EQ(logger.logEntry(1.0F, 2.0F, 3.0F, 4.0F), 0);
  std::string const target = folder.at("absent/final.log");
  EXPECT_EQ(logger.finalizeLogFile(target), -1);
  EXPECT_EQ(log.count("Unable to rename (finalize) flow estimation log file to: " + target), 1U);
  EXPECT_EQ(folder.names(), (std::set<std::string>{std::string("flow_estimation_") + kCreated + ".log.tmp"}));
  EXPECT_EQ(logger.finalizeLogFile(target), -1);  // closed either way
}

// A card that fills up in the middle of a line: the entry is lost whole, with one warning,
// and the entries written once there is room again follow whole lines. (A file size limit
// stands in for the full card.)
TEST(FlowEstimationLogger, FullCardLosesWholeEntriesNeverHalfLines) {
  TempFolder folder;
  LogCapture log;
  FlowEstimationLogger logger(folder.root() + "/", SteppingClock{250ms});
  ASSERT_EQ(logger.logEntry(1.0F, 2.0F, 3.0F, 4.0F), 0);
  std::string const path = folder.at(std::string("flow_estimation_") + kCreated + ".log.tmp");
  auto const size = fs::file_size(path);
  using Action = struct sigaction;
  Action ignore{};
  Action previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit full{}, saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  full = saved;
  full.rlim_cur = size + 20;  // room for less than a line
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
  logger.logEntry(5.0F, 6.0F, 3.0F, 4.0F);
  logger.logEntry(7.0F, 8.0F, 3.0F, 4.0F);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(fs::file_size(path), size);
  logger.logEntry(9.0F, 10.0F, 3.0F, 4.0F);
  ASSERT_EQ(logger.finalizeLogFile(folder.at("final.log")), 0);
  std::string const text = readAll(folder.at("final.log"));
  EXPECT_EQ(text, std::string(kHead) + "2023-11-14_22-13-20-250, 3.00, 4.00, 1.00, 2.00\n" +
                      "2023-11-14_22-13-21-0, 3.00, 4.00, 9.00, 10.00\n");
  EXPECT_EQ(log.count("Flow estimation log file " + path + ": entries are lost (card full?)."), 1U);
}

// Entries from the IR side and finalisation from the visible side never interleave inside
// a file: every finalised file is whole, every entry is in exactly one file.
TEST(FlowEstimationLogger, EntriesAndFinalizationFromTwoThreads) {
  TempFolder folder;
  fs::create_directory(folder.at("final"));
  constexpr int kEntries = 2000;
  {
    FlowEstimationLogger logger(folder.root() + "/", std::chrono::system_clock::now);
    std::atomic<bool> done{false};
    std::thread entries([&] {
      for (int i = 0; i < kEntries; ++i) logger.logEntry(static_cast<float>(i), 1.0F, 2.0F, 3.0F);
      done = true;
    });
    int finalized = 0;
    while (!done) {
      if (logger.finalizeLogFile(folder.at("final/" + std::to_string(finalized) + ".log")) == 0) ++finalized;
      std::this_thread::sleep_for(1ms);
    }
    entries.join();
    logger.finalizeLogFile(folder.at("final/" + std::to_string(finalized) + ".log"));
  }
  int lines = 0;
  for (auto const& name : folder.names("final")) {
    std::string const content = readAll(folder.at("final/" + name));
    ASSERT_EQ(content.rfind("File created on: ", 0), 0U) << name;
    int newlines = 0;
    for (char ch : content) newlines += ch == '\n' ? 1 : 0;
    lines += newlines - 3;
  }
  EXPECT_EQ(lines, kEntries);
}

}  // namespace
