// Launchers that take the luma of a UYVY frame, as floats or as bytes.
#pragma once

#include "gpu/runtime.hpp"
#include "kernels/kernels_export.h"

extern "C" {
// out[k] = the luma of pixel k of the n-pixel frame (n a multiple of 4; four pixels per thread,
// read as 8 bytes and written as 4 floats or 4 bytes at once, so out starts on a 16-byte
// boundary for floats).
KERNELS_EXPORT int cuUYVYToGray_f32(const unsigned char* uyvy, unsigned n, float* out, cudaStream_t stream);
KERNELS_EXPORT int cuUYVYToGray(const unsigned char* uyvy, unsigned n, unsigned char* out,
                                cudaStream_t stream);
}
