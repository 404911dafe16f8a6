// Ascending in-place sort of a float buffer.
#pragma once

#include "gpu/runtime.hpp"
#include "kernels/kernels_export.h"

extern "C" {
// Sorts the n floats ascending by a radix sort of their bit patterns (NaN with the sign bit
// set first, other NaN last), after the work queued on `stream`; returns when done, with 0
// or the GPU runtime's error code: that of the queued work when it failed,
// cudaErrorMemoryAllocation when the sort's temporaries could not be had, the code Thrust
// reports for a failure inside the sort, else cudaErrorUnknown. A failure is logged; one
// before the sort starts (queued work failed, no memory for the temporaries) leaves the
// data as it was.
KERNELS_EXPORT int cuSort_f(float* data, unsigned n, cudaStream_t stream);
}
