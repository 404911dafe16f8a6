// Image-format launchers: known colours through RGBA to I420, UYVY lumas, heat-map window
// points and colour ramp, and histogram equalisation over several blocks against a simple
// sequential version.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "kernel_checks.hpp"
#include "kernels/cu_heatmap.h"
#include "kernels/cu_hist_eq.h"
#include "kernels/cu_rgba_to_i420.h"
#include "kernels/cu_uyvy_to_gray.h"

namespace {

using namespace ktest;
using Byte = unsigned char;

constexpr Byte kByteSentinel = 0xA7;

class FormatTest : public KernelTest {};

struct Rgb {
  int r, g, b;
};

// Y, U and V of the integer BT.601 formulas, for a reference loop.
int lumaOf(Rgb p) {
  return ((66 * p.r + 129 * p.g + 25 * p.b + 128) >> 8) + 16;
}
int uOf(Rgb p) {
  return (-38 * p.r - 74 * p.g + 112 * p.b + 128) >> 8;
}
int vOf(Rgb p) {
  return (112 * p.r - 94 * p.g - 18 * p.b + 128) >> 8;
}

TEST_P(FormatTest, KnownColoursConvertToTheirStudioRangeYUV) {
  struct Colour {
    const char* name;
    Rgb top[2], bottom[2];  // one 2 x 2 block
    Byte y[4], u, v;
  };
  const Rgb red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, white{255, 255, 255}, black{0, 0, 0};
  const Colour colours[] = {
      {"Red", {red, red}, {red, red}, {82, 82, 82, 82}, 90, 240},
      {"Green", {green, green}, {green, green}, {144, 144, 144, 144}, 54, 34},
      {"Blue", {blue, blue}, {blue, blue}, {41, 41, 41, 41}, 240, 110},
      {"White", {white, white}, {white, white}, {235, 235, 235, 235}, 128, 128},
      {"Black", {black, black}, {black, black}, {16, 16, 16, 16}, 128, 128},
      // The chroma of a block is the mean of its four pixels' chroma.
      {"MixedBlock", {red, green}, {blue, white}, {82, 144, 41, 235}, 128, 128},
  };
  for (const auto& c : colours) {
    std::vector<Byte> rgba(16);
    std::size_t k = 0;
    for (const Rgb& p : {c.top[0], c.top[1], c.bottom[0], c.bottom[1]})
      for (int channel : {p.r, p.g, p.b, 255}) rgba[k++] = static_cast<Byte>(channel);
    DeviceBuffer<Byte> in(rgba), out(std::vector<Byte>(6, kByteSentinel));
    ASSERT_EQ(cuRGBAToI420(in.get(), out.get(), 2, 2, stream_), cudaSuccess);
    sync();
    EXPECT_EQ(out.download(), (std::vector<Byte>{c.y[0], c.y[1], c.y[2], c.y[3], c.u, c.v})) << c.name;
  }
}

TEST_P(FormatTest, RGBAToI420MatchesItsReferenceLoop) {
  struct Size {
    unsigned w, h;
  };
  // Even sizes fill every plane; an odd width or height leaves its last column or row out.
  for (const Size s : {Size{2, 2}, Size{64, 32}, Size{66, 34}, Size{800, 600}, Size{7, 5}, Size{2, 31}}) {
    const unsigned w = s.w, h = s.h, cw = w / 2, ch = h / 2;
    std::vector<Byte> rgba(std::size_t{w} * h * 4);
    const auto words = wordPattern(rgba.size(), w + h, 256);
    std::copy(words.begin(), words.end(), rgba.begin());
    const auto at = [&](unsigned x, unsigned y) {
      const Byte* p = &rgba[(std::size_t{y} * w + x) * 4];
      return Rgb{p[0], p[1], p[2]};
    };
    // The V plane starts a quarter of the luma size after the U plane (for odd sizes that is
    // past the end of U).
    const std::size_t planes = std::size_t{w} * h + std::size_t{w} * h / 4 + std::size_t{cw} * ch;
    DeviceBuffer<Byte> in(rgba), out(std::vector<Byte>(planes + 8, kByteSentinel));
    ASSERT_EQ(cuRGBAToI420(in.get(), out.get(), w, h, stream_), cudaSuccess);
    sync();
    const auto got = out.download();
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    const std::vector<Byte> luma(got.begin(), got.begin() + w * h);
    expectImage(
        "Y " + size, luma, 2 * cw, h, w,
        [&](unsigned x, unsigned y) {
          return y < 2 * ch ? static_cast<Byte>(lumaOf(at(x, y))) : kByteSentinel;
        },
        kByteSentinel, sameValue<Byte>);
    const auto chroma = [&](int (*f)(Rgb), unsigned x, unsigned y) {
      const int sum = f(at(2 * x, 2 * y)) + f(at(2 * x + 1, 2 * y)) + f(at(2 * x, 2 * y + 1)) +
                      f(at(2 * x + 1, 2 * y + 1));
      return static_cast<Byte>((sum + 512) >> 2);
    };
    const std::vector<Byte> u(got.begin() + w * h, got.begin() + w * h + cw * ch);
    const std::vector<Byte> v(got.begin() + w * h + w * h / 4, got.end());
    expectImage(
        "U " + size, u, cw, ch, cw, [&](unsigned x, unsigned y) { return chroma(uOf, x, y); }, kByteSentinel,
        sameValue<Byte>);
    // The V plane starts at w * h + w * h / 4; after it only the guard bytes remain.
    expectImage(
        "V " + size, v, cw, ch, cw, [&](unsigned x, unsigned y) { return chroma(vOf, x, y); }, kByteSentinel,
        sameValue<Byte>);
  }
}

TEST_P(FormatTest, UYVYLumasAsFloatsAndBytes) {
  for (const unsigned n : {4u, 8u, 508u, 512u, 516u, 960u * 540u}) {
    std::vector<Byte> uyvy(std::size_t{n} * 2);
    const auto words = wordPattern(uyvy.size(), n, 256);
    std::copy(words.begin(), words.end(), uyvy.begin());
    DeviceBuffer<Byte> in(uyvy), bytes(std::vector<Byte>(n + 16, kByteSentinel));
    DeviceBuffer<float> floats(std::vector<float>(n + 16, -1.0f));
    ASSERT_EQ(cuUYVYToGray_f32(in.get(), n, floats.get(), stream_), cudaSuccess);
    ASSERT_EQ(cuUYVYToGray(in.get(), n, bytes.get(), stream_), cudaSuccess);
    sync();
    const std::string what = " n " + std::to_string(n);
    expectImage(
        "UYVYToGray_f32" + what, floats.download(), n, 1, n,
        [&](unsigned k, unsigned) { return static_cast<float>(uyvy[2 * k + 1]); }, -1.0f, sameValue<float>);
    expectImage(
        "UYVYToGray" + what, bytes.download(), n, 1, n, [&](unsigned k, unsigned) { return uyvy[2 * k + 1]; },
        kByteSentinel, sameValue<Byte>);
  }
  // Fewer than four pixels give no thread at all.
  DeviceBuffer<Byte> in(8), out(8);
  EXPECT_EQ(cuUYVYToGray(in.get(), 3, out.get(), stream_), cudaErrorInvalidConfiguration);
}

TEST_P(FormatTest, HeatMapWindowPoints) {
  const float low = 1000.0f, high = 3000.0f;
  // low: 255 / (1 + e^6) < 1; mid-window: 127.5; high: 255 / (1 + e^-6) = 254.4; far outside
  // the window the exponential is replaced by infinity or 0; NaN stays dark.
  const std::vector<float> in = {low, 2000.0f, high, -1e9f, 1e9f, kNaN, -kInf, kInf};
  const std::vector<Byte> wantGrey = {0, 127, 254, 0, 255, 0, 0, 255};
  const std::vector<std::vector<Byte>> wantRamp = {{0, 0, 3, 1}, {0, 255, 128, 1},   {255, 255, 251, 1},
                                                   {0, 0, 0, 1}, {255, 255, 255, 1}, {0, 0, 0, 1},
                                                   {0, 0, 0, 1}, {255, 255, 255, 1}};
  const unsigned n = static_cast<unsigned>(in.size());
  DeviceBuffer<float> dIn(in);
  DeviceBuffer<Byte> grey(n), ramp(4 * n);
  ASSERT_EQ(cuConvIR14toMono8(dIn.get(), grey.get(), n, low, high, stream_), cudaSuccess);
  ASSERT_EQ(cuConvIR14toHMap(dIn.get(), ramp.get(), n, low, high, stream_), cudaSuccess);
  sync();
  EXPECT_EQ(grey.download(), wantGrey);
  const auto gotRamp = ramp.download();
  for (unsigned i = 0; i < n; ++i)
    EXPECT_EQ(std::vector<Byte>(gotRamp.begin() + 4 * i, gotRamp.begin() + 4 * i + 4), wantRamp[i])
        << "input " << in[i];
}

TEST_P(FormatTest, HeatMapsMatchTheirReferenceLoops) {
  const float low = -5.0f, high = 35.0f;
  const auto logistic = [&](float x, float full) {
    const float t = (12.0f * (x - low)) / (high - low) - 6.0f;
    const float e = t > 105.0f ? 0.0f : t < -105.0f ? kInf : std::exp(-t);
    return full / (1.0f + e);
  };
  // The colour ramp: black to blue, cyan, green, yellow and white in steps of 255.
  const auto ramp = [](unsigned v) -> std::vector<Byte> {
    if (v < 256) return {0, 0, Byte(v), 1};
    if (v < 511) return {0, Byte(v - 255), 255, 1};
    if (v < 766) return {0, 255, Byte(765 - v), 1};
    if (v < 1021) return {Byte(v - 765), 255, 0, 1};
    return {255, 255, Byte(v - 1020), 1};
  };
  for (const unsigned n : {1u, 127u, 128u, 129u, 240u * 160u}) {
    const auto in = floatPattern(n, n, -20.0f, 50.0f, true);
    DeviceBuffer<float> dIn(in);
    DeviceBuffer<Byte> grey(std::vector<Byte>(n + 8, kByteSentinel)),
        colour(std::vector<Byte>(4 * n + 8, kByteSentinel));
    ASSERT_EQ(cuConvIR14toMono8(dIn.get(), grey.get(), n, low, high, stream_), cudaSuccess);
    ASSERT_EQ(cuConvIR14toHMap(dIn.get(), colour.get(), n, low, high, stream_), cudaSuccess);
    sync();
    const auto toWord = [](float f) { return f > 0.0f ? static_cast<unsigned>(f) : 0u; };  // NaN gives 0
    expectImage(
        "ConvIR14toMono8 n " + std::to_string(n), grey.download(), n, 1, n,
        [&](unsigned i, unsigned) {
          return static_cast<Byte>(std::min(255u, toWord(logistic(in[i], 255.0f))));
        },
        kByteSentinel, sameValue<Byte>);
    expectImage(
        "ConvIR14toHMap n " + std::to_string(n), colour.download(), 4 * n, 1, 4 * n,
        [&](unsigned k, unsigned) { return ramp(toWord(logistic(in[k / 4], 1275.0f)))[k % 4]; },
        kByteSentinel, sameValue<Byte>);
  }
}

// Histogram equalisation done the simple way: one histogram (values at or above `bins` in
// the last bin), cumulative counts without bin 0, the rounded table, the mapping.
std::vector<Word> equalise(const std::vector<Word>& in, unsigned bins, unsigned levels) {
  std::vector<Word> hist(bins, 0), table(bins, 0);
  for (const Word v : in) ++hist[std::min(v, bins - 1)];
  const float total = static_cast<float>(in.size() - hist[0]);
  Word cumulative = 0;
  for (unsigned k = 1; k < bins; ++k) {
    cumulative += hist[k];
    const float level = std::round(static_cast<float>(levels - 1) * (static_cast<float>(cumulative) / total));
    table[k] = level > 0.0f ? static_cast<Word>(level) : 0u;  // 0 / 0 when every value is in bin 0
  }
  std::vector<Word> out;
  for (const Word v : in) out.push_back(table[std::min(v, bins - 1)]);
  return out;
}

TEST_P(FormatTest, HistogramEqualisationMatchesTheSimpleVersion) {
  struct Case {
    const char* name;
    unsigned n, bins, levels;
    Word valueLimit;  // values are below this
  };
  // In this order, so that the scratch also shrinks back in use after growing.
  const Case cases[] = {
      {"OneBlockEach", 200, 256, 256, 256},
      {"ManyCountBlocksValuesAboveBins", 240 * 160, 256, 256, 300},
      {"TableOverThreeBlocks", 20000, 3000, 1024, 3500},
      {"BinsAtATableBlockEdge", 5000, 1024, 256, 1024},
      {"BinsJustOverATableBlock", 5000, 1025, 256, 1025},
      {"LargestBins", 30000, 12288, 65536, 12288},
      {"TwoLevels", 777, 64, 2, 64},
      {"SingleBin", 300, 1, 16, 5},
      {"AllInBinZero", 1000, 16, 256, 1},
      {"SmallAgain", 10, 8, 8, 8},
  };
  for (const auto& c : cases) {
    const auto in = wordPattern(c.n, c.n + c.bins, c.valueLimit);
    DeviceBuffer<Word> dIn(in), dOut(std::vector<Word>(c.n + 8, 0xDEADBEEFu));
    ASSERT_EQ(cuHistEqualize(dIn.get(), c.n, c.bins, c.levels, dOut.get(), stream_), cudaSuccess) << c.name;
    sync();
    const auto want = equalise(in, c.bins, c.levels);
    expectImage(
        c.name, dOut.download(), c.n, 1, c.n, [&](unsigned i, unsigned) { return want[i]; }, 0xDEADBEEFu,
        sameValue<Word>);
  }
}

TEST_P(FormatTest, HistogramEqualisationRefusesBinsItCannotHold) {
  DeviceBuffer<Word> in(std::vector<Word>(64, 3)), out(std::vector<Word>(64, 0xDEADBEEFu));
  EXPECT_EQ(cuHistEqualize(in.get(), 64, 0, 256, out.get(), stream_), cudaErrorInvalidValue);
  // More bins than one block's shared memory holds: the counting pass cannot launch.
  EXPECT_NE(cuHistEqualize(in.get(), 64, 12289, 256, out.get(), stream_), cudaSuccess);
  (void)cudaGetLastError();
  sync();
  EXPECT_EQ(out.download(), std::vector<Word>(64, 0xDEADBEEFu));
}

GPU_INSTANTIATE_STREAM_MODES(FormatTest);

}  // namespace
