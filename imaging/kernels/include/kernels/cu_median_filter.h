// Launchers of the 2 x 2 and 3 x 3 median filters (replicated borders; output buffer apart
// from the input).
#pragma once

#include "gpu/runtime.hpp"
#include "kernels/kernels_export.h"

extern "C" {
// Mean of the two middle values of pixels (x, y), (x + 1, y), (x, y + 1), (x + 1, y + 1).
KERNELS_EXPORT int cuMedianFilter2x2_f(const float* in, float* out, unsigned width, unsigned height,
                                       unsigned inPitch, unsigned outPitch, cudaStream_t stream);
// Median of the 3 x 3 window centred on each pixel.
KERNELS_EXPORT int cuMedianFilter3x3_f(const float* in, float* out, unsigned width, unsigned height,
                                       unsigned inPitch, unsigned outPitch, cudaStream_t stream);
// As the float filter on the values converted to float, rounded back to the nearest word.
KERNELS_EXPORT int cuMedianFilter3x3_u32(const unsigned* in, unsigned* out, unsigned width, unsigned height,
                                         unsigned inPitch, unsigned outPitch, cudaStream_t stream);
}
