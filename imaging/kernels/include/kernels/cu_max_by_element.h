// Launcher for the element-wise maximum of two float buffers (NaN gives way to a number).
#pragma once

#include "gpu/runtime.hpp"
#include "kernels/kernels_export.h"

extern "C" {
KERNELS_EXPORT int cuMaxByElement_f(const float* a, const float* b, float* out, unsigned n, cudaStream_t stream);
}
