// Launchers that keep per-pixel counters of non-zero and zero mask values.
#pragma once

#include "gpu/runtime.hpp"
#include "kernels/kernels_export.h"

extern "C" {
KERNELS_EXPORT int cuUpdateNonZeroCount(const unsigned* in, unsigned* count, unsigned n, cudaStream_t stream);
KERNELS_EXPORT int cuUpdateZeroCount(const unsigned* in, unsigned* count, unsigned n, cudaStream_t stream);
}
