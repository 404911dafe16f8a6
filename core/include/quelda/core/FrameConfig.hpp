// Geometry of a frame or map: width, height, pitch and byte size, shared by every image part.
#pragma once

#include <cstdint>

namespace Quelda {

// Four 32-bit words in this order; the GPU library receives it by value.
struct FrameConfig {
  std::uint32_t width;   // pixels per row
  std::uint32_t height;  // rows
  std::uint32_t pitch;   // elements per row in memory (equal to width in this program)
  std::uint32_t size;    // bytes of one frame or map
};

static_assert(sizeof(FrameConfig) == 16, "FrameConfig is four 32-bit words");

}  // namespace Quelda
