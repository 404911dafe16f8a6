// Event recorder on a real RTSP stream of numbered frames: going live, files with pre-event
// video read back by ffprobe and ffmpeg, files back to back, and stream failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>

#include "libspout/support.hpp"
#include "quelda/recording/EventRecorder.hpp"
#include "recorder_support.hpp"

namespace evrectest {
namespace {

constexpr const char* kErrorLine = "Event recorder encountered an internal error.";
// Once live, this long until the queue surely holds its full 10 s (the RTSP client's jitter
// buffer delays the stream by 2 s).
constexpr auto kFillTime = 13s;
// The most the stream's delay may be: the client's jitter buffer holds 2 s.
constexpr auto kSettleTime = 3s;
constexpr int kMaxLatency = 3 * kFps;  // in frames
// The encoder sends a key frame every kFps frames it gets, so a file begins up to a key
// interval after the oldest buffered frame.
constexpr int kKeyInterval = kFps;
// Video kept from before a start.
constexpr double kPreEventSeconds = 10;

// Numbers of the frames pushed last when a file was started and when it was stopped.
struct Span {
  int atStart, atStop;
};

class EventRecorderTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { spouttest::initGStreamer(); }

  void TearDown() override {
    recorder.reset();
    stream.reset();
  }

  // A recorder on `url`, counting its files in `done`.
  void makeRecorder(const std::string& url) {
    recorder = std::make_unique<Quelda::EventRecorder>(url, [this] { done.onFileDone(); });
  }

  // Serves a numbered stream and brings a recorder on it into service; the priming file is
  // closed on return.
  void goLive(Pacing pacing = Pacing::Even) {
    stream = std::make_unique<NumberedStream>(pacing);
    makeRecorder(stream->url());
    ASSERT_TRUE(recorder->run());
    ASSERT_TRUE(done.waitCalls(1));
  }

  Span record(const std::string& path, std::chrono::milliseconds length) {
    Span span{};
    span.atStart = static_cast<int>(stream->lastPushed());
    recorder->startRecording(path);
    std::this_thread::sleep_for(length);
    span.atStop = static_cast<int>(stream->lastPushed());
    recorder->stopRecording();
    return span;
  }

  std::string pathOf(const std::string& name) const { return dir.path() + "/" + name; }

  TempDir dir;
  FileDoneLog done;
  std::unique_ptr<NumberedStream> stream;
  std::unique_ptr<Quelda::EventRecorder> recorder;
};

// A complete MP4 file of H.264 whose samples each have a decode time of their own, in order,
// and whose frames all decode, in order, from a key frame on.
void expectPlayable(const Mp4Report& report) {
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.errors, "");
  EXPECT_NE(report.formatName.find("mp4"), std::string::npos) << report.formatName;
  EXPECT_EQ(report.codecName, "h264");
  EXPECT_EQ(report.decodeTimes.size(), report.numbers.size());
  const auto unordered = std::adjacent_find(report.decodeTimes.begin(), report.decodeTimes.end(),
                                            [](long long a, long long b) { return a < 0 || b <= a; });
  EXPECT_TRUE(unordered == report.decodeTimes.end())
      << "sample " << (unordered - report.decodeTimes.begin()) << " at " << *unordered << ", the next at "
      << *(unordered + 1);
  ASSERT_FALSE(report.numbers.empty());
  EXPECT_EQ(report.numbers.size(), report.keyFrames.size());
  EXPECT_TRUE(report.keyFrames.front());
  EXPECT_TRUE(std::none_of(report.numbers.begin(), report.numbers.end(), [](int n) { return n < 0; }));
  EXPECT_TRUE(std::is_sorted(report.numbers.begin(), report.numbers.end()));
  EXPECT_EQ(std::adjacent_find(report.numbers.begin(), report.numbers.end()), report.numbers.end());
}

// Frame numbers from one key frame to the next, the most in the file and at least kKeyInterval:
// on a loaded machine the stream's source drops frames that find no free buffer, and the
// encoder, counting the frames it gets, then sends key frames more than a second apart.
int keyInterval(const Mp4Report& report) {
  int longest = kKeyInterval;
  int lastKey = -1;
  for (size_t i = 0; i < std::min(report.numbers.size(), report.keyFrames.size()); ++i) {
    if (!report.keyFrames[i]) continue;
    if (lastKey >= 0) longest = std::max(longest, report.numbers[i] - lastKey);
    lastKey = report.numbers[i];
  }
  return longest;
}

// Longest steps, in seconds, between the file's frames up to index `last`: from one frame to
// the next, and from one key frame to the next (at least a frame period and a key interval).
struct Steps {
  double frame, key;
};
Steps longestSteps(const Mp4Report& report, size_t last) {
  Steps steps{1.0 / kFps, static_cast<double>(kKeyInterval) / kFps};
  double lastKey = -1;
  for (size_t i = 0; i <= last && i < std::min(report.decodeTimes.size(), report.keyFrames.size()); ++i) {
    const double time = static_cast<double>(report.decodeTimes[i]) * report.timeBase;
    if (i > 0)
      steps.frame =
          std::max(steps.frame, time - static_cast<double>(report.decodeTimes[i - 1]) * report.timeBase);
    if (!report.keyFrames[i]) continue;
    if (lastKey >= 0) steps.key = std::max(steps.key, time - lastKey);
    lastKey = time;
  }
  return steps;
}

// The file ends at the stop: its last frame is what had reached the recorder by then.
void expectEndsAtStop(const Mp4Report& report, Span span) {
  const int latency = span.atStop - report.numbers.back();
  EXPECT_GE(latency, 0);
  EXPECT_LE(latency, kMaxLatency);
}

TEST_F(EventRecorderTest, RunReturnsLiveAfterOneDummyFile) {
  goLive();
  // A stop without a file makes none.
  recorder->stopRecording();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(done.calls(), 1u);
  EXPECT_TRUE(dir.entries().empty());
}

TEST_F(EventRecorderTest, FileBeginsWithAKeyFrameAtMostTenSecondsBeforeTheStart) {
  goLive();
  std::this_thread::sleep_for(kFillTime);
  // The source stalls before the start until all it sent has reached the recorder: the newest
  // frame at the start is then known, however much the stream's delay varies on a busy machine.
  stream->hold(true);
  std::this_thread::sleep_for(kSettleTime);
  const std::string path = pathOf("Event.mp4");
  Span span{};
  span.atStart = static_cast<int>(stream->lastPushed());
  recorder->startRecording(path);
  stream->hold(false);
  std::this_thread::sleep_for(2s);
  span.atStop = static_cast<int>(stream->lastPushed());
  recorder->stopRecording();
  ASSERT_TRUE(done.waitCalls(2));
  const Mp4Report report = inspectMp4(path);
  expectPlayable(report);
  ASSERT_FALSE(report.numbers.empty());
  ASSERT_GT(report.timeBase, 0);
  expectEndsAtStop(report, span);
  // The video before the start in the file's own times, from its first frame to the newest
  // sent before the stall.
  const auto after = std::upper_bound(report.numbers.begin(), report.numbers.end(), span.atStart);
  ASSERT_NE(after, report.numbers.begin());
  const size_t newest = static_cast<size_t>(after - report.numbers.begin()) - 1;
  ASSERT_LT(newest, report.decodeTimes.size());
  const double preEvent =
      static_cast<double>(report.decodeTimes[newest] - report.decodeTimes.front()) * report.timeBase;
  // The queue takes a frame in before it drops the oldest beyond its 10 s; the file begins at
  // the first key frame that the queue holds.
  const Steps steps = longestSteps(report, newest);
  EXPECT_LE(preEvent, kPreEventSeconds + steps.frame)
      << "frames " << report.numbers.front() << " to " << report.numbers[newest];
  EXPECT_GE(preEvent, kPreEventSeconds - steps.key - 2 * steps.frame)
      << "frames " << report.numbers.front() << " to " << report.numbers[newest] << ", key interval "
      << steps.key << " s";
}

// A frame thread catching up after a stall sends two frames a fraction of a millisecond apart,
// or at one time: both reach the file, each with a decode time of its own.
TEST_F(EventRecorderTest, FramesSentBackToBackKeepTimesOfTheirOwn) {
  goLive(Pacing::Pairs);
  const std::string path = pathOf("Event.mp4");
  record(path, 3s);
  ASSERT_TRUE(done.waitCalls(2));
  const Mp4Report report = inspectMp4(path);
  expectPlayable(report);
}

TEST_F(EventRecorderTest, StopReturnsAtOnceAndTheCallbackComesWithTheFileComplete) {
  goLive();
  const std::string path = pathOf("Event.mp4");
  done.watch(path);
  recorder->startRecording(path);
  std::this_thread::sleep_for(2s);
  // Until it is finished, the file is recognisably unfinished.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::exists(path + ".part"));
  const auto before = Clock::now();
  recorder->stopRecording();
  EXPECT_LT(Clock::now() - before, 500ms);
  ASSERT_TRUE(done.waitCalls(2));
  EXPECT_FALSE(std::filesystem::exists(path + ".part"));
  // As it was when the callback came: complete, and nothing written to it afterwards.
  const std::string atCallback = done.snapshotAtLastCall();
  EXPECT_EQ(atCallback, readFile(path));
  const std::string copy = pathOf("copy.mp4");
  std::ofstream(copy, std::ios::binary) << atCallback;
  expectPlayable(inspectMp4(copy));
}

// What the recorder is doing when it is destroyed.
struct DestructionCase {
  const char* name;
  bool stopped;  // the file was stopped just before, else it is still being written
};

class DestructionTest : public EventRecorderTest, public ::testing::WithParamInterface<DestructionCase> {};

// A file stopped just before the recorder goes (the sub-system leaving its recording state at
// shut-down) is finished under its name; one still being written is left as "<name>.part".
TEST_P(DestructionTest, LeavesAFinishedFileOrARecognisablyUnfinishedOne) {
  goLive();
  const std::string path = pathOf("Event.mp4");
  recorder->startRecording(path);
  std::this_thread::sleep_for(2s);
  if (GetParam().stopped) recorder->stopRecording();
  recorder.reset();
  if (GetParam().stopped) {
    expectPlayable(inspectMp4(path));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"Event.mp4"});
  } else {
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"Event.mp4.part"});
  }
}

INSTANTIATE_TEST_SUITE_P(Destruction, DestructionTest,
                         ::testing::Values(DestructionCase{"RightAfterAStop", true},
                                           DestructionCase{"WhileRecording", false}),
                         [](const ::testing::TestParamInfo<DestructionCase>& param) {
                           return param.param.name;
                         });

struct BackToBackCase {
  const char* name;
  // Pause between the first file's stop and the second file's start; 0: at once, while the
  // first file is still being closed.
  std::chrono::milliseconds gap;
};

class BackToBackTest : public EventRecorderTest, public ::testing::WithParamInterface<BackToBackCase> {};

// The second file continues where the first ended: it holds what was buffered while the
// first was closing and during the gap, from the next key frame on.
TEST_P(BackToBackTest, SecondFileHoldsTheVideoBufferedSinceTheFirst) {
  goLive();
  const std::string first = pathOf("Event_1.mp4");
  const std::string second = pathOf("Event_2.mp4");
  const Span firstSpan = record(first, 2s);
  if (GetParam().gap.count() > 0) {
    ASSERT_TRUE(done.waitCalls(2));
    std::this_thread::sleep_for(GetParam().gap);
  }
  const Span secondSpan = record(second, 2s);
  ASSERT_TRUE(done.waitCalls(3));

  const Mp4Report a = inspectMp4(first);
  const Mp4Report b = inspectMp4(second);
  expectPlayable(a);
  expectPlayable(b);
  ASSERT_FALSE(a.numbers.empty());
  ASSERT_FALSE(b.numbers.empty());
  expectEndsAtStop(a, firstSpan);
  expectEndsAtStop(b, secondSpan);
  EXPECT_GT(b.numbers.front(), a.numbers.back());
  EXPECT_LE(b.numbers.front() - a.numbers.back(), std::max(keyInterval(a), keyInterval(b)) + 1)
      << "first file ends with " << a.numbers.back() << ", second begins with " << b.numbers.front();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(done.calls(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Gaps, BackToBackTest,
                         ::testing::Values(BackToBackCase{"StartedWhileTheFirstIsClosing", 0ms},
                                           BackToBackCase{"StartedThreeSecondsAfterTheFirstClosed", 3000ms}),
                         [](const ::testing::TestParamInfo<BackToBackCase>& param) {
                           return param.param.name;
                         });

TEST_F(EventRecorderTest, ServerStoppedMidStreamLogsTheErrorOnce) {
  spouttest::LogCapture log;
  goLive();
  stream->stop();
  const auto errors = [&log] {
    const auto lines = log.lines();
    return std::count_if(lines.begin(), lines.end(), [](const auto& line) {
      return line.first == loguru::Verbosity_ERROR && line.second == kErrorLine;
    });
  };
  const auto deadline = Clock::now() + 60s;
  while (errors() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(errors(), 1);
  // While the stream is gone the recorder takes calls and writes nothing; its attempts to
  // pull the stream again log no further error.
  recorder->startRecording(pathOf("Event.mp4"));
  recorder->stopRecording();
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(done.calls(), 1u);
  EXPECT_EQ(errors(), 1);
  EXPECT_TRUE(dir.entries().empty());
}

// How the stream goes away in the middle of a file.
struct OutageCase {
  const char* name;
  bool during;  // the stream goes away while a file is written, else between files
};

class OutageTest : public EventRecorderTest, public ::testing::WithParamInterface<OutageCase> {};

// The server goes away and comes back on its port: the file being written is finished under
// its name, a file asked for while the stream is gone begins once it is back, and both play.
TEST_P(OutageTest, RecordsAgainOnceTheStreamIsBack) {
  spouttest::LogCapture log;
  const int port = spouttest::freePort();
  stream = std::make_unique<NumberedStream>(Pacing::Even, port);
  makeRecorder(stream->url());
  ASSERT_TRUE(recorder->run());
  ASSERT_TRUE(done.waitCalls(1));
  const std::string cut = pathOf("Cut.mp4");
  unsigned files = 1;
  if (GetParam().during) {
    recorder->startRecording(cut);
    std::this_thread::sleep_for(3s);
  }
  stream->stop();
  if (GetParam().during) {
    ASSERT_TRUE(done.waitCalls(++files));
    expectPlayable(inspectMp4(cut));
  }
  std::this_thread::sleep_for(1s);
  const std::string after = pathOf("After.mp4");
  recorder->startRecording(after);
  stream = std::make_unique<NumberedStream>(Pacing::Even, port);
  // The rebuilt pipeline's dummy file, then the file asked for.
  ASSERT_TRUE(done.waitCalls(++files, 40000ms));
  EXPECT_TRUE(
      log.contains(loguru::Verbosity_INFO, "Event recorder on " + stream->url() + ": the stream is back."));
  std::this_thread::sleep_for(3s);
  recorder->stopRecording();
  ASSERT_TRUE(done.waitCalls(++files));
  const Mp4Report report = inspectMp4(after);
  expectPlayable(report);
  for (const auto& entry : dir.entries()) EXPECT_EQ(entry.find(".part"), std::string::npos) << entry;
}

INSTANTIATE_TEST_SUITE_P(Outages, OutageTest,
                         ::testing::Values(OutageCase{"WhileAFileIsWritten", true},
                                           OutageCase{"BetweenFiles", false}),
                         [](const ::testing::TestParamInfo<OutageCase>& param) { return param.param.name; });

TEST_F(EventRecorderTest, RunFailsWhenNoServerListens) {
  spouttest::LogCapture log;
  makeRecorder(spouttest::urlOf(spouttest::freePort()));
  auto running = std::async(std::launch::async, [this] { return recorder->run(); });
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(running.get());
  EXPECT_TRUE(log.contains(loguru::Verbosity_ERROR, kErrorLine));
  EXPECT_EQ(done.calls(), 0u);
  // Nothing to record, and nothing hangs.
  recorder->startRecording(pathOf("Event.mp4"));
  recorder->stopRecording();
  EXPECT_TRUE(dir.entries().empty());
}

// A stream absent when the recorder starts is pulled again, as one lost later is: once it is
// there, the next file is recorded.
TEST_F(EventRecorderTest, RecordsOnceAStreamAbsentAtStartIsThere) {
  const int port = spouttest::freePort();
  makeRecorder(spouttest::urlOf(port));
  auto running = std::async(std::launch::async, [this] { return recorder->run(); });
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(running.get());
  stream = std::make_unique<NumberedStream>(Pacing::Even, port);
  const std::string path = pathOf("Event.mp4");
  recorder->startRecording(path);
  // The dummy file of the pipeline that found the stream, then the file asked for.
  ASSERT_TRUE(done.waitCalls(1, 40000ms));
  std::this_thread::sleep_for(3s);
  recorder->stopRecording();
  ASSERT_TRUE(done.waitCalls(2));
  expectPlayable(inspectMp4(path));
}

// What ends a run() that waits for a server that accepts and never answers.
struct RunEndCase {
  const char* name;
  bool destroy;  // destroy the recorder, else cancel the run
};

class RunEndTest : public EventRecorderTest, public ::testing::WithParamInterface<RunEndCase> {};

TEST_P(RunEndTest, EndsARunWaitingForAServerThatNeverAnswers) {
  SilentServer server;
  makeRecorder(server.url());
  Quelda::EventRecorder* waiting = recorder.get();
  auto running = std::async(std::launch::async, [waiting] { return waiting->run(); });
  EXPECT_EQ(running.wait_for(1s), std::future_status::timeout);
  auto ending = std::async(std::launch::async, [this] {
    if (GetParam().destroy)
      recorder.reset();
    else
      recorder->cancelRun();
  });
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(running.get());
  EXPECT_EQ(ending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.calls(), 0u);
  if (recorder) {
    // A cancelled recorder takes calls and records nothing.
    recorder->startRecording(pathOf("Event.mp4"));
    recorder->stopRecording();
    EXPECT_TRUE(dir.entries().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, RunEndTest,
                         ::testing::Values(RunEndCase{"Destruction", true},
                                           RunEndCase{"Cancellation", false}),
                         [](const ::testing::TestParamInfo<RunEndCase>& param) { return param.param.name; });

}  // namespace
}  // namespace evrectest
