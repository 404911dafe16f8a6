// Launcher that turns the thermal core's raw detector words into floats.
#pragma once

#include "gpu/runtime.hpp"
#include "kernels/kernels_export.h"

extern "C" {
// out[i] = the low 14 bits of raw[i] as a float; 16383 (all 14 bits set, a saturated or
// invalid pixel) gives NaN. The bits above the 14th are ignored.
KERNELS_EXPORT int cuRawDRSToFloat(const unsigned* raw, float* out, unsigned n, cudaStream_t stream);
}
