// The software stand-ins for the module's "nvvidconv", "omxh264enc" and "nvjpegenc": their
// properties, the NVMM caps they exchange, flips, key frames, bit rate and JPEG output.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "gst_standins.hpp"

namespace {

// Runs short GStreamer pipelines inside the test process and checks what the video converter,
// H.264 encoder and JPEG encoder elements make of known pictures. A test builds its frames as byte
// vectors, bufferOf turns them into buffers, and runPipeline pushes them through a launch text and
// collects the resulting samples in an Output, which owns them. Raw results are read back through
// planeOf, and encoded ones are judged by flags, sizes or marker bytes. The fixture's suite setup
// must run before an element is created, so the parameterised fixtures derive from it too.
class Standins : public ::testing::Test {
protected:
  // Runs once for each suite, and every fixture here inherits it, so initForTests is called
  // several times in one process and has to tolerate that.
  static void SetUpTestSuite() { gststandins::initForTests(); }
};

// Runs `launch`, which has an appsrc "src" and an appsink "sink": pushes every buffer, ends
// the stream and returns what reached the sink.
struct Output {
  std::vector<GstSample*> samples;
  ~Output() {
    for (GstSample* s : samples) gst_sample_unref(s);
  }
  // The buffer and caps are borrowed from the sample; they stay valid while this Output lives and
  // must not be unreferenced.
  GstBuffer* buffer(size_t i) const { return gst_sample_get_buffer(samples[i]); }
  GstCaps* caps(size_t i) const { return gst_sample_get_caps(samples[i]); }
};

// Returns void and fills a caller's Output because the ASSERT macros can only leave a void
// function. The pushed buffers belong to the pipeline afterwards, so callers must not use or
// release them.
void runPipeline(const std::string& launch, const std::vector<GstBuffer*>& buffers, Output& run,
                 const std::function<void(GstElement*)>& prepare = {}) {
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(launch.c_str(), &error);
  // The message is evaluated only when the check fails, so a null error is not dereferenced.
  ASSERT_EQ(error, nullptr) << error->message;
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  // Must come before the pipeline starts, so that probes added here see the very first buffer.
  if (prepare) prepare(pipeline);
  // Starting may well report an asynchronous change, since the sink waits for its first buffer;
  // only an outright failure stops the test.
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  // An appsrc does not block by default and queues what it is given, so all frames can be pushed
  // before the first sample is pulled.
  for (GstBuffer* b : buffers) ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src), b), GST_FLOW_OK);
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  // Ends on a null sample, which means either end of stream or 20 seconds without a sample; the
  // end-of-stream check further down tells the two apart.
  while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 20 * GST_SECOND))
    run.samples.push_back(s);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* error_message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
  if (error_message) {
    GError* e = nullptr;
    gst_message_parse_error(error_message, &e, nullptr);
    // Records the failure without returning, so the pipeline is still stopped and released below.
    ADD_FAILURE() << e->message;
    g_clear_error(&e);
    gst_message_unref(error_message);
  }
  EXPECT_TRUE(gst_app_sink_is_eos(GST_APP_SINK(sink)));
  gst_object_unref(bus);
  // GStreamer requires an element to be in the NULL state before its last reference goes.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
}

GstBuffer* bufferOf(const std::vector<uint8_t>& bytes, GstClockTime pts = GST_CLOCK_TIME_NONE,
                    GstClockTime duration = GST_CLOCK_TIME_NONE) {
  // Copies the bytes, so the vector may be a temporary or go out of scope while the buffer is
  // still queued.
  GstBuffer* b = gst_buffer_new_memdup(bytes.data(), bytes.size());
  GST_BUFFER_PTS(b) = pts;
  GST_BUFFER_DURATION(b) = duration;
  return b;
}

// The plane of a raw sample as rows without padding.
std::vector<uint8_t> planeOf(GstSample* sample, int plane, int* width = nullptr, int* height = nullptr) {
  GstVideoInfo info;
  EXPECT_TRUE(gst_video_info_from_caps(&info, gst_sample_get_caps(sample)));
  GstVideoFrame frame;
  EXPECT_TRUE(gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ));
  const int w = GST_VIDEO_FRAME_COMP_WIDTH(&frame, plane), h = GST_VIDEO_FRAME_COMP_HEIGHT(&frame, plane);
  std::vector<uint8_t> out;
  for (int y = 0; y < h; ++y) {
    // Steps by the stride, which may be larger than the visible width; only the visible bytes are
    // copied.
    const auto* row = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane)) +
                      y * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane);
    out.insert(out.end(), row, row + w);
  }
  gst_video_frame_unmap(&frame);
  if (width) *width = w;
  if (height) *height = h;
  return out;
}

struct PropertyCase {
  const char* name;
  const char* element;
  const char* property;
  const char* set;  // nullptr: read the default
  int expected;
};
// Without this, gtest would list the parameter as raw bytes.
void PrintTo(const PropertyCase& c, std::ostream* out) {
  *out << c.name;
}

class Properties : public Standins, public ::testing::WithParamInterface<PropertyCase> {};

TEST_P(Properties, TakeTheModulesValues) {
  const PropertyCase& c = GetParam();
  GstElement* element = gst_element_factory_make(c.element, nullptr);
  ASSERT_NE(element, nullptr) << c.element << " is not registered";
  // Parses the text as a launch line would, so an enum property takes either a nick such as
  // "clockwise" or a number such as "7".
  if (c.set) gst_util_set_object_arg(G_OBJECT(element), c.property, c.set);
  GValue value = G_VALUE_INIT;
  // The value goes in uninitialised and takes on the property's own type, which the next statement
  // tests.
  g_object_get_property(G_OBJECT(element), c.property, &value);
  // Handles enum and unsigned properties only; a case for a property of another type needs its own
  // branch here.
  const int got =
      G_VALUE_HOLDS_ENUM(&value) ? g_value_get_enum(&value) : static_cast<int>(g_value_get_uint(&value));
  EXPECT_EQ(got, c.expected);
  g_value_unset(&value);
  gst_object_unref(element);
}

INSTANTIATE_TEST_SUITE_P(
    Elements, Properties,
    ::testing::Values(PropertyCase{"FlipDefaultsToNone", "nvvidconv", "flip-method", nullptr, 0},
                      PropertyCase{"FlipClockwiseIsThree", "nvvidconv", "flip-method", "clockwise", 3},
                      PropertyCase{"FlipByNumber", "nvvidconv", "flip-method", "7", 7},
                      PropertyCase{"BitrateInBitsPerSecond", "omxh264enc", "bitrate", "860000", 860000},
                      PropertyCase{"RateControlCbr", "omxh264enc", "rc-mode", "cbr", 1},
                      PropertyCase{"RateControlVbr", "omxh264enc", "rc-mode", "vbr", 0},
                      PropertyCase{"JpegQuality", "nvjpegenc", "quality", "80", 80},
                      PropertyCase{"JpegFloatIdctIsTwo", "nvjpegenc", "idct-method", "2", 2},
                      PropertyCase{"JpegIdctByName", "nvjpegenc", "idct-method", "islow", 0}),
    [](const ::testing::TestParamInfo<PropertyCase>& param) { return std::string(param.param.name); });

// The module's flip numbering: where output pixel (x, y) of a flipped W x H picture comes from.
struct FlipCase {
  const char* name;
  int method;
  // True when the output's width and height are swapped, as for quarter turns and the two
  // diagonals.
  bool transposes;
  std::function<std::pair<int, int>(int x, int y, int w, int h)> source;
};
void PrintTo(const FlipCase& c, std::ostream* out) {
  *out << c.name;
}

class Flips : public Standins, public ::testing::WithParamInterface<FlipCase> {};

TEST_P(Flips, FollowTheModulesNumbering) {
  const FlipCase& c = GetParam();
  constexpr int W = 8, H = 4;
  std::vector<uint8_t> in(W * H);
  // The largest value is 31 * 7 = 217, so nothing wraps at 256 and all 32 pixels differ; a pixel
  // from the wrong place cannot go unnoticed.
  for (int i = 0; i < W * H; ++i) in[i] = static_cast<uint8_t>(i * 7);
  Output run;
  // The size in the caps text repeats W and H and must change with them. The caps after the
  // converter leave the size open, so a transposing flip can settle on 4 x 8.
  runPipeline(
      "appsrc name=src format=time caps=video/x-raw,format=GRAY8,width=8,height=4,framerate=1/1 ! "
      "nvvidconv flip-method=" +
          std::to_string(c.method) +
          " ! video/x-raw(memory:NVMM),format=GRAY8 ! appsink name=sink sync=false",
      {bufferOf(in, 0, GST_SECOND)}, run);
  ASSERT_EQ(run.samples.size(), 1u);
  int w = 0, h = 0;
  const std::vector<uint8_t> out = planeOf(run.samples[0], 0, &w, &h);
  ASSERT_EQ(w, c.transposes ? H : W);
  ASSERT_EQ(h, c.transposes ? W : H);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // For the clockwise case, output (0, 0) comes from input (0, 3), the bottom left corner,
      // whose value is 24 * 7 = 168.
      const auto [sx, sy] = c.source(x, y, W, H);
      EXPECT_EQ(out[y * w + x], in[sy * W + sx]) << "at " << x << "," << y;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Methods, Flips,
    ::testing::Values(
        FlipCase{"None", 0, false, [](int x, int y, int, int) { return std::make_pair(x, y); }},
        FlipCase{"CounterClockwise", 1, true,
                 [](int x, int y, int w, int) { return std::make_pair(w - 1 - y, x); }},
        FlipCase{"Rotate180", 2, false,
                 [](int x, int y, int w, int h) { return std::make_pair(w - 1 - x, h - 1 - y); }},
        FlipCase{"Clockwise", 3, true, [](int x, int y, int, int h) { return std::make_pair(y, h - 1 - x); }},
        FlipCase{"HorizontalFlip", 4, false,
                 [](int x, int y, int w, int) { return std::make_pair(w - 1 - x, y); }},
        FlipCase{"UpperRightDiagonal", 5, true,
                 [](int x, int y, int w, int h) { return std::make_pair(w - 1 - y, h - 1 - x); }},
        FlipCase{"VerticalFlip", 6, false,
                 [](int x, int y, int, int h) { return std::make_pair(x, h - 1 - y); }},
        FlipCase{"UpperLeftDiagonal", 7, true, [](int x, int y, int, int) { return std::make_pair(y, x); }}),
    [](const ::testing::TestParamInfo<FlipCase>& param) { return std::string(param.param.name); });

// Flat pictures of each format the programs push, converted to NVMM I420 and scaled to half
// size, as the streams' launch texts ask: the colour comes through, a grey picture gains no
// cast.
// Y 150, U 80, V 170.
std::vector<uint8_t> flatUyvy(int width, int height) {
  // UYVY stores two pixels in four bytes as U, Y, V, Y, so the width has to be even.
  std::vector<uint8_t> uyvy(width * height * 2);
  for (size_t i = 0; i < uyvy.size(); i += 4) {
    uyvy[i] = 80;
    uyvy[i + 1] = 150;
    uyvy[i + 2] = 170;
    uyvy[i + 3] = 150;
  }
  return uyvy;
}

std::vector<uint8_t> flatGray8(int width, int height) {
  return std::vector<uint8_t>(width * height, 150);
}

struct ConvertCase {
  const char* name;
  const char* format;
  std::vector<uint8_t> (*frame)(int width, int height);
  // The values expected in the output's three planes, whatever the input format.
  int y, u, v;
};
void PrintTo(const ConvertCase& c, std::ostream* out) {
  *out << c.name;
}

class Conversions : public Standins, public ::testing::WithParamInterface<ConvertCase> {};

TEST_P(Conversions, NvvidconvConvertsAndScalesIntoNvmmI420) {
  const ConvertCase& c = GetParam();
  Output run;
  runPipeline(std::string("appsrc name=src format=time caps=video/x-raw,format=") + c.format +
                  ",width=64,height=48,framerate=15/1 ! "
                  "nvvidconv ! video/x-raw(memory:NVMM),format=I420,width=32,height=24 ! appsink name=sink "
                  "sync=false",
              {bufferOf(c.frame(64, 48), 0, GST_SECOND / 15)}, run);
  ASSERT_EQ(run.samples.size(), 1u);
  GstCaps* caps = run.caps(0);
  EXPECT_TRUE(gst_caps_features_contains(gst_caps_get_features(caps, 0), "memory:NVMM"));
  int w = 0, h = 0;
  const auto y = planeOf(run.samples[0], 0, &w, &h);
  EXPECT_EQ(w, 32);
  EXPECT_EQ(h, 24);
  // Looks at one pixel in the middle of the picture, away from scaling effects at the edges; the
  // tolerance of 2 leaves room for rounding.
  EXPECT_NEAR(y[12 * 32 + 16], c.y, 2);
  // The I420 chroma planes are half the size each way, 16 x 12 here, so row 6, column 8 is again
  // the middle.
  EXPECT_NEAR(planeOf(run.samples[0], 1)[6 * 16 + 8], c.u, 2);
  EXPECT_NEAR(planeOf(run.samples[0], 2)[6 * 16 + 8], c.v, 2);
}

// The grey input has no chroma of its own, so both chroma planes must hold the neutral value 128.
INSTANTIATE_TEST_SUITE_P(Formats, Conversions,
                         ::testing::Values(ConvertCase{"Uyvy", "UYVY", flatUyvy, 150, 80, 170},
                                           ConvertCase{"Gray8", "GRAY8", flatGray8, 150, 128, 128}),
                         [](const ::testing::TestParamInfo<ConvertCase>& param) {
                           return std::string(param.param.name);
                         });

// Noise frames: the hardest content, so the encoder spends the whole bit rate.
std::vector<GstBuffer*> noiseFrames(int count, int width, int height, int fps) {
  // The fixed seed gives the same noise on every run, so the size of the encoded stream does not
  // vary with the input.
  std::mt19937 random(7);
  std::vector<GstBuffer*> frames;
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> frame(width * height * 3 / 2);
    for (auto& b : frame) b = static_cast<uint8_t>(random());
    // Each time is computed from the frame number instead of adding up rounded durations, so at 15
    // frames per second frame 15 falls exactly on one second.
    frames.push_back(bufferOf(frame, gst_util_uint64_scale_int(i, GST_SECOND, fps),
                              gst_util_uint64_scale_int(1, GST_SECOND, fps)));
  }
  return frames;
}

// A steady scene: grey with a small square moving one pixel per frame, so the encoder never
// sees a scene cut that would make it start a key frame on its own.
std::vector<GstBuffer*> steadyFrames(int count, int width, int height, int fps) {
  std::vector<GstBuffer*> frames;
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> frame(width * height * 3 / 2, 128);
    // The square covers rows 100 to 115, so the picture must be at least 116 rows high; columns
    // wrap at the right edge.
    for (int y = 100; y < 116; ++y) {
      for (int x = 0; x < 16; ++x) frame[y * width + (x + i) % width] = 230;
    }
    frames.push_back(bufferOf(frame, gst_util_uint64_scale_int(i, GST_SECOND, fps),
                              gst_util_uint64_scale_int(1, GST_SECOND, fps)));
  }
  return frames;
}

// The size is fixed at 320 x 240, so callers must build frames of that size. The encoder is named
// "enc" so that a test can find it and probe its pads.
std::string encoderLaunch(unsigned bitrate, int fps) {
  return "appsrc name=src format=time caps=video/x-raw,format=I420,width=320,height=240,framerate=" +
         std::to_string(fps) +
         "/1 ! nvvidconv ! video/x-raw(memory:NVMM),format=I420 ! omxh264enc name=enc bitrate=" +
         std::to_string(bitrate) +
         " rc-mode=cbr ! video/x-h264,stream-format=byte-stream ! appsink name=sink sync=false";
}

// Recorders and late clients need a key frame at least every second, and a live encoder must
// hand back each frame at once instead of collecting frames to look ahead.
TEST_F(Standins, Omxh264encGivesAKeyFrameEverySecondWithoutHoldingFrames) {
  constexpr int kFps = 15;
  int in = 0, out = 0, mostHeld = 0;
  Output run;
  runPipeline(encoderLaunch(860000, kFps), steadyFrames(50, 320, 240, kFps), run, [&](GstElement* pipeline) {
    GstElement* enc = gst_bin_get_by_name(GST_BIN(pipeline), "enc");
    auto count = [](GstPad*, GstPadProbeInfo*, gpointer counter) {
      ++*static_cast<int*>(counter);
      return GST_PAD_PROBE_OK;
    };
    GstPad* sink = gst_element_get_static_pad(enc, "sink");
    GstPad* src = gst_element_get_static_pad(enc, "src");
    gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_BUFFER, count, &in, nullptr);
    gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, count, &out, nullptr);
    // Frames taken in but not yet given out, seen as each new frame arrives.
    gst_pad_add_probe(
        sink, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer data) {
          // This probe was added after the counting one on the same pad, so the arriving frame is
          // already counted: an encoder that holds nothing back shows 1. The pointer array belongs
          // to the probe and is deleted by its destroy callback.
          auto* counters = static_cast<int**>(data);
          *counters[2] = std::max(*counters[2], *counters[0] - *counters[1]);
          return GST_PAD_PROBE_OK;
        },
        new int* [3] { &in, &out, &mostHeld }, [](gpointer p) { delete[] static_cast<int**>(p); });
    // Drops only the references taken by the lookups; the probes stay on the pads.
    gst_object_unref(sink);
    gst_object_unref(src);
    gst_object_unref(enc);
  });
  // Every frame must come out, including those the encoder still held when the stream ended.
  ASSERT_EQ(run.samples.size(), 50u);
  EXPECT_LE(mostHeld, 2);
  int sinceKey = 0;
  for (size_t i = 0; i < run.samples.size(); ++i) {
    // A buffer without the delta flag is a key frame. With 15 frames per second, a key frame at 0
    // allows deltas 1 to 14, and frame 15 must be a key frame again.
    if (GST_BUFFER_FLAG_IS_SET(run.buffer(i), GST_BUFFER_FLAG_DELTA_UNIT)) {
      ++sinceKey;
      EXPECT_LT(sinceKey, kFps) << "no key frame for a second at frame " << i;
    } else {
      sinceKey = 0;
    }
  }
  // Checked separately because the loop would accept a stream that opens with up to 14 delta
  // frames.
  EXPECT_FALSE(GST_BUFFER_FLAG_IS_SET(run.buffer(0), GST_BUFFER_FLAG_DELTA_UNIT));
}

class Bitrates : public Standins, public ::testing::WithParamInterface<unsigned> {};

// "bitrate" counts bits per second, as on the module.
TEST_P(Bitrates, EncoderSpendsAboutTheBitRate) {
  constexpr int kFps = 15, kFrames = 45;
  Output run;
  runPipeline(encoderLaunch(GetParam(), kFps), noiseFrames(kFrames, 320, 240, kFps), run);
  ASSERT_EQ(run.samples.size(), static_cast<size_t>(kFrames));
  double bits = 0;
  for (size_t i = 0; i < run.samples.size(); ++i) bits += 8.0 * gst_buffer_get_size(run.buffer(i));
  // Divides by the stream's nominal length, 45 / 15 = 3 seconds, not by the time the test took. At
  // 400000 the accepted range is 240000 to 560000.
  const double perSecond = bits / (kFrames / double(kFps));
  EXPECT_GT(perSecond, 0.6 * GetParam());
  EXPECT_LT(perSecond, 1.4 * GetParam());
}

// The accepted ranges of the two rates do not overlap, so an encoder that ignored the property
// could not pass both.
INSTANTIATE_TEST_SUITE_P(BitsPerSecond, Bitrates, ::testing::Values(400000u, 1600000u),
                         [](const ::testing::TestParamInfo<unsigned>& param) {
                           return std::to_string(param.param) + "bps";
                         });

// The JPEG writer's own chain: UYVY frames without time stamps, told apart by their offsets,
// which must come out on the matching JPEG images.
TEST_F(Standins, NvjpegencEncodesTheJpegWritersChainKeepingOffsets) {
  std::vector<GstBuffer*> frames;
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> uyvy(64 * 48 * 2, static_cast<uint8_t>(60 + 40 * i));
    GstBuffer* b = bufferOf(uyvy);
    // Starts at 100 so that an element numbering its output from 0 would be noticed.
    GST_BUFFER_OFFSET(b) = 100 + i;
    frames.push_back(b);
  }
  Output run;
  runPipeline(
      "appsrc name=src is-live=true format=time caps=video/x-raw,format=UYVY,width=64,height=48,"
      "framerate=15/1 ! nvvidconv ! video/x-raw(memory:NVMM),width=32,height=24,format=I420 ! "
      "nvjpegenc quality=80 idct-method=2 ! appsink name=sink sync=false",
      frames, run);
  ASSERT_EQ(run.samples.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(GST_BUFFER_OFFSET(run.buffer(i)), 100 + i);
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(run.buffer(i), &map, GST_MAP_READ));
    // Guards the indexing from both ends of the data below.
    ASSERT_GT(map.size, 4u);
    // A JPEG image starts with FF D8 and ends with FF D9, so finding both shows that each buffer
    // holds one whole image.
    EXPECT_EQ(map.data[0], 0xFF);
    EXPECT_EQ(map.data[1], 0xD8);
    EXPECT_EQ(map.data[map.size - 2], 0xFF);
    EXPECT_EQ(map.data[map.size - 1], 0xD9);
    gst_buffer_unmap(run.buffer(i), &map);
  }
}

TEST_F(Standins, NvjpegencQualityChangesTheImage) {
  std::mt19937 random(3);
  std::vector<uint8_t> noise(64 * 48 * 3 / 2);
  for (auto& b : noise) b = static_cast<uint8_t>(random());
  // Returns the mean absolute luma error after encoding and decoding, not a size; lower means
  // closer to the original.
  auto sizeAt = [&](int quality) {
    Output run;
    runPipeline(
        "appsrc name=src format=time caps=video/x-raw,format=I420,width=64,height=48,framerate=1/1 ! "
        "nvvidconv ! video/x-raw(memory:NVMM),format=I420 ! nvjpegenc quality=" +
            std::to_string(quality) + " ! jpegdec ! appsink name=sink sync=false",
        {bufferOf(noise, 0, GST_SECOND)}, run);
    // A lambda that returns a value cannot use ASSERT, so a missing sample is recorded here and
    // handled by the empty checks below.
    EXPECT_EQ(run.samples.size(), 1u);
    // Decodes back to the picture's size; the mean error shrinks as the quality grows.
    int w = 0, h = 0;
    const auto y = run.samples.empty() ? std::vector<uint8_t>() : planeOf(run.samples[0], 0, &w, &h);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 48);
    double error = 0;
    // The luma plane comes first in I420 and nothing is scaled, so the first 64 * 48 = 3072 noise
    // bytes line up with the decoded ones.
    for (size_t i = 0; i < y.size(); ++i) error += std::abs(int(y[i]) - int(noise[i]));
    // Without a picture this avoids dividing by zero, and the huge error makes a failed run at
    // quality 95 lose the comparison.
    return y.empty() ? 1e9 : error / y.size();
  };
  EXPECT_LT(sizeAt(95), sizeAt(20));
}

}  // namespace
