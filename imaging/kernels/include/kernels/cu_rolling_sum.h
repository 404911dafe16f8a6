// Launcher of the rolling sum of unsigned frames over a ring of period + 1 slots.
#pragma once

#include "gpu/runtime.hpp"
#include "kernels/kernels_export.h"

extern "C" {
// sum = (sum - old) + new modulo 2^32, two pixels per thread; period is not used. Slots are
// `pitch` elements long (even).
KERNELS_EXPORT int cuRollingSum_u32(const unsigned* history, unsigned period, unsigned n, unsigned pitch,
                                    unsigned oldSlot, unsigned newSlot, unsigned* sum, cudaStream_t stream);
}
