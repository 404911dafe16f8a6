// Warp launchers: identity, shifts, scales and polynomial maps against the sampling rules
// (nearest with halves away from zero; bilinear with two pixels of margin), destinations
// larger and smaller than the source, and the two 8-bit/UYVY warps.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "kernel_checks.hpp"
#include "kernels/cu_warp.h"

namespace {

using namespace ktest;
using Byte = unsigned char;

struct Point {
  float x, y;
};
using PointMap = std::function<Point(float x, float y)>;

// A source image with pitch: value(x, y) = x + 100 y (a linear ramp, so bilinear samples of
// it are linear too).
struct Image {
  unsigned width, height, pitch;
  std::vector<float> pixels;
  // The padding right of the visible width stays at -1, a value the ramp never takes because it
  // starts at 0.
  Image(unsigned w, unsigned h, unsigned p)
      : width(w), height(h), pitch(p), pixels(std::size_t{p} * h, -1.0f) {
    for (unsigned y = 0; y < h; ++y)
      for (unsigned x = 0; x < w; ++x)
        pixels[y * p + x] = static_cast<float>(x) + 100.0f * static_cast<float>(y);
  }
  // Does no bounds check; the samplers below test the coordinates first.
  float at(int x, int y) const {
    return pixels[static_cast<std::size_t>(y) * pitch + static_cast<std::size_t>(x)];
  }
};

// The sampling rules, written out for reference.
bool nearestSample(const Image& s, Point p, float& v) {
  // The negated form also sends NaN coordinates outside, as their comparisons are false. The test
  // comes before rounding, so -0.25 is rejected although it would round to column 0.
  if (!(p.x >= 0.0f && p.x <= static_cast<float>(s.width) - 1.0f && p.y >= 0.0f &&
        p.y <= static_cast<float>(s.height) - 1.0f))
    return false;
  // A coordinate that passed the test is at most width - 1, so rounding cannot take it past the
  // last column or row.
  v = s.at(static_cast<int>(std::round(p.x)), static_cast<int>(std::round(p.y)));
  return true;
}
bool bilinearSample(const Image& s, Point p, float& v) {
  // Rejects NaN, infinities and huge values before the casts, since converting a float that does
  // not fit an int is undefined.
  if (!(std::fabs(p.x) < 1e9f && std::fabs(p.y) < 1e9f)) return false;
  const int ix = static_cast<int>(p.x), iy = static_cast<int>(p.y);
  // A width of 6 admits ix from 0 to 3, so the ix + 1 read below reaches column 4 at most.
  // Converting the sizes to int before subtracting keeps a width of 1 from wrapping to a huge
  // unsigned limit.
  if (ix < 0 || iy < 0 || ix >= static_cast<int>(s.width) - 2 || iy >= static_cast<int>(s.height) - 2)
    return false;
  const float fx = p.x - static_cast<float>(ix), fy = p.y - static_cast<float>(iy);
  // Blends along x in the two rows first, then between the rows by fy.
  v = (s.at(ix, iy) * (1.0f - fx) + s.at(ix + 1, iy) * fx) * (1.0f - fy) +
      (s.at(ix, iy + 1) * (1.0f - fx) + s.at(ix + 1, iy + 1) * fx) * fy;
  return true;
}

enum class Warp { affine, poly2, poly3 };

struct WarpCase {
  std::string name;
  Warp warp;
  // Affine maps take six values, the x row and then the y row, each ending in its offset: {1, 0,
  // -1, 0, 1, -2} sends (x, y) to (x - 1, y - 2).
  std::vector<float> coeffs;
  PointMap point;  // the same map, for the reference
  unsigned srcWidth, srcHeight, dstWidth, dstHeight;
};

// Joins the six x coefficients and the six y coefficients into one list. The terms run 1, x, y,
// xy, x squared, y squared and the sum is divided by 3, as the reference maps below show, so
// identity needs 3 and an offset of 0.5 needs 1.5.
std::vector<float> poly2Coeffs(std::vector<float> a, std::vector<float> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// clang-format off
std::vector<WarpCase> warpCases() {
  const auto id = [](float x, float y) { return Point{x, y}; };
  // The cubic lists hold ten coefficients for x and then ten for y, without the division by 3.
  // Index 1 is the x term of the first half and index 12 the y term of the second; index 8 is x
  // cubed, and index 16 is x squared times y. Each lambda must repeat its coefficients, or
  // reference and launcher would use different maps.
  return {
      {"AffineIdentity", Warp::affine, {1, 0, 0, 0, 1, 0}, id, 13, 7, 13, 7},
      {"AffineShiftByHalves", Warp::affine, {1, 0, 0.5f, 0, 1, 0.25f},
       [](float x, float y) { return Point{x + 0.5f, y + 0.25f}; }, 13, 7, 13, 7},
      {"AffineShiftLeftAndUp", Warp::affine, {1, 0, -1, 0, 1, -2},
       [](float x, float y) { return Point{x - 1, y - 2}; }, 9, 8, 9, 8},
      {"AffineHalfScale", Warp::affine, {0.5f, 0, 0, 0, 0.5f, 0},
       [](float x, float y) { return Point{0.5f * x, 0.5f * y}; }, 9, 6, 17, 11},
      {"AffineSwapAxes", Warp::affine, {0, 1, 0, 1, 0, 0}, [](float x, float y) { return Point{y, x}; },
       7, 12, 12, 7},
      // Every destination pixel is written, also where the source ends.
      {"DestinationLargerThanSource", Warp::affine, {1, 0, 0, 0, 1, 0}, id, 5, 4, 37, 21},
      // Nothing is written past the destination although the source is larger.
      {"DestinationSmallerThanSource", Warp::affine, {1, 0, 3, 0, 1, 1},
       [](float x, float y) { return Point{x + 3, y + 1}; }, 40, 33, 5, 4},
      {"OneRowDestination", Warp::affine, {1, 0, 0, 0, 1, 0}, id, 20, 20, 19, 1},
      {"Poly2Identity", Warp::poly2, poly2Coeffs({0, 3, 0, 0, 0, 0}, {0, 0, 3, 0, 0, 0}), id, 13, 9, 13, 9},
      {"Poly2Squares", Warp::poly2, poly2Coeffs({0, 0, 0, 0, 3, 0}, {1.5f, 0, 3, 0, 0, 0}),
       [](float x, float y) { return Point{x * x, y + 0.5f}; }, 30, 9, 8, 9},
      {"Poly2MixedTerm", Warp::poly2, poly2Coeffs({0, 0, 0, 1.5f, 0, 0}, {0, 0, 0, 0, 0, 0.75f}),
       [](float x, float y) { return Point{(1.5f * (x * y)) / 3.0f, (0.75f * (y * y)) / 3.0f}; },
       30, 20, 12, 11},
      {"Poly3Identity", Warp::poly3, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, id,
       11, 10, 11, 10},
      {"Poly3Cubes", Warp::poly3, {0.5f, 0, 0, 0, 0, 0, 0, 0, 0.25f, 0, 0, 0, 0, 0, 0, 0, 0.5f, 0, 0, 0},
       [](float x, float y) { return Point{0.5f + 0.25f * (x * x * x), 0.5f * (x * x * y)}; }, 40, 40, 6, 5},
  };
}
// clang-format on

class WarpTest : public KernelTest {
protected:
  std::vector<float> warp(const WarpCase& c, const Image& src, unsigned dstPitch, unsigned interpolation,
                          float fill) {
    DeviceBuffer<float> dSrc(src.pixels), dCoeffs(c.coeffs);
    // The whole buffer, row padding and eight extra elements included, starts as the sentinel, so
    // a write outside the visible destination can be told from an untouched element.
    DeviceBuffer<float> dDst(std::vector<float>(std::size_t{dstPitch} * c.dstHeight + 8, kSentinel));
    // The three launchers share one signature, so a single call below serves them all.
    const auto launch = c.warp == Warp::affine  ? cuWarpAffine
                        : c.warp == Warp::poly2 ? cuWarpPoly2
                                                : cuWarpPoly3;
    EXPECT_EQ(launch(dSrc.get(), src.width, src.height, src.pitch, dDst.get(), c.dstWidth, c.dstHeight,
                     dstPitch, dCoeffs.get(), interpolation, fill, stream_),
              cudaSuccess)
        << c.name;
    EXPECT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    return dDst.download();
  }
  // Differs from the ramp, which is never negative, and from both fill values used below.
  static constexpr float kSentinel = -4242.0f;
};

TEST_P(WarpTest, FloatWarpsSampleWhereTheirMapPoints) {
  for (const auto& c : warpCases()) {
    // Source and destination rows get different amounts of padding, so a pitch that is mixed up or
    // replaced by the width shifts the rows.
    const Image src(c.srcWidth, c.srcHeight, c.srcWidth + 3);
    const unsigned dstPitch = c.dstWidth + 2;
    // 0 selects nearest; 1 and 7 must both give bilinear.
    for (const unsigned interpolation : {0u, 1u, 7u}) {
      // The fill of -1 equals the source padding, so it is the NaN run that tells a wrongly read
      // padding element from a proper fill.
      for (const float fill : {-1.0f, kNaN}) {
        const auto got = warp(c, src, dstPitch, interpolation, fill);
        const std::string what = c.name + (interpolation == 0 ? ", nearest" : ", bilinear") +
                                 (std::isnan(fill) ? ", NaN fill" : "");
        expectImage(
            what, got, c.dstWidth, c.dstHeight, dstPitch,
            [&](unsigned x, unsigned y) {
              const Point p = c.point(static_cast<float>(x), static_cast<float>(y));
              // Stays unset when the sampler returns false, and is read only when it returned
              // true.
              float v;
              const bool inside = interpolation == 0 ? nearestSample(src, p, v) : bilinearSample(src, p, v);
              return inside ? v : fill;
            },
            kSentinel, sameValue<float>);
      }
    }
  }
}

TEST_P(WarpTest, SamplingEdgesAndRounding) {
  const Image src(6, 5, 6);
  // The point member is left empty because this test writes out its expectations; calling it would
  // throw.
  const WarpCase identity{"Identity", Warp::affine, {1, 0, 0, 0, 1, 0}, {}, 6, 5, 6, 5};
  // Bilinear: the last two columns and rows take the fill value, the rest is the source.
  const auto linear = warp(identity, src, 6, 1, -1.0f);
  for (unsigned y = 0; y < 5; ++y)
    for (unsigned x = 0; x < 6; ++x)
      EXPECT_EQ(linear[y * 6 + x], x < 4 && y < 3 ? src.at(x, y) : -1.0f) << "(" << x << ", " << y << ")";
  // Nearest at x / 2: 0.5 and 1.5 round away from zero to 1 and 2; 2.5 (x = 5) is inside.
  const WarpCase half{"Half", Warp::affine, {0.5f, 0, 0, 0, 1, 0}, {}, 6, 5, 6, 1};
  const auto nearest = warp(half, src, 6, 0, -1.0f);
  // The destination has one row, where the ramp equals x, so the values are the source columns
  // themselves: 0, 0.5, 1, 1.5, 2 and 2.5 rounded.
  EXPECT_EQ(std::vector<float>(nearest.begin(), nearest.begin() + 6), (std::vector<float>{0, 1, 1, 2, 2, 3}));
  // Nearest just outside: -0.25 and width - 1 + 0.25 are outside although they would round inside.
  const WarpCase shifted{"Shifted", Warp::affine, {1, 0, -0.25f, 0, 1, 0}, {}, 6, 5, 7, 1};
  const auto edge = warp(shifted, src, 7, 0, -1.0f);
  EXPECT_EQ(edge[0], -1.0f);
  // x = 1 lands on 0.75 and x = 5 on 4.75, which round to columns 1 and 5; x = 6 lands on 5.75,
  // past the last column.
  EXPECT_EQ(edge[1], 1.0f);
  EXPECT_EQ(edge[5], 5.0f);
  EXPECT_EQ(edge[6], -1.0f);
}

TEST_P(WarpTest, HeatMapImageOntoTheVisibleGeometry) {
  // 8-bit source 12 x 9 (pitch 16); destination UYVY pixels {0, luma} (pitch 14 pixels).
  const unsigned sw = 12, sh = 9, sp = 16, dw = 15, dh = 11, dp = 17;
  // The largest visible value is 20 * 11 + 8 = 228, so the padding value 0xEE (238) cannot be
  // mistaken for a pixel.
  std::vector<Byte> src(sp * sh, 0xEE);
  for (unsigned y = 0; y < sh; ++y)
    for (unsigned x = 0; x < sw; ++x) src[y * sp + x] = static_cast<Byte>(20 * x + y);
  struct Case {
    const char* name;
    std::vector<float> coeffs;
    std::function<int(unsigned x, unsigned y)> luma;  // -1: outside
  };
  // The same two-pixel margin as in bilinearSample: columns 0 to 9 and rows 0 to 6 are sampled.
  const auto inside = [&](unsigned x, unsigned y) { return x < sw - 2 && y < sh - 2; };
  const Case cases[] = {
      {"Identity", poly2Coeffs({0, 3, 0, 0, 0, 0}, {0, 0, 3, 0, 0, 0}),
       [&](unsigned x, unsigned y) { return inside(x, y) ? src[y * sp + x] : -1; }},
      // Half a pixel to the right: the mean of two neighbours, truncated.
      {"HalfPixelRight", poly2Coeffs({1.5f, 3, 0, 0, 0, 0}, {0, 0, 3, 0, 0, 0}),
       [&](unsigned x, unsigned y) {
         // Neighbours differ by 20, so the mean is the left value plus 10: at (1, 2) it is (22 +
         // 42) / 2 = 32.
         return inside(x, y) ? (src[y * sp + x] + src[y * sp + x + 1]) / 2 : -1;
       }},
  };
  // Inside the margin the expected lumas end up 0 to 6 or 10 to 16 above a multiple of 20, so none
  // of them equals the fill of 9.
  constexpr Byte kFill = 9, kPad = 0xA5;
  for (const auto& c : cases) {
    DeviceBuffer<Byte> dSrc(src), dDst(std::vector<Byte>(dp * dh * 2 + 16, kPad));
    DeviceBuffer<float> dCoeffs(c.coeffs);
    ASSERT_EQ(cuWarpPoly2Linear_mono8_UYVY(dSrc.get(), sw, sh, sp, dDst.get(), dw, dh, dp, dCoeffs.get(),
                                           kFill, stream_),
              cudaSuccess);
    sync();
    // The check runs on bytes, so width and pitch are doubled and the callback receives a byte
    // column; bx / 2 is the pixel.
    expectImage(
        c.name, dDst.download(), 2 * dw, dh, 2 * dp,
        [&](unsigned bx, unsigned y) -> Byte {
          if (bx % 2 == 0) return 0;  // chroma
          const int v = c.luma(bx / 2, y);
          // An outside pixel takes the fill as its luma, while its chroma byte is 0 like all the
          // others.
          return v < 0 ? kFill : static_cast<Byte>(v);
        },
        kPad, sameValue<Byte>);
  }
}

TEST_P(WarpTest, UYVYNearestTakesLumaAndChromaFromTheSourcePair) {
  // Source 8 x 3 UYVY: pair k of row y holds U = 100 + k + y, V = 200 + k + y, lumas 10 x + y.
  const unsigned sw = 8, sh = 3, dw = 9, dh = 3, dp = 10;
  std::vector<Byte> src(sw * sh * 2);
  for (unsigned y = 0; y < sh; ++y)
    for (unsigned x = 0; x < sw; ++x) {
      // Two bytes per pixel, chroma first: even pixels carry U, odd ones V.
      Byte* p = &src[(y * sw + x) * 2];
      p[0] = static_cast<Byte>(x % 2 == 0 ? 100 + x / 2 + y : 200 + x / 2 + y);
      p[1] = static_cast<Byte>(10 * x + y);
    }
  constexpr Byte kPad = 0x5A;
  // A shift of 1 sends even pixels to odd source pixels, -1.4 leaves pixels 0 and 1 outside, and
  // 2.5 lands on halves: pixel 0 goes to 3, and pixels from 5 on fall outside.
  for (const float shift : {0.0f, 1.0f, -1.4f, 2.5f}) {
    DeviceBuffer<Byte> dSrc(src), dDst(std::vector<Byte>(dp * dh * 2 + 16, kPad));
    DeviceBuffer<float> coeffs(std::vector<float>{1, 0, shift, 0, 1, 0});
    ASSERT_EQ(cuWarpAffineUYVYNearest(dSrc.get(), sw, sh, sw, dDst.get(), dw, dh, dp, coeffs.get(), stream_),
              cudaSuccess);
    sync();
    // Pixel x goes to source pixel round(x + shift); an odd destination width leaves its last
    // pixel alone (one thread per pair).
    expectImage(
        "shift " + std::to_string(shift), dDst.download(), 2 * (dw - 1), dh, 2 * dp,
        [&](unsigned bx, unsigned y) -> Byte {
          const unsigned x = bx / 2;
          const float sx = std::round(static_cast<float>(x) + shift);
          // Tested on the unrounded position and before the cast to unsigned, which is undefined
          // for a negative value. Outside pixels get 0 in both bytes.
          if (static_cast<float>(x) + shift < 0.0f || static_cast<float>(x) + shift > sw - 1.0f) return 0;
          const unsigned s = static_cast<unsigned>(sx);
          // Clearing the lowest bit finds the first pixel of the source pair. With shift 1, pixel
          // 0 reads source pixel 1: luma 10 + y from there, U 100 + y from pixel 0 of the pair.
          const Byte* pair = &src[(y * sw + (s & ~1u)) * 2];
          // Whether U or V is taken depends on the parity of the destination pixel, not of the
          // source pixel, so the output keeps its U, V order under odd shifts.
          return bx % 2 == 1 ? src[(y * sw + s) * 2 + 1] : (x % 2 == 0 ? pair[0] : pair[2]);
        },
        kPad, sameValue<Byte>);
  }
}

TEST_P(WarpTest, EmptyDestinationReturnsInvalidConfiguration) {
  DeviceBuffer<float> buf(std::vector<float>(32, 1.0f));
  // The byte launchers get a view of the same buffer, so one comparison at the end covers all five
  // calls.
  auto* bytes = reinterpret_cast<Byte*>(buf.get());
  float* p = buf.get();
  EXPECT_EQ(cuWarpAffine(p, 4, 4, 4, p, 0, 4, 4, p, 0, 0.0f, stream_), cudaErrorInvalidConfiguration);
  EXPECT_EQ(cuWarpPoly2(p, 4, 4, 4, p, 4, 0, 4, p, 1, 0.0f, stream_), cudaErrorInvalidConfiguration);
  EXPECT_EQ(cuWarpPoly3(p, 4, 4, 4, p, 0, 0, 4, p, 0, 0.0f, stream_), cudaErrorInvalidConfiguration);
  EXPECT_EQ(cuWarpPoly2Linear_mono8_UYVY(bytes, 4, 4, 4, bytes, 0, 4, 4, p, 0, stream_),
            cudaErrorInvalidConfiguration);
  // A width of 1 holds no complete pair and so gives no thread, just as a width of 0 does for the
  // others.
  EXPECT_EQ(cuWarpAffineUYVYNearest(bytes, 4, 4, 4, bytes, 1, 4, 4, p, stream_),
            cudaErrorInvalidConfiguration);
  sync();
  EXPECT_EQ(buf.download(), std::vector<float>(32, 1.0f));
}

GPU_INSTANTIATE_STREAM_MODES(WarpTest);

}  // namespace
