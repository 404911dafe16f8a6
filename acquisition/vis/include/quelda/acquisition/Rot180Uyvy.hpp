// In-place 180-degree rotation of a UYVY image, as the raw visible stream needs it.
#pragma once

#include <cstddef>

namespace Quelda {

// Exchanges two 16-byte blocks (four UYVY pixel pairs each), writing each one into the
// other's place in reverse pixel order: the pairs in reverse order and the two lumas of
// every pair exchanged. `a` and `b` may be the same block, which is then reversed in place.
void swap_quad_uyvy_pairs(unsigned char* a, unsigned char* b);

// Rotates the UYVY image of `bytes` bytes (a multiple of 4) by 180 degrees in place: every
// pixel's order is reversed. Whole 16-byte blocks are exchanged pairwise from both ends; a
// middle block left over is reversed in place.
void rot180_uyvy(unsigned char* buffer, std::size_t bytes);

}  // namespace Quelda
