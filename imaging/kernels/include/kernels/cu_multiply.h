// Launchers for element products of buffers and of a buffer with a scalar, two elements per thread.
#pragma once

#include "gpu/runtime.hpp"
#include "kernels/kernels_export.h"

extern "C" {
KERNELS_EXPORT int cuMultiply_u32(const unsigned* a, const unsigned* b, unsigned* out, unsigned n, cudaStream_t stream);
KERNELS_EXPORT int cuMultiply_f(const float* a, const float* b, float* out, unsigned n, cudaStream_t stream);
KERNELS_EXPORT int cuMultiplyByScalar_f(const float* in, float scalar, float* out, unsigned n, cudaStream_t stream);
}
