// Launchers of the 5 x 5 and 6 x 6 correlations with a device buffer of coefficients
// (replicated borders; output buffer apart from the input).
#pragma once

#include "gpu/runtime.hpp"
#include "kernels/kernels_export.h"

extern "C" {
// Window columns x - 2 to x + 2 and rows y - 2 to y + 2; 25 coefficients, row-major.
KERNELS_EXPORT int cuConvolve5x5_f(const float* in, const float* coeffs, float* out, unsigned width,
                                   unsigned height, unsigned inPitch, unsigned outPitch, cudaStream_t stream);
// Window columns x - 2 to x + 3 and rows y - 2 to y + 3; 36 coefficients, row-major.
KERNELS_EXPORT int cuConvolve6x6_f(const float* in, const float* coeffs, float* out, unsigned width,
                                   unsigned height, unsigned inPitch, unsigned outPitch, cudaStream_t stream);
// The 6 x 6 window of a kernel symmetric horizontally, vertically and diagonally, given by
// its six distinct coefficients (corner, edge and centre classes).
KERNELS_EXPORT int cuConvolve6x6_f_symHV(const float* in, const float* coeffs, float* out, unsigned width,
                                         unsigned height, unsigned inPitch, unsigned outPitch,
                                         cudaStream_t stream);
}
