// Launcher of the separable 19 x 19 maximum filter (replicated borders).
#pragma once

#include "gpu/runtime.hpp"
#include "kernels/kernels_export.h"

extern "C" {
// Horizontal then vertical 19-pixel maximum through the library's scratch image; NaN values
// are ignored unless the whole window is NaN. One caller at a time (shared scratch).
KERNELS_EXPORT int cuMaxFilter19x19_f(const float* in, float* out, unsigned width, unsigned height,
                                      unsigned inPitch, unsigned outPitch, cudaStream_t stream);
}
