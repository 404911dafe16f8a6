// The logger's sinks, filters, preamble switches, scopes, thread names and fatal path.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loguru.hpp"

namespace {

// Exercises loguru in-process. Most cases register a callback that copies messages into a Captured
// local to the test, log through the macros, and compare what arrived. Sinks, verbosities and
// preamble switches are process-wide, so the fixture silences stderr before a case and clears the
// callbacks after it. A callback keeps pointing at that local until teardown, so nothing may be
// logged in between. Switch parsing runs from a table of argument lists, and the fatal path runs
// in child processes.
struct Captured {
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> lines;  // verbosity, indentation + message
  std::vector<std::string> preambles;
  int closed = 0;
};

// Joins indentation, prefix and message so that a scope's braces and dots can be compared as one
// string. The lock keeps both vectors in step when several threads log.
void capture(void* user, const loguru::Message& m) {
  auto* c = static_cast<Captured*>(user);
  std::lock_guard<std::mutex> lock(c->mutex);
  c->lines.emplace_back(m.verbosity, std::string(m.indentation) + m.prefix + m.message);
  c->preambles.emplace_back(m.preamble);
}

void on_close(void* user) { ++static_cast<Captured*>(user)->closed; }

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Logger : public ::testing::Test {
protected:
  void SetUp() override {
    loguru::g_stderr_verbosity = loguru::Verbosity_OFF;
    // The process id and test name keep parallel runs apart. The folder is only cleared here, not
    // created, so a case needing it must make it or leave that to add_file.
    dir = std::filesystem::temp_directory_path() /
          ("logtest-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
  }
  void TearDown() override {
    // Closes any log file before its folder is deleted.
    loguru::remove_all_callbacks();
    // Restored here rather than in the preamble case, so a failed ASSERT there cannot leave it off
    // for later tests.
    loguru::g_preamble_file = true;
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
};

TEST_F(Logger, CallbackReceivesMessagesUpToItsVerbosity) {
  Captured c;
  loguru::add_callback("cap", capture, &c, loguru::Verbosity_INFO);
  LOG_F(INFO, "info %d", 1);
  LOG_F(WARNING, "warning");
  LOG_F(ERROR, "error");
  LOG_F(9, "detail");  // above the callback's cut-off
  VLOG_F(1, "verbose one");
  LOG_IF_F(INFO, false, "not logged");
  LOG_IF_F(INFO, true, "logged when true");
  // Seven statements, four lines: verbosities 9 and 1 exceed INFO (0), and one condition is false.
  // More severe levels are lower numbers, so WARNING (-1) and ERROR (-2) pass.
  ASSERT_EQ(c.lines.size(), 4u);
  EXPECT_EQ(c.lines[0], std::make_pair(0, std::string("info 1")));
  EXPECT_EQ(c.lines[1], std::make_pair(-1, std::string("warning")));
  EXPECT_EQ(c.lines[2], std::make_pair(-2, std::string("error")));
  EXPECT_EQ(c.lines[3], std::make_pair(0, std::string("logged when true")));
}

TEST_F(Logger, CutoffFollowsTheMostVerboseSink) {
  EXPECT_EQ(loguru::current_verbosity_cutoff(), loguru::Verbosity_OFF);
  Captured c;
  loguru::add_callback("cap", capture, &c, 9);
  // Stderr is OFF, so this callback alone raises the cutoff to 9; removing it brings the cutoff
  // back down.
  EXPECT_EQ(loguru::current_verbosity_cutoff(), 9);
  EXPECT_TRUE(loguru::remove_callback("cap"));
  EXPECT_FALSE(loguru::remove_callback("cap"));
  EXPECT_EQ(loguru::current_verbosity_cutoff(), loguru::Verbosity_OFF);
}

TEST_F(Logger, FilesAppendOrTruncateAndCreateTheirFolder) {
  const auto path = dir / "sub" / "x.log";
  ASSERT_TRUE(loguru::add_file(path.c_str(), loguru::Truncate, loguru::Verbosity_INFO));
  LOG_F(INFO, "first");
  // Closing the file here makes the next add_file a true reopening, so finding "first" later
  // proves that Append kept it.
  loguru::remove_all_callbacks();
  ASSERT_TRUE(loguru::add_file(path.c_str(), loguru::Append, loguru::Verbosity_INFO));
  LOG_F(INFO, "second");
  LOG_F(9, "too verbose for this file");
  loguru::remove_all_callbacks();
  std::string text = read_file(path);
  EXPECT_NE(text.find("first"), std::string::npos);
  EXPECT_NE(text.find("second"), std::string::npos);
  EXPECT_EQ(text.find("too verbose"), std::string::npos);

  ASSERT_TRUE(loguru::add_file(path.c_str(), loguru::Truncate, 9));
  LOG_F(9, "third");
  loguru::remove_all_callbacks();
  text = read_file(path);
  EXPECT_EQ(text.find("first"), std::string::npos);
  EXPECT_NE(text.find("third"), std::string::npos);
}

TEST_F(Logger, UnwritableFileIsRefused) {
  std::filesystem::create_directories(dir);
  // A regular file stands where the log's parent folder would have to be, so creation fails
  // whatever the user's permissions.
  std::ofstream(dir / "plain") << "x";
  EXPECT_FALSE(loguru::add_file((dir / "plain" / "x.log").c_str(), loguru::Append, 0));
}

TEST_F(Logger, PreambleCarriesDateTimeUptimeThreadFileAndVerbosity) {
  Captured c;
  loguru::add_callback("cap", capture, &c, 9);
  loguru::set_thread_name("preamble test");
  LOG_F(WARNING, "w");
  // Switched between the two messages, so preamble 0 has the file name and preamble 1 does not.
  loguru::g_preamble_file = false;
  LOG_F(9, "v");
  ASSERT_EQ(c.preambles.size(), 2u);
  const std::string& with_file = c.preambles[0];
  EXPECT_TRUE(std::regex_search(with_file, std::regex(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )")))
      << with_file;
  // The closing bracket is left out, so padding after the name does not matter.
  EXPECT_NE(with_file.find("s) [preamble test"), std::string::npos) << with_file;
  EXPECT_NE(with_file.find("logger_test.cpp:"), std::string::npos) << with_file;
  EXPECT_NE(with_file.find("WARN| "), std::string::npos) << with_file;
  const std::string& without_file = c.preambles[1];
  EXPECT_EQ(without_file.find("logger_test.cpp"), std::string::npos) << without_file;
  EXPECT_NE(without_file.find("9| "), std::string::npos) << without_file;
}

TEST_F(Logger, ScopesIndentTheirThreadAndReportOnExit) {
  Captured c;
  loguru::add_callback("cap", capture, &c, 9);
  {
    // The inner block ends the scope before "after" is logged, giving four lines: opening brace,
    // indented message, closing brace, unindented message.
    LOG_SCOPE_F(9, "Configuration %s", "construction");
    LOG_F(INFO, "inside");
  }
  LOG_F(INFO, "after");
  ASSERT_EQ(c.lines.size(), 4u);
  EXPECT_EQ(c.lines[0].second, "{ Configuration construction");
  EXPECT_EQ(c.lines[1].second, ". inside");
  // The elapsed time varies, so only the text on either side of it is checked.
  EXPECT_TRUE(c.lines[2].second.rfind("} ", 0) == 0);
  EXPECT_NE(c.lines[2].second.find("s: Configuration construction"), std::string::npos);
  EXPECT_EQ(c.lines[3].second, "after");
}

TEST_F(Logger, RemovingAllCallbacksClosesEachOnce) {
  Captured c;
  loguru::add_callback("a", capture, &c, 0, on_close);
  loguru::add_callback("b", capture, &c, 0, on_close);
  loguru::remove_all_callbacks();
  // Both callbacks share one counter, so closing either of them twice would give 3.
  EXPECT_EQ(c.closed, 2);
  LOG_F(INFO, "nobody listens");
  EXPECT_TRUE(c.lines.empty());
}

TEST_F(Logger, ThreadsNameThemselves) {
  Captured c;
  loguru::add_callback("cap", capture, &c, 0);
  // Joined before the checks, so the worker's line has arrived and the vectors are no longer
  // changing.
  std::thread([] {
    loguru::set_thread_name("Sensors sub-system");
    LOG_F(INFO, "from worker");
  }).join();
  ASSERT_EQ(c.preambles.size(), 1u);
  EXPECT_NE(c.preambles[0].find("[Sensors sub-system]"), std::string::npos) << c.preambles[0];
}

TEST_F(Logger, ConcurrentLinesAreWholeAndNoneIsLost) {
  Captured c;
  loguru::add_callback("cap", capture, &c, 9);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) LOG_F(9, "thread %d line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(c.lines.size(), 800u);
  // 4 threads times 200 lines gives 800. regex_match must cover the whole text, so two interleaved
  // messages would fail; the order between threads is not checked.
  for (const auto& [v, text] : c.lines) EXPECT_TRUE(std::regex_match(text, std::regex(R"(thread \d line \d+)")));
}

struct InitCase {
  const char* name;
  std::vector<std::string> args;
  int verbosity;
  std::vector<std::string> remaining;
};

// Does not use the Logger fixture, so the test sets and resets the stderr verbosity itself.
class LoggerInit : public ::testing::TestWithParam<InitCase> {};

TEST_P(LoggerInit, ParsesAndRemovesTheVerbositySwitch) {
  const InitCase& tc = GetParam();
  // argv needs writable characters, and its pointers refer into this copy, which must not be
  // resized afterwards.
  std::vector<std::string> storage = tc.args;
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(storage.size());
  loguru::Options options;
  options.signal_options = loguru::SignalOptions::none();
  loguru::g_stderr_verbosity = loguru::Verbosity_INFO;
  // Shrinks argc and compacts argv in place: {"prog", "-v9", "-C"} goes from 3 to 2 with the null
  // moved to argv[2].
  loguru::init(argc, argv.data(), options);
  EXPECT_EQ(loguru::g_stderr_verbosity, tc.verbosity);
  ASSERT_EQ(argc, static_cast<int>(tc.remaining.size()));
  for (int i = 0; i < argc; ++i) EXPECT_EQ(argv[i], tc.remaining[i]);
  EXPECT_EQ(argv[argc], nullptr);
  char name[64];
  loguru::get_thread_name(name, sizeof name, false);
  EXPECT_STREQ(name, "main thread");
  loguru::g_stderr_verbosity = loguru::Verbosity_OFF;
}

// Values come separate, attached or after "=", as numbers or names. A separate value is removed
// with its switch: "AmongOthers" drops from five arguments to three. Case names become test names,
// so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Switches, LoggerInit,
    ::testing::Values(InitCase{"None", {"prog"}, 0, {"prog"}},
                      InitCase{"SeparateNumber", {"prog", "-v", "9"}, 9, {"prog"}},
                      InitCase{"AttachedNumber", {"prog", "-v9", "-C"}, 9, {"prog", "-C"}},
                      InitCase{"EqualsName", {"prog", "-C", "-v=WARNING"}, -1, {"prog", "-C"}},
                      InitCase{"Off", {"prog", "-vOFF"}, loguru::Verbosity_OFF, {"prog"}},
                      InitCase{"AmongOthers", {"prog", "-x", "-v", "ERROR", "y"}, -2, {"prog", "-x", "y"}}),
    [](const ::testing::TestParamInfo<InitCase>& p) { return std::string(p.param.name); });

TEST(LoggerDeath, FatalWritesTheMessageAndEndsTheProcess) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The child's stderr is what gets matched. With loguru's own stderr output off, the callback
  // supplies the bare message, so the match depends on callbacks running before the process ends.
  EXPECT_DEATH(
      {
        loguru::g_stderr_verbosity = loguru::Verbosity_OFF;
        loguru::add_callback(
            "stderr", [](void*, const loguru::Message& m) { std::fprintf(stderr, "%s\n", m.message); }, nullptr,
            loguru::Verbosity_FATAL);
        LOG_F(FATAL, "Attempting to restart the process...");
      },
      "Attempting to restart the process...");
  // Runs in a fresh child without that callback, so the text comes from loguru's own stderr
  // output.
  EXPECT_DEATH(ABORT_F("gave up on %d", 3), "ABORT: gave up on 3");
}

}  // namespace
