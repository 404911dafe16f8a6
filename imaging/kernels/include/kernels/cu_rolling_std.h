// Launcher of the rolling sample standard deviation over a ring of period + 1 frame slots.
#pragma once

#include "gpu/runtime.hpp"
#include "kernels/kernels_export.h"

extern "C" {
// Updates the double-precision running sum and sum of squares of every pixel with the frame
// entering (slot newSlot) and the one leaving (slot oldSlot), and writes the standard
// deviation (divisor period - 1; period must be 2 or more).
KERNELS_EXPORT int cuRollingSTD_f(const float* history, unsigned period, unsigned n, unsigned pitch,
                                  unsigned oldSlot, unsigned newSlot, double* sum, double* sumSq, float* std,
                                  cudaStream_t stream);
}
