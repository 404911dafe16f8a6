// Streams pulled by real RTSP clients: decoded size, format and pixels, time stamps, shared
// media, and frames dropped while nobody watches.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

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

TEST_F(StreamTest, HardwareDescriptionDeliversTheQuadrantsAt960x540) {
  startQuadrants(HardwareEncoder, 960, 540, 15);
  RtspClient client(port);
  ASSERT_TRUE(client.waitPictures(5));
  const Picture p = client.lastPicture();
  EXPECT_EQ(p.width, 960);
  EXPECT_EQ(p.height, 540);
  EXPECT_EQ(p.format, "I420");
  const int centres[4][2] = {{240, 135}, {720, 135}, {240, 405}, {720, 405}};
  for (int q = 0; q < 4; ++q) {
    SCOPED_TRACE(q);
    const Yuv want = quadrantColour(q);
    const int cx = centres[q][0], cy = centres[q][1];
    EXPECT_NEAR(meanLuma(p, cx, cy), want.y, 6);
    EXPECT_NEAR(p.u[static_cast<size_t>(cy / 2 * p.uvStride + cx / 2)], want.u, 6);
    EXPECT_NEAR(p.v[static_cast<size_t>(cy / 2 * p.uvStride + cx / 2)], want.v, 6);
  }
}

TEST_F(StreamTest, SoftwareDescriptionDeliversAGreyRampAt320x240) {
  startRamp(SoftwareEncoder);
  RtspClient client(port);
  ASSERT_TRUE(client.waitPictures(3));
  const Picture p = client.lastPicture();
  EXPECT_EQ(p.width, 320);
  EXPECT_EQ(p.height, 240);
  for (int x = 16; x < 320; x += 48) {
    SCOPED_TRACE(x);
    EXPECT_NEAR(meanLuma(p, x, 120, 4), 16 + x * 219.0 / 319, 6);
  }
  // Grey stays grey: no colour cast in the chroma planes.
  ASSERT_FALSE(p.u.empty());
  EXPECT_NEAR(p.u[static_cast<size_t>(60 * p.uvStride + 80)], 128, 4);
  EXPECT_NEAR(p.v[static_cast<size_t>(60 * p.uvStride + 80)], 128, 4);
}

// The software description's encoder, left at its defaults, would keep every buffer of the
// stream's pool while looking ahead, and the stream would never start.
TEST_F(StreamTest, SoftwareDescriptionStreamsFramesItDoesNotConvert) {
  startQuadrants(SoftwareEncoder, 320, 240, 15);
  RtspClient client(port);
  ASSERT_TRUE(client.waitPictures(3));
  EXPECT_EQ(client.lastPicture().width, 320);
}

// ffprobe, a client of another make, reads the stream's description and first pictures.
TEST_F(StreamTest, FfprobeReadsH264At960x540) {
  startQuadrants(HardwareEncoder, 960, 540, 15);
  const std::string command =
      "timeout 30 ffprobe -v error -rtsp_transport tcp -select_streams v:0 "
      "-show_entries stream=codec_name,width,height,pix_fmt -of default=noprint_wrappers=1 " +
      urlOf(port);
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::map<std::string, std::string> fields;
  char line[256];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const auto eq = text.find('=');
    if (eq != std::string::npos) fields[text.substr(0, eq)] = text.substr(eq + 1);
  }
  EXPECT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(fields["codec_name"], "h264");
  EXPECT_EQ(fields["width"], "960");
  EXPECT_EQ(fields["height"], "540");
  EXPECT_EQ(fields["pix_fmt"], "yuv420p");
}

TEST_F(StreamTest, FramesPushedBeforeAnyClientAreDroppedAtOnceAndSilently) {
  start(HardwareEncoder, 320, 240, 320 * 240 * 3 / 2, GST_VIDEO_FORMAT_I420, 15);
  LogCapture log;
  std::vector<char> frame = quadrantsI420(320, 240);
  const auto begin = Clock::now();
  for (int i = 0; i < 100; ++i) spout->QueueBuffer(frame.data());
  EXPECT_LT(Clock::now() - begin, 1s);
  EXPECT_TRUE(log.lines().empty());
}

// Each buffer's time stamp is the time since the media was configured; its duration is one
// frame period.
TEST_F(StreamTest, BuffersCarryTheTimeSinceTheMediaWasConfigured) {
  MediaWatch watch;
  startRamp(SoftwareEncoder);
  RtspClient client(port);
  ASSERT_TRUE(client.waitPictures(4));
  const auto configured = watch.lastConfigured();
  const auto stamps = watch.stamps();
  ASSERT_GE(stamps.size(), 4u);
  for (const auto& stamp : stamps) {
    EXPECT_EQ(stamp.duration, 111111111u);
    const auto sinceConfigured =
        std::chrono::duration_cast<std::chrono::nanoseconds>(stamp.pushed - configured);
    // Stamped just before the push is seen.
    EXPECT_LE(static_cast<int64_t>(stamp.pts), sinceConfigured.count());
    EXPECT_GT(static_cast<int64_t>(stamp.pts), (sinceConfigured - 50ms).count());
  }
  EXPECT_EQ(watch.configured(), 1);
}

// A second client joins the media in progress: no new media, no restart of the time base.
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

}  // namespace
}  // namespace spouttest
