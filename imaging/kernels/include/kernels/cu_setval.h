// Launcher that fills an unsigned buffer with one value.
#pragma once

#include "gpu/runtime.hpp"
#include "kernels/kernels_export.h"

extern "C" {
KERNELS_EXPORT int cuSetval_u32(unsigned* buf, unsigned value, unsigned n, cudaStream_t stream);
}
