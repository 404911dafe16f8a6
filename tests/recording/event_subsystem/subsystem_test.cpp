// Event-recorder sub-machine driven by the main machine's events, on real streams of numbered
// frames at its fixed ports: scripts of events against the files, events and thumbnail runs
// they leave, the file limit, a critical error while a recorder waits for its stream,
// release while files are closing, and the files read back by ffprobe and ffmpeg.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "libspout/support.hpp"
#include "quelda/core/FileUtils.hpp"
#include "quelda/recording/EventRecorderSubsystem.hpp"
#include "quelda/test/QueldaSM.hpp"
#include "quelda/test/Sandbox.hpp"
#include "quelda/test/log_hook.hpp"
#include "recording/event_recorder/recorder_support.hpp"

namespace evrectest {
namespace {

using Quelda::SM::EventRecorderSubsystem;
using Quelda::SM::QueldaSM;

constexpr int kSafetyPort = 9554;
constexpr int kEmissionsPort = 10554;
constexpr const char* kScriptFolder = "/var/www/html/bin";
// Long enough for anything that must happen; only a fault makes a wait this long.
constexpr auto kPatience = 40s;
// After the last expected event, nothing more may happen for this long.
constexpr auto kQuiet = 1500ms;
// Video a live recorder gathers before a script begins: a file of a second must find a key
// frame (one a second, behind the client's 2 s jitter buffer) to begin with.
constexpr auto kPreEvent = 3s;

// The fixed ports and the Web UI's script folder exist only in this process's namespaces.
struct Sandbox : ::testing::Environment {
  void SetUp() override {
    ready = Quelda::test::enterPrivateNamespaces(true, &why);
    if (ready && !Quelda::test::mountTmpfs("/var")) {
      ready = false;
      why = "tmpfs over /var refused";
    }
    std::error_code ec;
    if (ready && !std::filesystem::create_directories(kScriptFolder, ec)) {
      ready = false;
      why = "cannot create " + std::string(kScriptFolder);
    }
  }
  static inline bool ready = false;
  static inline std::string why;
};
const auto* const kSandbox = ::testing::AddGlobalTestEnvironment(new Sandbox);

// The sub-system's own events, journalled by the host under these names.
const char* const kOwnEvents[] = {"safetyFileDoneEvent",  "safetyMaxLengthEvent",   "safetyResumeEvent",
                                  "safetyIdleEvent",      "emissionsFileDoneEvent", "emissionsMaxLengthEvent",
                                  "emissionsResumeEvent", "emissionsIdleEvent"};

std::vector<std::string> mp4Files(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename();
    if (entry.path().extension() == ".mp4") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The MP4 files of `folder` under their final names, also those still being written (named
// "<name>.part" until finished).
std::vector<std::string> mp4FilesBegun(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename();
    if (entry.path().extension() == ".part") name.erase(name.size() - std::string(".part").size());
    if (std::filesystem::path(name).extension() == ".mp4") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class EventSubsystemTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { spouttest::initGStreamer(); }

  void SetUp() override {
    if (!Sandbox::ready) GTEST_SKIP() << "no private namespaces: " << Sandbox::why;
    storage = dir.path() + "/";
    std::filesystem::create_directories(storage + "events");
    std::filesystem::create_directories(storage + "emissions");
    writeScript(0);
  }

  // The script notes each run as one line: the MP4 files of both folders at that moment, each
  // as "name:size"; it then takes `seconds` more.
  void writeScript(unsigned seconds) {
    const std::string script = std::string(kScriptFolder) + "/thumbnails-management.sh";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "cd '" << storage << "' || exit 1\n"
                          << "line=\n"
                          << "for f in events/*.mp4 emissions/*.mp4; do\n"
                          << "  [ -e \"$f\" ] && line=\"$line $(basename \"$f\"):$(stat -c %s \"$f\")\"\n"
                          << "done\n"
                          << "echo \"run$line\" >> '" << runsLog() << "'\n"
                          << "sleep " << seconds << "\n";
    ::chmod(script.c_str(), 0755);
  }

  void TearDown() override {
    sub.reset();
    host.reset();
    safetyStream.reset();
    emissionsStream.reset();
  }

  std::string runsLog() const { return storage + "thumbnail-runs.log"; }
  std::vector<std::string> thumbnailRuns() const {
    std::vector<std::string> runs;
    std::ifstream in(runsLog());
    for (std::string line; std::getline(in, line);) runs.push_back(line);
    return runs;
  }
  bool waitThumbnailRuns(size_t count) const {
    const auto deadline = Clock::now() + kPatience;
    while (thumbnailRuns().size() < count && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    return thumbnailRuns().size() >= count;
  }

  void serveStreams() {
    safetyStream = std::make_unique<NumberedStream>(Pacing::Even, kSafetyPort);
    emissionsStream = std::make_unique<NumberedStream>(Pacing::Even, kEmissionsPort);
  }

  // Builds the sub-system on the host's events and brings it to "Active".
  void build(unsigned maxEventLength, unsigned pauseLength, unsigned maxSavedEvents = 20) {
    config = std::make_unique<Quelda::Config>(storage + "no-such.conf");
    config->maxEventLength = maxEventLength;
    config->pauseRecordingLength = pauseLength;
    config->maxSavedEvents = maxSavedEvents;
    host = std::make_unique<QueldaSM>();
    sub = std::make_shared<EventRecorderSubsystem>(
        QueldaSM::key(), *config, storage, host->warmupDoneEvent, host->lowThreatEvent, host->highThreatEvent,
        host->noThreatEvent, host->safetyEndedEvent, host->emissionsAlarmEvent,
        host->emissionsAlarmEndedEvent, host->startBITEvent, host->operationalEvent,
        host->criticalErrorEvent);
    host->watch("initDoneEvent", sub->initDoneEvent);
    host->watch("bitDoneEvent", sub->bitDoneEvent);
    const std::shared_ptr<TARN::Event> own[] = {sub->safetyFileDoneEvent,    sub->safetyMaxLengthEvent,
                                                sub->safetyResumeEvent,      sub->safetyIdleEvent,
                                                sub->emissionsFileDoneEvent, sub->emissionsMaxLengthEvent,
                                                sub->emissionsResumeEvent,   sub->emissionsIdleEvent};
    for (size_t i = 0; i < std::size(kOwnEvents); ++i) host->watch(kOwnEvents[i], own[i]);
    host->adopt("EventRecording", sub);
    host->activate();
    ASSERT_TRUE(host->journal().waitFor("initDoneEvent"));
    host->fire("startBITEvent");
    ASSERT_TRUE(host->journal().waitFor("bitDoneEvent"));
    host->fire("operationalEvent");
  }

  // Ends the warm-up. "Active" has no entry of its own to wait for, so the event is repeated
  // until both regions have begun to start their recorders (later firings find the waiting
  // states left and do nothing). With `live`, also waits for both recorders' priming files.
  void warmUp(bool live = true) {
    const auto deadline = Clock::now() + 10s;
    while (!(log.contains(loguru::Verbosity_INFO, "Starting events recorder.") &&
             log.contains(loguru::Verbosity_INFO, "Starting emissions events recorder.")) &&
           Clock::now() < deadline) {
      host->fire("warmupDoneEvent");
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(log.contains(loguru::Verbosity_INFO, "Starting events recorder."));
    ASSERT_TRUE(log.contains(loguru::Verbosity_INFO, "Starting emissions events recorder."));
    if (!live) return;
    ASSERT_TRUE(host->journal().waitFor("safetyFileDoneEvent", 1, kPatience));
    ASSERT_TRUE(host->journal().waitFor("emissionsFileDoneEvent", 1, kPatience));
  }

  // Seconds from the `fromIndex`-th firing of `from` to the `toIndex`-th of `to` (from 0).
  double gap(const std::string& from, size_t fromIndex, const std::string& to, size_t toIndex) {
    std::vector<Clock::time_point> a, b;
    for (const auto& entry : host->journal().entries()) {
      if (entry.name == from) a.push_back(entry.at);
      if (entry.name == to) b.push_back(entry.at);
    }
    if (fromIndex >= a.size() || toIndex >= b.size()) return -1;
    return std::chrono::duration<double>(b[toIndex] - a[fromIndex]).count();
  }

  size_t countLines(int verbosity, const std::string& text) {
    const auto lines = log.lines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
      return line.first == verbosity && line.second == text;
    }));
  }

  spouttest::LogCapture log;
  TempDir dir;
  std::string storage;
  std::unique_ptr<NumberedStream> safetyStream, emissionsStream;
  std::unique_ptr<Quelda::Config> config;
  std::unique_ptr<QueldaSM> host;
  std::shared_ptr<EventRecorderSubsystem> sub;
};

// --- Event scripts ---------------------------------------------------------------------

struct Step {
  const char* fire;  // a main event, or none: only the wait
  std::chrono::milliseconds after;
};

// How often one of the sub-system's own events fires, the priming files included.
struct Count {
  const char* name;
  unsigned least, most;
};

// Seconds between two firings (index from 0), from the journal. A timer never fires early;
// the upper bounds leave room for a busy machine.
struct Gap {
  const char* from;
  size_t fromIndex;
  const char* to;
  size_t toIndex;
  double least, most;
};

struct ScriptCase {
  const char* name;
  unsigned maxEventLength, pauseLength;
  std::vector<Step> beforeWarmUp;
  std::vector<Step> steps;  // once both recorders are live
  size_t safetyFiles, emissionsFiles;
  size_t thumbnailRuns;       // two for the priming files, then one per finished file
  std::vector<Count> counts;  // own events not listed must not fire beyond the priming
  std::vector<Gap> gaps;
};

class ScriptTest : public EventSubsystemTest, public ::testing::WithParamInterface<ScriptCase> {};

// Every script ends quiet: the expected firings come, then nothing more, and the folders hold
// the expected files, each a complete MP4 that begins with a key frame.
TEST_P(ScriptTest, LeavesTheExpectedFilesEventsAndThumbnailRuns) {
  const ScriptCase& c = GetParam();
  serveStreams();
  build(c.maxEventLength, c.pauseLength);
  const auto play = [this](const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      if (step.fire) host->fire(step.fire);
      std::this_thread::sleep_for(step.after);
    }
  };
  play(c.beforeWarmUp);
  warmUp();
  std::this_thread::sleep_for(kPreEvent);
  play(c.steps);

  std::map<std::string, Count> expected;
  for (const char* name : kOwnEvents) {
    const bool priming = std::string(name).find("FileDone") != std::string::npos;
    expected[name] = Count{name, priming ? 1u : 0u, priming ? 1u : 0u};
  }
  for (const Count& count : c.counts) expected[count.name] = count;
  for (const auto& [name, count] : expected)
    EXPECT_TRUE(host->journal().waitFor(name, count.least, kPatience)) << name;
  ASSERT_TRUE(waitThumbnailRuns(c.thumbnailRuns));
  std::this_thread::sleep_for(kQuiet);

  for (const auto& [name, count] : expected) {
    EXPECT_GE(host->journal().count(name), count.least) << name;
    EXPECT_LE(host->journal().count(name), count.most) << name;
  }
  for (const Gap& g : c.gaps) {
    const double seconds = gap(g.from, g.fromIndex, g.to, g.toIndex);
    EXPECT_GE(seconds, g.least) << g.from << " #" << g.fromIndex << " -> " << g.to << " #" << g.toIndex;
    EXPECT_LE(seconds, g.most) << g.from << " #" << g.fromIndex << " -> " << g.to << " #" << g.toIndex;
  }

  const auto events = mp4Files(storage + "events");
  const auto emissions = mp4Files(storage + "emissions");
  EXPECT_EQ(events.size(), c.safetyFiles);
  EXPECT_EQ(emissions.size(), c.emissionsFiles);
  const auto runs = thumbnailRuns();
  EXPECT_EQ(runs.size(), c.thumbnailRuns);
  for (const auto& [folder, names, prefix] :
       {std::tuple{"events/", events, "Event_"}, std::tuple{"emissions/", emissions, "FlowEvent_"}}) {
    for (const auto& name : names) {
      EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
      EXPECT_EQ(name.size(), std::string(prefix).size() + std::string("2021-03-04_05-06-07.mp4").size())
          << name;
      // A run after the file's end found it there complete, at its final size.
      const std::string complete =
          " " + name + ":" + std::to_string(std::filesystem::file_size(storage + folder + name));
      const bool listed = std::any_of(runs.begin(), runs.end(), [&](const std::string& run) {
        return (run + " ").find(complete + " ") != std::string::npos;
      });
      EXPECT_EQ(listed, c.thumbnailRuns > 2) << name;
      const Mp4Report report = inspectMp4(storage + folder + name);
      EXPECT_TRUE(report.ok) << name << ": " << report.errors;
      EXPECT_EQ(report.codecName, "h264") << name;
      ASSERT_FALSE(report.keyFrames.empty()) << name;
      EXPECT_TRUE(report.keyFrames.front()) << name;
    }
  }
}

const ScriptCase kScripts[] = {
    // The safety region still waits for the warm-up: the threat starts nothing, then or later.
    {"ThreatBeforeWarmUpStartsNoFile",
     2,
     1,
     {{nullptr, 300ms}, {"highThreatEvent", 500ms}},
     {{nullptr, 2000ms}},
     0,
     0,
     2,
     {},
     {}},
    {"GasWithoutThreatStartsNoFile", 2, 1, {}, {{"noThreatEvent", 2000ms}}, 0, 0, 2, {}, {}},
    // Pre-event video and the second of the threat, then the pause runs out.
    {"OneSecondThreatMakesOneFileThenIdle",
     5,
     1,
     {},
     {{"lowThreatEvent", 1000ms}, {"safetyEndedEvent", 0ms}},
     1,
     0,
     3,
     {{"safetyFileDoneEvent", 2, 2}, {"safetyIdleEvent", 1, 1}},
     {{"safetyEndedEvent", 0, "safetyIdleEvent", 0, 1.0, 2.5}}},
    // Files of MaxEventLength separated by pauses of PauseRecordingLength while the threat lasts.
    {"LongThreatIsSplitAtMaxEventLength",
     2,
     2,
     {},
     {{"highThreatEvent", 7000ms}, {"safetyEndedEvent", 0ms}},
     2,
     0,
     4,
     {{"safetyFileDoneEvent", 3, 3},
      {"safetyMaxLengthEvent", 2, 2},
      {"safetyResumeEvent", 1, 1},
      {"safetyIdleEvent", 1, 1}},
     {{"highThreatEvent", 0, "safetyMaxLengthEvent", 0, 2.0, 3.5},
      {"safetyMaxLengthEvent", 0, "safetyResumeEvent", 0, 2.0, 3.5},
      {"safetyResumeEvent", 0, "safetyMaxLengthEvent", 1, 2.0, 3.5},
      {"safetyMaxLengthEvent", 1, "safetyIdleEvent", 0, 2.0, 3.5}}},
    // A threat reported again during the pause starts its file only when the pause ends.
    {"ThreatDuringThePauseResumesWhenThePauseEnds",
     10,
     3,
     {},
     {{"lowThreatEvent", 1000ms},
      {"safetyEndedEvent", 1000ms},
      {"lowThreatEvent", 3000ms},
      {"safetyEndedEvent", 0ms}},
     2,
     0,
     4,
     {{"safetyFileDoneEvent", 3, 3}, {"safetyResumeEvent", 1, 1}, {"safetyIdleEvent", 1, 1}},
     {{"safetyEndedEvent", 0, "safetyResumeEvent", 0, 3.0, 4.5},
      {"safetyEndedEvent", 1, "safetyIdleEvent", 0, 3.0, 4.5}}},
    // Once idle again, the next threat starts its file at once.
    {"ThreatAfterThePauseRanOutStartsAFreshFile",
     10,
     1,
     {},
     {{"lowThreatEvent", 1000ms},
      {"safetyEndedEvent", 3000ms},
      {"highThreatEvent", 1000ms},
      {"safetyEndedEvent", 0ms}},
     2,
     0,
     4,
     {{"safetyFileDoneEvent", 3, 3}, {"safetyIdleEvent", 2, 2}},
     {{"safetyEndedEvent", 0, "safetyIdleEvent", 0, 1.0, 2.5}}},
    // The emissions region keeps 20 s and 4 s whatever MaxEventLength and PauseRecordingLength say.
    {"EmissionsAlarmKeepsItsFixedLengths",
     1,
     1,
     {},
     {{"emissionsAlarmEvent", 2000ms}, {"emissionsAlarmEndedEvent", 0ms}},
     0,
     1,
     3,
     {{"emissionsFileDoneEvent", 2, 2}, {"emissionsIdleEvent", 1, 1}},
     {{"emissionsAlarmEndedEvent", 0, "emissionsIdleEvent", 0, 4.0, 5.5}}},
    {"EmissionsAlarmIsSplitAtTwentySeconds",
     2,
     1,
     {},
     {{"emissionsAlarmEvent", 21000ms}, {"emissionsAlarmEndedEvent", 0ms}},
     0,
     1,
     3,
     {{"emissionsFileDoneEvent", 2, 2}, {"emissionsMaxLengthEvent", 1, 1}, {"emissionsIdleEvent", 1, 1}},
     {{"emissionsAlarmEvent", 0, "emissionsMaxLengthEvent", 0, 20.0, 21.5},
      {"emissionsMaxLengthEvent", 0, "emissionsIdleEvent", 0, 4.0, 5.5}}},
    // Leaving "Active" closes the file, complete; no thumbnails run for it, and nothing
    // records any more.
    {"CriticalErrorWhileRecordingClosesTheFileWithoutThumbnails",
     10,
     1,
     {},
     {{"lowThreatEvent", 200ms},
      {"emissionsAlarmEvent", 1500ms},
      {"criticalErrorEvent", 1000ms},
      {"highThreatEvent", 500ms},
      {"emissionsAlarmEvent", 500ms}},
     1,
     1,
     2,
     {{"safetyFileDoneEvent", 2, 2}, {"emissionsFileDoneEvent", 2, 2}},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Scripts, ScriptTest, ::testing::ValuesIn(kScripts),
                         [](const ::testing::TestParamInfo<ScriptCase>& param) { return param.param.name; });

// --- A threat while the recorder goes live --------------------------------------------

// The threat begins and ends while "EvR: Wait->Idle" holds the region for the recorder to go
// live, so "EvR: Idle->Run" and "EvR: Run->Pause" both wait for that walk. When the stop runs
// first it finds no file to stop and is lost: the running state's length timer
// (safetyMaxLengthEvent after MaxEventLength) then ends the file. When the start runs first
// the stop follows at once, and a file still waiting for the priming file to close is
// dropped. Either way the region ends idle, never to resume, and every file is closed.
TEST_F(EventSubsystemTest, ThreatStartingAndEndingWhileTheRecorderStartsNeverRecordsForGood) {
  serveStreams();
  build(2, 1);
  warmUp(false);
  host->fire("lowThreatEvent");
  host->fire("safetyEndedEvent");
  ASSERT_TRUE(host->journal().waitFor("safetyIdleEvent", 1, kPatience));
  std::this_thread::sleep_for(2 * kQuiet);
  const auto files = mp4Files(storage + "events");
  const unsigned byTimer = host->journal().count("safetyMaxLengthEvent");
  RecordProperty("closedByTheLengthTimer", static_cast<int>(byTimer));
  EXPECT_LE(files.size(), 1u);
  EXPECT_LE(byTimer, files.size());
  EXPECT_EQ(host->journal().count("safetyFileDoneEvent"), 1u + files.size());
  EXPECT_EQ(host->journal().count("safetyIdleEvent"), 1u);
  EXPECT_EQ(host->journal().count("safetyResumeEvent"), 0u);
  EXPECT_EQ(thumbnailRuns().size(), 2u + files.size());
  if (byTimer) {
    // The file lasted MaxEventLength, not for ever: the timer starts once the recorder is live
    // (the threat came before) and the priming file is closing (announced by its file-done).
    EXPECT_GE(gap("lowThreatEvent", 0, "safetyMaxLengthEvent", 0), 2.0);
    EXPECT_LE(gap("safetyFileDoneEvent", 0, "safetyMaxLengthEvent", 0), 3.5);
  }
}

// --- Thumbnails --------------------------------------------------------------------------

// Files closed back to back (no pause) while the script is still busy with the one before:
// their file-done events find "EvR: Actv Thumb" running and are dropped there, yet the script
// still runs once for each file, after it is complete.
TEST_F(EventSubsystemTest, SlowThumbnailsScriptStillRunsOncePerFile) {
  writeScript(2);
  serveStreams();
  build(1, 0);
  warmUp();
  ASSERT_TRUE(waitThumbnailRuns(2));
  std::this_thread::sleep_for(kPreEvent);
  host->fire("highThreatEvent");
  std::this_thread::sleep_for(4500ms);
  host->fire("safetyEndedEvent");
  ASSERT_TRUE(host->journal().waitFor("safetyIdleEvent", 1, kPatience));
  const auto files = mp4FilesBegun(storage + "events");
  ASSERT_GE(files.size(), 3u);
  // The last file closes after the pause of 0 s has already ended.
  EXPECT_TRUE(host->journal().waitFor("safetyFileDoneEvent", 1 + files.size(), kPatience));
  ASSERT_TRUE(waitThumbnailRuns(2 + files.size()));
  std::this_thread::sleep_for(3s);
  const auto runs = thumbnailRuns();
  EXPECT_EQ(runs.size(), 2 + files.size());
  for (const auto& name : files) {
    const std::string complete =
        " " + name + ":" + std::to_string(std::filesystem::file_size(storage + "events/" + name));
    EXPECT_TRUE(std::any_of(runs.begin(), runs.end(), [&](const std::string& run) {
      return (run + " ").find(complete + " ") != std::string::npos;
    })) << name;
  }
}

// --- A file done just as the thumbnails run ends -------------------------------------------

struct LateFileCase {
  const char* name;
  const std::shared_ptr<TARN::Event> EventRecorderSubsystem::*fileDone;
};
void PrintTo(const LateFileCase& c, std::ostream* os) {
  *os << c.name;
}

class LateFileTest : public EventSubsystemTest, public ::testing::WithParamInterface<LateFileCase> {};

// A file announced as the run for the one before ends, after that run last looked for more
// files and before its transition is done, still gets its run. The files are announced by hand
// (no stream, no recorder); a second thread announces the next one at a delay, swept over the
// rounds, after the script's end is logged. The script does nothing, so the rounds are cheap.
TEST_P(LateFileTest, FileDoneAsTheRunEndsStillGetsItsRun) {
  const std::string script = std::string(kScriptFolder) + "/thumbnails-management.sh";
  std::ofstream(script) << "#!/bin/sh\nexit 0\n";
  ::chmod(script.c_str(), 0755);
  build(10, 1);
  const std::shared_ptr<TARN::Event> fileDone = (*sub).*GetParam().fileDone;

  std::atomic<bool> ended{false};
  Quelda::SM::testing::LogHook hook("Thumbnails script ended", [&] { ended = true; });
  const auto settled = [&](const std::function<bool()>& done) {
    const auto deadline = Clock::now() + 2s;
    while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(100us);
    return done();
  };
  // "Active" is entered in the background: a file announced before is run with a later one.
  unsigned announced = 0;
  while (hook.hits() == 0 && announced < 100) {
    fileDone->fire();
    ++announced;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(settled([&] { return hook.hits() >= announced; }));
  ASSERT_EQ(hook.hits(), announced);

  // Each round announces a file, and the second thread the next one once that file's run has
  // ended, 100 ns later than in the round before.
  constexpr unsigned kRounds = 100;
  constexpr auto kStep = std::chrono::nanoseconds(100);
  std::atomic<unsigned> lateDone{0};
  std::atomic<bool> stop{false};
  std::thread late([&] {
    for (unsigned r = 0; r < kRounds && !stop; ++r) {
      while (!ended && !stop) std::this_thread::yield();
      if (stop) return;
      ended = false;
      const auto at = Clock::now() + r * kStep;
      while (Clock::now() < at) {
      }
      fileDone->fire();
      lateDone = r + 1;
    }
  });
  for (unsigned r = 0; r < kRounds; ++r) {
    hook.arm();
    fileDone->fire();
    announced += 2;
    if (!settled([&] { return lateDone == r + 1 && hook.hits() >= announced; })) {
      stop = true;
      late.join();
      FAIL() << "round " << r << " (late by " << (r * kStep).count() << " ns): " << hook.hits()
             << " runs for " << announced << " files";
    }
  }
  late.join();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(hook.hits(), announced);
}

INSTANTIATE_TEST_SUITE_P(
    Regions, LateFileTest,
    ::testing::Values(LateFileCase{"Safety", &EventRecorderSubsystem::safetyFileDoneEvent},
                      LateFileCase{"Emissions", &EventRecorderSubsystem::emissionsFileDoneEvent}),
    [](const ::testing::TestParamInfo<LateFileCase>& param) { return param.param.name; });

// --- File limit ------------------------------------------------------------------------

TEST_F(EventSubsystemTest, NewFileKeepsMaxSavedEventsNewestAndItself) {
  // 25 files a minute apart, the oldest first; other files are not counted.
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> old;
  for (int i = 0; i < 25; ++i) {
    const std::string name = "Event_old-" + std::to_string(100 + i) + ".mp4";
    const std::string path = storage + "events/" + name;
    std::ofstream(path) << "x";
    const auto when = std::chrono::system_clock::to_time_t(now - std::chrono::minutes(60 - i));
    utimbuf times{when, when};
    ::utime(path.c_str(), &times);
    old.push_back(name);
  }
  std::ofstream(storage + "events/notes.txt") << "kept";
  serveStreams();
  build(10, 1, 20);
  warmUp();
  host->fire("lowThreatEvent");
  std::this_thread::sleep_for(1s);
  host->fire("safetyEndedEvent");
  ASSERT_TRUE(host->journal().waitFor("safetyFileDoneEvent", 2, kPatience));

  std::vector<std::string> expected(old.begin() + 5, old.end());
  const auto files = mp4Files(storage + "events");
  ASSERT_EQ(files.size(), 21u);
  std::vector<std::string> kept;
  std::copy_if(files.begin(), files.end(), std::back_inserter(kept),
               [](const std::string& name) { return name.rfind("Event_old-", 0) == 0; });
  EXPECT_EQ(kept, expected);
  EXPECT_TRUE(std::filesystem::exists(storage + "events/notes.txt"));
}

// Names carry the time to the second: a file begun in the second of an earlier one takes the
// next second whose name is free and never replaces the earlier file.
TEST_F(EventSubsystemTest, NewFileNeverReplacesOneOfTheSameSecond) {
  serveStreams();
  build(10, 0);
  warmUp();
  std::this_thread::sleep_for(kPreEvent);
  // Every name of the next seconds is taken, 3 s more than the threat will need.
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> taken;
  for (int second = 0; second < 5; ++second) {
    const std::string name =
        "Event_" + Quelda::getTimeStampedFormattedString(false, now + std::chrono::seconds(second)) + ".mp4";
    std::ofstream(storage + "events/" + name) << "earlier";
    taken.push_back(name);
  }
  host->fire("lowThreatEvent");
  std::this_thread::sleep_for(1500ms);
  host->fire("safetyEndedEvent");
  ASSERT_TRUE(host->journal().waitFor("safetyFileDoneEvent", 2, kPatience));
  const auto files = mp4Files(storage + "events");
  ASSERT_EQ(files.size(), taken.size() + 1);
  for (const auto& name : taken) EXPECT_EQ(readFile(storage + "events/" + name), "earlier") << name;
  std::vector<std::string> fresh;
  std::set_difference(files.begin(), files.end(), taken.begin(), taken.end(), std::back_inserter(fresh));
  ASSERT_EQ(fresh.size(), 1u);
  const Mp4Report report = inspectMp4(storage + "events/" + fresh.front());
  EXPECT_TRUE(report.ok) << report.errors;
  EXPECT_EQ(report.codecName, "h264");
}

// --- Critical error while a recorder waits for its stream --------------------------------

// Servers that accept and never answer hold both recorders' runs, and with them the walks of
// "EvR: Wait->Idle". The critical error ends those waits, so "Error" is reached; each idle
// state entered by its walk is left again rather than staying active under a region already
// left, and no threat records afterwards.
TEST_F(EventSubsystemTest, CriticalErrorEndsTheWaitForAStreamAndReachesError) {
  SilentServer safetyServer(kSafetyPort), emissionsServer(kEmissionsPort);
  build(2, 1);
  warmUp(false);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(countLines(9, "Event Recorder - Idle::entry()"), 0u);
  const auto before = Clock::now();
  host->fire("criticalErrorEvent");
  const auto deadline = Clock::now() + 10s;
  while (countLines(9, "Event Recorder - Idle::exit()") < 2 && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_LT(Clock::now() - before, 5s);
  EXPECT_EQ(countLines(9, "Event Recorder - Idle::entry()"), 2u);
  EXPECT_EQ(countLines(9, "Event Recorder - Idle::exit()"), 2u);
  host->fire("highThreatEvent");
  host->fire("emissionsAlarmEvent");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(countLines(9, "Event Recorder - Running::entry()"), 0u);
  auto leaving = std::async(std::launch::async, [this] {
    sub.reset();
    host.reset();
  });
  EXPECT_EQ(leaving.wait_for(10s), std::future_status::ready);
}

// --- Release while files are closing -----------------------------------------------------

// Counts the firings of the events it is registered on, whoever owns them.
class FiringCounter : public TARN::ITriggerable {
public:
  void trigger(std::weak_ptr<TARN::Trigger>) override { ++count; }
  std::atomic<unsigned> count{0};
};

// Both files are stopped by the release itself, the recorders' file-done callbacks still to
// come: whatever comes while and after the sub-system goes fires nothing freed and nothing
// at all once it is gone.
TEST_F(EventSubsystemTest, ReleasedWhileFilesCloseFiresNothingAfterwards) {
  serveStreams();
  build(10, 1);
  warmUp();
  std::this_thread::sleep_for(kPreEvent);
  host->fire("lowThreatEvent");
  host->fire("emissionsAlarmEvent");
  std::this_thread::sleep_for(1500ms);
  auto counter = std::make_shared<FiringCounter>();
  sub->safetyFileDoneEvent->addListener(counter);
  sub->emissionsFileDoneEvent->addListener(counter);
  std::weak_ptr<EventRecorderSubsystem> gone = sub;
  sub.reset();
  auto releasing = std::async(std::launch::async, [this] { host.reset(); });
  ASSERT_EQ(releasing.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(gone.expired());
  const unsigned atRelease = counter->count;
  EXPECT_LE(atRelease, 2u);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(counter->count, atRelease);
}

// --- End to end ---------------------------------------------------------------------------

// A threat and an emissions alarm on live streams: each leaves a complete MP4 that an
// independent reader decodes, from a key frame, with video from before the event and up to
// its end.
TEST_F(EventSubsystemTest, ThreatAndAlarmLeaveCompleteFilesWithPreEventVideo) {
  serveStreams();
  build(10, 1);
  warmUp();
  std::this_thread::sleep_for(4s);
  const int safetyAtStart = static_cast<int>(safetyStream->lastPushed());
  const int emissionsAtStart = static_cast<int>(emissionsStream->lastPushed());
  host->fire("highThreatEvent");
  host->fire("emissionsAlarmEvent");
  std::this_thread::sleep_for(3s);
  host->fire("safetyEndedEvent");
  host->fire("emissionsAlarmEndedEvent");
  ASSERT_TRUE(host->journal().waitFor("safetyFileDoneEvent", 2, kPatience));
  ASSERT_TRUE(host->journal().waitFor("emissionsFileDoneEvent", 2, kPatience));
  ASSERT_TRUE(waitThumbnailRuns(4));

  for (const auto& [folder, atStart] : {std::pair{std::string("events"), safetyAtStart},
                                        std::pair{std::string("emissions"), emissionsAtStart}}) {
    const auto files = mp4Files(storage + folder);
    ASSERT_EQ(files.size(), 1u) << folder;
    const Mp4Report report = inspectMp4(storage + folder + "/" + files.front());
    EXPECT_TRUE(report.ok) << report.errors;
    EXPECT_EQ(report.errors, "");
    EXPECT_NE(report.formatName.find("mp4"), std::string::npos) << report.formatName;
    EXPECT_EQ(report.codecName, "h264");
    ASSERT_FALSE(report.numbers.empty());
    ASSERT_FALSE(report.keyFrames.empty());
    EXPECT_TRUE(report.keyFrames.front());
    EXPECT_TRUE(std::none_of(report.numbers.begin(), report.numbers.end(), [](int n) { return n < 0; }));
    EXPECT_TRUE(std::is_sorted(report.numbers.begin(), report.numbers.end()));
    // At least a second of video from before the event, and the event itself.
    EXPECT_LE(report.numbers.front(), atStart - static_cast<int>(kFps)) << folder;
    EXPECT_GT(report.numbers.back(), atStart) << folder;
  }
}

}  // namespace
}  // namespace evrectest
