// Launcher of the per-pixel detection levels of the safety map.
#pragma once

#include "gpu/runtime.hpp"
#include "kernels/kernels_export.h"

extern "C" {
// out[i] = mask[i] * gate[i] * level, level 2 where score[i] > alarmThresh, else 1 where
// score[i] > warnThresh, else 0 (a NaN score gives 0).
KERNELS_EXPORT int cuGenDetectionMap(const unsigned* mask, const unsigned* gate, const float* score,
                                     unsigned* out, float warnThresh, float alarmThresh, unsigned n,
                                     cudaStream_t stream);
}
