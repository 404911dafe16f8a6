// Launcher of the rolling longest-sequence filter of binary detections.
#pragma once

#include "gpu/runtime.hpp"
#include "kernels/kernels_export.h"

extern "C" {
// Shifts each pixel's detection (0 or 1) into its bit history `state`, keeping the last
// windowLen (1 to 32) frames, and sets out to 1 where the history holds at least minSeqLen
// consecutive detections.
KERNELS_EXPORT int cuRollingLSSFilter(const unsigned* in, unsigned* state, unsigned* out, unsigned n,
                                      unsigned minSeqLen, unsigned windowLen, cudaStream_t stream);
}
