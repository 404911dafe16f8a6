// Remap and transpose launchers: remaps of unsigned ranges (mask inversion, truncation,
// clamping, NaN), reference loops over counts and ranges, and transposes at odd sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "kernel_checks.hpp"
#include "kernels/cu_remap.h"
#include "kernels/cu_transpose.h"

namespace {

using namespace ktest;

// Launches each kernel on device buffers, waits for the stream, downloads the output and compares
// it with hand-worked values or a host lambda that recomputes each pixel. The remap helpers return
// the output together with eight sentinel words behind it, so the comparisons also show writes
// past the end. The transpose test does the same with a pad value, and the last test checks that
// empty grids are refused with the buffer left as it was.
constexpr Word kSentinel = 0xDEADBEEFu;
const unsigned kCounts[] = {1, 3, 255, 256, 257, 240 * 160};

class RemapTest : public KernelTest {
protected:
  // Returns n + 8 words, so callers must compare against a guarded expectation. The checks are
  // EXPECT rather than ASSERT because ASSERT needs a function returning void.
  std::vector<Word> remap(const std::vector<Word>& in, Word inLo, Word inHi, Word outLo, Word outHi) {
    const unsigned n = static_cast<unsigned>(in.size());
    DeviceBuffer<Word> dIn(in), dOut(std::vector<Word>(n + 8, kSentinel));
    EXPECT_EQ(cuRemap_u32(dIn.get(), dOut.get(), n, inLo, inHi, outLo, outHi, stream_), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    return dOut.download();
  }
  std::vector<Word> remapF(const std::vector<float>& in, float scale, Word lo, Word hi) {
    const unsigned n = static_cast<unsigned>(in.size());
    DeviceBuffer<float> dIn(in);
    DeviceBuffer<Word> dOut(std::vector<Word>(n + 8, kSentinel));
    EXPECT_EQ(cuRemap_f_to_u32(dIn.get(), dOut.get(), n, scale, lo, hi, stream_), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    return dOut.download();
  }
};

// Appends the same eight sentinels that the remap helpers place behind their output; the two
// lengths must change together.
std::vector<Word> withGuard(std::vector<Word> v) {
  v.resize(v.size() + 8, kSentinel);
  return v;
}

TEST_P(RemapTest, InversionTruncationClampingAndNaNRemaps) {
  struct Case {
    const char* name;
    Word inLo, inHi, outLo, outHi;
    std::vector<Word> in, want;
  };
  const Case cases[] = {
      // (0, 1) onto (1, 0) inverts a mask; values above 1 clamp to 1 first.
      {"MaskInversion", 0, 1, 1, 0, {0, 1, 7, 0xFFFFFFFFu}, {1, 0, 0, 0}},
      // 50 of 0..100 is 127.5 of 0..255, truncated; 200 clamps to 100.
      {"PercentToByte", 0, 100, 0, 255, {50, 200, 0, 100}, {127, 255, 0, 255}},
      {"BadPixelOverlay", 0, 1, 255, 0, {0, 1}, {255, 0}},
      // Below inLo clamps to inLo.
      {"OffsetRange", 10, 20, 100, 200, {0, 10, 15, 25}, {100, 100, 150, 200}},
      // An empty input range divides 0 by 0: NaN gives 0.
      {"EmptyInputRange", 5, 5, 3, 9, {0, 5, 9}, {0, 0, 0}},
      // Spans beyond 2^31 count as signed: the output range runs backwards from outLo.
      {"WideOutputWraps", 0, 1, 0, 0x80000000u, {0, 1}, {0, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(remap(c.in, c.inLo, c.inHi, c.outLo, c.outHi), withGuard(c.want)) << c.name;
}

TEST_P(RemapTest, UnsignedRemapMatchesItsReferenceLoop) {
  struct Range {
    Word inLo, inHi, outLo, outHi;
  };
  const Range ranges[] = {
      {0, 1000, 0, 255}, {300, 700, 255, 0}, {0, 0xFFFFFFFFu, 0, 0xFFFFFFFFu}, {7, 9, 1000, 4}};
  for (const auto& r : ranges)
    for (const unsigned n : kCounts) {
      // The reference below reads this same host vector by index, so it must stay unchanged after
      // the upload.
      const auto in = wordPattern(n, n, 1200);
      const auto got = remap(in, r.inLo, r.inHi, r.outLo, r.outHi);
      expectImage(
          "Remap_u32 " + std::to_string(r.inLo) + ".." + std::to_string(r.inHi) + " n " + std::to_string(n),
          got, n, 1, n,
          [&](unsigned i, unsigned) {
            // Raising to inLo first means v - inLo cannot wrap below zero in the next line.
            const Word v = std::min(r.inHi, std::max(r.inLo, in[i]));
            const float f = static_cast<float>(v - r.inLo) / static_cast<float>(r.inHi - r.inLo);
            // The unsigned difference is read as signed, so descending ranges work: 255 to 0 gives
            // -255, and 500 in 300..700 becomes 0.5 * -255 + 255 = 127.5, hence 127. For
            // 0..0xFFFFFFFF the span reads as -1, so every input ends at 0.
            const float g = f * static_cast<float>(static_cast<std::int32_t>(r.outHi - r.outLo));
            const float out = g + static_cast<float>(r.outLo);
            // Negative results and NaN fail this comparison and give 0 without reaching the cast,
            // which would be undefined for them.
            return out > 0.0f ? static_cast<Word>(out) : 0u;
          },
          kSentinel, sameValue<Word>);
    }
}

TEST_P(RemapTest, FloatToUnsignedRoundsAndClamps) {
  // scale 255 / 4, bounds 0..255: 0, 1, 4, 5, -1 -> 0, 64 (63.75), 255, 255, 0; NaN -> lo.
  EXPECT_EQ(remapF({0, 1, 4, 5, -1, kNaN}, 255.0f / 4.0f, 0, 255), withGuard({0, 64, 255, 255, 0, 0}));
  // Halves away from zero; below lo and NaN give lo; infinity saturates, then clamps to hi.
  EXPECT_EQ(remapF({2.5f, 3.49f, 0.5f, kNaN, kInf, 1e12f}, 1.0f, 2, 0xFFFFFFF0u),
            withGuard({3, 3, 2, 2, 0xFFFFFFF0u, 0xFFFFFFF0u}));
  for (const unsigned n : kCounts) {
    const auto in = floatPattern(n, n, -2.0f, 6.0f, true);
    expectImage(
        "Remap_f_to_u32 n " + std::to_string(n), remapF(in, 51.3f, 10, 250), n, 1, n,
        [&](unsigned i, unsigned) {
          const float r = std::round(in[i] * 51.3f);
          // Saturation comes before the cast because converting 2^32 or more to a word is
          // undefined; NaN fails r > 0 and becomes 0, which the next line lifts to 10.
          const Word u = r > 0.0f ? (r >= 4294967296.0f ? 0xFFFFFFFFu : static_cast<Word>(r)) : 0u;
          return u < 10u ? 10u : std::min(250u, u);
        },
        kSentinel, sameValue<Word>);
  }
}

TEST_P(RemapTest, TransposeOfAThreeByTwoImage) {
  DeviceBuffer<float> in(std::vector<float>{1, 2, 3, 4, 5, 6}), out(6);
  ASSERT_EQ(cuTranspose_f(in.get(), out.get(), 3, 2, 3, 2, stream_), cudaSuccess);
  sync();
  EXPECT_EQ(out.download(), (std::vector<float>{1, 4, 2, 5, 3, 6}));
}

TEST_P(RemapTest, TransposeMovesEveryPixelOnceAtOddSizesAndPitches) {
  constexpr float kPad = -1.0f;
  for (const auto& size : imageSizes()) {
    const unsigned w = size.width, h = size.height;
    // Keeps the size's output padding but applies it to rows of h pixels: w 5, h 3 and an outPitch
    // of 7 give 3 + 2 = 5.
    const unsigned outPitch = h + (size.outPitch - w);  // output rows are input columns
    const auto in = floatPattern(std::size_t{size.inPitch} * h, w * h, -100.0f, 100.0f, true);
    DeviceBuffer<float> dIn(in), dOut(std::vector<float>(std::size_t{outPitch} * w + 8, kPad));
    ASSERT_EQ(cuTranspose_f(dIn.get(), dOut.get(), w, h, size.inPitch, outPitch, stream_), cudaSuccess);
    sync();
    // Width and height are passed swapped, as the output is h wide and w high. Output column x is
    // therefore input row x, which gives the index x * inPitch + y.
    expectImage(
        "Transpose_f " + size.name, dOut.download(), h, w, outPitch,
        [&](unsigned x, unsigned y) { return in[x * size.inPitch + y]; }, kPad, sameValue<float>);
  }
}

TEST_P(RemapTest, EmptyGridsReturnInvalidConfiguration) {
  DeviceBuffer<Word> buf(std::vector<Word>(4, kSentinel));
  // The word buffer doubles as a float argument, since only its address is passed and no call here
  // should touch the contents.
  auto* f = reinterpret_cast<float*>(buf.get());
  EXPECT_EQ(cuRemap_u32(buf.get(), buf.get(), 0, 0, 1, 1, 0, stream_), cudaErrorInvalidConfiguration);
  EXPECT_EQ(cuRemap_f_to_u32(f, buf.get(), 0, 1.0f, 0, 1, stream_), cudaErrorInvalidConfiguration);
  EXPECT_EQ(cuTranspose_f(f, f, 0, 2, 2, 2, stream_), cudaErrorInvalidConfiguration);
  sync();
  EXPECT_EQ(buf.download(), std::vector<Word>(4, kSentinel));
}

GPU_INSTANTIATE_STREAM_MODES(RemapTest);

}  // namespace
