// 180-degree rotation of UYVY images in place against a plain reversal of the pixels.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "quelda/acquisition/Rot180Uyvy.hpp"

namespace {

// Distinct bytes everywhere, so that any misplaced byte shows.
std::vector<unsigned char> image(std::size_t bytes) {
  std::vector<unsigned char> out(bytes);
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(i * 7 + i / 256);
  return out;
}

// Gold: pixel i of the result is pixel n - 1 - i of the source, with the chroma of its pair.
std::vector<unsigned char> rotatedGold(std::vector<unsigned char> const& in) {
  const std::size_t pixels = in.size() / 2;
  std::vector<unsigned char> out(in.size());
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::size_t src = pixels - 1 - i;
    const std::size_t srcPair = src / 2 * 4, dstPair = i / 2 * 4;
    out[dstPair + 1 + (i % 2) * 2] = in[srcPair + 1 + (src % 2) * 2];  // luma
    out[dstPair] = in[srcPair];                                        // U
    out[dstPair + 2] = in[srcPair + 2];                                // V
  }
  return out;
}

class Rot180 : public ::testing::TestWithParam<std::size_t> {};

// Odd block counts once left the middle block unrotated; lengths that are not whole blocks
// still rotate every pair.
TEST_P(Rot180, ReversesEveryPixel) {
  const std::size_t bytes = GetParam();
  std::vector<unsigned char> frame = image(bytes);
  const std::vector<unsigned char> original = frame;
  Quelda::rot180_uyvy(frame.data(), frame.size());
  EXPECT_EQ(frame, rotatedGold(original));
  Quelda::rot180_uyvy(frame.data(), frame.size());
  EXPECT_EQ(frame, original);
}

INSTANTIATE_TEST_SUITE_P(Lengths, Rot180,
                         ::testing::Values(16, 32, 48, 80, 16 * 1001, 4, 12, 20, 36, 960 * 540 * 2),
                         [](auto const& param) { return std::to_string(param.param) + "bytes"; });

TEST(SwapQuadUyvyPairs, ExchangesTwoBlocksReversingEach) {
  std::vector<unsigned char> blocks = image(32);
  const std::vector<unsigned char> original = blocks;
  Quelda::swap_quad_uyvy_pairs(blocks.data(), blocks.data() + 16);
  EXPECT_EQ(blocks, rotatedGold(original));
}

}  // namespace
