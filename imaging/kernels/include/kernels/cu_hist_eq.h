// Launcher of the histogram equalisation of unsigned images.
#pragma once

#include "gpu/runtime.hpp"
#include "kernels/kernels_export.h"

extern "C" {
// Maps each of the n values through the equalising table of their histogram over `bins`
// bins (values at or above bins count in the last bin) onto 0..levels - 1; bin 0 is left out
// of the cumulative counts and maps to 0. Three passes on `stream` over library-wide scratch:
// one caller at a time. bins 0 launches nothing and returns cudaErrorInvalidValue; the
// per-block histogram lives in shared memory, so bins is at most 12288.
KERNELS_EXPORT int cuHistEqualize(const unsigned* in, unsigned n, unsigned bins, unsigned levels,
                                  unsigned* out, cudaStream_t stream);
}
