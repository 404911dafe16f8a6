// Launchers that turn float buffers into 0/1 masks by threshold and distance tests.
#pragma once

#include "gpu/runtime.hpp"
#include "kernels/kernels_export.h"

extern "C" {
// mode: 0 x < thresh, 1 x <= thresh, 2 x >= thresh, 3 x > thresh; another mode launches
// nothing and returns cudaErrorInvalidValue.
KERNELS_EXPORT int cuTestThreshold_f(const float* in, unsigned* out, unsigned n, unsigned mode, float thresh,
                                     cudaStream_t stream);
KERNELS_EXPORT int cuCutAbsDistFromRefs_f(const float* in, unsigned* out, unsigned n, float ref1, float minDist1,
                                          float ref2, float maxDist2, cudaStream_t stream);
}
