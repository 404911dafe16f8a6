// Launcher that maps a float buffer onto [0, 1] around a pivot.
#pragma once

#include "gpu/runtime.hpp"
#include "kernels/kernels_export.h"

extern "C" {
KERNELS_EXPORT int cuNormalizeAroundPivot_f(const float* in, float* out, unsigned n, float pivot, float halfRange,
                                            cudaStream_t stream);
}
