// Helpers of the kernel family tests: a fixture with its own stream in both stream modes,
// float bit views, deterministic value patterns, a table of image sizes with wide pitches,
// and checks that compare a whole pitched output with a reference and its untouched padding.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "stream_modes.hpp"

namespace ktest {

using gputest::DeviceBuffer;
using Word = std::uint32_t;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

inline Word bitsOf(float f) {
  Word w;
  std::memcpy(&w, &f, sizeof w);
  return w;
}
inline float floatOf(Word w) {
  float f;
  std::memcpy(&f, &w, sizeof f);
  return f;
}

// Same float: equal bits, or both NaN (a GPU may produce another NaN pattern).
inline bool sameFloat(float a, float b) {
  return bitsOf(a) == bitsOf(b) || (std::isnan(a) && std::isnan(b));
}

// Deterministic pseudo-random values in [lo, hi), with NaN, infinities and zeros mixed in
// when `specials` is set.
inline std::vector<float> floatPattern(std::size_t n, unsigned seed, float lo, float hi,
                                       bool specials = false) {
  std::vector<float> v(n);
  std::uint32_t state = 2654435761u * (seed + 1);
  const float specialValues[] = {kNaN, kInf, -kInf, 0.0f, -0.0f};
  for (std::size_t i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    if (specials && state % 13 == 0) {
      v[i] = specialValues[(state >> 8) % 5];
      continue;
    }
    v[i] = lo + (hi - lo) * static_cast<float>(state >> 8) / 16777216.0f;
  }
  return v;
}

inline std::vector<Word> wordPattern(std::size_t n, unsigned seed, Word modulus) {
  std::vector<Word> v(n);
  std::uint32_t state = 40503u * (seed + 7);
  for (std::size_t i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    v[i] = (state >> 4) % modulus;
  }
  return v;
}

// An image size with the pitches of its input and output, in elements.
struct ImageSize {
  std::string name;
  unsigned width, height, inPitch, outPitch;
};

// 1 x N, N x 1, block edges, odd sizes, pitches wider than the width, a whole IR map.
inline const std::vector<ImageSize>& imageSizes() {
  static const std::vector<ImageSize> sizes = {
      {"1x37", 1, 37, 1, 1},           {"37x1", 37, 1, 37, 37},          {"16x16", 16, 16, 16, 16},
      {"17x15", 17, 15, 17, 17},       {"33x47Pitched", 33, 47, 40, 35}, {"5x3Pitched", 5, 3, 9, 7},
      {"240x160", 240, 160, 240, 240}, {"31x2", 31, 2, 31, 31},
  };
  return sizes;
}

// Compares a width x height image with `pitch` against want(x, y); elements between the
// width and the pitch, and `guard` elements after the last row, must still hold `sentinel`.
template <class T, class Want, class Same>
void expectImage(const std::string& what, const std::vector<T>& got, unsigned width, unsigned height,
                 unsigned pitch, Want want, T sentinel, Same same) {
  unsigned wrong = 0;
  for (unsigned y = 0; y < height; ++y)
    for (unsigned x = 0; x < pitch; ++x) {
      const T w = x < width ? static_cast<T>(want(x, y)) : sentinel;
      const T g = got[static_cast<std::size_t>(y) * pitch + x];
      if (!same(g, w) && wrong++ < 4)
        ADD_FAILURE() << what << ": element (" << x << ", " << y << ") is " << +g << ", want " << +w
                      << (x < width ? "" : " (padding)");
    }
  for (std::size_t i = static_cast<std::size_t>(height) * pitch; i < got.size(); ++i)
    if (!same(got[i], sentinel) && wrong++ < 4) ADD_FAILURE() << what << ": wrote past the image at " << i;
}

template <class T>
bool sameValue(T a, T b) {
  if constexpr (std::is_floating_point_v<T>)
    return sameFloat(a, b);
  else
    return a == b;
}

// A fixture with its own stream, run once with asynchronous and once with synchronous streams.
using KernelTest = gputest::StreamTest;

}  // namespace ktest
