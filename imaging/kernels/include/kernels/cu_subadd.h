// Launchers for differences and sums of float buffers, two elements per thread.
#pragma once

#include "gpu/runtime.hpp"
#include "kernels/kernels_export.h"

extern "C" {
KERNELS_EXPORT int cuSubtract_f(const float* a, const float* b, float* out, unsigned n, cudaStream_t stream);
KERNELS_EXPORT int cuAdd_f(const float* a, const float* b, float* out, unsigned n, cudaStream_t stream);
KERNELS_EXPORT int cuSubAdd_f(const float* a, const float* b, const float* c, float* out, unsigned n,
                              cudaStream_t stream);
}
