// Launcher that rescales a detection strength linearly to LEL·m.
#pragma once

#include "gpu/runtime.hpp"
#include "kernels/kernels_export.h"

extern "C" {
// out[i] = ((in[i] - refLow) * scale) / (refHigh - refLow): refLow maps to 0, refHigh to scale.
KERNELS_EXPORT int cuLELmEstimation(const float* in, float* out, unsigned n, float refHigh, float refLow,
                                    float scale, cudaStream_t stream);
}
