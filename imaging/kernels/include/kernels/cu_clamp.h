// Clamping launchers: clamp to a range, or replace values outside a range or past a threshold.
#pragma once

#include "gpu/runtime.hpp"
#include "kernels/kernels_export.h"

extern "C" {
KERNELS_EXPORT int cuClampInRange_f(const float* in, float* out, unsigned n, float lo, float hi, cudaStream_t stream);
KERNELS_EXPORT int cuClampInRange_u32(const unsigned* in, unsigned* out, unsigned n, unsigned lo, unsigned hi,
                                      cudaStream_t stream);
KERNELS_EXPORT int cuClampInRangeToValue_f(const float* in, float* out, unsigned n, float lo, float hi, float value,
                                           cudaStream_t stream);
KERNELS_EXPORT int cuClampInRangeToValue_u32(const unsigned* in, unsigned* out, unsigned n, unsigned lo, unsigned hi,
                                             unsigned value, cudaStream_t stream);
// mode: 0 x < thresh, 1 x <= thresh, 2 x >= thresh, 3 x > thresh; another mode launches
// nothing and returns cudaErrorInvalidValue.
KERNELS_EXPORT int cuClampThreshToValue_f(const float* in, float* out, unsigned n, unsigned mode, float thresh,
                                          float value, cudaStream_t stream);
KERNELS_EXPORT int cuClampThreshToValue_u32(const unsigned* in, unsigned* out, unsigned n, unsigned mode,
                                            unsigned thresh, unsigned value, cudaStream_t stream);
}
