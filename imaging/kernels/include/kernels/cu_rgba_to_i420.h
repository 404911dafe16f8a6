// Launcher that converts an RGBA result frame to I420 (BT.601 studio range) for the streams.
#pragma once

#include "gpu/runtime.hpp"
#include "kernels/kernels_export.h"

extern "C" {
// rgba: width x height pixels of R, G, B, A bytes, rows width pixels apart. i420: the luma
// plane, then the (width / 2) x (height / 2) U plane at byte width * height, then the V
// plane at byte width * height + width * height / 4. One thread per 2 x 2 block.
KERNELS_EXPORT int cuRGBAToI420(const unsigned char* rgba, unsigned char* i420, unsigned width,
                                unsigned height, cudaStream_t stream);
}
