// The JPEG writer through the stand-in elements: encoded content, paths, callbacks, missing
// folders, overwrites, short frames, a stalled encoder and a pipeline that stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jpeg_decode.hpp"
#include "quelda/recording/JPEGWriter.hpp"
#include "recording_test_support.hpp"

namespace {

using namespace Quelda;
using namespace std::chrono_literals;
using recording_tests::caseName;
using recording_tests::DecodedImage;
using recording_tests::decodeJpeg;
using recording_tests::LogCapture;
using recording_tests::readAll;
using recording_tests::TempFolder;
namespace fs = std::filesystem;

constexpr unsigned kWidth = 128;
constexpr unsigned kHeight = 96;
constexpr auto kDeliveryBound = 20s;  // generous: software encoding under a sanitizer

struct Ycc {
  unsigned char y, cb, cr;
};

// One colour per quadrant: top left, top right, bottom left, bottom right.
constexpr Ycc kQuadrants[4] = {{200, 128, 128}, {60, 128, 128}, {120, 70, 190}, {150, 190, 70}};

Ycc quadrantAt(unsigned x, unsigned y) {
  return kQuadrants[(y >= kHeight / 2 ? 2 : 0) + (x >= kWidth / 2 ? 1 : 0)];
}

std::vector<char> uyvyFrame(Ycc (*colour)(unsigned, unsigned)) {
  std::vector<char> frame(kWidth * kHeight * 2);
  for (unsigned y = 0; y < kHeight; ++y)
    for (unsigned x = 0; x < kWidth; x += 2) {
      Ycc const c = colour(x, y);
      char* p = &frame[(y * kWidth + x) * 2];
      p[0] = static_cast<char>(c.cb);
      p[1] = static_cast<char>(c.y);
      p[2] = static_cast<char>(c.cr);
      p[3] = static_cast<char>(c.y);
    }
  return frame;
}

std::vector<char> i420Frame(Ycc (*colour)(unsigned, unsigned)) {
  unsigned const lumaSize = kWidth * kHeight;
  unsigned const chromaSize = lumaSize / 4;
  std::vector<char> frame(lumaSize + 2 * chromaSize);
  for (unsigned y = 0; y < kHeight; ++y)
    for (unsigned x = 0; x < kWidth; ++x) {
      Ycc const c = colour(x, y);
      frame[y * kWidth + x] = static_cast<char>(c.y);
      if (x % 2 == 0 && y % 2 == 0) {
        unsigned const at = (y / 2) * (kWidth / 2) + x / 2;
        frame[lumaSize + at] = static_cast<char>(c.cb);
        frame[lumaSize + chromaSize + at] = static_cast<char>(c.cr);
      }
    }
  return frame;
}

template <unsigned char Y, unsigned char Cb, unsigned char Cr>
Ycc uniform(unsigned, unsigned) {
  return {Y, Cb, Cr};
}

// Waits until the writer has delivered everything pushed so far.
void expectDelivered(JPEGWriter& writer) {
  EXPECT_TRUE(writer.waitUntilWritten(std::chrono::duration_cast<std::chrono::milliseconds>(kDeliveryBound)));
}

void expectColourNear(DecodedImage const& image, unsigned x, unsigned y, Ycc expected) {
  constexpr int kTolerance = 8;
  EXPECT_NEAR(image.at(x, y, 0), expected.y, kTolerance) << "Y at " << x << "," << y;
  EXPECT_NEAR(image.at(x, y, 1), expected.cb, kTolerance) << "Cb at " << x << "," << y;
  EXPECT_NEAR(image.at(x, y, 2), expected.cr, kTolerance) << "Cr at " << x << "," << y;
}

// --- Encoded content in both input formats the programs use ---

struct FormatCase {
  char const* name;
  char const* format;
  std::vector<char> (*make)(Ycc (*)(unsigned, unsigned));
};

void PrintTo(FormatCase const& c, std::ostream* os) {
  *os << c.name;
}

class JPEGWriterFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(JPEGWriterFormats, WritesTheFrameAsAJpegOfItsSizeAndColours) {
  FormatCase const& c = GetParam();
  TempFolder folder;
  std::vector<char> const frame = c.make(&quadrantAt);
  JPEGWriter writer(kWidth, kHeight, kWidth, kHeight, static_cast<unsigned>(frame.size()), 10, c.format);
  writer.writeImage(frame.data(), folder.at("frame.jpg"));
  expectDelivered(writer);

  DecodedImage const image = decodeJpeg(folder.at("frame.jpg"));
  ASSERT_TRUE(image.ok);
  EXPECT_EQ(image.width, kWidth);
  EXPECT_EQ(image.height, kHeight);
  for (unsigned qy = 0; qy < 2; ++qy)
    for (unsigned qx = 0; qx < 2; ++qx) {
      unsigned const x = qx * kWidth / 2 + kWidth / 4;
      unsigned const y = qy * kHeight / 2 + kHeight / 4;
      expectColourNear(image, x, y, quadrantAt(x, y));
    }
  EXPECT_EQ(folder.names(), (std::set<std::string>{"frame.jpg"}));  // no temporary left behind
}

INSTANTIATE_TEST_SUITE_P(Formats, JPEGWriterFormats,
                         ::testing::Values(FormatCase{"UYVY", "UYVY", &uyvyFrame},
                                           FormatCase{"I420", "I420", &i420Frame}),
                         caseName);

// --- Paths, callbacks, failures ---

class JPEGWriterTest : public ::testing::Test {
protected:
  std::vector<char> const light = uyvyFrame(&uniform<200, 128, 128>);
  std::vector<char> const dark = uyvyFrame(&uniform<50, 128, 128>);
  JPEGWriter writer{kWidth, kHeight, kWidth, kHeight, kWidth* kHeight * 2, 10, "UYVY"};
  TempFolder folder;
};

TEST_F(JPEGWriterTest, EachFrameLandsAtItsOwnPathInPushOrder) {
  std::mutex mutex;
  std::vector<std::string> written;
  writer.setCallback([&](std::string path) {
    std::lock_guard<std::mutex> lock(mutex);
    written.push_back(std::move(path));
  });
  writer.writeImage(light.data(), folder.at("A.jpg"));
  writer.writeImage(dark.data(), folder.at("B.jpg"));
  expectDelivered(writer);

  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(written, (std::vector<std::string>{folder.at("A.jpg"), folder.at("B.jpg")}));
  DecodedImage const a = decodeJpeg(folder.at("A.jpg"));
  DecodedImage const b = decodeJpeg(folder.at("B.jpg"));
  ASSERT_TRUE(a.ok && b.ok);
  expectColourNear(a, 10, 10, {200, 128, 128});
  expectColourNear(b, 10, 10, {50, 128, 128});
}

TEST_F(JPEGWriterTest, MissingFolderDropsThatImageSilentlyAndTheNextIsWritten) {
  LogCapture log;
  std::vector<std::string> written;
  writer.setCallback([&](std::string path) { written.push_back(std::move(path)); });
  writer.writeImage(light.data(), folder.at("absent/A.jpg"));
  writer.writeImage(dark.data(), folder.at("B.jpg"));
  expectDelivered(writer);
  EXPECT_EQ(folder.names(), (std::set<std::string>{"B.jpg"}));
  EXPECT_TRUE(decodeJpeg(folder.at("B.jpg")).ok);
  EXPECT_EQ(written, (std::vector<std::string>{folder.at("B.jpg")}));
  EXPECT_TRUE(log.problems().empty());
}

// Names have a resolution of one second, so a new image may replace an older, longer one:
// the file must then hold the new image alone.
TEST_F(JPEGWriterTest, ImageReplacesALongerFileWhole) {
  std::string const old(200000, '\x42');
  recording_tests::writeAll(folder.at("snap.jpg"), old);
  writer.writeImage(dark.data(), folder.at("snap.jpg"));
  expectDelivered(writer);
  std::string const stored = readAll(folder.at("snap.jpg"));
  ASSERT_GT(stored.size(), 2U);
  EXPECT_LT(stored.size(), old.size());
  EXPECT_EQ(stored.substr(stored.size() - 2), "\xFF\xD9");  // ends where the JPEG ends
  EXPECT_TRUE(decodeJpeg(folder.at("snap.jpg")).ok);
}

// The mock-up geometry announces width x height bytes for UYVY frames that need twice as
// many: the writer still encodes them (completed with zeros) and goes on working.
TEST(JPEGWriter, FramesShorterThanTheirFormatAreStillWritten) {
  TempFolder folder;
  LogCapture log;
  JPEGWriter writer(kWidth, kHeight, kWidth, kHeight, kWidth * kHeight, 10, "UYVY");
  std::vector<char> const frame = uyvyFrame(&uniform<200, 128, 128>);
  for (char const* name : {"1.jpg", "2.jpg", "3.jpg"}) writer.writeImage(frame.data(), folder.at(name));
  expectDelivered(writer);
  for (char const* name : {"1.jpg", "2.jpg", "3.jpg"}) {
    DecodedImage const image = decodeJpeg(folder.at(name));
    ASSERT_TRUE(image.ok) << name;
    EXPECT_EQ(image.width, kWidth);
    EXPECT_EQ(image.height, kHeight);
    expectColourNear(image, 8, 8, {200, 128, 128});  // the first half holds the frame's bytes
  }
  EXPECT_EQ(log.at(loguru::Verbosity_WARNING).size(), 1U);
  EXPECT_TRUE(log.at(loguru::Verbosity_ERROR).empty());
}

// While the encoder is stalled (the first image's hand-off blocks), a burst of frames never
// blocks the caller: what the pool can hold is queued, the rest is dropped with the pool
// message, and once the encoder moves on the queued frames are written in order.
TEST_F(JPEGWriterTest, BurstWhileStalledNeverBlocksTheCaller) {
  LogCapture log;
  std::mutex mutex;
  std::condition_variable changed;
  bool stalled = false;
  bool release = false;
  writer.setCallback([&](std::string const&) {
    std::unique_lock<std::mutex> lock(mutex);
    if (stalled) return;
    stalled = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  writer.writeImage(light.data(), folder.at("0.jpg"));
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kDeliveryBound, [&] { return stalled; }));
  }

  constexpr int kBurst = 20;
  int accepted = 0;
  for (int i = 1; i <= kBurst; ++i)
    if (writer.queueImage(dark.data(), kWidth * kHeight * 2, folder.at(std::to_string(i) + ".jpg")))
      ++accepted;
  EXPECT_GE(accepted, 7);  // eight pool buffers, one of them perhaps still with the stalled image
  EXPECT_LE(accepted, 8);
  auto const detail = log.at(9);
  auto const poolMessages = std::count_if(detail.begin(), detail.end(), [](std::string const& line) {
    return line.rfind("Failed to allocate a buffer, from memory pool, for JPEG encoding.", 0) == 0;
  });
  EXPECT_EQ(poolMessages, kBurst - accepted);

  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  expectDelivered(writer);
  std::set<std::string> expected{"0.jpg"};
  for (int i = 1; i <= accepted; ++i) expected.insert(std::to_string(i) + ".jpg");
  EXPECT_EQ(folder.names(), expected);
}

TEST_F(JPEGWriterTest, CallbackIsOptionalAndReplaceable) {
  std::vector<std::string> first;
  std::vector<std::string> second;
  writer.writeImage(light.data(), folder.at("none.jpg"));
  expectDelivered(writer);
  writer.setCallback([&](std::string path) { first.push_back(std::move(path)); });
  writer.writeImage(light.data(), folder.at("first.jpg"));
  expectDelivered(writer);
  writer.setCallback([&](std::string path) { second.push_back(std::move(path)); });
  writer.writeImage(light.data(), folder.at("second.jpg"));
  expectDelivered(writer);
  EXPECT_EQ(first, (std::vector<std::string>{folder.at("first.jpg")}));
  EXPECT_EQ(second, (std::vector<std::string>{folder.at("second.jpg")}));
  EXPECT_EQ(folder.names().size(), 3U);
}

// A pipeline that stops on an error says so, and later frames are dropped without waiting.
TEST(JPEGWriter, StoppedPipelineIsReportedAndNeverBlocks) {
  TempFolder folder;
  LogCapture log;
  std::vector<char> const frame(kWidth * kHeight * 2, '\x10');
  JPEGWriter writer(kWidth, kHeight, kWidth, kHeight, static_cast<unsigned>(frame.size()), 10,
                    "NOT-A-FORMAT");
  writer.writeImage(frame.data(), folder.at("0.jpg"));
  auto const stopped = [&] {
    auto const errors = log.at(loguru::Verbosity_ERROR);
    return std::any_of(errors.begin(), errors.end(), [](std::string const& line) {
      return line.rfind("JPEGWriter: encoding stopped: ", 0) == 0;
    });
  };
  auto const deadline = std::chrono::steady_clock::now() + kDeliveryBound;
  while (!stopped() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(stopped());

  for (int i = 1; i <= 12; ++i)
    writer.queueImage(frame.data(), static_cast<unsigned>(frame.size()),
                      folder.at(std::to_string(i) + ".jpg"), 60s);
  EXPECT_FALSE(writer.waitUntilWritten(60s));
  EXPECT_TRUE(folder.names().empty());
}

}  // namespace
