// Streams pulled by real RTSP clients: decoded size, format, pixels and frame rate, time stamps,
// shared media, frames dropped while nobody watches, and clients beside one that stops reading.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace spouttest {
namespace {

class StreamTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { initGStreamer(); }

  // Starts a stream on a free loopback port and waits until it listens.
  void start(EncoderType encoder, unsigned width, unsigned height, unsigned frameBytes, GstVideoFormat format,
             unsigned fps) {
    port = freePort();
    spout = std::make_unique<Spout>(port, encoder, "127.0.0.1");
    spout->StartAsync(width, height, frameBytes, format, 860000, fps, Spout::None);
    EXPECT_TRUE(waitListening(port));
  }

  // Starts a stream of the quadrant picture announced at `fps` and feeds it at 15 frames/s.
  void startQuadrants(EncoderType encoder, unsigned width, unsigned height, unsigned fps) {
    start(encoder, width, height, width * height * 3 / 2, GST_VIDEO_FORMAT_I420, fps);
    feeder = std::make_unique<Feeder>(*spout, quadrantsI420(width, height), 15);
  }

  // Starts a stream of the grey ramp at 9 frames/s and feeds it.
  void startRamp(EncoderType encoder) {
    start(encoder, 320, 240, 320 * 240, GST_VIDEO_FORMAT_GRAY8, 9);
    feeder = std::make_unique<Feeder>(*spout, rampGray8(320, 240), 9);
  }

  void TearDown() override {
    feeder.reset();
    spout.reset();
  }

  int port = 0;
  std::unique_ptr<Spout> spout;
  std::unique_ptr<Feeder> feeder;
};

// Mean luma of a square of the picture around (cx, cy).
double meanLuma(const Picture& p, int cx, int cy, int half = 8) {
  double sum = 0;
  int n = 0;
  for (int y = cy - half; y < cy + half; ++y) {
    for (int x = cx - half; x < cx + half; ++x, ++n) sum += p.lumaAt(x, y);
  }
  return sum / n;
}

// What clients receive for each pixel format the programs push, through each launch
// description: the raw-recording tool streams the IR image as GRAY8 at 9 frames/s through the
// hardware description, the camera its colour image as I420 at 15 frames/s.
struct StreamCase {
  const char* name;
  EncoderType encoder;
  GstVideoFormat format;  // I420: the quadrants; GRAY8: the grey ramp
  unsigned width, height, fps;
  const char* decoded;  // the format a client decodes to
  const char* pixFmt;   // ffprobe's name of it
};
void PrintTo(const StreamCase& c, std::ostream* out) {
  *out << c.name;
}

class Streams : public StreamTest, public ::testing::WithParamInterface<StreamCase> {
protected:
  // Starts the case's stream and feeds its picture at the frame rate it announces.
  void startCase() {
    const StreamCase& c = GetParam();
    const bool grey = c.format == GST_VIDEO_FORMAT_GRAY8;
    start(c.encoder, c.width, c.height, grey ? c.width * c.height : c.width * c.height * 3 / 2, c.format,
          c.fps);
    feeder = std::make_unique<Feeder>(
        *spout, grey ? rampGray8(c.width, c.height) : quadrantsI420(c.width, c.height), c.fps);
  }
};

// The pushed picture, decoded: each quadrant's colour, or the ramp with no colour cast.
void expectPushedPicture(const StreamCase& c, const Picture& p) {
  const int w = static_cast<int>(c.width), h = static_cast<int>(c.height);
  ASSERT_EQ(p.width, w);
  ASSERT_EQ(p.height, h);
  ASSERT_EQ(p.format, c.decoded);
  ASSERT_FALSE(p.u.empty());
  const bool halfChroma = p.format == "I420";
  auto chroma = [&](const std::vector<uint8_t>& plane, int x, int y) {
    return halfChroma ? plane[static_cast<size_t>(y / 2 * p.uvStride + x / 2)]
                      : plane[static_cast<size_t>(y * p.uvStride + x)];
  };
  if (c.format == GST_VIDEO_FORMAT_GRAY8) {
    for (int x = 16; x < w; x += 48) {
      SCOPED_TRACE(x);
      EXPECT_NEAR(meanLuma(p, x, h / 2, 4), 16 + x * 219.0 / (w - 1), 6);
    }
    EXPECT_NEAR(chroma(p.u, w / 2, h / 2), 128, 4);
    EXPECT_NEAR(chroma(p.v, w / 2, h / 2), 128, 4);
    return;
  }
  for (int q = 0; q < 4; ++q) {
    SCOPED_TRACE(q);
    const Yuv want = quadrantColour(q);
    const int cx = (q % 2 ? 3 : 1) * w / 4, cy = (q / 2 ? 3 : 1) * h / 4;
    EXPECT_NEAR(meanLuma(p, cx, cy), want.y, 6);
    EXPECT_NEAR(chroma(p.u, cx, cy), want.u, 6);
    EXPECT_NEAR(chroma(p.v, cx, cy), want.v, 6);
  }
}

// Whether the time stamps a client read, taken from its first one, run as those of the frames
// pushed into the stream from some push on: each of the client's frames is one of the pushed
// frames, in order, within `tolerance` nanoseconds. So the client sees the stream's own time,
// frame for frame, however many frames a busy machine dropped before pushing them.
::testing::AssertionResult runsAsPushed(const std::vector<int64_t>& client,
                                        const std::vector<MediaWatch::Stamp>& pushed, int64_t tolerance) {
  if (client.size() < 5) return ::testing::AssertionFailure() << "only " << client.size() << " time stamps";
  auto matchesFrom = [&](size_t first) {
    auto since = [&](size_t i) { return static_cast<int64_t>(pushed[i].pts - pushed[first].pts); };
    size_t next = first;
    for (int64_t t : client) {
      const int64_t want = t - client[0];
      while (next < pushed.size() && since(next) < want - tolerance) ++next;
      if (next == pushed.size() || since(next) > want + tolerance) return false;
      ++next;
    }
    return true;
  };
  for (size_t first = 0; first < pushed.size(); ++first) {
    if (matchesFrom(first)) return ::testing::AssertionSuccess();
  }
  auto failure = ::testing::AssertionFailure()
                 << "no run of the " << pushed.size() << " pushed frames has the client's time stamps (ms):";
  for (int64_t t : client) failure << " " << (t - client[0]) / 1000000;
  return failure;
}

// The frame rate is read from the stream twice: as the stream describes it (what the decoder
// announces, what ffprobe gives each packet as duration), and from the time stamps the frames
// arrive with, which must be those of frames pushed one frame period long.
TEST_P(Streams, ClientDecodesThePushedPictureAtTheAnnouncedFrameRate) {
  const StreamCase& c = GetParam();
  MediaWatch watch;
  startCase();
  RtspClient client(port);
  ASSERT_TRUE(client.waitPictures(10));
  const Picture last = client.lastPicture();
  expectPushedPicture(c, last);
  EXPECT_EQ(last.fpsN, static_cast<int>(c.fps));
  EXPECT_EQ(last.fpsD, 1);
  std::vector<int64_t> stamps;
  for (GstClockTime t : client.timestamps()) {
    ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(t));
    stamps.push_back(static_cast<int64_t>(t));
  }
  const auto pushed = watch.stamps();
  for (const auto& p : pushed) EXPECT_EQ(p.duration, GST_SECOND / c.fps);
  EXPECT_TRUE(runsAsPushed(stamps, pushed, 1000000));
}

// ffprobe, a client of another make, reads the stream's description and first packets.
TEST_P(Streams, FfprobeReadsTheStreamsDescription) {
  const StreamCase& c = GetParam();
  MediaWatch watch;
  startCase();
  const std::string command =
      "timeout 30 ffprobe -v error -rtsp_transport tcp -select_streams v:0 -read_intervals %+#12 "
      "-show_entries stream=codec_name,width,height,pix_fmt,time_base:packet=pts,duration "
      "-of default=noprint_wrappers=1 " +
      urlOf(port);
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::map<std::string, std::string> fields;
  std::vector<int64_t> stamps;
  std::vector<std::string> durations;
  char line[256];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const auto eq = text.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = text.substr(0, eq), value = text.substr(eq + 1);
    if (key == "pts") {
      stamps.push_back(value == "N/A" ? -1 : std::stoll(value));
    } else if (key == "duration") {
      durations.push_back(value);
    } else {
      fields[key] = value;
    }
  }
  EXPECT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(fields["codec_name"], "h264");
  EXPECT_EQ(fields["width"], std::to_string(c.width));
  EXPECT_EQ(fields["height"], std::to_string(c.height));
  EXPECT_EQ(fields["pix_fmt"], c.pixFmt);
  // RTP's 90 kHz clock: a frame period is 90000 / fps ticks.
  ASSERT_EQ(fields["time_base"], "1/90000");
  const int period = 90000 / static_cast<int>(c.fps);
  ASSERT_EQ(durations.size(), 12u);
  for (const std::string& duration : durations) EXPECT_EQ(duration, std::to_string(period));
  std::vector<int64_t> inNs;
  for (int64_t t : stamps) {
    if (t >= 0) inNs.push_back(t * 100000 / 9);
  }
  EXPECT_TRUE(runsAsPushed(inNs, watch.stamps(), 1000000));
}

// The software description leaves the format to videoconvert and x264enc, which keep a grey
// picture's full chroma resolution; the hardware one converts to I420 first. Its encoder, left
// at its defaults, would keep every buffer of the stream's pool while looking ahead, and the
// stream would never start, even on frames it does not convert (I420).
constexpr GstVideoFormat kI420 = GST_VIDEO_FORMAT_I420, kGray8 = GST_VIDEO_FORMAT_GRAY8;
INSTANTIATE_TEST_SUITE_P(
    FormatsAndDescriptions, Streams,
    ::testing::Values(
        StreamCase{"HardwareI420At960x540", HardwareEncoder, kI420, 960, 540, 15, "I420", "yuv420p"},
        StreamCase{"HardwareGray8At320x240", HardwareEncoder, kGray8, 320, 240, 9, "I420", "yuv420p"},
        StreamCase{"SoftwareI420At320x240", SoftwareEncoder, kI420, 320, 240, 15, "I420", "yuv420p"},
        StreamCase{"SoftwareGray8At320x240", SoftwareEncoder, kGray8, 320, 240, 9, "Y444", "yuv444p"}),
    [](const ::testing::TestParamInfo<StreamCase>& param) { return std::string(param.param.name); });

TEST_F(StreamTest, FramesPushedBeforeAnyClientAreDroppedAtOnceAndSilently) {
  start(HardwareEncoder, 320, 240, 320 * 240 * 3 / 2, GST_VIDEO_FORMAT_I420, 15);
  LogCapture log;
  std::vector<char> frame = quadrantsI420(320, 240);
  const auto begin = Clock::now();
  for (int i = 0; i < 100; ++i) spout->QueueBuffer(frame.data());
  EXPECT_LT(Clock::now() - begin, 1s);
  EXPECT_TRUE(log.lines().empty());
}

// Each buffer's time stamp is the media's running time as it enters the pipeline: it starts
// near zero as the first client plays and advances with the clock; its duration is one frame
// period.
TEST_F(StreamTest, BuffersCarryTheMediasRunningTime) {
  MediaWatch watch;
  startRamp(SoftwareEncoder);
  RtspClient client(port);
  ASSERT_TRUE(client.waitPictures(4));
  const auto stamps = watch.stamps();
  ASSERT_GE(stamps.size(), 4u);
  EXPECT_LT(stamps.front().pts, 500000000u) << "the first frame's stamp, in ns";
  for (const auto& stamp : stamps) {
    EXPECT_EQ(stamp.duration, 111111111u);
    const auto sinceFirst = std::chrono::duration_cast<std::chrono::nanoseconds>(stamp.pushed - stamps.front().pushed);
    const auto stampedSince = static_cast<int64_t>(stamp.pts - stamps.front().pts);
    EXPECT_LE(stampedSince, (sinceFirst + 50ms).count());
    EXPECT_GE(stampedSince, (sinceFirst - 50ms).count());
  }
  EXPECT_EQ(watch.configured(), 1);
}

TEST_F(StreamTest, SecondClientSharesTheRunningMedia) {
  MediaWatch watch;
  startQuadrants(HardwareEncoder, 320, 240, 15);
  RtspClient first(port);
  ASSERT_TRUE(first.waitPictures(3));
  std::this_thread::sleep_for(1s);
  RtspClient second(port);
  ASSERT_TRUE(second.waitPictures(3));
  EXPECT_EQ(watch.configured(), 1);
  const auto stamps = watch.stamps();
  ASSERT_FALSE(stamps.empty());
  EXPECT_GT(stamps.back().pts, 1000000000u);
  const size_t before = first.pictureCount();
  EXPECT_TRUE(first.waitPictures(before + 3));
}

// Once the last client has left, the media goes away and frames are dropped again; the next
// client's new media restarts the time base.
TEST_F(StreamTest, NextClientAfterTheMediaWentAwayGetsAFreshMedia) {
  MediaWatch watch;
  startQuadrants(HardwareEncoder, 320, 240, 15);
  {
    RtspClient first(port);
    ASSERT_TRUE(first.waitPictures(3));
    std::this_thread::sleep_for(1s);
  }
  std::this_thread::sleep_for(500ms);
  const size_t stampsBefore = watch.stamps().size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(watch.stamps().size(), stampsBefore) << "frames still flow into a media nobody watches";

  RtspClient second(port);
  ASSERT_TRUE(second.waitPictures(3));
  EXPECT_EQ(watch.configured(), 2);
  const auto stamps = watch.stamps();
  ASSERT_GT(stamps.size(), stampsBefore);
  EXPECT_LT(stamps[stampsBefore].pts, 500000000u);
}

// A stream without a frame rate must not divide by it.
TEST_F(StreamTest, StreamWithoutFrameRateLeavesDurationsOpen) {
  MediaWatch watch;
  startQuadrants(HardwareEncoder, 320, 240, 0);
  RtspClient client(port);
  ASSERT_TRUE(client.waitPictures(3));
  const auto stamps = watch.stamps();
  ASSERT_FALSE(stamps.empty());
  for (const auto& stamp : stamps) EXPECT_EQ(stamp.duration, GST_CLOCK_TIME_NONE);
}


// Random luma and chroma: a picture the encoder cannot shrink much, so the stream is heavy.
std::vector<char> noiseI420(unsigned width, unsigned height) {
  std::vector<char> frame(width * height * 3 / 2);
  std::mt19937 random(7);
  for (char& byte : frame) byte = static_cast<char>(random() & 0xff);
  return frame;
}

// Clients beside one that stops reading: watching from before it stopped, over UDP (as the
// event recorders) or over TCP, or joining once the server's data for it has piled up.
struct StalledNeighbourCase {
  const char* name;
  const char* watcher;  // rtspsrc's protocols of the client watching from the start
  const char* joiner;   // of a client that joins once the stalled one is backed up, or none
};

void PrintTo(const StalledNeighbourCase& c, std::ostream* out) {
  *out << c.name;
}

class StalledNeighbourTest : public StreamTest, public ::testing::WithParamInterface<StalledNeighbourCase> {};

// A TCP client that stops reading loses its own data, or its connection; the media goes on
// for the other clients at the full rate (a frame dropped now and then on a loaded machine
// aside). The server sends to its TCP clients from one thread per stream that takes a new
// picture only while some TCP client can take it, and looks again only when something wakes
// it; a client that joins beside a backed-up one must wake it, or it waits for good.
TEST_P(StalledNeighbourTest, ClientThatStopsReadingDoesNotStallTheOthers) {
  const StalledNeighbourCase& c = GetParam();
  constexpr unsigned kFps = 15;
  start(SoftwareEncoder, 320, 240, 320 * 240 * 3 / 2, GST_VIDEO_FORMAT_I420, kFps);
  feeder = std::make_unique<Feeder>(*spout, noiseI420(320, 240), kFps);
  std::vector<std::unique_ptr<RtspClient>> clients;
  clients.push_back(std::make_unique<RtspClient>(port, c.watcher));
  ASSERT_TRUE(clients.back()->waitPictures(3));
  RawClient stalled(port);
  ASSERT_TRUE(stalled.playing());
  ASSERT_TRUE(stalled.waitBackedUp()) << "the server's data for the stalled client never stopped growing";
  if (c.joiner) {
    // Each control report goes to every client; two more after the stall, the server holds
    // one for the stalled client and takes no further one, so none wakes its sender again.
    RtspClient& watcher = *clients.front();
    ASSERT_TRUE(watcher.waitReports(watcher.reportCount() + 2, 20s));
    clients.push_back(std::make_unique<RtspClient>(port, c.joiner));
    ASSERT_TRUE(clients.back()->waitPictures(3)) << "a client joining beside the stalled one";
  }
  std::vector<size_t> before;
  for (auto& client : clients) before.push_back(client->pictureCount());
  std::this_thread::sleep_for(10s);
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(i ? "joiner" : "watcher");
    const size_t received = clients[i]->pictureCount() - before[i];
    EXPECT_GE(received, kFps * 10 * 8 / 10) << "pictures in 10 s beside a client that stopped reading";
  }
}

INSTANTIATE_TEST_SUITE_P(Watchers, StalledNeighbourTest,
                         ::testing::Values(StalledNeighbourCase{"OverUdp", "udp", nullptr},
                                           StalledNeighbourCase{"OverTcp", "tcp", nullptr},
                                           StalledNeighbourCase{"TcpJoiningLater", "udp", "tcp"}),
                         [](const ::testing::TestParamInfo<StalledNeighbourCase>& param) {
                           return std::string(param.param.name);
                         });

// Clients of a media whose clock did not start with its frames: one that connected while no
// frames came (the camera still starting), one that set up and played only seconds later, and
// one that paused a while. The frames' time stamps must follow the media's clock in each case,
// or its sinks hold each frame by the difference, the stream's two buffers run out and every
// client of the port gets a few frames a second, for good.
enum class ClockCase { FramesComeLater, FirstClientPlaysLater, ClientPausesAWhile };

struct LateClockCase {
  const char* name;
  ClockCase when;
  const char* protocols;  // rtspsrc's, of the client that counts the pictures; none: counted by hand
};

void PrintTo(const LateClockCase& c, std::ostream* out) {
  *out << c.name;
}

class LateClockTest : public StreamTest, public ::testing::WithParamInterface<LateClockCase> {};

TEST_P(LateClockTest, ClientsGetTheFullRate) {
  const LateClockCase& c = GetParam();
  constexpr unsigned kFps = 15;
  MediaWatch watch;
  start(HardwareEncoder, 320, 240, 320 * 240 * 3 / 2, GST_VIDEO_FORMAT_I420, kFps);
  auto feed = [&] { feeder = std::make_unique<Feeder>(*spout, noiseI420(320, 240), kFps); };
  if (c.when == ClockCase::ClientPausesAWhile) {
    // The only client pauses, so the media does; frames are counted as they arrive.
    feed();
    RawClient client(port, RawClient::Udp);
    ASSERT_TRUE(client.playing());
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(client.pause());
    std::this_thread::sleep_for(4s);
    ASSERT_TRUE(client.play());
    std::this_thread::sleep_for(2s);
    const size_t before = client.frames();
    std::this_thread::sleep_for(10s);
    EXPECT_GE(client.frames() - before, kFps * 10 * 8 / 10) << "frames in 10 s after the pause";
    return;
  }
  std::unique_ptr<RawClient> first;
  std::unique_ptr<RtspClient> client;
  if (c.when == ClockCase::FramesComeLater) {
    client = std::make_unique<RtspClient>(port, c.protocols);
    const auto until = Clock::now() + 10s;
    while (watch.configured() == 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(watch.configured(), 1) << "the client's media was never configured";
    std::this_thread::sleep_for(3s);  // the media waits for its first frame
    feed();
  } else {
    feed();
    first = std::make_unique<RawClient>(port, RawClient::Udp, 2500ms);
    ASSERT_TRUE(first->playing());
    client = std::make_unique<RtspClient>(port, c.protocols);
  }
  ASSERT_TRUE(client->waitPictures(3));
  const size_t before = client->pictureCount();
  std::this_thread::sleep_for(10s);
  EXPECT_GE(client->pictureCount() - before, kFps * 10 * 8 / 10) << "pictures in 10 s";
}

INSTANTIATE_TEST_SUITE_P(
    Clients, LateClockTest,
    ::testing::Values(LateClockCase{"FramesComeLaterOverUdp", ClockCase::FramesComeLater, "udp"},
                      LateClockCase{"FramesComeLaterOverTcp", ClockCase::FramesComeLater, "tcp"},
                      LateClockCase{"FirstClientPlaysLaterOverUdp", ClockCase::FirstClientPlaysLater, "udp"},
                      LateClockCase{"FirstClientPlaysLaterOverTcp", ClockCase::FirstClientPlaysLater, "tcp"},
                      LateClockCase{"OnlyClientPausesAWhile", ClockCase::ClientPausesAWhile, nullptr}),
    [](const ::testing::TestParamInfo<LateClockCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace spouttest
