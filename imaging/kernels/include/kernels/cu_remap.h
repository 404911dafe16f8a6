// Launchers that remap values: unsigned ranges onto unsigned ranges (also to invert 0/1
// masks), and scaled floats onto clamped unsigned levels.
#pragma once

#include "gpu/runtime.hpp"
#include "kernels/kernels_export.h"

extern "C" {
// Clamps in[i] to [inLo, inHi] and maps that range linearly onto [outLo, outHi] (a reversed
// output range counts down); the result is truncated toward zero, negative and NaN give 0.
KERNELS_EXPORT int cuRemap_u32(const unsigned* in, unsigned* out, unsigned n, unsigned inLo, unsigned inHi,
                               unsigned outLo, unsigned outHi, cudaStream_t stream);
// out[i] = round(in[i] * scale) (halves away from zero) as unsigned, clamped to [lo, hi];
// negative and NaN products give lo.
KERNELS_EXPORT int cuRemap_f_to_u32(const float* in, unsigned* out, unsigned n, float scale, unsigned lo,
                                    unsigned hi, cudaStream_t stream);
}
