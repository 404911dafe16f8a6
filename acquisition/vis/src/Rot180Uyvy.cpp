// 180-degree rotation of UYVY images in place, block by block.
#include "quelda/acquisition/Rot180Uyvy.hpp"

#include <cstring>

namespace Quelda {
namespace {

constexpr std::size_t kBlock = 16;  // four pixel pairs
constexpr std::size_t kPair = 4;    // U Y0 V Y1

// Writes the pair `in` reversed into `out`: the chroma stays, the two lumas change places.
inline void reversePair(unsigned char const* in, unsigned char* out) {
  out[0] = in[0];
  out[1] = in[3];
  out[2] = in[2];
  out[3] = in[1];
}

// Writes `in` (one block) into `out` in reverse pixel order.
inline void reverseBlock(unsigned char const* in, unsigned char* out) {
  for (std::size_t p = 0; p < 4; ++p) reversePair(in + (3 - p) * kPair, out + p * kPair);
}

}  // namespace

void swap_quad_uyvy_pairs(unsigned char* a, unsigned char* b) {
  // Copies first: `a` and `b` may be one block.
  unsigned char first[kBlock], second[kBlock];
  std::memcpy(first, a, kBlock);
  std::memcpy(second, b, kBlock);
  reverseBlock(second, a);
  reverseBlock(first, b);
}

void rot180_uyvy(unsigned char* buffer, std::size_t bytes) {
  if (bytes % kBlock != 0) {
    // Not whole blocks: the same reversal pair by pair.
    const std::size_t pairs = bytes / kPair;
    for (std::size_t i = 0, j = pairs; i < j--; ++i) {
      unsigned char left[kPair], right[kPair];
      std::memcpy(left, buffer + i * kPair, kPair);
      std::memcpy(right, buffer + j * kPair, kPair);
      reversePair(right, buffer + i * kPair);
      if (i != j) reversePair(left, buffer + j * kPair);
    }
    return;
  }
  const std::size_t blocks = bytes / kBlock;
  for (std::size_t i = 0, j = blocks; i < j--; ++i)
    swap_quad_uyvy_pairs(buffer + i * kBlock, buffer + j * kBlock);
}

}  // namespace Quelda
