// Launcher that transposes a float image.
#pragma once

#include "gpu/runtime.hpp"
#include "kernels/kernels_export.h"

extern "C" {
// out[x * outPitch + y] = in[y * inPitch + x]: the output has height columns and width rows.
KERNELS_EXPORT int cuTranspose_f(const float* in, float* out, unsigned width, unsigned height,
                                 unsigned inPitch, unsigned outPitch, cudaStream_t stream);
}
