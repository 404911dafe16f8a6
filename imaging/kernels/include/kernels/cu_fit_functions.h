// Launchers that evaluate calibration fits per pixel: linear, second-order surface, cubic
// and scaled quadratic. decimals 1 to 4 rounds each result to that many decimal places
// (halves away from zero); 0 or above 4 leaves it unrounded.
#pragma once

#include "gpu/runtime.hpp"
#include "kernels/kernels_export.h"

extern "C" {
// out[i] = coeffs[2i] * x + coeffs[2i + 1]: per-element slope and offset pairs, n pairs.
KERNELS_EXPORT int cuLinearFitS_f(float x, const float* coeffs, float* out, unsigned n, unsigned decimals,
                                  cudaStream_t stream);
// out(x, y) = coeffs[0] * in(x, y) + coeffs[1].
KERNELS_EXPORT int cuLinearFit_f(const float* in, float* out, unsigned width, unsigned height,
                                 unsigned inPitch, unsigned outPitch, const float* coeffs, unsigned decimals,
                                 cudaStream_t stream);
// out(x, y) = c0 + c1 u + c2 v + c3 u^2 + c4 u v + c5 v^2 with v = in(x, y) and the pixel's
// coefficients ck at k * coeffPitch * height + y * coeffPitch + x.
KERNELS_EXPORT int cuSurfaceFitPoly22_f(const float* in, float u, const float* coeffs, float* out,
                                        unsigned width, unsigned height, unsigned inPitch,
                                        unsigned coeffPitch, unsigned outPitch, unsigned decimals,
                                        cudaStream_t stream);
// out[i] = c0 v^3 + c1 v^2 + c2 v + c3 with v = in[i].
KERNELS_EXPORT int cuCurveFitPoly3_f(const float* in, const float* coeffs, float* out, unsigned n,
                                     unsigned decimals, cudaStream_t stream);
// out[i] = (c0 v^2 + c1 v + c2) * scale with v = in[i].
KERNELS_EXPORT int cuCurveFitPoly2Scale_f(const float* in, const float* coeffs, float* out, unsigned n,
                                          float scale, unsigned decimals, cudaStream_t stream);
}
