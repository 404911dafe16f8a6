// Fixture and images for the neighbourhood and reduction kernel tests: a stream per test in
// both stream modes, awkward sizes with and without a wider pitch, host images of 32-bit words
// (float bit patterns or unsigned values), device images placed at the very end of their
// allocation so that a read past the last pixel leaves it, and random fills.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernel_checks.hpp"

namespace kerneltest {

using ktest::Word;
using ktest::bitsOf;
using ktest::floatOf;
using ktest::sameFloat;
using gputest::StreamTest;

struct ImageSize {
  const char* name;
  unsigned width, height, pitch;
  std::size_t pixels() const { return std::size_t{width} * height; }
  // Elements from the first pixel to the last one.
  std::size_t span() const { return std::size_t{pitch} * (height - 1) + width; }
};

// 1 x 1, a single row and a single column, odd sizes not multiples of a block, the IR map,
// and pitches wider than the width.
inline const std::vector<ImageSize>& awkwardSizes() {
  static const std::vector<ImageSize> sizes = {
      {"1x1", 1, 1, 1},
      {"1x37", 1, 37, 1},
      {"45x1", 45, 1, 45},
      {"17x5", 17, 5, 17},
      {"17x5Pitch19", 17, 5, 19},
      {"33x31", 33, 31, 33},
      {"33x31Pitch40", 33, 31, 40},
      {"240x160", 240, 160, 240},
  };
  return sizes;
}

// A host image: pitch x height words; the words between width and pitch of each row are
// outside the image.
struct HostImage {
  ImageSize size;
  std::vector<Word> words;
  explicit HostImage(ImageSize s, Word fill = 0) : size(s), words(std::size_t{s.pitch} * s.height, fill) {}
  Word& at(unsigned x, unsigned y) { return words[std::size_t{y} * size.pitch + x]; }
  Word at(unsigned x, unsigned y) const { return words[std::size_t{y} * size.pitch + x]; }
  float f(unsigned x, unsigned y) const { return floatOf(at(x, y)); }
  // The pixel at (x, y) with the coordinates clamped into the image.
  Word clamped(int x, int y) const {
    const int cx = std::clamp(x, 0, static_cast<int>(size.width) - 1);
    const int cy = std::clamp(y, 0, static_cast<int>(size.height) - 1);
    return at(static_cast<unsigned>(cx), static_cast<unsigned>(cy));
  }
  bool inside(int x, int y) const {
    return x >= 0 && y >= 0 && x < static_cast<int>(size.width) && y < static_cast<int>(size.height);
  }
  // Sets the words outside the image (between width and pitch) to `trap`.
  void fillGap(Word trap) {
    for (unsigned y = 0; y < size.height; ++y)
      for (unsigned x = size.width; x < size.pitch; ++x) at(x, y) = trap;
  }
};

// A device image that ends exactly where its allocation ends: the allocation is rounded up
// to 64 words and the image placed at its end, so a read past the last pixel leaves the
// allocation (AddressSanitizer reports it) and one before the first pixel reads the
// runtime's poison.
class DeviceImage {
public:
  explicit DeviceImage(ImageSize s) : size_(s), buffer_((s.span() + 63) / 64 * 64) {
    offset_ = buffer_.size() - s.span();
  }
  Word* get() const { return buffer_.get() + offset_; }
  float* getF() const { return reinterpret_cast<float*>(get()); }
  void upload(const HostImage& image) {
    EXPECT_EQ(cudaMemcpy(get(), image.words.data(), size_.span() * sizeof(Word), cudaMemcpyHostToDevice),
              cudaSuccess);
  }
  HostImage download() const {
    HostImage image(size_);
    EXPECT_EQ(cudaMemcpy(image.words.data(), get(), size_.span() * sizeof(Word), cudaMemcpyDeviceToHost),
              cudaSuccess);
    return image;
  }

private:
  ImageSize size_;
  gputest::DeviceBuffer<Word> buffer_;
  std::size_t offset_ = 0;
};

// Random finite floats on a grid of 1/8 in [-64, 64): no -0, many ties.
inline float randomGridFloat(std::mt19937& rng) {
  return static_cast<float>(std::uniform_int_distribution<int>(-512, 511)(rng)) / 8.0f;
}

// Counts mismatches and reports the first few with their position.
class Mismatches {
public:
  explicit Mismatches(std::string what) : what_(std::move(what)) {}
  void check(bool same, unsigned x, unsigned y, Word got, Word want) {
    if (same) return;
    if (count_++ < 4)
      ADD_FAILURE() << what_ << " at (" << x << ", " << y << "): got 0x" << std::hex << got << " ("
                    << floatOf(got) << "), want 0x" << want << " (" << floatOf(want) << ")";
  }
  unsigned count() const { return count_; }

private:
  std::string what_;
  unsigned count_ = 0;
};

}  // namespace kerneltest
