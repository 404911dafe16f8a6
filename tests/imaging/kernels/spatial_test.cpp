// Spatial filters (medians, correlations, 19 x 19 maximum) against direct loops with clamped
// reads on random images of awkward sizes, an impulse and a ramp through every filter, and the two-pass
// maximum's handling of a failed first pass and of its scratch image.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernel_images.hpp"
#include "kernels/cu_convolve.h"
#include "kernels/cu_max_filter.h"
#include "kernels/cu_median_filter.h"

namespace {

using namespace kerneltest;

// Checks spatial filter kernels against slow host references that gather every window through
// clamped reads. A table pairs each launcher with its reference, and one test runs every pair over
// random images, passing pixels as raw words so that float and word filters share the same path.
// Further tests use small inputs with known answers. The last group, built only without
// GPU_USE_CUDA, uses launch and allocation counters and injected faults to check how the maximum
// filter handles errors and its scratch image. Results are read only after the stream has been
// synchronized.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr Word kSentinel = 0xDEADBEEFu;

// ---- Reference filters: direct loops over clamped window reads ----

float medianOfSorted(std::vector<float> v) {
  // Sorts a private copy. The values must hold no NaN, which would break the ordering std::sort
  // relies on; the median rows of the table therefore use inputs without NaN.
  std::sort(v.begin(), v.end());
  // Handles just the two window sizes in use: four values give the mean of the middle pair, so 1,
  // 2, 3, 100 yields 2.5, and nine values give the fifth smallest.
  return v.size() == 4 ? (v[1] + v[2]) * 0.5f : v[4];
}

// Both ends of each offset range are included, and values come out row by row, an order the
// correlation references index into. Coordinates are made signed first, because x + dx goes below
// zero at the left edge before clamping.
std::vector<float> window(const HostImage& in, unsigned x, unsigned y, int x0, int x1, int y0, int y1) {
  std::vector<float> v;
  for (int dy = y0; dy <= y1; ++dy)
    for (int dx = x0; dx <= x1; ++dx)
      v.push_back(floatOf(in.clamped(static_cast<int>(x) + dx, static_cast<int>(y) + dy)));
  return v;
}

// The window covers the pixel and its right and lower neighbours, so at the bottom right corner
// all four reads clamp to the same pixel. The unused coefficient argument keeps the signature that
// the table's gold member expects.
Word goldMedian2x2(const HostImage& in, const std::vector<float>&, unsigned x, unsigned y) {
  return bitsOf(medianOfSorted(window(in, x, y, 0, 1, 0, 1)));
}
Word goldMedian3x3(const HostImage& in, const std::vector<float>&, unsigned x, unsigned y) {
  return bitsOf(medianOfSorted(window(in, x, y, -1, 1, -1, 1)));
}
// Words converted to float, median, rounded half away from zero, saturated to a word.
Word goldMedian3x3U32(const HostImage& in, const std::vector<float>&, unsigned x, unsigned y) {
  // Conversion precedes the sort, so words above 2^24 may already be rounded when they are ranked.
  std::vector<float> v;
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx)
      v.push_back(static_cast<float>(in.clamped(static_cast<int>(x) + dx, static_cast<int>(y) + dy)));
  const float m = std::round(medianOfSorted(v));
  // 0xFFFFFFFF becomes 4294967296.0f as a float, one more than a word can hold, so it is saturated
  // here instead of going through an undefined cast.
  return m >= 4294967296.0f ? 0xFFFFFFFFu : static_cast<Word>(m);
}

// Row-major window from (x - 2, y - 2), each product added to the running sum in turn.
Word goldCorrelate(const HostImage& in, const std::vector<float>& c, unsigned x, unsigned y, int size) {
  // The upper offset size - 3 gives -2..2 for size 5 and -2..3 for size 6, so the even window
  // reaches one pixel further right and down.
  const std::vector<float> w = window(in, x, y, -2, size - 3, -2, size - 3);
  float acc = c[0] * w[0];
  // The window's length sets how many coefficients are used: size 5 reads the first 25 of the 36
  // supplied. Float addition is not associative, so reordering this sum could change the expected
  // bits.
  for (std::size_t k = 1; k < w.size(); ++k) acc = acc + c[k] * w[k];
  return bitsOf(acc);
}

// The symmetric kernel: a position's class follows from its distances to the nearer edge
// row and column (corner 0 ... centre 5); each class is summed in row-major order.
Word goldSymmetric6x6(const HostImage& in, const std::vector<float>& c, unsigned x, unsigned y) {
  const std::vector<float> w = window(in, x, y, -2, 3, -2, 3);
  // The table is symmetric, so swapping row and column distance keeps the class. Over the 6 x 6
  // window, classes 0, 3 and 5 hold four positions each and classes 1, 2 and 4 hold eight each.
  const int classOf[3][3] = {{0, 1, 2}, {1, 3, 4}, {2, 4, 5}};
  std::array<float, 6> sums{};
  std::array<bool, 6> started{};
  for (int r = 0; r < 6; ++r)
    for (int col = 0; col < 6; ++col) {
      // min(r, 5 - r) folds rows 0..5 to 0, 1, 2, 2, 1, 0, and columns likewise. Row 4, column 1
      // folds to (1, 1), which is class 3.
      const int k = classOf[std::min(r, 5 - r)][std::min(col, 5 - col)];
      const float v = w[static_cast<std::size_t>(r * 6 + col)];
      // The first value of a class is copied instead of added to zero, since 0.0f + -0.0f would
      // lose the sign of a negative zero.
      sums[k] = started[k] ? sums[k] + v : v;
      started[k] = true;
    }
  // Samples are summed per class before multiplying, so only the first six coefficients take part.
  // Multiplying each sample separately could round differently.
  float acc = c[0] * sums[0];
  for (int k = 1; k < 6; ++k) acc = acc + c[k] * sums[k];
  return bitsOf(acc);
}

// Maximum over the whole 19 x 19 window, NaN ignored unless every value is NaN.
Word goldMax19x19(const HostImage& in, const std::vector<float>&, unsigned x, unsigned y) {
  // Starting from NaN works because fmax returns the other operand when one is NaN: the first
  // number replaces it, and a window with no numbers leaves it in place. A low starting value
  // would hide that case.
  float m = kNaN;
  for (float v : window(in, x, y, -9, 9, -9, 9)) m = std::fmax(m, v);
  return bitsOf(m);
}

// Selects both how randomInput fills the image and how results are compared: words must match
// exactly, while the two float kinds go through sameFloat.
enum class Input { gridFloats, gridFloatsWithNaN, words };

// One filter under test. Both callbacks deal in raw words, so a single run helper and a single
// comparison loop serve every filter; gold returns the expected output bits for one pixel.
struct FilterCase {
  std::string name;
  Input input;
  std::function<int(const Word* in, const float* coeffs, Word* out, const ImageSize& s, cudaStream_t)> launch;
  std::function<Word(const HostImage& in, const std::vector<float>& coeffs, unsigned x, unsigned y)> gold;
};

// Reinterprets the same 32 bits as float without converting any value, unlike the static_cast in
// the word median's reference.
float* F(Word* p) {
  return reinterpret_cast<float*>(p);
}
const float* F(const Word* p) {
  return reinterpret_cast<const float*>(p);
}

const std::vector<FilterCase>& filterCases() {
  static const std::vector<FilterCase> cases = {
      {"MedianFilter2x2_f", Input::gridFloats,
       [](const Word* in, const float*, Word* out, const ImageSize& s, cudaStream_t st) {
         return cuMedianFilter2x2_f(F(in), F(out), s.width, s.height, s.pitch, s.pitch + 1, st);
       },
       goldMedian2x2},
      {"MedianFilter3x3_f", Input::gridFloats,
       [](const Word* in, const float*, Word* out, const ImageSize& s, cudaStream_t st) {
         return cuMedianFilter3x3_f(F(in), F(out), s.width, s.height, s.pitch, s.pitch + 1, st);
       },
       goldMedian3x3},
      {"MedianFilter3x3_u32", Input::words,
       [](const Word* in, const float*, Word* out, const ImageSize& s, cudaStream_t st) {
         return cuMedianFilter3x3_u32(in, out, s.width, s.height, s.pitch, s.pitch + 1, st);
       },
       goldMedian3x3U32},
      {"Convolve5x5_f", Input::gridFloats,
       [](const Word* in, const float* c, Word* out, const ImageSize& s, cudaStream_t st) {
         return cuConvolve5x5_f(F(in), c, F(out), s.width, s.height, s.pitch, s.pitch + 1, st);
       },
       [](const HostImage& in, const std::vector<float>& c, unsigned x, unsigned y) {
         // Binds the window size, which the shared correlation reference takes as an extra
         // argument that gold has no room for.
         return goldCorrelate(in, c, x, y, 5);
       }},
      {"Convolve6x6_f", Input::gridFloats,
       [](const Word* in, const float* c, Word* out, const ImageSize& s, cudaStream_t st) {
         return cuConvolve6x6_f(F(in), c, F(out), s.width, s.height, s.pitch, s.pitch + 1, st);
       },
       [](const HostImage& in, const std::vector<float>& c, unsigned x, unsigned y) {
         return goldCorrelate(in, c, x, y, 6);
       }},
      {"Convolve6x6_f_symHV", Input::gridFloats,
       [](const Word* in, const float* c, Word* out, const ImageSize& s, cudaStream_t st) {
         return cuConvolve6x6_f_symHV(F(in), c, F(out), s.width, s.height, s.pitch, s.pitch + 1, st);
       },
       goldSymmetric6x6},
      {"MaxFilter19x19_f", Input::gridFloatsWithNaN,
       [](const Word* in, const float*, Word* out, const ImageSize& s, cudaStream_t st) {
         return cuMaxFilter19x19_f(F(in), F(out), s.width, s.height, s.pitch, s.pitch + 1, st);
       },
       goldMax19x19},
  };
  return cases;
}

// Draws from the caller's generator, so every pixel advances the sequence and the order of cases
// and sizes affects all later images.
HostImage randomInput(const ImageSize& s, Input kind, std::mt19937& rng) {
  HostImage image(s);
  std::uniform_int_distribution<int> percent(0, 99);
  for (unsigned y = 0; y < s.height; ++y)
    for (unsigned x = 0; x < s.width; ++x) {
      if (kind == Input::words) {
        // Small words and words too large for a float to hold exactly, up to the largest.
        const int p = percent(rng);
        // Out of 100 draws on average, 60 are small words that often repeat within a window, 35
        // span the full range and 5 are the largest word, which exercises saturation.
        image.at(x, y) = p < 60   ? std::uniform_int_distribution<Word>(0, 40)(rng)
                         : p < 95 ? std::uniform_int_distribution<Word>(0, 0xFFFFFFFFu)(rng)
                                  : 0xFFFFFFFFu;
      } else {
        // The percentage is drawn only for the NaN kind, because && stops early; about 15 in 100
        // pixels then become NaN.
        const bool nan = kind == Input::gridFloatsWithNaN && percent(rng) < 15;
        image.at(x, y) = bitsOf(nan ? kNaN : randomGridFloat(rng));
      }
    }
  // Words beside the image that a mis-clamped read would pick up.
  image.fillGap(bitsOf(1e30f));
  return image;
}

class SpatialFilterTest : public kerneltest::StreamTest {
protected:
  // Runs one filter; the output has a pitch one wider than the input's and starts filled
  // with a sentinel that must survive outside the image.
  HostImage run(const FilterCase& c, const HostImage& in, const std::vector<float>& coeffs, int* status) {
    const ImageSize& s = in.size;
    // The differing pitches reveal a kernel that uses the input pitch for its output or the
    // reverse, because rows would then land one word further off each time.
    const ImageSize outSize{s.name, s.width, s.height, s.pitch + 1};
    DeviceImage dIn(s), dOut(outSize);
    // Filters without coefficients still get a one-element buffer, so there is always a device
    // pointer to pass.
    gputest::DeviceBuffer<float> dCoeffs(coeffs.empty() ? std::vector<float>(1) : coeffs);
    dIn.upload(in);
    dOut.upload(HostImage(outSize, kSentinel));
    *status = c.launch(dIn.get(), dCoeffs.get(), dOut.get(), s, stream_);
    // Must come before the return: the launch may still be running, and the device buffers are
    // destroyed when this function ends. The launch status goes out through a pointer so that the
    // caller, a void test body, can ASSERT on it.
    EXPECT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    return dOut.download();
  }
};

std::vector<float> randomCoefficients(std::size_t n, std::mt19937& rng) {
  std::vector<float> c(n);
  // Multiples of 1/16 from -1.5 to 1.5, which float holds exactly, so the coefficients add no
  // rounding of their own.
  for (float& v : c) v = static_cast<float>(std::uniform_int_distribution<int>(-24, 24)(rng)) / 16.0f;
  return c;
}

TEST_P(SpatialFilterTest, EveryFilterMatchesItsReferenceOnAwkwardSizes) {
  // The fixed seed keeps the inputs repeatable with a given standard library; the distributions,
  // unlike the generator, may differ between libraries.
  std::mt19937 rng(20240604);
  for (const FilterCase& c : filterCases()) {
    for (const ImageSize& s : awkwardSizes()) {
      const HostImage in = randomInput(s, c.input, rng);
      // 36 covers the largest kernel, 6 x 6. Filters that need fewer read a prefix, and those that
      // need none ignore them.
      const std::vector<float> coeffs = randomCoefficients(36, rng);
      // Starts as a value other than cudaSuccess, so a status that was never set could not pass
      // the assertion.
      int status = -1;
      const HostImage out = run(c, in, coeffs, &status);
      ASSERT_EQ(status, cudaSuccess) << c.name << " " << s.name;
      Mismatches wrong(c.name + " " + s.name);
      for (unsigned y = 0; y < s.height; ++y) {
        for (unsigned x = 0; x < s.width; ++x) {
          const Word want = c.gold(in, coeffs, x, y);
          const bool same =
              c.input == Input::words ? out.at(x, y) == want : sameFloat(out.f(x, y), floatOf(want));
          wrong.check(same, x, y, out.at(x, y), want);
        }
        if (y + 1 < s.height)  // beside the image, before the next row
          wrong.check(out.at(s.width, y) == kSentinel, s.width, y, out.at(s.width, y), kSentinel);
      }
    }
  }
}

// A small image given row by row, its filter, and the expected output pixels.
struct Example {
  const char* name;
  // Height is not stored but computed as pixels.size() / width, so the pixel count must be a
  // multiple of the width.
  unsigned width;
  std::vector<float> pixels;
  std::vector<float> coeffs;
  std::function<int(const float* in, const float* coeffs, float* out, unsigned w, unsigned h, cudaStream_t)>
      launch;
  // Only the listed pixels are compared, which lets an example name just those whose value is easy
  // to work out by hand.
  std::vector<std::pair<unsigned, float>> expected;  // pixel index and value
};

TEST_P(SpatialFilterTest, ImpulseAndRampGiveTheirValues) {
  std::vector<float> impulse(25, 0.0f);
  // Index 12 is row 2, column 2 of the 5 x 5 kernel, its centre, so each output pixel should equal
  // its input.
  impulse[12] = 1.0f;
  std::vector<float> ramp(7 * 6);
  // Pixel 9 holds 9 - 3.5 = 5.5, and pixel 41 holds 41 % 11 - 3.5 = 4.5.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i % 11) - 3.5f;
  // These adapters give every filter the launch signature of Example and pass the width as both
  // pitches, so the example images are tightly packed.
  const auto median2 = [](const float* in, const float*, float* out, unsigned w, unsigned h, cudaStream_t s) {
    return cuMedianFilter2x2_f(in, out, w, h, w, w, s);
  };
  const auto median3 = [](const float* in, const float*, float* out, unsigned w, unsigned h, cudaStream_t s) {
    return cuMedianFilter3x3_f(in, out, w, h, w, w, s);
  };
  const auto conv5 = [](const float* in, const float* c, float* out, unsigned w, unsigned h, cudaStream_t s) {
    return cuConvolve5x5_f(in, c, out, w, h, w, w, s);
  };
  const auto conv6 = [](const float* in, const float* c, float* out, unsigned w, unsigned h, cudaStream_t s) {
    return cuConvolve6x6_f(in, c, out, w, h, w, w, s);
  };
  const auto sym6 = [](const float* in, const float* c, float* out, unsigned w, unsigned h, cudaStream_t s) {
    return cuConvolve6x6_f_symHV(in, c, out, w, h, w, w, s);
  };
  const auto max19 = [](const float* in, const float*, float* out, unsigned w, unsigned h, cudaStream_t s) {
    return cuMaxFilter19x19_f(in, out, w, h, w, w, s);
  };
  std::vector<float> coeffs36(36);
  // Steps of 0.125 add up exactly in float: 0..35 sums to 630, giving 78.75, and a lone pixel of 2
  // read 36 times through clamping yields 157.5.
  for (std::size_t k = 0; k < 36; ++k) coeffs36[k] = static_cast<float>(k) * 0.125f;
  float coeffSum36 = 0.0f;
  for (float c : coeffs36) coeffSum36 += c;
  // In the NaN median, a second 2 takes the NaN's place, so the sorted values 1, 2, 2, 3, 4, 5, 6,
  // 8, 9 have 4 in the middle. In the symmetric case only class 5 has weight, covering the pixel
  // and its right and lower neighbours: pixel 0 gives (1 + 2 + 8 + 16) / 4 = 6.75, and pixel 8
  // reads 256 four times.
  const Example examples[] = {
      {"Median2x2Of1_2_3_100", 2, {1, 2, 3, 100}, {}, median2, {{0, 2.5f}, {3, 100.0f}}},
      {"Median3x3Of9Values", 3, {9, 1, 8, 2, 7, 3, 6, 4, 5}, {}, median3, {{4, 5.0f}}},
      // minNum and maxNum drop the NaN at each step: it ends up as a copy of its row neighbour 2.
      {"Median3x3DropsNaNAtEachStep", 3, {9, 1, 8, 2, kNaN, 3, 6, 4, 5}, {}, median3, {{4, 4.0f}}},
      {"Median3x3OfAllNaNIsNaN", 1, {kNaN}, {}, median3, {{0, kNaN}}},
      {"Convolve5x5ImpulseCopies", 7, ramp, impulse, conv5, {{0, -3.5f}, {9, 5.5f}, {41, -3.5f + 8.0f}}},
      {"Convolve6x6OfOnePixelIsCoefficientSum", 1, {2.0f}, coeffs36, conv6, {{0, coeffSum36 * 2.0f}}},
      {"SymmetricCentreQuarterIsMeanOf2x2",
       3,
       {1, 2, 4, 8, 16, 32, 64, 128, 256},
       {0, 0, 0, 0, 0, 0.25f},
       sym6,
       {{0, 6.75f}, {4, 108.0f}, {8, 256.0f}}},
      {"MaxFilterOfOnePixelImage", 1, {-7.25f}, {}, max19, {{0, -7.25f}}},
  };
  for (const Example& e : examples) {
    const auto n = static_cast<unsigned>(e.pixels.size());
    gputest::DeviceBuffer<float> in(e.pixels), out(n),
        coeffs(e.coeffs.empty() ? std::vector<float>(1) : e.coeffs);
    ASSERT_EQ(e.launch(in.get(), coeffs.get(), out.get(), e.width, n / e.width, stream_), cudaSuccess)
        << e.name;
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    const std::vector<float> got = out.download();
    for (const auto& [index, value] : e.expected)
      EXPECT_TRUE(sameFloat(got[index], value))
          << e.name << ", pixel " << index << ": got " << got[index] << ", want " << value;
  }
}

TEST_P(SpatialFilterTest, MedianOfUnsignedWordsRoundsThroughFloat) {
  // {0, 0, 0, 0, 5, 5, 5, 5, 5} gives 5; the largest word survives the trip through float.
  const std::vector<Word> a = {0, 0, 0, 0, 5, 5, 5, 5, 5};
  const std::vector<Word> b(9, 0xFFFFFFFFu);
  for (const auto& [pixels, want] : {std::pair{a, 5u}, std::pair{b, 0xFFFFFFFFu}}) {
    gputest::DeviceBuffer<Word> in(pixels), out(9);
    ASSERT_EQ(cuMedianFilter3x3_u32(in.get(), out.get(), 3, 3, 3, 3, stream_), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    // Index 4 is the centre of the 3 x 3 image, the one pixel whose window holds all nine words
    // without clamping.
    EXPECT_EQ(out.download()[4], want);
  }
}

TEST_P(SpatialFilterTest, ConstantImageAveragedStaysNearTheConstant) {
  const unsigned w = 19, h = 11;
  gputest::DeviceBuffer<float> in(std::vector<float>(w * h, 3.3f)), out(w * h),
      coeffs(std::vector<float>(25, 1.0f / 25.0f));
  ASSERT_EQ(cuConvolve5x5_f(in.get(), coeffs.get(), out.get(), w, h, w, w, stream_), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  // Border pixels are held to the same bound, since clamped reads see the same constant. A
  // tolerance is needed because neither 3.3 nor 1/25 is exact in binary.
  for (float v : out.download()) EXPECT_NEAR(v, 3.3f, 1e-5f);
}

TEST_P(SpatialFilterTest, MaxFilterSpreadsOnePixelToA19x19Square) {
  const unsigned w = 40, h = 30;
  // The square around (20, 15) spans x 11..29 and y 6..24 and fits inside the image. Around (2,
  // 27) it is cut by the left and bottom edges, leaving x 0..11 and y 18..29.
  for (const auto& [px, py] : {std::pair{20u, 15u}, std::pair{2u, 27u}}) {
    std::vector<float> pixels(w * h, 0.0f);
    pixels[py * w + px] = 1.0f;
    gputest::DeviceBuffer<float> in(pixels), out(w * h);
    ASSERT_EQ(cuMaxFilter19x19_f(in.get(), out.get(), w, h, w, w, stream_), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    const std::vector<float> got = out.download();
    for (unsigned y = 0; y < h; ++y)
      for (unsigned x = 0; x < w; ++x) {
        // Coordinates become signed before subtracting, as an unsigned difference would wrap for
        // pixels left of or above the centre.
        const bool inSquare = std::abs(static_cast<int>(x) - static_cast<int>(px)) <= 9 &&
                              std::abs(static_cast<int>(y) - static_cast<int>(py)) <= 9;
        ASSERT_EQ(got[y * w + x], inSquare ? 1.0f : 0.0f)
            << "(" << x << ", " << y << ") around (" << px << ", " << py << ")";
      }
  }
}

#if !defined(GPU_USE_CUDA)
// A failed horizontal pass must be reported, and the vertical pass must not run over the
// stale scratch image and report success.
TEST_P(SpatialFilterTest, MaxFilterReportsAFailedFirstPassAndEnqueuesNothingAfterIt) {
  const unsigned w = 24, h = 20;
  gputest::DeviceBuffer<float> in(std::vector<float>(w * h, 1.0f)), out(std::vector<float>(w * h, -1.0f));
  ASSERT_EQ(cuMaxFilter19x19_f(in.get(), out.get(), w, h, w, w, stream_), cudaSuccess);  // scratch now exists
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  // The warm-up call has filled the output with ones, so it is reset to -1 to make any later write
  // visible.
  out.upload(std::vector<float>(w * h, -1.0f));
  // Taken after the warm-up has finished, so its launches are not counted in the comparison below.
  const auto launches = gpucpu::counters().launches;
  gpucpu::injectFault(gpucpu::FaultSite::launch, 1, cudaErrorLaunchOutOfResources);
  EXPECT_EQ(cuMaxFilter19x19_f(in.get(), out.get(), w, h, w, w, stream_), cudaErrorLaunchOutOfResources);
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  EXPECT_EQ(gpucpu::counters().launches, launches);
  // The unchanged -1 values show that no pass wrote to the output, which the launch count alone
  // would not prove.
  EXPECT_EQ(out.download(), std::vector<float>(w * h, -1.0f));
}

TEST_P(SpatialFilterTest, MaxFilterReportsAFailedScratchGrowthWithoutLaunching) {
  const unsigned w = 500, h = 400;  // larger than any image before: the scratch must grow
  gputest::DeviceBuffer<float> in(std::vector<float>(w * h, 1.0f)), out(std::vector<float>(w * h, -1.0f));
  const auto launches = gpucpu::counters().launches;
  // Armed only after the input and output buffers exist, so that the fault meets the filter's own
  // allocation and not theirs.
  gpucpu::injectFault(gpucpu::FaultSite::allocation, 1, cudaErrorMemoryAllocation);
  EXPECT_EQ(cuMaxFilter19x19_f(in.get(), out.get(), w, h, w, w, stream_), cudaErrorMemoryAllocation);
  EXPECT_EQ(gpucpu::counters().launches, launches);
}

// The scratch grows to the largest image seen and is then kept.
TEST_P(SpatialFilterTest, MaxFilterScratchOnlyGrows) {
  // Returns how many bytes one filter call leaves allocated. The first reading follows the
  // creation of both buffers, and the second is taken while they are still alive, so their own
  // memory cancels out. The signed conversion lets a shrinking total show as negative instead of
  // wrapping.
  const auto heldAfter = [&](unsigned w, unsigned h) {
    gputest::DeviceBuffer<float> in(std::vector<float>(w * h, 0.0f)), out(w * h);
    const auto before = gpucpu::counters().bytesAllocated;
    EXPECT_EQ(cuMaxFilter19x19_f(in.get(), out.get(), w, h, w, w, stream_), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    return static_cast<long long>(gpucpu::counters().bytesAllocated) - static_cast<long long>(before);
  };
  // Static, so the value carries over between the parameterized runs in one process: the first
  // uses 710, the next 720, and each needs more scratch than the last.
  static unsigned side = 700;  // beyond every image before, and larger at each run
  side += 10;
  EXPECT_GT(heldAfter(side, side), 0);
  EXPECT_EQ(heldAfter(100, 100), 0);
  // Repeating the large size after the small one shows that the small image did not shrink the
  // scratch; otherwise this call would have to allocate again.
  EXPECT_EQ(heldAfter(side, side), 0);
}
#endif

GPU_INSTANTIATE_STREAM_MODES(SpatialFilterTest);

}  // namespace
