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
// Bounds in frames. The client's jitter buffer holds 2 s; the encoder sends a key frame every
// second, so a file begins up to a second after the oldest buffered frame.
constexpr int kMaxLatency = 3 * kFps;
constexpr int kKeyInterval = kFps;
constexpr int kPreEventMax = 10 * kFps;
// Frames by which the stream's delay may differ between two moments.
constexpr int kJitter = 3;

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

// The file ends at the stop: its last frame is what had reached the recorder by then.
// Returns the stream's delay in frames.
int expectEndsAtStop(const Mp4Report& report, Span span) {
  const int latency = span.atStop - report.numbers.back();
  EXPECT_GE(latency, 0);
  EXPECT_LE(latency, kMaxLatency);
  return latency;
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
  const std::string path = pathOf("Event.mp4");
  const Span span = record(path, 2s);
  ASSERT_TRUE(done.waitCalls(2));
  const Mp4Report report = inspectMp4(path);
  expectPlayable(report);
  ASSERT_FALSE(report.numbers.empty());
  const int latency = expectEndsAtStop(report, span);
  // Frames before the start: from the first one to the last that had reached the recorder.
  const int preEvent = span.atStart - latency - report.numbers.front();
  EXPECT_LE(preEvent, kPreEventMax + kJitter)
      << "first frame " << report.numbers.front() << ", start " << span.atStart;
  EXPECT_GE(preEvent, kPreEventMax - kKeyInterval - kJitter)
      << "first frame " << report.numbers.front() << ", start " << span.atStart;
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
  const auto before = Clock::now();
  recorder->stopRecording();
  EXPECT_LT(Clock::now() - before, 500ms);
  ASSERT_TRUE(done.waitCalls(2));
  // As it was when the callback came: complete, and nothing written to it afterwards.
  const std::string atCallback = done.snapshotAtLastCall();
  EXPECT_EQ(atCallback, readFile(path));
  const std::string copy = pathOf("copy.mp4");
  std::ofstream(copy, std::ios::binary) << atCallback;
  expectPlayable(inspectMp4(copy));
}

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
  EXPECT_LE(b.numbers.front() - a.numbers.back(), kKeyInterval + 1)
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
  // Without its main loop the recorder still takes calls; it only closes no more files.
  recorder->startRecording(pathOf("Event.mp4"));
  recorder->stopRecording();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(done.calls(), 1u);
}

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

TEST_F(EventRecorderTest, DestructionEndsARunWaitingForAServerThatNeverAnswers) {
  SilentServer server;
  makeRecorder(server.url());
  Quelda::EventRecorder* waiting = recorder.get();
  auto running = std::async(std::launch::async, [waiting] { return waiting->run(); });
  EXPECT_EQ(running.wait_for(1s), std::future_status::timeout);
  auto destroying = std::async(std::launch::async, [this] { recorder.reset(); });
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(running.get());
  EXPECT_EQ(destroying.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.calls(), 0u);
}

}  // namespace
}  // namespace evrectest
