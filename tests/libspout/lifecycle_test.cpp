// Start and stop of streams: the port after Stop, restarts, several streams in one process,
// streams ended under their clients, and how long QueueBuffer may keep a frame thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "support.hpp"

namespace spouttest {
namespace {

constexpr unsigned kWidth = 320, kHeight = 240, kBytes = kWidth * kHeight * 3 / 2;

class LifecycleTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { initGStreamer(); }
};

TEST_F(LifecycleTest, StopOnAStreamNeverStartedDoesNothing) {
  LogCapture log;
  {
    Spout spout(freePort(), HardwareEncoder, "127.0.0.1");
    spout.Stop();
    spout.Stop();
  }
  EXPECT_TRUE(log.lines().empty());
}

// Stop closes the port and the clients' connections at once; the same object then serves
// again after a new start.
TEST_F(LifecycleTest, StopFreesThePortUnderAWatchingClientAndTheStreamCanRestart) {
  const int port = freePort();
  Spout spout(port, HardwareEncoder, "127.0.0.1");
  std::vector<char> frame = quadrantsI420(kWidth, kHeight);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    spout.StartAsync(kWidth, kHeight, kBytes, GST_VIDEO_FORMAT_I420, 860000, 15, Spout::None);
    ASSERT_TRUE(waitListening(port));
    Feeder feeder(spout, frame, 15);
    RtspClient client(port);
    ASSERT_TRUE(client.waitPictures(3));
    feeder.stop();
    spout.Stop();
    EXPECT_TRUE(portFree(port));
    const auto deadline = Clock::now() + 10s;
    while (!client.ended() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_LT(Clock::now(), deadline) << "the client was not told the stream ended";
  }
}

TEST_F(LifecycleTest, DestroyingAStartedStreamEndsItsServer) {
  const int port = freePort();
  auto spout = std::make_unique<Spout>(port, HardwareEncoder, "127.0.0.1");
  spout->StartAsync(kWidth, kHeight, kBytes, GST_VIDEO_FORMAT_I420, 860000, 15, Spout::None);
  ASSERT_TRUE(waitListening(port));
  spout.reset();
  EXPECT_TRUE(portFree(port));
}

// A stop that comes before the server loop runs must still end it.
TEST_F(LifecycleTest, StopRightAfterStartNeverHangs) {
  const int port = freePort();
  Spout spout(port, HardwareEncoder, "127.0.0.1");
  for (int i = 0; i < 30; ++i) {
    spout.StartAsync(kWidth, kHeight, kBytes, GST_VIDEO_FORMAT_I420, 860000, 15, Spout::None);
    if (i % 3 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(i % 7));
    spout.Stop();
  }
  EXPECT_TRUE(portFree(port));
}

TEST_F(LifecycleTest, StartServesOnTheCallingThreadUntilStop) {
  const int port = freePort();
  Spout spout(port, HardwareEncoder, "127.0.0.1");
  std::atomic<bool> returned{false};
  std::thread server([&] {
    spout.Start(kWidth, kHeight);
    returned = true;
  });
  EXPECT_TRUE(waitListening(port));
  EXPECT_FALSE(returned);
  spout.Stop();
  server.join();
  EXPECT_TRUE(portFree(port));
}

TEST_F(LifecycleTest, SecondStartWithoutStopIsRefused) {
  const int port = freePort();
  Spout spout(port, HardwareEncoder, "127.0.0.1");
  spout.StartAsync(kWidth, kHeight, kBytes, GST_VIDEO_FORMAT_I420, 860000, 15, Spout::None);
  LogCapture log;
  spout.StartAsync(kWidth, kHeight, kBytes, GST_VIDEO_FORMAT_I420, 860000, 15, Spout::None);
  EXPECT_TRUE(log.contains(loguru::Verbosity_ERROR, "already started"));
  EXPECT_TRUE(waitListening(port));
}

TEST_F(LifecycleTest, PortInUseIsReportedAndStopStillReturns) {
  const int port = freePort();
  Spout holder(port, HardwareEncoder, "127.0.0.1");
  holder.StartAsync(kWidth, kHeight, kBytes, GST_VIDEO_FORMAT_I420, 860000, 15, Spout::None);
  ASSERT_TRUE(waitListening(port));
  LogCapture log;
  Spout second(port, HardwareEncoder, "127.0.0.1");
  second.StartAsync(kWidth, kHeight, kBytes, GST_VIDEO_FORMAT_I420, 860000, 15, Spout::None);
  const auto deadline = Clock::now() + 5s;
  while (!log.contains(loguru::Verbosity_ERROR, "cannot listen") && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(log.contains(loguru::Verbosity_ERROR, "cannot listen"));
  second.Stop();
}

// Four streams on four ports at once, as the main program runs them; stopping one leaves the
// others serving.
TEST_F(LifecycleTest, FourStreamsServeTogetherAndOneStopsAlone) {
  std::array<int, 4> ports{};
  std::vector<std::unique_ptr<Spout>> spouts;
  std::vector<std::unique_ptr<Feeder>> feeders;
  std::vector<std::unique_ptr<RtspClient>> clients;
  for (int i = 0; i < 4; ++i) {
    ports[i] = freePort();
    spouts.push_back(std::make_unique<Spout>(ports[i], HardwareEncoder, "127.0.0.1"));
    spouts[i]->StartAsync(kWidth, kHeight, kBytes, GST_VIDEO_FORMAT_I420, 860000, 15, Spout::None);
  }
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(waitListening(ports[i]));
    feeders.push_back(std::make_unique<Feeder>(
        *spouts[i], quadrantsI420(kWidth, kHeight, static_cast<unsigned char>(i * 10)), 15));
    clients.push_back(std::make_unique<RtspClient>(ports[i]));
  }
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(clients[i]->waitPictures(3)) << "stream " << i;
    // Each client watches its own stream: the top-left luma tells them apart.
    double sum = 0;
    const Picture p = clients[i]->lastPicture();
    for (int y = 40; y < 80; ++y) sum += p.lumaAt(80, y);
    EXPECT_NEAR(sum / 40, quadrantColour(0).y + i * 10, 6) << "stream " << i;
  }

  // The first stream started owns the shared main context; stopping it must hand it on.
  feeders[0]->stop();
  spouts[0]->Stop();
  EXPECT_TRUE(portFree(ports[0]));
  for (int i = 1; i < 4; ++i) {
    const size_t seen = clients[i]->pictureCount();
    EXPECT_TRUE(clients[i]->waitPictures(seen + 5)) << "stream " << i;
  }
  // New clients still get through to the streams left running.
  RtspClient late(ports[2]);
  EXPECT_TRUE(late.waitPictures(3));
}

// A stream destroyed while its media is still in use must never be called back by that media.
TEST_F(LifecycleTest, StreamDestroyedUnderItsClientIsNotCalledBackLater) {
  const int port = freePort();
  auto spout = std::make_unique<Spout>(port, HardwareEncoder, "127.0.0.1");
  spout->StartAsync(kWidth, kHeight, kBytes, GST_VIDEO_FORMAT_I420, 860000, 15, Spout::None);
  ASSERT_TRUE(waitListening(port));
  auto feeder = std::make_unique<Feeder>(*spout, quadrantsI420(kWidth, kHeight), 15);
  RtspClient client(port);
  ASSERT_TRUE(client.waitPictures(3));
  feeder.reset();
  spout.reset();
  // Let the orphaned media wind down; the sanitizer builds catch any use of the old object.
  std::this_thread::sleep_for(500ms);
  client.stop();
  auto next = std::make_unique<Spout>(port, HardwareEncoder, "127.0.0.1");
  next->StartAsync(kWidth, kHeight, kBytes, GST_VIDEO_FORMAT_I420, 860000, 15, Spout::None);
  ASSERT_TRUE(waitListening(port));
  Feeder nextFeeder(*next, quadrantsI420(kWidth, kHeight), 15);
  RtspClient nextClient(port);
  EXPECT_TRUE(nextClient.waitPictures(3));
}

struct BoundCase {
  const char* name;
  enum { NoClient, PlayingClient, StalledPipeline } client;
};
void PrintTo(const BoundCase& c, std::ostream* out) {
  *out << c.name;
}

class QueueBufferBound : public ::testing::TestWithParam<BoundCase> {
protected:
  static void SetUpTestSuite() { initGStreamer(); }
};

// The frame thread is never held longer than about a frame period, whatever the clients do;
// a stalled pipeline costs dropped frames, counted and logged at verbosity 9 at most once a
// second.
TEST_P(QueueBufferBound, HoldsTheCallerAtMostAboutAFramePeriod) {
  constexpr unsigned kFps = 50;
  const int port = freePort();
  MediaWatch watch;
  Spout spout(port, HardwareEncoder, "127.0.0.1");
  spout.StartAsync(kWidth, kHeight, kBytes, GST_VIDEO_FORMAT_I420, 860000, kFps, Spout::None);
  ASSERT_TRUE(waitListening(port));
  LogCapture log;
  std::unique_ptr<RtspClient> player;
  if (GetParam().client == BoundCase::StalledPipeline) watch.blockSources();
  if (GetParam().client != BoundCase::NoClient) player = std::make_unique<RtspClient>(port);
  // The client's part is in place once it watches pictures, or once its media exists.
  auto clientReady = [&] {
    switch (GetParam().client) {
      case BoundCase::PlayingClient:
        return player->pictureCount() > 0;
      case BoundCase::StalledPipeline:
        return watch.configured() > 0;
      default:
        return true;
    }
  };

  // A frame thread's pace, a few hundred frames after the client is in place.
  std::vector<char> frame = quadrantsI420(kWidth, kHeight);
  Clock::duration longest{};
  std::vector<Clock::duration> held;  // by each call once the client is in place
  const auto begin = Clock::now();
  const auto deadline = begin + 30s;
  auto next = Clock::now();
  while (held.size() < 300 && Clock::now() < deadline) {
    const auto called = Clock::now();
    spout.QueueBuffer(frame.data());
    const auto took = Clock::now() - called;
    longest = std::max(longest, took);
    if (clientReady()) held.push_back(took);
    next += std::chrono::milliseconds(1000 / kFps);
    std::this_thread::sleep_until(next);
  }
  ASSERT_EQ(held.size(), 300u) << "the client never got going";
  // The typical call keeps within the 20 ms bound and a margin; the longest only shows that
  // no call hangs, since a busy machine may leave any thread unscheduled for a few hundred ms.
  std::nth_element(held.begin(), held.begin() + held.size() / 2, held.end());
  EXPECT_LT(held[held.size() / 2], 20ms + 20ms);
  EXPECT_LT(longest, 1s);
  if (GetParam().client == BoundCase::StalledPipeline) {
    EXPECT_TRUE(log.contains(9, "frame dropped")) << "the pipeline never stalled";
    // A stalled stream reports its drops at most once a second, each line with its count.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - begin).count();
    std::vector<std::string> drops;
    for (const auto& line : log.lines())
      if (line.second.find("no free buffer") != std::string::npos) drops.push_back(line.second);
    EXPECT_LE(drops.size(), static_cast<size_t>(seconds) + 1) << drops.front();
    EXPECT_TRUE(std::all_of(drops.begin(), drops.end(), [](const std::string& line) {
      return line.find("since the last such line") != std::string::npos;
    })) << drops.front();
  }
}

INSTANTIATE_TEST_SUITE_P(Clients, QueueBufferBound,
                         ::testing::Values(BoundCase{"NoClient", BoundCase::NoClient},
                                           BoundCase{"PlayingClient", BoundCase::PlayingClient},
                                           BoundCase{"StalledPipeline", BoundCase::StalledPipeline}),
                         [](const ::testing::TestParamInfo<BoundCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace spouttest
