// Launchers that reduce a buffer to one value (sum, maximum, bitwise OR) in two passes on
// the caller's stream.
#pragma once

#include "gpu/runtime.hpp"
#include "kernels/kernels_export.h"

extern "C" {
// out[0] (device memory) = the reduction of the n elements. A failed pass ends the call with
// its error and nothing after it is enqueued; n = 0 gives the operator's start value.
// Reductions from several threads at once are kept from sharing partial results.
KERNELS_EXPORT int cuReduceSum_f(const float* in, float* out, unsigned n, cudaStream_t stream);
KERNELS_EXPORT int cuReduceSum_u32(const unsigned* in, unsigned* out, unsigned n, cudaStream_t stream);
KERNELS_EXPORT int cuReduceBitwiseOr_u32(const unsigned* in, unsigned* out, unsigned n, cudaStream_t stream);
KERNELS_EXPORT int cuReduceMax_u32(const unsigned* in, unsigned* out, unsigned n, cudaStream_t stream);
// The largest of the n floats, but at least 1.17549435e-38 (the smallest positive normal).
KERNELS_EXPORT int cuReduceMax_f(const float* in, float* out, unsigned n, cudaStream_t stream);
}
