// Launcher of the rolling mean over a ring of period + 1 frame slots, two pixels per thread.
#pragma once

#include "gpu/runtime.hpp"
#include "kernels/kernels_export.h"

extern "C" {
// Adds (new - old) / period to every mean, with old and new the pixels of slots oldSlot and
// newSlot (each slot `pitch` elements, even, from the start of `history`).
KERNELS_EXPORT int cuRollingMean_f(const float* history, unsigned period, unsigned n, unsigned pitch,
                                   unsigned oldSlot, unsigned newSlot, float* mean, cudaStream_t stream);
}
