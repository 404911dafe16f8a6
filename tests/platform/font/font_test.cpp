// The text overlay: where glyphs and backgrounds land, clipping, formats and two drawing threads.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cudaFont.h"
#include "loguru.hpp"

#if !defined(GPU_USE_CUDA)
#include "gpu/cpu/control.hpp"
#endif

namespace {

constexpr const char* kFontPath = "/usr/share/fonts/truetype/freefont/FreeSansBold.ttf";

// An RGBA image in device memory, allocated to its exact size so that a write past either
// end is caught by AddressSanitizer.
class Canvas {
public:
  Canvas(unsigned width, unsigned height, bool floats) : width_(width), height_(height), floats_(floats) {
    EXPECT_EQ(cudaMalloc(&device_, bytes()), cudaSuccess);
  }
  ~Canvas() { cudaFree(device_); }
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  void fill(unsigned char value) {
    std::vector<float> floats(width_ * height_ * 4, value);
    std::vector<unsigned char> bytesOf(width_ * height_ * 4, value);
    ASSERT_EQ(cudaMemcpy(device_, floats_ ? static_cast<const void*>(floats.data()) : bytesOf.data(), bytes(),
                         cudaMemcpyHostToDevice),
              cudaSuccess);
  }
  // Channel values of every pixel, as floats whatever the format.
  std::vector<float> read() const {
    std::vector<float> out(width_ * height_ * 4);
    if (floats_) {
      EXPECT_EQ(cudaMemcpy(out.data(), device_, bytes(), cudaMemcpyDeviceToHost), cudaSuccess);
    } else {
      std::vector<unsigned char> raw(bytes());
      EXPECT_EQ(cudaMemcpy(raw.data(), device_, bytes(), cudaMemcpyDeviceToHost), cudaSuccess);
      out.assign(raw.begin(), raw.end());
    }
    return out;
  }
  void* data() const { return device_; }
  imageFormat format() const { return floats_ ? IMAGE_RGBA32F : IMAGE_RGBA8; }
  unsigned width() const { return width_; }
  unsigned height() const { return height_; }

private:
  std::size_t bytes() const { return std::size_t{width_} * height_ * 4 * (floats_ ? sizeof(float) : 1); }
  unsigned width_, height_;
  bool floats_;
  void* device_ = nullptr;
};

struct Box {
  long long x0, y0, x1, y1;  // x0 <= x < x1, y0 <= y < y1
  Box(long long ax0, long long ay0, long long ax1, long long ay1) : x0(ax0), y0(ay0), x1(ax1), y1(ay1) {}
  // The font's box grown by `pad` on every side.
  Box(cudaFont::Box b, int pad) : Box(b.x - pad, b.y - pad, b.x + b.width + pad, b.y + b.height + pad) {}
  bool contains(long long x, long long y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

// Pixels whose value differs from `base` in any channel.
std::vector<std::pair<int, int>> changedPixels(const std::vector<float>& img, unsigned width, float base) {
  std::vector<std::pair<int, int>> out;
  for (std::size_t i = 0; i < img.size() / 4; ++i)
    for (int c = 0; c < 4; ++c)
      if (img[i * 4 + c] != base) {
        out.emplace_back(static_cast<int>(i % width), static_cast<int>(i / width));
        break;
      }
  return out;
}

class FontTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!std::filesystem::exists(kFontPath)) GTEST_SKIP() << kFontPath << " is not installed";
    font.reset(cudaFont::Create(kFontPath, 24));
    ASSERT_NE(font, nullptr);
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  }
  void TearDown() override {
    if (stream != nullptr) cudaStreamDestroy(stream);
#if !defined(GPU_USE_CUDA)
    gpucpu::clearFaults();
#endif
  }
  std::unique_ptr<cudaFont> font;
  cudaStream_t stream = nullptr;
};

const float4 kWhite = make_float4(255, 255, 255, 255);
const float4 kNone = make_float4(0, 0, 0, 0);

TEST_F(FontTest, CreateRefusesMissingFileAndBadSize) {
  loguru::g_stderr_verbosity = loguru::Verbosity_OFF;
  EXPECT_EQ(cudaFont::Create("/nonexistent/font.ttf", 24), nullptr);
  EXPECT_EQ(cudaFont::Create(nullptr, 24), nullptr);
  EXPECT_EQ(cudaFont::Create(kFontPath, 0), nullptr);
  EXPECT_EQ(cudaFont::Create(kFontPath, NAN), nullptr);
  EXPECT_FLOAT_EQ(font->GetSize(), 24.0f);
}

TEST_F(FontTest, ExtentsGrowWithTextAndLines) {
  const cudaFont::Box one = font->TextExtents("Hello", 7, 9);
  const cudaFont::Box longer = font->TextExtents("Hello, world", 7, 9);
  const cudaFont::Box twoLines = font->TextExtents("Hello\nHi", 7, 9);
  EXPECT_EQ(one.x, 7);
  EXPECT_EQ(one.y, 9);
  EXPECT_GT(one.width, 24);
  EXPECT_GE(one.height, 24);  // a line is at least the pixel size high
  EXPECT_LT(one.height, 40);
  EXPECT_GT(longer.width, one.width);
  EXPECT_EQ(longer.height, one.height);
  EXPECT_EQ(twoLines.width, one.width);  // the widest line
  EXPECT_EQ(twoLines.height, 2 * one.height);
  EXPECT_EQ(font->TextExtents("").width, 0);
  // A ring above a capital reaches above the line: the box grows upward to hold it.
  EXPECT_LT(font->TextExtents("\xC3\x85", 7, 9).y, 9);
}

struct FormatCase {
  const char* name;
  bool floats;
};
class FontFormat : public FontTest, public ::testing::WithParamInterface<FormatCase> {};

// Glyph pixels land inside the text's box and nowhere else; solid strokes reach full colour.
TEST_P(FontFormat, GlyphPixelsLieInsideTheTextBox) {
  Canvas canvas(160, 64, GetParam().floats);
  canvas.fill(0);
  const char* text = "Hg|j\xC3\x85";
  const int x = 17, y = 9;
  ASSERT_TRUE(font->OverlayText(canvas.data(), canvas.format(), canvas.width(), canvas.height(), text, x, y,
                                kWhite, kNone, 5, stream));
  const Box box(font->TextExtents(text, x, y), 0);
  const auto img = canvas.read();
  const auto changed = changedPixels(img, canvas.width(), 0);
  ASSERT_GT(changed.size(), 100u);
  int full = 0;
  for (auto [px, py] : changed) {
    EXPECT_TRUE(box.contains(px, py)) << px << "," << py;
    const float* p = &img[(py * canvas.width() + px) * 4];
    EXPECT_EQ(p[0], p[1]);  // white text on black stays grey
    EXPECT_EQ(p[0], p[2]);
    full += p[0] == 255.0f ? 1 : 0;
  }
  EXPECT_GT(full, 50);
}

// The colour's alpha scales the glyphs' opacity; colours outside 0..255 are clamped.
TEST_P(FontFormat, BlendsOverTheImageByTheColoursAlpha) {
  Canvas canvas(120, 40, GetParam().floats);
  canvas.fill(100);
  ASSERT_TRUE(font->OverlayText(canvas.data(), canvas.format(), canvas.width(), canvas.height(), "IIII", 4, 4,
                                make_float4(200, 0, 300, 128), kNone, 0, stream));
  const auto img = canvas.read();
  const auto changed = changedPixels(img, canvas.width(), 100);
  ASSERT_FALSE(changed.empty());
  // Full coverage paints with opacity 128/255; blue is clamped to 255.
  const float a = 128.0f / 255.0f;
  float strongest = 0;
  for (auto [px, py] : changed) strongest = std::max(strongest, img[(py * canvas.width() + px) * 4 + 3]);
  EXPECT_NEAR(strongest, 100 + 155 * a, 0.51f);
  for (auto [px, py] : changed) {
    const float* p = &img[(py * canvas.width() + px) * 4];
    if (p[3] != strongest) continue;
    EXPECT_NEAR(p[0], 100 + 100 * a, 0.51f);
    EXPECT_NEAR(p[1], 100 - 100 * a, 0.51f);
    EXPECT_NEAR(p[2], 100 + 155 * a, 0.51f);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, FontFormat,
                         ::testing::Values(FormatCase{"rgba8", false}, FormatCase{"rgba32f", true}),
                         [](const auto& p) { return std::string(p.param.name); });

struct BackgroundCase {
  const char* name;
  float alpha;
  int padding;
};
class FontBackground : public FontTest, public ::testing::WithParamInterface<BackgroundCase> {};

// The background fills exactly the padded box when its alpha is set, and nothing otherwise.
TEST_P(FontBackground, FillsThePaddedBoxOnlyWhenAsked) {
  const BackgroundCase& c = GetParam();
  Canvas canvas(160, 64, false);
  canvas.fill(0);
  const int x = 20, y = 12;
  ASSERT_TRUE(font->OverlayText(canvas.data(), canvas.format(), canvas.width(), canvas.height(), "Ab", x, y,
                                make_float4(255, 0, 0, 255), make_float4(0, 0, 255, c.alpha), c.padding,
                                stream));
  const int pad = c.alpha > 0 ? std::max(0, c.padding) : 0;
  const Box box(font->TextExtents("Ab", x, y), pad);
  const auto img = canvas.read();
  int blue = 0;
  for (int py = 0; py < static_cast<int>(canvas.height()); ++py)
    for (int px = 0; px < static_cast<int>(canvas.width()); ++px) {
      const float* p = &img[(py * canvas.width() + px) * 4];
      const bool touched = p[0] != 0 || p[1] != 0 || p[2] != 0 || p[3] != 0;
      if (!box.contains(px, py)) {
        EXPECT_FALSE(touched) << px << "," << py;
      } else if (c.alpha > 0) {
        EXPECT_TRUE(touched) << px << "," << py;  // every pixel of the box is painted
      }
      blue += p[2] > 0 ? 1 : 0;
    }
  if (c.alpha > 0)
    EXPECT_GT(blue, (box.x1 - box.x0) * (box.y1 - box.y0) / 2);  // text covers less than half
  else
    EXPECT_EQ(blue, 0);
}

INSTANTIATE_TEST_SUITE_P(Backgrounds, FontBackground,
                         ::testing::Values(BackgroundCase{"transparent", 0.0f, 5},
                                           BackgroundCase{"opaque_padded", 255.0f, 5},
                                           BackgroundCase{"half_unpadded", 128.0f, 0},
                                           BackgroundCase{"negative_padding_is_none", 255.0f, -3}),
                         [](const auto& p) { return std::string(p.param.name); });

struct ClipCase {
  const char* name;
  int x, y;
};
class FontClip : public FontTest, public ::testing::WithParamInterface<ClipCase> {};

// Text running off any edge is cut there: nothing is written outside the image (the
// canvas is exactly the image, so AddressSanitizer sees any overrun) and nothing wraps
// round to the other side of a row.
TEST_P(FontClip, TextAtTheEdgeIsClipped) {
  const ClipCase& c = GetParam();
  Canvas canvas(64, 48, false);  // 12288 bytes: no slack after the last row
  canvas.fill(0);
  const char* text = "WWWWW\nWWWWW";
  ASSERT_TRUE(font->OverlayText(canvas.data(), canvas.format(), canvas.width(), canvas.height(), text, c.x,
                                c.y, kWhite, make_float4(0, 255, 0, 255), 6, stream));
  // The box at (0, 0) moved in wide arithmetic, as positions near the int limits would overflow.
  const cudaFont::Box size = font->TextExtents(text);
  const long long w = canvas.width(), h = canvas.height(), x = c.x, y = c.y;
  const long long x0 = std::max(0LL, x - 6), x1 = std::min(w, x + size.width + 6);
  const long long y0 = std::max(0LL, y - 6), y1 = std::min(h, y + size.height + 6);
  const auto img = canvas.read();
  long long painted = 0;
  for (auto [px, py] : changedPixels(img, canvas.width(), 0)) {
    EXPECT_TRUE(px >= x0 && px < x1 && py >= y0 && py < y1) << px << "," << py;
    ++painted;
  }
  // Whatever of the padded box lies inside the image is painted.
  EXPECT_EQ(painted, std::max(0LL, x1 - x0) * std::max(0LL, y1 - y0));
}

INSTANTIATE_TEST_SUITE_P(Edges, FontClip,
                         ::testing::Values(ClipCase{"right", 40, 10}, ClipCase{"bottom", 5, 30},
                                           ClipCase{"bottom_right", 50, 40}, ClipCase{"left_top", -30, -20},
                                           ClipCase{"past_the_right", 64, 0},
                                           ClipCase{"far_away", INT_MAX - 5, 0},
                                           ClipCase{"far_before", INT_MIN + 5, INT_MIN + 5}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(FontTest, RefusesWhatItCannotDraw) {
  loguru::g_stderr_verbosity = loguru::Verbosity_OFF;
  Canvas canvas(32, 32, false);
  canvas.fill(0);
  EXPECT_FALSE(font->OverlayText(nullptr, IMAGE_RGBA8, 32, 32, "A", 0, 0, kWhite, kNone, 0, stream));
  EXPECT_FALSE(font->OverlayText(canvas.data(), IMAGE_RGB8, 32, 32, "A", 0, 0, kWhite, kNone, 0, stream));
  EXPECT_FALSE(font->OverlayText(canvas.data(), IMAGE_RGBA8, 0, 32, "A", 0, 0, kWhite, kNone, 0, stream));
  EXPECT_FALSE(
      font->OverlayText(canvas.data(), IMAGE_RGBA8, 32, 32, nullptr, 0, 0, kWhite, kNone, 0, stream));
  // No text is nothing to do, background included.
  EXPECT_TRUE(font->OverlayText(canvas.data(), IMAGE_RGBA8, 32, 32, "", 0, 0, kWhite, kWhite, 4, stream));
  EXPECT_TRUE(changedPixels(canvas.read(), 32, 0).empty());
}

// Bytes that are not UTF-8 are drawn as replacement glyphs instead of being read past.
TEST_F(FontTest, MalformedUtf8IsDrawnNotOverrun) {
  Canvas canvas(200, 40, false);
  canvas.fill(0);
  const char text[] = {'A', static_cast<char>(0xE2), static_cast<char>(0x82), 0};  // truncated sequence
  EXPECT_TRUE(
      font->OverlayText(canvas.data(), canvas.format(), 200, 40, text, 2, 2, kWhite, kNone, 0, stream));
  EXPECT_EQ(font->TextExtents(text).width, font->TextExtents("A??").width);
  EXPECT_GT(font->TextExtents("A°C").width, font->TextExtents("AC").width);
}

#if !defined(GPU_USE_CUDA)
TEST_F(FontTest, FailedLaunchIsReported) {
  Canvas canvas(64, 32, false);
  canvas.fill(0);
  gpucpu::injectFault(gpucpu::FaultSite::launch, 1, cudaErrorLaunchFailure);
  EXPECT_FALSE(
      font->OverlayText(canvas.data(), canvas.format(), 64, 32, "A", 0, 0, kWhite, kNone, 0, stream));
  EXPECT_TRUE(font->OverlayText(canvas.data(), canvas.format(), 64, 32, "A", 0, 0, kWhite, kNone, 0, stream));
}
#endif

// Two threads, each on its own stream and image, draw at once from a fresh font (so both
// fill the glyph cache) and get what one thread alone gets.
TEST_F(FontTest, TwoThreadsDrawAtOnce) {
  const std::vector<std::string> texts = {"Safety: NO THREAT", "Emissions 12.5 l/min", "2024-05-01_12-00-00",
                                          "LEL*m 0.75 qwxyz"};
  auto drawAll = [&](cudaFont& f, Canvas& canvas, cudaStream_t s, int offset) {
    bool ok = true;
    for (int round = 0; round < 20; ++round)
      for (std::size_t i = 0; i < texts.size(); ++i)
        ok &= f.OverlayText(canvas.data(), canvas.format(), canvas.width(), canvas.height(),
                            texts[(i + offset) % texts.size()].c_str(), 5 + round, static_cast<int>(i) * 30,
                            make_float4(255, 40.0f * i, 0, 200), make_float4(0, 0, 80, 60), 2, s);
    return ok && cudaStreamSynchronize(s) == cudaSuccess;
  };

  std::vector<std::vector<float>> expected;
  for (int offset : {0, 1}) {
    Canvas reference(320, 130, false);
    reference.fill(0);
    ASSERT_TRUE(drawAll(*font, reference, stream, offset));
    expected.push_back(reference.read());
  }

  std::unique_ptr<cudaFont> fresh(cudaFont::Create(kFontPath, 24));
  ASSERT_NE(fresh, nullptr);
  Canvas a(320, 130, false), b(320, 130, false);
  a.fill(0);
  b.fill(0);
  cudaStream_t other = nullptr;
  ASSERT_EQ(cudaStreamCreate(&other), cudaSuccess);
  bool okA = false, okB = false;
  std::thread first([&] { okA = drawAll(*fresh, a, stream, 0); });
  std::thread second([&] { okB = drawAll(*fresh, b, other, 1); });
  first.join();
  second.join();
  cudaStreamDestroy(other);
  EXPECT_TRUE(okA);
  EXPECT_TRUE(okB);
  EXPECT_EQ(a.read(), expected[0]);
  EXPECT_EQ(b.read(), expected[1]);
}

}  // namespace
