// Launcher that keeps a float buffer where a mask is set and fills the rest.
#pragma once

#include "gpu/runtime.hpp"
#include "kernels/kernels_export.h"

extern "C" {
KERNELS_EXPORT int cuMask_f(const float* in, const unsigned* mask, float* out, unsigned n, float fill,
                            cudaStream_t stream);
}
