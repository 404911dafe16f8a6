// Launch descriptions, frame caps and fourcc conversion of a stream.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "launch.hpp"
#include "spout/spout.hpp"
#include "support.hpp"

namespace {

// One row of the launch table: three arguments and the exact text they must give. The name becomes
// the last part of the test's name, so gtest needs it unique and made of letters, digits or
// underscores.
struct LaunchCase {
  const char* name;
  // A plain int, so that a row can pass a number such as 7; the rows expect the software text for
  // 1 and the hardware text for 0 and 7.
  int encoder;
  unsigned flip;
  unsigned bitrate;
  const char* expected;
};

// Test names stand for the case in gtest's listings too.
void PrintTo(const LaunchCase& c, std::ostream* out) {
  *out << c.name;
}

// Shared by two rows that differ in flip and bitrate, which shows that neither value reaches the
// software text.
const char* const kSoftware =
    "( appsrc name=videosrc ! videoconvert ! x264enc ! rtph264pay name=pay0 pt=96 )";

class LaunchDescription : public ::testing::TestWithParam<LaunchCase> {};

// The whole text is compared, so the runs of spaces and tabs in the expected strings count as much
// as the element names.
TEST_P(LaunchDescription, IsExactlyTheModulesText) {
  const LaunchCase& c = GetParam();
  EXPECT_EQ(spout::launchDescription(c.encoder, c.flip, c.bitrate), c.expected);
}

// Adjacent literals join with nothing between them, so each piece must carry its own trailing
// space: "bitrate=860000 " and "rc-mode=cbr" would otherwise run together.
INSTANTIATE_TEST_SUITE_P(
    Encoders, LaunchDescription,
    ::testing::Values(
        LaunchCase{"Software", 1, 0, 860000, kSoftware},
        LaunchCase{"SoftwareIgnoresFlipAndBitrate", 1, 3, 123, kSoftware},
        LaunchCase{"Hardware", 0, 0, 860000,
                   "( appsrc name=videosrc ! queue !      \t\t   nvvidconv flip-method=0 !     \t\t   "
                   "video/x-raw(memory:NVMM), format=(string)I420 !     \t\t   omxh264enc bitrate=860000 "
                   "rc-mode=cbr !     \t\t   video/x-h264, stream-format=(string)byte-stream ! queue !     "
                   "\t\t   rtph264pay name=pay0 pt=96 )"},
        LaunchCase{"HardwareFlippedAtFourMegabits", 0, 6, 4000000,
                   "( appsrc name=videosrc ! queue !      \t\t   nvvidconv flip-method=6 !     \t\t   "
                   "video/x-raw(memory:NVMM), format=(string)I420 !     \t\t   omxh264enc bitrate=4000000 "
                   "rc-mode=cbr !     \t\t   video/x-h264, stream-format=(string)byte-stream ! queue !     "
                   "\t\t   rtph264pay name=pay0 pt=96 )"},
        LaunchCase{"AnyOtherEncoderIsHardware", 7, 0, 1,
                   "( appsrc name=videosrc ! queue !      \t\t   nvvidconv flip-method=0 !     \t\t   "
                   "video/x-raw(memory:NVMM), format=(string)I420 !     \t\t   omxh264enc bitrate=1 "
                   "rc-mode=cbr !     \t\t   video/x-h264, stream-format=(string)byte-stream ! queue !     "
                   "\t\t   rtph264pay name=pay0 pt=96 )"}),
    [](const ::testing::TestParamInfo<LaunchCase>& param) { return std::string(param.param.name); });

struct CapsCase {
  const char* name;
  GstVideoFormat format;
  // The rate is expected as a fraction over one: 9 gives 9/1, and 0 gives 0/1, GStreamer's way of
  // saying that no fixed rate is known.
  unsigned width, height, fps;
  const char* expected;
};

// gtest finds this through the argument's namespace, so it must stay beside CapsCase.
void PrintTo(const CapsCase& c, std::ostream* out) {
  *out << c.name;
}

class FrameCaps : public ::testing::TestWithParam<CapsCase> {
protected:
  // Runs once before the suite's first test, since GStreamer must be initialised before caps are
  // built.
  static void SetUpTestSuite() { spouttest::initGStreamer(); }
};

TEST_P(FrameCaps, DescribeTheRawFrames) {
  const CapsCase& c = GetParam();
  GstCaps* caps = spout::makeFrameCaps(c.format, c.width, c.height, c.fps);
  // The string is newly allocated and belongs to the caller, hence g_free; the caps are a separate
  // reference, dropped on their own.
  gchar* text = gst_caps_to_string(caps);
  // EXPECT rather than ASSERT: a mismatch is recorded and the test still goes on to release the
  // text and the caps.
  EXPECT_STREQ(text, c.expected);
  g_free(text);
  gst_caps_unref(caps);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FrameCaps,
    ::testing::Values(CapsCase{"I420At30", GST_VIDEO_FORMAT_I420, 960, 540, 30,
                               "video/x-raw, format=(string)I420, width=(int)960, height=(int)540, "
                               "framerate=(fraction)30/1"},
                      CapsCase{"Gray8At9", GST_VIDEO_FORMAT_GRAY8, 320, 240, 9,
                               "video/x-raw, format=(string)GRAY8, width=(int)320, height=(int)240, "
                               "framerate=(fraction)9/1"},
                      CapsCase{"NoFrameRate", GST_VIDEO_FORMAT_UYVY, 1920, 1080, 0,
                               "video/x-raw, format=(string)UYVY, width=(int)1920, height=(int)1080, "
                               "framerate=(fraction)0/1"}),
    [](const ::testing::TestParamInfo<CapsCase>& param) { return std::string(param.param.name); });

// There is no fixture here, so the test initialises GStreamer itself before it creates the stream,
// which is never started.
TEST(FourccToVideoFormat, MapsCameraPixelFormats) {
  spouttest::initGStreamer();
  Spout spout(0, HardwareEncoder);
  // The last row is a code with no mapping, which must come back as UNKNOWN.
  const struct {
    unsigned fourcc;
    GstVideoFormat format;
  } cases[] = {
      {GST_MAKE_FOURCC('U', 'Y', 'V', 'Y'), GST_VIDEO_FORMAT_UYVY},
      {GST_MAKE_FOURCC('Y', 'U', 'Y', '2'), GST_VIDEO_FORMAT_YUY2},
      {GST_MAKE_FOURCC('I', '4', '2', '0'), GST_VIDEO_FORMAT_I420},
      {GST_MAKE_FOURCC('Y', '8', '0', '0'), GST_VIDEO_FORMAT_GRAY8},
      {GST_MAKE_FOURCC('A', 'B', 'C', 'D'), GST_VIDEO_FORMAT_UNKNOWN},
  };
  // The code is printed on failure to identify the row, as a decimal number with the first letter
  // in the lowest byte: Y800 is 0x30303859 and shows as 808466521.
  for (const auto& c : cases) EXPECT_EQ(spout.FourccToVideoFormat(c.fourcc), c.format) << c.fourcc;
}

}  // namespace
