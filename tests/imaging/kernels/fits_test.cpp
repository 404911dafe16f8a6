// Fit launchers against reference loops over element counts, image sizes with pitches and
// every decimals setting, plus the worked examples of the evaluation order and the rounding.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "kernel_checks.hpp"
#include "kernels/cu_fit_functions.h"

namespace {

using namespace ktest;

// Checks the polynomial and linear fit launchers against host formulas that repeat the same
// sequence of float operations. One-dimensional fits go through a shared helper, while image fits
// are checked with separate input, coefficient and output pitches. Both paths fill the output with
// a sentinel, launch, synchronise and compare the downloaded buffer. Small hand-computed cases
// then isolate the rounding, the single surface terms and the empty grids.
constexpr float kSentinel = -12345.0f;

// Decimal rounding of the fits: x * 10^d rounded half away from zero, divided again.
float roundDecimals(float f, unsigned decimals) {
  // Settings outside 1 to 4 switch rounding off, so 0 and 5 both return the value unchanged.
  if (decimals < 1 || decimals > 4) return f;
  const float p = decimals == 1 ? 10.0f : decimals == 2 ? 100.0f : decimals == 3 ? 1000.0f : 10000.0f;
  // std::round moves halves away from zero: at one decimal -0.25 becomes -2.5, then -3, then -0.3.
  // NaN passes through both steps.
  return std::round(f * p) / p;
}

// 0 and 5 lie just outside the rounding range on either side.
const unsigned kDecimals[] = {0, 1, 2, 3, 4, 5};
const unsigned kCounts[] = {1, 2, 127, 128, 129, 255, 256, 257, 240 * 160};

class FitsTest : public KernelTest {
protected:
  // Runs a 1-D fit over n elements of `in` (and `coeffs`) and compares with gold(i).
  void check1D(const char* name, unsigned n, const std::vector<float>& in, const std::vector<float>& coeffs,
               const std::function<int(const float* in, const float* coeffs, float* out, unsigned n)>& launch,
               const std::function<float(std::size_t i)>& gold) {
    SCOPED_TRACE(std::string(name) + ", n " + std::to_string(n));
    DeviceBuffer<float> dIn(in), dCoeffs(coeffs);
    // Eight sentinel elements follow the n results, so the buffer extends past what the launcher
    // may write.
    DeviceBuffer<float> dOut(std::vector<float>(n + 8, kSentinel));
    ASSERT_EQ(launch(dIn.get(), dCoeffs.get(), dOut.get(), n), cudaSuccess);
    sync();
    // The array is presented as an image of width n, height 1 and pitch n, which is why the row
    // index is ignored.
    expectImage(
        name, dOut.download(), n, 1, n, [&](unsigned i, unsigned) { return gold(i); }, kSentinel,
        sameValue<float>);
  }
};

TEST_P(FitsTest, CurveAndPerElementFitsMatchTheirReferenceLoops) {
  // Coefficients run from the highest power down to the constant.
  const std::vector<float> curve3 = {0.0021f, -0.37f, 1.75f, -3.5f}, curve2 = {-0.013f, 2.25f, 0.125f};
  const float scale = 0.9375f, x = 27.3f;
  for (const unsigned n : kCounts) {
    const auto in = floatPattern(n, n, -40.0f, 90.0f, true);
    // Each element has its own slope and offset, stored next to each other, hence 2 * n values.
    const auto pairs = floatPattern(2 * n, n + 1, -3.0f, 3.0f, true);
    for (const unsigned d : kDecimals) {
      const std::string dec = ", decimals " + std::to_string(d);
      check1D(("LinearFitS_f" + dec).c_str(), n, in, pairs,
              [&](const float*, const float* c, float* out, unsigned count) {
                // Here x is one scalar for the whole launch and the coefficients vary; the input
                // array that check1D uploads is not used.
                return cuLinearFitS_f(x, c, out, count, d, stream_);
              },
              [&](std::size_t i) { return roundDecimals(pairs[2 * i] * x + pairs[2 * i + 1], d); });
      check1D(("CurveFitPoly3_f" + dec).c_str(), n, in, curve3,
              [&](const float* v, const float* c, float* out, unsigned count) {
                return cuCurveFitPoly3_f(v, c, out, count, d, stream_);
              },
              [&](std::size_t i) {
                const float v = in[i], s = v * v;
                // The brackets are part of the expectation: the cube is built as (v * v) * v and
                // the terms are added from left to right. Another grouping can round differently
                // in the last bit.
                return roundDecimals(((curve3[0] * (s * v) + curve3[1] * s) + curve3[2] * v) + curve3[3], d);
              });
      check1D(("CurveFitPoly2Scale_f" + dec).c_str(), n, in, curve2,
              [&](const float* v, const float* c, float* out, unsigned count) {
                return cuCurveFitPoly2Scale_f(v, c, out, count, scale, d, stream_);
              },
              [&](std::size_t i) {
                const float v = in[i];
                // The scale multiplies the whole polynomial, constant included, and rounding comes
                // last.
                return roundDecimals(((curve2[0] * (v * v) + curve2[1] * v) + curve2[2]) * scale, d);
              });
    }
  }
}

TEST_P(FitsTest, ImageFitsMatchTheirReferenceLoopsAtEverySizeAndPitch) {
  const std::vector<float> linear = {0.0125f, -27.5f};
  const float u = 3071.0f;
  for (const auto& size : imageSizes()) {
    // The three extra columns make the coefficient pitch differ from the width, so an index that
    // uses the width instead would read wrong coefficients.
    const unsigned w = size.width, h = size.height, coeffPitch = w + 3;
    const auto in = floatPattern(std::size_t{size.inPitch} * h, w * 7 + h, 1000.0f, 16000.0f, true);
    const auto surface = floatPattern(std::size_t{6} * coeffPitch * h, w + h, -0.5f, 0.5f);
    const auto coeff = [&](unsigned k, unsigned x, unsigned y) {
      // The six planes are stacked vertically, each h rows high. With w = 5, h = 3 and pitch 8,
      // plane 2 at x = 4, y = 1 is element (2 * 3 + 1) * 8 + 4 = 60.
      return surface[(k * h + y) * coeffPitch + x];
    };
    for (const unsigned d : {0u, 2u, 4u}) {
      const std::string what = size.name + ", decimals " + std::to_string(d);
      DeviceBuffer<float> dIn(in), dLinear(linear), dSurface(surface);
      DeviceBuffer<float> dOut(std::vector<float>(std::size_t{size.outPitch} * h + 8, kSentinel));
      ASSERT_EQ(
          cuLinearFit_f(dIn.get(), dOut.get(), w, h, size.inPitch, size.outPitch, dLinear.get(), d, stream_),
          cudaSuccess);
      sync();
      expectImage(
          "LinearFit_f " + what, dOut.download(), w, h, size.outPitch,
          [&](unsigned x, unsigned y) {
            // One slope and offset serve every pixel; the input row is found with the input pitch,
            // not the output pitch.
            return roundDecimals(linear[0] * in[y * size.inPitch + x] + linear[1], d);
          },
          kSentinel, sameValue<float>);

      // The buffer still holds the linear fit. Refilling it keeps those results from being
      // mistaken for output of the surface fit.
      dOut.upload(std::vector<float>(std::size_t{size.outPitch} * h + 8, kSentinel));
      ASSERT_EQ(cuSurfaceFitPoly22_f(dIn.get(), u, dSurface.get(), dOut.get(), w, h, size.inPitch, coeffPitch,
                                     size.outPitch, d, stream_),
                cudaSuccess);
      sync();
      expectImage(
          "SurfaceFitPoly22_f " + what, dOut.download(), w, h, size.outPitch,
          [&](unsigned x, unsigned y) {
            const float v = in[y * size.inPitch + x];
            const auto c = [&](unsigned k) { return coeff(k, x, y); };
            // u is the launch-wide scalar and v the pixel. The grouping fixes the rounding,
            // including (c4 * u) * v for the mixed term.
            return roundDecimals(
                ((((c(0) + c(1) * u) + c(2) * v) + c(3) * (u * u)) + (c(4) * u) * v) + c(5) * (v * v), d);
          },
          kSentinel, sameValue<float>);
    }
  }
}

TEST_P(FitsTest, LinearFitCubeAndHalfwayRoundingExamples) {
  // Per-element pairs {3, 1} and {-1, 0.5} at x = 2.
  {
    // The pairs give 3 * 2 + 1 = 7 and -1 * 2 + 0.5 = -1.5.
    DeviceBuffer<float> coeffs(std::vector<float>{3, 1, -1, 0.5f}), out(2);
    ASSERT_EQ(cuLinearFitS_f(2.0f, coeffs.get(), out.get(), 2, 0, stream_), cudaSuccess);
    sync();
    EXPECT_EQ(out.download(), (std::vector<float>{7.0f, -1.5f}));
  }
  // The cube of 1.2345 is 1.88137 in single precision: two decimals give 188 / 100.
  {
    DeviceBuffer<float> in(std::vector<float>{1.2345f, kNaN}), coeffs(std::vector<float>{1, 0, 0, 0}), out(2);
    ASSERT_EQ(cuCurveFitPoly3_f(in.get(), coeffs.get(), out.get(), 2, 2, stream_), cudaSuccess);
    sync();
    const auto got = out.download();
    // The expected value is written as the same division the rounding performs, so exact equality
    // is reasonable.
    EXPECT_EQ(got[0], 188.0f / 100.0f);
    EXPECT_TRUE(std::isnan(got[1])) << "NaN stays NaN through the rounding";
  }
  // Halves away from zero: 0.25 and -0.25 become 2.5 and -2.5 at one decimal, then 0.3 and -0.3.
  // Decimals 0 and 5 leave the value as it is.
  struct Rounding {
    unsigned decimals;
    std::vector<float> in, want;
  };
  // At three decimals 1.23449 scales to 1234.49 and drops to 1234, while -7000.5 goes to -7001.
  const Rounding roundings[] = {{1, {0.25f, -0.25f, 0.04f}, {0.3f, -0.3f, 0.0f}},
                                {3, {1.23449f, -7.0005f, 1e9f}, {1.234f, -7.001f, 1e9f}},
                                {0, {1.23456789f}, {1.23456789f}},
                                {5, {1.23456789f}, {1.23456789f}}};
  for (const auto& r : roundings) {
    const unsigned n = static_cast<unsigned>(r.in.size());
    // Slope 1 and offset 0 leave the input unchanged, so only the rounding can alter it.
    DeviceBuffer<float> in(r.in), identity(std::vector<float>{1.0f, 0.0f}), out(n);
    ASSERT_EQ(cuLinearFit_f(in.get(), out.get(), n, 1, n, n, identity.get(), r.decimals, stream_),
              cudaSuccess);
    sync();
    EXPECT_EQ(out.download(), r.want) << "decimals " << r.decimals;
  }
}

TEST_P(FitsTest, SurfaceFitWithOnePlaneSetGivesThatTerm) {
  const unsigned w = 5, h = 3, n = w * h;
  const std::vector<float> v = floatPattern(n, 3, -4.0f, 4.0f);
  const float u = 1.75f;
  struct PlaneCase {
    unsigned plane;
    std::function<float(float v)> want;
  };
  // With one plane set to 1, the surface reduces to that plane's factor: v squared, u, 1 or u * v.
  const PlaneCase cases[] = {{5, [](float x) { return x * x; }},
                             {1, [u](float) { return u; }},
                             {0, [](float) { return 1.0f; }},
                             {4, [u](float x) { return u * x; }}};
  for (const auto& c : cases) {
    std::vector<float> planes(6 * n, 0.0f);
    // The planes are packed without padding, so plane k covers k * 15 to k * 15 + 14; plane 4
    // fills elements 60 to 74. The zero planes add nothing as long as v is finite.
    std::fill(planes.begin() + c.plane * n, planes.begin() + (c.plane + 1) * n, 1.0f);
    DeviceBuffer<float> in(v), coeffs(planes), out(n);
    ASSERT_EQ(cuSurfaceFitPoly22_f(in.get(), u, coeffs.get(), out.get(), w, h, w, w, w, 0, stream_),
              cudaSuccess);
    sync();
    const auto got = out.download();
    for (unsigned i = 0; i < n; ++i)
      EXPECT_EQ(got[i], c.want(v[i])) << "plane " << c.plane << ", pixel " << i;
  }
}

TEST_P(FitsTest, EmptyGridsReturnInvalidConfiguration) {
  DeviceBuffer<float> buf(std::vector<float>(8, 1.0f));
  // One buffer serves as input, coefficients and output, so the final check for eight untouched
  // ones covers all the calls.
  float* p = buf.get();
  EXPECT_EQ(cuLinearFitS_f(1.0f, p, p, 0, 0, stream_), cudaErrorInvalidConfiguration);
  EXPECT_EQ(cuCurveFitPoly3_f(p, p, p, 0, 0, stream_), cudaErrorInvalidConfiguration);
  EXPECT_EQ(cuCurveFitPoly2Scale_f(p, p, p, 0, 1.0f, 0, stream_), cudaErrorInvalidConfiguration);
  // A zero width is enough to empty the grid, and so is the zero height in the next call.
  EXPECT_EQ(cuLinearFit_f(p, p, 0, 4, 4, 4, p, 0, stream_), cudaErrorInvalidConfiguration);
  EXPECT_EQ(cuSurfaceFitPoly22_f(p, 1.0f, p, p, 4, 0, 4, 4, 4, 0, stream_), cudaErrorInvalidConfiguration);
  sync();
  EXPECT_EQ(buf.download(), std::vector<float>(8, 1.0f));
}

GPU_INSTANTIATE_STREAM_MODES(FitsTest);

}  // namespace
