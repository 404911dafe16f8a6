// Temporal filters over many frames of a history ring against recomputing each window from
// the frames it holds, worked examples (a run flagged in its window), and the empty-grid errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kernel_images.hpp"
#include "kernels/cu_cumulative_mean.h"
#include "kernels/cu_rolling_lss.h"
#include "kernels/cu_rolling_mean.h"
#include "kernels/cu_rolling_std.h"
#include "kernels/cu_rolling_sum.h"

namespace {

using gputest::DeviceBuffer;
using kerneltest::randomGridFloat;
using Word = std::uint32_t;

class TemporalFilterTest : public kerneltest::StreamTest {};

// A history ring of period + 1 slots of `pitch` elements, zeroed as after a reset, and the
// frames that went in, so each window can be recomputed.
template <class T>
struct Ring {
  // The constructor rounds the pitch up to an even number that leaves two or three spare elements
  // per slot: a count of 1 gives 4, 2 gives 4 and 85 gives 88. Kernels must step between slots by
  // pitch, not by n.
  unsigned period, n, pitch;
  DeviceBuffer<T> slots;
  std::vector<std::vector<T>> frames;
  // Slot that the next push writes, kept within 0 to period by the modulo in advance().
  unsigned newSlot = 0;

  // One slot more than the window holds, so the frame that is leaving is still readable after the
  // new one has been stored.
  Ring(unsigned p, unsigned count)
      : period(p),
        n(count),
        pitch((count + 3) / 2 * 2),
        slots(std::vector<T>(std::size_t{p + 1} * pitch, T(0))) {}

  // Stores the next frame in the newest slot; returns the slot leaving the window.
  unsigned push(const std::vector<T>& frame, cudaStream_t stream) {
    // Growing the outer vector moves the inner ones, whose heap buffers stay where they are, so
    // pointers given to earlier copies remain valid.
    frames.push_back(frame);
    // From the kept copy: the caller's frame may be gone before an asynchronous copy runs.
    EXPECT_EQ(cudaMemcpyAsync(slots.get() + std::size_t{newSlot} * pitch, frames.back().data(), n * sizeof(T),
                              cudaMemcpyHostToDevice, stream),
              cudaSuccess);
    // The slot after the newest is the oldest one. With period 2, the fourth frame goes to slot 0
    // and slot 1 is returned; it holds the second frame, which the window of frames three and four
    // has just dropped. Until the ring has filled, the returned slot still holds zeros.
    return (newSlot + 1) % (period + 1);
  }
  // Separate from push() because the launches between the two calls still need newSlot to name the
  // frame just stored.
  void advance() { newSlot = (newSlot + 1) % (period + 1); }

  // The window of element i: the last `period` frames, zeros before the first.
  std::vector<double> window(unsigned i) const {
    std::vector<double> w;
    // Values come out newest first.
    for (unsigned k = 0; k < period; ++k) {
      // For k beyond the stored frames this unsigned subtraction wraps, so the index may be used
      // only behind the size check in the next statement.
      const std::size_t back = frames.size() - 1 - k;
      w.push_back(k < frames.size() ? static_cast<double>(frames[back][i]) : 0.0);
    }
    return w;
  }
};

// Pixel counts: the smallest the two-per-thread launchers take, odd ones, and an IR map.
const unsigned kCounts[] = {2, 17 * 5, 33 * 31, 240 * 160};

TEST_P(TemporalFilterTest, RollingMeanStdAndSumFollowTheRecomputedWindow) {
  std::mt19937 rng(99);
  for (const unsigned period : {2u, 5u}) {
    for (const unsigned n : kCounts) {
      Ring<float> ring(period, n);
      Ring<Word> words(period, n);
      // The mean and the sums carry over from one launch to the next, so they must start at zero
      // to agree with the zeroed slots.
      DeviceBuffer<float> mean(std::vector<float>(n, 0.0f)), std(n);
      DeviceBuffer<double> sum(std::vector<double>(n, 0.0)), sumSq(std::vector<double>(n, 0.0));
      DeviceBuffer<Word> wordSum(std::vector<Word>(n, 0u));
      // This gives 8 frames for a ring of 3 slots and 17 for one of 6, so both rings wrap round
      // twice and most frames replace real data instead of the initial zeros.
      for (unsigned frame = 0; frame < 3 * period + 2; ++frame) {
        std::vector<float> values(n);
        std::vector<Word> counts(n);
        for (unsigned i = 0; i < n; ++i) {
          values[i] = randomGridFloat(rng);
          counts[i] = std::uniform_int_distribution<Word>(0, 0xFFFFFFFFu)(rng);  // sums wrap
        }
        const unsigned oldSlot = ring.push(values, stream_);
        // Both rings have the same period and advance together, so the oldSlot and s taken from
        // the first serve the second as well.
        words.push(counts, stream_);
        const unsigned s = ring.newSlot;
        ASSERT_EQ(cuRollingMean_f(ring.slots.get(), period, n, ring.pitch, oldSlot, s, mean.get(), stream_),
                  0);
        ASSERT_EQ(cuRollingSTD_f(ring.slots.get(), period, n, ring.pitch, oldSlot, s, sum.get(), sumSq.get(),
                                 std.get(), stream_),
                  0);
        ASSERT_EQ(
            cuRollingSum_u32(words.slots.get(), period, n, words.pitch, oldSlot, s, wordSum.get(), stream_),
            0);
        ring.advance();
        words.advance();
        sync();
        const std::vector<float> gotMean = mean.download(), gotStd = std.download();
        const std::vector<Word> gotSum = wordSum.download();
        unsigned wrong = 0;
        // At most four failing elements are reported for each frame.
        for (unsigned i = 0; i < n && wrong < 4; ++i) {
          const std::vector<double> w = ring.window(i);
          double total = 0.0, squares = 0.0;
          for (double v : w) total += v;
          // The divisor is the full period even while the window is still filling; the missing
          // frames count as zeros.
          const double m = total / period;
          for (double v : w) squares += (v - m) * (v - m);
          // Sample deviation with divisor period - 1, so the period must be at least 2 here.
          const double sd = std::sqrt(squares / (period - 1));
          Word expectedSum = 0;
          // Unsigned addition wraps modulo 2^32, so the word sums can be compared exactly even
          // when they overflow.
          for (unsigned k = 0; k < period && k < words.frames.size(); ++k)
            expectedSum += words.frames[words.frames.size() - 1 - k][i];
          // The mean is carried in float and gets the wider tolerance; the deviation comes with
          // sums carried in double. A NaN result makes its comparison false and so counts as a
          // failure.
          const bool ok = std::fabs(gotMean[i] - m) <= 1e-4 * (1.0 + std::fabs(m)) &&
                          std::fabs(gotStd[i] - sd) <= 1e-5 * (1.0 + sd) && gotSum[i] == expectedSum;
          if (!ok && wrong++ < 4)
            ADD_FAILURE() << "period " << period << ", n " << n << ", frame " << frame << ", element " << i
                          << ": mean " << gotMean[i] << " want " << m << ", std " << gotStd[i] << " want "
                          << sd << ", sum " << gotSum[i] << " want " << expectedSum;
        }
      }
    }
  }
}

// Each frame of 8 adds 8 / 4 = 2 until four are in. From the fifth on, the leaving slot holds 8 as
// well, so the mean stays at 8. All these values are exact in float, which permits the equality
// check.
TEST_P(TemporalFilterTest, RollingMeanOfAConstantFrameRisesByQuarters) {
  Ring<float> ring(4, 3);
  DeviceBuffer<float> mean(std::vector<float>(3, 0.0f));
  for (const float want : {2.0f, 4.0f, 6.0f, 8.0f, 8.0f, 8.0f}) {
    const unsigned oldSlot = ring.push(std::vector<float>(3, 8.0f), stream_);
    ASSERT_EQ(cuRollingMean_f(ring.slots.get(), 4, 3, ring.pitch, oldSlot, ring.newSlot, mean.get(), stream_),
              0);
    ring.advance();
    sync();
    EXPECT_EQ(mean.download(), std::vector<float>(3, want));
  }
}

// Sum 1 + 2 + 3 = 6 and squares 1 + 4 + 9 = 14 give a variance of (14 - 6 * 6 / 3) / 2 = 1.
TEST_P(TemporalFilterTest, RollingStdOfOneTwoThreeIsOne) {
  Ring<float> ring(3, 1);
  DeviceBuffer<double> sum(std::vector<double>{0.0}), sumSq(std::vector<double>{0.0});
  DeviceBuffer<float> std(1);
  for (const float v : {1.0f, 2.0f, 3.0f}) {
    const unsigned oldSlot = ring.push({v}, stream_);
    ASSERT_EQ(cuRollingSTD_f(ring.slots.get(), 3, 1, ring.pitch, oldSlot, ring.newSlot, sum.get(),
                             sumSq.get(), std.get(), stream_),
              0);
    ring.advance();
  }
  // One wait is enough for all three frames, since copies and launches on the same stream run in
  // the order they were issued.
  sync();
  EXPECT_EQ(sum.download()[0], 6.0);
  EXPECT_EQ(sumSq.download()[0], 14.0);
  EXPECT_EQ(std.download()[0], 1.0f);
}

// Running sums whose variance rounds slightly below zero give 0, not NaN.
TEST_P(TemporalFilterTest, RollingStdOfASlightlyNegativeVarianceIsZero) {
  Ring<float> ring(2, 1);
  // The sums are set by hand: a mean of 0.15, and a sum of squares one double step below 2 * 0.15
  // * 0.15. The frame pushed and the slot leaving are both 0, so the launch leaves these sums as
  // they are and the variance comes out just under zero.
  const double m = 0.3 / 2.0;
  DeviceBuffer<double> sum(std::vector<double>{0.3}),
      sumSq(std::vector<double>{std::nextafter(2.0 * (m * m), 0.0)});
  DeviceBuffer<float> std(1);
  const unsigned oldSlot = ring.push({0.0f}, stream_);
  ASSERT_EQ(cuRollingSTD_f(ring.slots.get(), 2, 1, ring.pitch, oldSlot, ring.newSlot, sum.get(), sumSq.get(),
                           std.get(), stream_),
            0);
  sync();
  EXPECT_EQ(std.download()[0], 0.0f);
}

// Longest run of 1 bits among the last windowLen detections, from the detection history.
bool flagged(const std::vector<Word>& detections, unsigned windowLen, unsigned minSeqLen) {
  unsigned run = 0, longest = 0;
  // Early on there are fewer detections than the window is long, so the scan covers what exists.
  const std::size_t kept = std::min<std::size_t>(windowLen, detections.size());
  for (std::size_t k = detections.size() - kept; k < detections.size(); ++k) {
    run = detections[k] != 0 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  // A minSeqLen of 0 is met even without any detection, which is what the {5, 0} setting below
  // expects in each frame.
  return longest >= minSeqLen;
}

TEST_P(TemporalFilterTest, LssFilterFlagsRunsWithinTheWindowOfRecentFrames) {
  std::mt19937 rng(5);
  const unsigned n = 33 * 31;
  struct Setting {
    unsigned windowLen, minSeqLen;
  };
  for (const Setting setting :
       {Setting{8, 3}, Setting{32, 5}, Setting{1, 1}, Setting{32, 32}, Setting{5, 0}}) {
    DeviceBuffer<Word> state(std::vector<Word>(n, 0u)), out(n), in(n);
    std::vector<std::vector<Word>> history(n);
    // 70 frames are more than twice the longest window of 32, so old detections also have to drop
    // out of it.
    for (unsigned frame = 0; frame < 70; ++frame) {
      std::vector<Word> detections(n);
      // Long runs need a high detection rate; the all-32 setting needs always-on pixels.
      for (unsigned i = 0; i < n; ++i) {
        // A chance of 100 exceeds every draw from 0 to 99, so each third pixel is always on; with
        // the {32, 32} setting it is flagged from the 32nd frame.
        const unsigned chance = i % 3 == 0 ? 100 : (i % 3 == 1 ? 85 : 40);
        detections[i] = std::uniform_int_distribution<unsigned>(0, 99)(rng) < chance ? 1u : 0u;
        history[i].push_back(detections[i]);
      }
      in.upload(detections);
      ASSERT_EQ(cuRollingLSSFilter(in.get(), state.get(), out.get(), n, setting.minSeqLen, setting.windowLen,
                                   stream_),
                0);
      sync();
      const std::vector<Word> got = out.download();
      for (unsigned i = 0; i < n; ++i)
        ASSERT_EQ(got[i], flagged(history[i], setting.windowLen, setting.minSeqLen) ? 1u : 0u)
            << "window " << setting.windowLen << ", run " << setting.minSeqLen << ", frame " << frame
            << ", element " << i;
    }
  }
}

TEST_P(TemporalFilterTest, LssFilterFlagsARunOfThreeInAWindowOfEight) {
  // Window 8, runs of 3: 1, 1, 0, 1, 1, 1 flags at the sixth frame; the run stays in the
  // window for five frames of 0 and leaves it at the sixth.
  const std::vector<Word> sequence = {1, 1, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0};
  // Frame 11 sees frames 4 to 11 and with them all three ones; frame 12 sees 5 to 12, where two
  // are left.
  const std::vector<Word> expected = {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0};
  DeviceBuffer<Word> state(std::vector<Word>{0u}), out(1), in(1);
  for (std::size_t k = 0; k < sequence.size(); ++k) {
    in.upload({sequence[k]});
    ASSERT_EQ(cuRollingLSSFilter(in.get(), state.get(), out.get(), 1, 3, 8, stream_), 0);
    sync();
    EXPECT_EQ(out.download()[0], expected[k]) << "frame " << k + 1;
  }
}

TEST_P(TemporalFilterTest, LssFilterMeasuresTheLongestRunOfTheWholeWord) {
  // The state shifted left by one plus the new detection gives the word measured.
  struct Case {
    const char* name;
    Word state, in;
    unsigned longest;
  };
  // 0x0787 shifted left is 0x0F0E, and the new detection makes it 0x0F0F, whose longest run is 4.
  // 0x40000000 becomes 0x80000001: the top and bottom bits are not neighbours, so the run is 1.
  const Case cases[] = {
      {"0x0F0F", 0x0787u, 1u, 4},
      {"HighestAndLowestBit", 0x40000000u, 1u, 1},
      {"AllThirtyTwoBits", 0xFFFFFFFFu, 1u, 32},
      {"Empty", 0u, 0u, 0},
  };
  // Asking for the expected length must flag and asking for one more must not, which together pin
  // the measured run exactly.
  for (const Case& c : cases)
    for (const unsigned minSeqLen : {c.longest, c.longest + 1}) {
      // A launch updates the state, so each threshold starts from a fresh buffer.
      DeviceBuffer<Word> state(std::vector<Word>{c.state}), out(1), in(std::vector<Word>{c.in});
      ASSERT_EQ(cuRollingLSSFilter(in.get(), state.get(), out.get(), 1, minSeqLen, 32, stream_), 0);
      sync();
      EXPECT_EQ(out.download()[0], minSeqLen == c.longest ? 1u : 0u) << c.name << ", run " << minSeqLen;
    }
}

TEST_P(TemporalFilterTest, LssWindowLengthOutsideOneToThirtyTwoKeepsNothing) {
  for (const unsigned windowLen : {0u, 33u, 0xFFFFFFFFu}) {
    // All history bits and the new detection are set and a run of 1 suffices, so a single bit kept
    // would raise the flag.
    DeviceBuffer<Word> state(std::vector<Word>{0xFFFFFFFFu}), out(1), in(std::vector<Word>{1u});
    ASSERT_EQ(cuRollingLSSFilter(in.get(), state.get(), out.get(), 1, 1, windowLen, stream_), 0);
    sync();
    EXPECT_EQ(out.download()[0], 0u) << windowLen;
    EXPECT_EQ(state.download()[0], 0u) << windowLen;
  }
}

TEST_P(TemporalFilterTest, CumulativeMeanFollowsTheMeanOfAllFrames) {
  {
    // The starting -5 must not show: with a count of 0 the first result is the frame itself, 3.
    // Then (3 * 1 + 6) / 2 = 4.5 and (4.5 * 2 + 9) / 3 = 6.
    DeviceBuffer<float> mean(std::vector<float>{-5.0f}), in(1);
    float count = 0.0f;
    for (const auto& [frame, want] : {std::pair{3.0f, 3.0f}, std::pair{6.0f, 4.5f}, std::pair{9.0f, 6.0f}}) {
      in.upload({frame});
      ASSERT_EQ(cuCumulativeMean_f(in.get(), mean.get(), 1, count, stream_), 0);
      // The count passed is the number of frames already averaged, so it goes up after the launch.
      count += 1.0f;
      sync();
      EXPECT_EQ(mean.download()[0], want);
    }
  }
  std::mt19937 rng(3);
  const unsigned n = 1023;
  DeviceBuffer<float> mean(std::vector<float>(n, 0.0f)), in(n);
  std::vector<double> totals(n, 0.0);
  for (unsigned frame = 0; frame < 25; ++frame) {
    std::vector<float> values(n);
    for (unsigned i = 0; i < n; ++i) totals[i] += values[i] = randomGridFloat(rng);
    in.upload(values);
    ASSERT_EQ(cuCumulativeMean_f(in.get(), mean.get(), n, static_cast<float>(frame), stream_), 0);
    sync();
    const std::vector<float> got = mean.download();
    for (unsigned i = 0; i < n; ++i) ASSERT_NEAR(got[i], totals[i] / (frame + 1), 1e-4) << "frame " << frame;
  }
}

// n = 0 gives no block, and so does n = 1 for the two-per-thread launchers: the runtime's
// invalid-configuration error, and nothing written.
TEST_P(TemporalFilterTest, EmptyGridsReturnInvalidConfiguration) {
  Ring<float> ring(3, 2);
  Ring<Word> words(3, 2);
  DeviceBuffer<float> f(std::vector<float>(2, 7.0f));
  DeviceBuffer<double> d(std::vector<double>(2, 7.0));
  DeviceBuffer<Word> u(std::vector<Word>(2, 7u));
  struct Case {
    const char* name;
    // Largest count that still yields no block; the loop below tries each one from 0 up to it.
    unsigned n;
    std::function<int(unsigned n)> launch;
  };
  const Case cases[] = {
      {"RollingMean_f", 1,
       [&](unsigned n) { return cuRollingMean_f(ring.slots.get(), 3, n, 2, 1, 0, f.get(), stream_); }},
      {"RollingSum_u32", 1,
       [&](unsigned n) { return cuRollingSum_u32(words.slots.get(), 3, n, 2, 1, 0, u.get(), stream_); }},
      {"RollingSTD_f", 0,
       [&](unsigned n) {
         return cuRollingSTD_f(ring.slots.get(), 3, n, 2, 1, 0, d.get(), d.get(), f.get(), stream_);
       }},
      {"RollingLSSFilter", 0,
       [&](unsigned n) { return cuRollingLSSFilter(u.get(), u.get(), u.get(), n, 1, 8, stream_); }},
      {"CumulativeMean_f", 0,
       [&](unsigned n) { return cuCumulativeMean_f(f.get(), f.get(), n, 1.0f, stream_); }},
  };
  for (const Case& c : cases)
    for (unsigned n = 0; n <= c.n; ++n)
      EXPECT_EQ(c.launch(n), cudaErrorInvalidConfiguration) << c.name << ", n " << n;
  sync();
  // The buffers were filled with 7, so any element written by a launch would show here.
  EXPECT_EQ(f.download(), std::vector<float>(2, 7.0f));
  EXPECT_EQ(d.download(), std::vector<double>(2, 7.0));
  EXPECT_EQ(u.download(), std::vector<Word>(2, 7u));
}

GPU_INSTANTIATE_STREAM_MODES(TemporalFilterTest);

}  // namespace
