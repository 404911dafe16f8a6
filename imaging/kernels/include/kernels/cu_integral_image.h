// Launchers of the integral image of a mask and of window sums read from it.
#pragma once

#include "gpu/runtime.hpp"
#include "kernels/kernels_export.h"

extern "C" {
// out(x, y) = sum of filter(in(x', y')) for x' <= x, y' <= y, modulo 2^32, with the filter
// chosen by mode: 1 word != 0, 2 word > 1, 3 word == 1 (each giving 0 or 1), otherwise the
// word itself. temp (same shape) holds the row sums between the two passes. A failed pass
// ends the call with its error and nothing after it is enqueued.
KERNELS_EXPORT int cuIntegralImage_u32(const unsigned* in, unsigned* out, unsigned* temp, unsigned width,
                                       unsigned height, unsigned pitch, unsigned mode, cudaStream_t stream);
// out(x, y) = sum over a windowWidth x windowHeight window (the extra column or row of an
// even size after the pixel), cut off at the image edges, read from an integral image.
KERNELS_EXPORT int cuSumWindow_u32(const unsigned* integral, unsigned* out, unsigned width, unsigned height,
                                   unsigned pitch, unsigned windowWidth, unsigned windowHeight,
                                   cudaStream_t stream);
}
