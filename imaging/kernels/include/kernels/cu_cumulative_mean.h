// Launcher of the cumulative mean of frames.
#pragma once

#include "gpu/runtime.hpp"
#include "kernels/kernels_export.h"

extern "C" {
// mean = (mean * count + in) / (count + 1); count is the number of frames already in the mean.
KERNELS_EXPORT int cuCumulativeMean_f(const float* in, float* mean, unsigned n, float count,
                                      cudaStream_t stream);
}
