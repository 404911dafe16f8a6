// Element-wise launchers against plain reference loops: every launcher over a table of sizes
// (odd, block edges, a whole IR map, pitch x height ranges) and special values, plus the
// worked examples of each rule and the empty-grid errors.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kernels/cu_clamp.h"
#include "kernels/cu_count_non_zero.h"
#include "kernels/cu_mask.h"
#include "kernels/cu_max_by_element.h"
#include "kernels/cu_multiply.h"
#include "kernels/cu_normalize.h"
#include "kernels/cu_setval.h"
#include "kernels/cu_subadd.h"
#include "kernels/cu_threshold.h"
#include "stream_modes.hpp"

namespace {

using gputest::DeviceBuffer;
using Word = std::uint32_t;

// Runs the element-wise launchers on device buffers and compares each output word with a host-side
// rule. A table of cases pairs a launch function with its reference function, and the fixture's
// run method builds the inputs, launches, synchronises and downloads. Everything travels as 32-bit
// words, so float and unsigned launchers share one harness and comparisons can be made on bit
// patterns. Guard words behind the output reveal writes past the requested count. Separate tests
// use hand-written expected values, rejected modes and counter wrap-around.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr Word kSentinel = 0xDEADBEEFu; // past the end of the range: must stay untouched
constexpr unsigned kGuard = 8;

// Copying the bytes with memcpy avoids the undefined behaviour of reading a float through an
// unsigned pointer, and it keeps the sign of zero.
Word bits(float f) {
  Word w;
  std::memcpy(&w, &f, sizeof w);
  return w;
}
float asFloat(Word w) {
  float f;
  std::memcpy(&f, &w, sizeof f);
  return f;
}

// Inputs of one launch as host words (float bit patterns or unsigned values).
struct Inputs {
  std::vector<std::vector<Word>> in; // the launcher's input buffers
  // The counting launchers update their output in place, so their reference rules need these
  // starting values. The vector holds n words without the guard.
  std::vector<Word> out;             // the output buffer before the launch
  float f(int k, std::size_t i) const { return asFloat(in[k][i]); }
  // Also used on float inputs whose value is passed through unchanged, as in the mask and
  // threshold rules, so that no float operation touches the bits.
  Word u(int k, std::size_t i) const { return in[k][i]; }
};

enum class Kind { f, u };
// With twoPerThread the grid is sized from half the count, so n = 1 gives 1 / 2 = 0 threads and an
// empty grid, while onePerThread still has work for n = 1.
enum class Shape { onePerThread, twoPerThread };

// One launcher: its input kinds, output kind, launch and reference rule for one element.
struct LauncherCase {
  std::string name;
  Shape shape;
  // One entry for each buffer that launch reads through in[k]; a missing entry would make that
  // index run past the pointer list.
  std::vector<Kind> inputs;
  Kind output;
  // Returns the launcher's status as an int. The callback binds the rule's constants itself, so
  // gold must repeat the same numbers.
  std::function<int(const std::vector<Word*>& in, Word* out, unsigned n, cudaStream_t s)> launch;
  std::function<Word(const Inputs& x, std::size_t i)> gold;
  bool zeroSignOpen = false; // the maximum of -0 and +0 may be either
};

// Besides NaN, infinities, signed zeros and a subnormal, the table holds exact limits used by the
// cases, such as 7.25 for the threshold modes and 3.0 and 10.0 for the clamps, so strict and
// inclusive comparisons give different results.
const float kFloatValues[] = {kNaN,  kInf,    -kInf,  -0.0f, 0.0f,  1.0f,   -1.0f, 0.5f,    2.5f,  1e-40f, FLT_MAX,
                              -FLT_MAX, 3.0f, 7.25f, -12.5f, 100.0f, 10.0f, 8.0f, 12.0f, 13.0f, 7.0f, 9.0f};
const Word kWordValues[] = {0u, 1u, 2u, 7u, 255u, 256u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 3u, 0u, 1u, 65536u};

std::vector<Word> pattern(Kind kind, std::size_t n, unsigned seed) {
  std::vector<Word> v(n);
  const std::size_t nf = std::size(kFloatValues), nw = std::size(kWordValues);
  for (std::size_t i = 0; i < n; ++i) {
    // The seed changes both start and stride, so inputs of one launch pair different values:
    // element 0 is index 0 (NaN) for seed 0 and index 3 (-0.0f) for seed 1. The i / 7 term slowly
    // shifts the sequence. Without it, seed 1 would step by 2 through the 22 floats and only reach
    // the odd indices.
    const std::size_t k = i * (seed + 1) + seed * 3 + i / 7;
    v[i] = kind == Kind::f ? bits(kFloatValues[k % nf]) : kWordValues[k % nw];
  }
  return v;
}

// Same value: equal bits, or both NaN (a GPU may return another NaN pattern).
bool sameValue(Kind kind, Word a, Word b) {
  // Comparing bits keeps -0.0f (0x80000000) and 0.0f (0) apart, which a float comparison would
  // treat as equal.
  return a == b || (kind == Kind::f && std::isnan(asFloat(a)) && std::isnan(asFloat(b)));
}

Word f2w(float f) { return bits(f); }

std::vector<LauncherCase> launcherCases() {
  using In = const std::vector<Word*>&;
  // Device buffers are allocated as words; this only changes the pointer type for launchers that
  // take floats.
  auto F = [](Word* p) { return reinterpret_cast<float*>(p); };
  std::vector<LauncherCase> cases = {
      {"ClampInRange_f", Shape::onePerThread, {Kind::f}, Kind::f,
       [=](In in, Word* out, unsigned n, cudaStream_t s) { return cuClampInRange_f(F(in[0]), F(out), n, -1.0f, 3.0f, s); },
       [](const Inputs& x, std::size_t i) {
         const float v = x.f(0, i);
         // NaN fails both comparisons and comes through unchanged. The limits also map to
         // themselves: -1.0 stays -1.0 and 3.0 stays 3.0.
         return f2w(v < -1.0f ? -1.0f : (v > 3.0f ? 3.0f : v));
       }},
      {"ClampInRange_f_LoAboveHi", Shape::onePerThread, {Kind::f}, Kind::f,
       [=](In in, Word* out, unsigned n, cudaStream_t s) { return cuClampInRange_f(F(in[0]), F(out), n, 5.0f, 2.0f, s); },
       [](const Inputs& x, std::size_t i) {
         const float v = x.f(0, i);
         // The low limit is tested first, which fixes the result when the limits are crossed: 1.0
         // and 4.0 give 5.0, while 5.0 and 7.0 are not below 5.0 but exceed 2.0 and give 2.0. Only
         // NaN keeps its own value.
         return f2w(v < 5.0f ? 5.0f : (v > 2.0f ? 2.0f : v));
       }},
      {"ClampInRange_u32", Shape::onePerThread, {Kind::u}, Kind::u,
       [](In in, Word* out, unsigned n, cudaStream_t s) { return cuClampInRange_u32(in[0], out, n, 2u, 256u, s); },
       [](const Inputs& x, std::size_t i) {
         const Word v = x.u(0, i);
         // Word 0 becomes 2, 7 stays 7 and 65536 becomes 256.
         return v < 2u ? 2u : std::min(256u, v);
       }},
      {"ClampInRangeToValue_f", Shape::onePerThread, {Kind::f}, Kind::f,
       [=](In in, Word* out, unsigned n, cudaStream_t s) {
         return cuClampInRangeToValue_f(F(in[0]), F(out), n, -1.0f, 10.0f, -5.0f, s);
       },
       [](const Inputs& x, std::size_t i) {
         const float v = x.f(0, i);
         // Values outside the range are replaced by -5.0 rather than by the nearest limit: 12.0
         // becomes -5.0, while the limits -1.0 and 10.0 are kept. NaN is kept too, because neither
         // comparison holds.
         return f2w(v < -1.0f ? -5.0f : (v > 10.0f ? -5.0f : v));
       }},
      {"ClampInRangeToValue_u32", Shape::onePerThread, {Kind::u}, Kind::u,
       [](In in, Word* out, unsigned n, cudaStream_t s) {
         return cuClampInRangeToValue_u32(in[0], out, n, 2u, 65536u, 99u, s);
       },
       [](const Inputs& x, std::size_t i) {
         const Word v = x.u(0, i);
         // Both limits are inclusive, so 2 and 65536 are kept while 1 and 0x7FFFFFFF become 99.
         return 2u <= v && v <= 65536u ? v : 99u;
       }},
      {"ClampInRangeToValue_u32_FullRangeCopies", Shape::onePerThread, {Kind::u}, Kind::u,
       [](In in, Word* out, unsigned n, cudaStream_t s) {
         // No word lies outside 0 to 0xFFFFFFFF, so the replacement value 99 must not appear and
         // the output is a plain copy.
         return cuClampInRangeToValue_u32(in[0], out, n, 0u, 0xFFFFFFFFu, 99u, s);
       },
       [](const Inputs& x, std::size_t i) { return x.u(0, i); }},
      {"Subtract_f", Shape::twoPerThread, {Kind::f, Kind::f}, Kind::f,
       [=](In in, Word* out, unsigned n, cudaStream_t s) { return cuSubtract_f(F(in[0]), F(in[1]), F(out), n, s); },
       [](const Inputs& x, std::size_t i) { return f2w(x.f(0, i) - x.f(1, i)); }},
      {"Add_f", Shape::twoPerThread, {Kind::f, Kind::f}, Kind::f,
       [=](In in, Word* out, unsigned n, cudaStream_t s) { return cuAdd_f(F(in[0]), F(in[1]), F(out), n, s); },
       [](const Inputs& x, std::size_t i) { return f2w(x.f(0, i) + x.f(1, i)); }},
      {"SubAdd_f", Shape::twoPerThread, {Kind::f, Kind::f, Kind::f}, Kind::f,
       [=](In in, Word* out, unsigned n, cudaStream_t s) {
         // The reference subtracts before it adds, and float rounding makes that order visible:
         // (FLT_MAX - FLT_MAX) + 1 is 1, but (FLT_MAX + 1) - FLT_MAX is 0.
         return cuSubAdd_f(F(in[0]), F(in[1]), F(in[2]), F(out), n, s);
       },
       [](const Inputs& x, std::size_t i) { return f2w((x.f(0, i) - x.f(1, i)) + x.f(2, i)); }},
      {"Multiply_u32", Shape::twoPerThread, {Kind::u, Kind::u}, Kind::u,
       [](In in, Word* out, unsigned n, cudaStream_t s) { return cuMultiply_u32(in[0], in[1], out, n, s); },
       [](const Inputs& x, std::size_t i) { return x.u(0, i) * x.u(1, i); }},
      {"Multiply_f", Shape::twoPerThread, {Kind::f, Kind::f}, Kind::f,
       [=](In in, Word* out, unsigned n, cudaStream_t s) { return cuMultiply_f(F(in[0]), F(in[1]), F(out), n, s); },
       [](const Inputs& x, std::size_t i) { return f2w(x.f(0, i) * x.f(1, i)); }},
      {"MultiplyByScalar_f", Shape::twoPerThread, {Kind::f}, Kind::f,
       [=](In in, Word* out, unsigned n, cudaStream_t s) { return cuMultiplyByScalar_f(F(in[0]), -0.75f, F(out), n, s); },
       [](const Inputs& x, std::size_t i) { return f2w(x.f(0, i) * -0.75f); }},
      {"Mask_f", Shape::onePerThread, {Kind::f, Kind::u}, Kind::f,
       [=](In in, Word* out, unsigned n, cudaStream_t s) { return cuMask_f(F(in[0]), in[1], F(out), n, -9.0f, s); },
       [](const Inputs& x, std::size_t i) { return x.u(1, i) != 0 ? x.u(0, i) : f2w(-9.0f); }},
      {"Setval_u32", Shape::onePerThread, {}, Kind::u,
       [](In, Word* out, unsigned n, cudaStream_t s) { return cuSetval_u32(out, 0xA5A5A5A5u, n, s); },
       [](const Inputs&, std::size_t) { return 0xA5A5A5A5u; }},
      {"NormalizeAroundPivot_f", Shape::onePerThread, {Kind::f}, Kind::f,
       [=](In in, Word* out, unsigned n, cudaStream_t s) {
         return cuNormalizeAroundPivot_f(F(in[0]), F(out), n, 10.0f, 2.0f, s);
       },
       [](const Inputs& x, std::size_t i) {
         // The pivot 10 and half-width 2 map the range 8 to 12 onto 0 to 1, as (v - 8) / 4. For
         // example 9.0 gives 0.25, 7.0 gives -0.25 and is cut to 0, and 13.0 gives 1.25 and is cut
         // to 1. NaN fails both cuts and stays NaN.
         const float d = 10.0f - 2.0f;
         const float y = (x.f(0, i) - d) / (2.0f + 2.0f);
         return f2w(y < 0.0f ? 0.0f : (y > 1.0f ? 1.0f : y));
       }},
      {"MaxByElement_f", Shape::twoPerThread, {Kind::f, Kind::f}, Kind::f,
       [=](In in, Word* out, unsigned n, cudaStream_t s) { return cuMaxByElement_f(F(in[0]), F(in[1]), F(out), n, s); },
       [](const Inputs& x, std::size_t i) { return f2w(std::fmax(x.f(0, i), x.f(1, i))); }, true},
      {"UpdateNonZeroCount", Shape::onePerThread, {Kind::u}, Kind::u,
       [](In in, Word* out, unsigned n, cudaStream_t s) { return cuUpdateNonZeroCount(in[0], out, n, s); },
       [](const Inputs& x, std::size_t i) { return x.u(0, i) != 0 ? x.out[i] + 1u : x.out[i]; }},
      {"UpdateZeroCount", Shape::onePerThread, {Kind::u}, Kind::u,
       [](In in, Word* out, unsigned n, cudaStream_t s) { return cuUpdateZeroCount(in[0], out, n, s); },
       [](const Inputs& x, std::size_t i) { return x.u(0, i) == 0 ? 255u : x.out[i]; }},
      {"CutAbsDistFromRefs_f", Shape::onePerThread, {Kind::f}, Kind::u,
       [=](In in, Word* out, unsigned n, cudaStream_t s) {
         return cuCutAbsDistFromRefs_f(F(in[0]), out, n, 2.0f, 1.5f, 8.0f, 5.0f, s);
       },
       [](const Inputs& x, std::size_t i) {
         const float v = x.f(0, i);
         // The element must be at least 1.5 away from 2.0 and at most 5.0 away from 8.0, both
         // limits included. So 13.0 gives 1 (distances 11 and 5), 3.0 gives 0 because it is only 1
         // away from 2.0, and NaN gives 0 because its comparisons are false.
         return std::fabs(v - 2.0f) >= 1.5f && std::fabs(v - 8.0f) <= 5.0f ? 1u : 0u;
       }},
  };
  // The four threshold modes of the clamp and test launchers.
  const char* modeNames[] = {"Under", "EqUnder", "EqOver", "Over"};
  // At v = t only modes 1 and 2 are true. NaN is false in all four modes, so a clamp leaves it
  // alone and a test yields 0. The default branch serves mode 3, the only other value the loop
  // below passes.
  const auto test = [](unsigned mode, float v, float t) {
    switch (mode) {
    case 0: return v < t;
    case 1: return v <= t;
    case 2: return v >= t;
    default: return v > t;
    }
  };
  // The lambdas outlive the iteration that creates them, so they capture mode by value; a
  // reference to the loop variable would dangle once the table is returned.
  for (unsigned mode = 0; mode < 4; ++mode) {
    const std::string m = modeNames[mode];
    cases.push_back({"ClampThreshToValue_f_" + m, Shape::onePerThread, {Kind::f}, Kind::f,
                     [=](In in, Word* out, unsigned n, cudaStream_t s) {
                       return cuClampThreshToValue_f(F(in[0]), F(out), n, mode, 7.25f, 42.0f, s);
                     },
                     [=](const Inputs& x, std::size_t i) {
                       return test(mode, x.f(0, i), 7.25f) ? f2w(42.0f) : x.u(0, i);
                     }});
    cases.push_back({"ClampThreshToValue_u32_" + m, Shape::onePerThread, {Kind::u}, Kind::u,
                     [=](In in, Word* out, unsigned n, cudaStream_t s) {
                       return cuClampThreshToValue_u32(in[0], out, n, mode, 7u, 42u, s);
                     },
                     [=](const Inputs& x, std::size_t i) {
                       const Word v = x.u(0, i);
                       // Word 7 is in the value table and separates the modes: it is kept by modes
                       // 0 and 3 and replaced with 42 by modes 1 and 2.
                       const bool hit = mode == 0 ? v < 7u : mode == 1 ? v <= 7u : mode == 2 ? v >= 7u : v > 7u;
                       return hit ? 42u : v;
                     }});
    cases.push_back({"TestThreshold_f_" + m, Shape::twoPerThread, {Kind::f}, Kind::u,
                     [=](In in, Word* out, unsigned n, cudaStream_t s) {
                       return cuTestThreshold_f(F(in[0]), out, n, mode, 7.25f, s);
                     },
                     [=](const Inputs& x, std::size_t i) { return test(mode, x.f(0, i), 7.25f) ? 1u : 0u; }});
  }
  return cases;
}

// Element counts: single elements, odd counts, block edges, pitch x height ranges of 2-D maps
// whose sides are not multiples of a block, and a whole 240 x 160 IR map.
const unsigned kSizes[] = {1, 2, 3, 5, 127, 128, 129, 255, 256, 257, 513, 19 * 7, 20 * 13, 240 * 160, 240 * 160 + 1};

// The base fixture supplies stream_, which run passes to the launchers and then waits on.
class ElementwiseTest : public gputest::StreamTest {
protected:
  // Runs the launcher on n elements; returns its status and the whole output buffer.
  int run(const LauncherCase& c, unsigned n, Inputs& x, std::vector<Word>& out) {
    x.in.clear();
    // Owning the buffers here keeps the raw pointers in the next list valid until the stream has
    // been synchronised. They are released when run returns.
    std::vector<std::unique_ptr<DeviceBuffer<Word>>> buffers;
    std::vector<Word*> pointers;
    for (std::size_t k = 0; k < c.inputs.size(); ++k) {
      // Using the input index as seed keeps the operands of a two-input launcher from being
      // identical.
      x.in.push_back(pattern(c.inputs[k], n, static_cast<unsigned>(k)));
      buffers.push_back(std::make_unique<DeviceBuffer<Word>>(x.in.back()));
      pointers.push_back(buffers.back()->get());
    }
    // The output starts with known, varied words instead of zeros, so that in-place counting has
    // something to add to and an unwritten element is likely to show.
    x.out = pattern(Kind::u, n, 9);
    std::vector<Word> initial = x.out;
    // Only the device copy gets the eight guard words; x.out stays at n elements for the reference
    // rules.
    initial.resize(n + kGuard, kSentinel);
    DeviceBuffer<Word> dOut(initial);
    const int status = c.launch(pointers, dOut.get(), n, stream_);
    // The wait comes after every launch, failed ones included, and before the download and the
    // release of the input buffers, since launched work may still be using them.
    EXPECT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    out = dOut.download();
    return status;
  }
};

// ASSERT ends the whole test on a bad status, because the output of a failed launch would only add
// misleading mismatches.
TEST_P(ElementwiseTest, EveryLauncherMatchesItsReferenceLoop) {
  for (const auto& c : launcherCases()) {
    for (const unsigned n : kSizes) {
      if (c.shape == Shape::twoPerThread && n == 1) continue; // an empty grid, checked below
      Inputs x;
      std::vector<Word> out;
      ASSERT_EQ(run(c, n, x, out), cudaSuccess) << c.name << ", n " << n;
      unsigned wrong = 0;
      for (unsigned i = 0; i < n; ++i) {
        const Word want = c.gold(x, i);
        // Only the maximum sets zeroSignOpen. For a pair of -0.0f and 0.0f either sign is
        // accepted; for the other launchers a wrong sign of zero is a failure.
        const bool bothZero = c.zeroSignOpen && asFloat(out[i]) == 0.0f && asFloat(want) == 0.0f;
        // The counter is evaluated last, so it advances only on a real mismatch, and at most three
        // elements are reported for each case and size.
        if (!bothZero && !sameValue(c.output, out[i], want) && wrong++ < 3)
          ADD_FAILURE() << c.name << ", n " << n << ", element " << i << ": got 0x" << std::hex << out[i]
                        << ", want 0x" << want;
      }
      for (unsigned i = n; i < n + kGuard; ++i) EXPECT_EQ(out[i], kSentinel) << c.name << ", n " << n << ": wrote past the end";
    }
  }
}

TEST_P(ElementwiseTest, EmptyGridReturnsInvalidConfigurationAndWritesNothing) {
  for (const auto& c : launcherCases()) {
    // n = 0 gives no block at all; a two-per-thread launcher has none for n = 1 either.
    for (const unsigned n : {0u, 1u}) {
      // For one-per-thread launchers n = 1 is a valid launch and is covered by the test above.
      if (n == 1 && c.shape == Shape::onePerThread) continue;
      Inputs x;
      std::vector<Word> out;
      EXPECT_EQ(run(c, n, x, out), cudaErrorInvalidConfiguration) << c.name << ", n " << n;
      // The expected buffer is the starting pattern plus guard, so the comparison covers the
      // elements as well as the words behind them.
      std::vector<Word> untouched = x.out;
      untouched.resize(n + kGuard, kSentinel);
      EXPECT_EQ(out, untouched) << c.name << ", n " << n;
    }
  }
}

TEST_P(ElementwiseTest, ModeOutsideZeroToThreeLaunchesNothing) {
  // The inputs make an accidental launch visible: 1.0 is above the threshold 0.0, so handling mode
  // 4 like mode 3 would write 5.0 to outF and 1 to outU.
  DeviceBuffer<float> in(std::vector<float>(16, 1.0f));
  DeviceBuffer<float> outF(std::vector<float>(16, -1.0f));
  DeviceBuffer<Word> outU(std::vector<Word>(16, kSentinel));
  EXPECT_EQ(cuClampThreshToValue_f(in.get(), outF.get(), 16, 4, 0.0f, 5.0f, stream_), cudaErrorInvalidValue);
  // Source and destination are the same buffer, which leaves the sentinel in place as long as
  // nothing is launched.
  EXPECT_EQ(cuClampThreshToValue_u32(outU.get(), outU.get(), 16, 7, 0u, 5u, stream_), cudaErrorInvalidValue);
  EXPECT_EQ(cuTestThreshold_f(in.get(), outU.get(), 16, 4, 0.0f, stream_), cudaErrorInvalidValue);
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  EXPECT_EQ(outF.download(), std::vector<float>(16, -1.0f));
  EXPECT_EQ(outU.download(), std::vector<Word>(16, kSentinel));
}

// The worked examples of the rules, with their expected values written out.
struct Example {
  const char* name;
  std::vector<float> a;
  // Left empty for launchers with one input.
  std::vector<float> b;
  std::function<int(const float* a, const float* b, Word* out, unsigned n, cudaStream_t s)> launch;
  // Float results are stored as their bit patterns, flags as 0 or 1.
  std::vector<Word> expected; // output words
};

TEST_P(ElementwiseTest, ThresholdClampNormaliseAndSubtractExamplesGiveTheirWords) {
  auto F = [](Word* p) { return reinterpret_cast<float*>(p); };
  const std::vector<float> signs = {-1.0f, 0.0f, 1.0f, kNaN};
  const Example examples[] = {
      {"TestThresholdMode2", signs, {}, [](const float* a, const float*, Word* out, unsigned n, cudaStream_t s) {
         // Mode 2 is an inclusive lower limit, so 0.0 passes the threshold 0.0; under the strict
         // mode 3 of the next example it does not.
         return cuTestThreshold_f(a, out, n, 2, 0.0f, s);
       }, {0, 1, 1, 0}},
      {"TestThresholdMode3", signs, {}, [](const float* a, const float*, Word* out, unsigned n, cudaStream_t s) {
         return cuTestThreshold_f(a, out, n, 3, 0.0f, s);
       }, {0, 0, 1, 0}},
      {"ClampThreshMode1", signs, {}, [=](const float* a, const float*, Word* out, unsigned n, cudaStream_t s) {
         // Mode 1 replaces values up to and including 0.0 with 5.0; 1.0 and NaN are kept.
         return cuClampThreshToValue_f(a, F(out), n, 1, 0.0f, 5.0f, s);
       }, {f2w(5.0f), f2w(5.0f), f2w(1.0f), f2w(kNaN)}},
      {"NormalizePivot10Half2", {8.0f, 10.0f, 12.0f, 7.0f, 13.0f}, {},
       [=](const float* a, const float*, Word* out, unsigned n, cudaStream_t s) {
         return cuNormalizeAroundPivot_f(a, F(out), n, 10.0f, 2.0f, s);
       }, {f2w(0.0f), f2w(0.5f), f2w(1.0f), f2w(0.0f), f2w(1.0f)}},
      {"MaxByElementNaN", {kNaN, kNaN}, {3.0f, kNaN}, [=](const float* a, const float* b, Word* out, unsigned n, cudaStream_t s) {
         // A single NaN loses to the number beside it; only two NaNs give NaN.
         return cuMaxByElement_f(a, b, F(out), n, s);
       }, {f2w(3.0f), f2w(kNaN)}},
      {"SubtractFiveElements", {1, 2, 3, 4, 5}, {0.5f, 0.25f, 4, -1, 10}, [=](const float* a, const float* b, Word* out, unsigned n, cudaStream_t s) {
         // Five elements make the count odd, so the last one, 5 - 10 = -5, has no partner in a
         // launcher that handles two per thread.
         return cuSubtract_f(a, b, F(out), n, s);
       }, {f2w(0.5f), f2w(1.75f), f2w(-1.0f), f2w(5.0f), f2w(-5.0f)}},
      {"ClampInRangeLoAboveHi", {1.0f, 4.0f, 6.0f, -kInf, kNaN}, {}, [=](const float* a, const float*, Word* out, unsigned n, cudaStream_t s) {
         return cuClampInRange_f(a, F(out), n, 5.0f, 2.0f, s);
       }, {f2w(5.0f), f2w(5.0f), f2w(2.0f), f2w(5.0f), f2w(kNaN)}},
      {"CutAbsDistNaNGivesZero", {kNaN, 3.5f, 2.5f}, {}, [](const float* a, const float*, Word* out, unsigned n, cudaStream_t s) {
         // 3.5 meets the first limit exactly (distance 1.5) and is 4.5 from 8.0, so it gives 1;
         // 2.5 is only 0.5 from 2.0 and gives 0.
         return cuCutAbsDistFromRefs_f(a, out, n, 2.0f, 1.5f, 8.0f, 5.0f, s);
       }, {0, 1, 0}},
  };
  for (const auto& e : examples) {
    const unsigned n = static_cast<unsigned>(e.a.size());
    // Without a second input, the first one is uploaded again so that b is still a valid buffer of
    // n elements.
    DeviceBuffer<float> a(e.a), b(e.b.empty() ? e.a : e.b);
    DeviceBuffer<Word> out(n);
    ASSERT_EQ(e.launch(a.get(), b.get(), out.get(), n, stream_), cudaSuccess) << e.name;
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    const auto got = out.download();
    for (unsigned i = 0; i < n; ++i) {
      // The output kind is inferred from the expected word. 0 and 1 are compared exactly, which
      // also suits 0.0f because its bits are 0; larger words are read as floats so that any NaN
      // pattern matches NaN.
      const bool isFloat = e.expected[i] > 1u;
      EXPECT_TRUE(sameValue(isFloat ? Kind::f : Kind::u, got[i], e.expected[i]))
          << e.name << ", element " << i << ": got 0x" << std::hex << got[i];
    }
  }
}

TEST_P(ElementwiseTest, CountersWrapAndZeroCountSetsOnlyZeros) {
  // The mask value 5 shows that a nonzero entry adds one and not its own value: 9 becomes 10. The
  // count at index 1 wraps from 0xFFFFFFFF to 0.
  DeviceBuffer<Word> mask(std::vector<Word>{0, 1, 5, 0}), count(std::vector<Word>{0xFFFFFFFFu, 0xFFFFFFFFu, 9, 3});
  ASSERT_EQ(cuUpdateNonZeroCount(mask.get(), count.get(), 4, stream_), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  EXPECT_EQ(count.download(), (std::vector<Word>{0xFFFFFFFFu, 0u, 10u, 3u}));
  // Works on the result of the first launch. Indices 0 and 3 are set to 255 whatever they held,
  // and the wrapped 0 at index 1 stays because the mask is tested, not the count.
  ASSERT_EQ(cuUpdateZeroCount(mask.get(), count.get(), 4, stream_), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  EXPECT_EQ(count.download(), (std::vector<Word>{255u, 0u, 10u, 255u}));
}

// GoogleTest runs the TEST_P bodies above only through an instantiation such as this one.
GPU_INSTANTIATE_STREAM_MODES(ElementwiseTest);

} // namespace
