// What the detection pipeline must make of the synthetic plume sequence, as properties of
// the per-frame threat levels; shared by the pipeline tests and the replay tool's tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

// Whole sequences through the pipeline take minutes per test under the sanitizers; there
// the objects' own tests stand for them and these skip.
#if defined(SANITIZER_BUILD)
#define SKIP_WHOLE_SEQUENCES() GTEST_SKIP() << "whole sequences run in the plain build only"
#else
#define SKIP_WHOLE_SEQUENCES() static_cast<void>(0)
#endif

namespace plume_tests {

// A plume that appears at frame 20 (before the detection's warm-up is over), grows over 100
// frames to a radius of 30 map pixels and 10 degrees of in-band cooling, and ends at frame 240.
inline constexpr char kPlumeScene[] = "seed=7 plume=120,80,30,10 flicker=0.25 plume-time=20,240,100";
inline constexpr std::size_t kPlumeFrames = 300;
inline constexpr std::size_t kPlumeStart = 20;
inline constexpr std::size_t kPlumeFull = 120;
inline constexpr std::size_t kPlumeEnd = 240;
// With the default configuration the safety detection is ready at the 32nd frame (16 + 16)
// and a pixel needs 9 frames in a row: frame 39 (from 0) is the first that can show gas.
inline constexpr std::size_t kFirstPossible = 16 + 16 + 9 - 2;

inline constexpr unsigned kNone = 0, kLow = 1, kHigh = 17, kGas = 256;

inline std::size_t firstOf(std::vector<unsigned> const& levels, unsigned level) {
  return static_cast<std::size_t>(std::find(levels.begin(), levels.end(), level) - levels.begin());
}

// The plume's levels: nothing before detection can see it, then gas without threat, a low
// threat before the first high one, high threat while the plume is full grown, nothing
// once it has gone.
inline void expectPlumeLevels(std::vector<unsigned> const& levels) {
  ASSERT_EQ(levels.size(), kPlumeFrames);
  for (std::size_t k = 0; k < levels.size(); ++k) {
    const unsigned l = levels[k];
    EXPECT_TRUE(l == kNone || l == kLow || l == kHigh || l == kGas) << "frame " << k << ": " << l;
    if (k <= kFirstPossible || k >= kPlumeEnd) {
      EXPECT_EQ(l, kNone) << "frame " << k;
    }
  }
  const std::size_t gas = std::find_if(levels.begin(), levels.end(), [](unsigned l) { return l != kNone; }) -
                          levels.begin();
  const std::size_t low = firstOf(levels, kLow);
  const std::size_t high = firstOf(levels, kHigh);
  EXPECT_LT(gas, low);
  EXPECT_LT(low, high);
  EXPECT_LT(high, kPlumeFull);
  const auto fullHigh = std::count(levels.begin() + kPlumeFull, levels.begin() + kPlumeEnd, kHigh);
  EXPECT_GE(fullHigh, static_cast<long>((kPlumeEnd - kPlumeFull) * 9 / 10));
}

}  // namespace plume_tests
