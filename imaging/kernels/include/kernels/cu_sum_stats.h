// Summary statistics of the finite values of a float buffer.
#pragma once

#include "gpu/runtime.hpp"
#include "kernels/kernels_export.h"

extern "C" {
// Returns the sample variance of the finite values among the n floats and writes their mean,
// standard deviation and count to the three host addresses, once the queued work on
// `stream` and the computation have finished. NaN and infinities are left out. On a GPU
// failure it logs, returns NaN and writes NaN, NaN and count 0.
KERNELS_EXPORT float cuSumStats_f(const float* data, unsigned n, float* mean, float* stdDev, unsigned* count,
                                  cudaStream_t stream);
}
