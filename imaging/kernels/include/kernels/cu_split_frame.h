// Launcher that splits a frame into the two band images of the optics, each transposed.
#pragma once

#include "gpu/runtime.hpp"
#include "kernels/kernels_export.h"

extern "C" {
// The left half of the width x height frame goes to bandA, the right half to bandB, each
// transposed (a band row is a frame column): pixel (x, y) with x < width / 2 lands at
// bandA[x * bandPitch + y], else at bandB[(x - width / 2) * bandPitch + y].
KERNELS_EXPORT int cuSplitFrameToBands(const float* in, unsigned width, unsigned height, unsigned inPitch,
                                       float* bandA, float* bandB, unsigned bandPitch, cudaStream_t stream);
}
