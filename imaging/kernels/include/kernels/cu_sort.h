// Ascending in-place sort of a float buffer.
#pragma once

#include "gpu/runtime.hpp"
#include "kernels/kernels_export.h"

extern "C" {
// Sorts the n floats ascending by a radix sort of their bit patterns (NaN with the sign bit
// set first, other NaN last), after the work queued on `stream`; returns when done. On a
// GPU failure it logs and returns; a failure before the sort starts (queued work failed, no
// memory for the sort's temporaries) leaves the data as it was.
KERNELS_EXPORT void cuSort_f(float* data, unsigned n, cudaStream_t stream);
}
