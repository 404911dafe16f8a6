// Launchers of geometric warps: every destination pixel (x, y) is mapped to a source point
// (sx, sy) by an affine map or a registration polynomial and sampled there; points outside
// the source give the fill value. One thread per destination pixel; sizes in pixels,
// pitches in elements (UYVY: in pixels); coefficients are device arrays.
//
// Nearest sampling takes the pixel at (round(sx), round(sy)), halves away from zero, for
// 0 <= sx <= width - 1 and 0 <= sy <= height - 1. Bilinear sampling reads the four pixels
// from (trunc(sx), trunc(sy)) and needs 0 <= trunc(sx) < width - 2 and 0 <= trunc(sy) <
// height - 2: the last two source columns and rows count as outside.
#pragma once

#include "gpu/runtime.hpp"
#include "kernels/kernels_export.h"

extern "C" {
// sx = c0 x + c1 y + c2, sy = c3 x + c4 y + c5. interpolation 0 nearest, else bilinear.
KERNELS_EXPORT int cuWarpAffine(const float* src, unsigned srcWidth, unsigned srcHeight, unsigned srcPitch,
                                float* dst, unsigned dstWidth, unsigned dstHeight, unsigned dstPitch,
                                const float* coeffs, unsigned interpolation, float fill, cudaStream_t stream);
// sx = (a0 + a1 x + a2 y + a3 xy + a4 x^2 + a5 y^2) / 3 and sy likewise with b0..b5
// (coeffs: a0..a5, then b0..b5).
KERNELS_EXPORT int cuWarpPoly2(const float* src, unsigned srcWidth, unsigned srcHeight, unsigned srcPitch,
                               float* dst, unsigned dstWidth, unsigned dstHeight, unsigned dstPitch,
                               const float* coeffs, unsigned interpolation, float fill, cudaStream_t stream);
// sx and sy over the ten terms 1, x, y, xy, x^2, y^2, x^2 y, x y^2, x^3, y^3 (coeffs: ten
// for sx, then ten for sy), without a division.
KERNELS_EXPORT int cuWarpPoly3(const float* src, unsigned srcWidth, unsigned srcHeight, unsigned srcPitch,
                               float* dst, unsigned dstWidth, unsigned dstHeight, unsigned dstPitch,
                               const float* coeffs, unsigned interpolation, float fill, cudaStream_t stream);
// 8-bit source to UYVY destination through the second-order polynomials of cuWarpPoly2,
// bilinear: each destination pixel gets chroma 0 and the sampled luma (fill outside).
KERNELS_EXPORT int cuWarpPoly2Linear_mono8_UYVY(const unsigned char* src, unsigned srcWidth,
                                                unsigned srcHeight, unsigned srcPitch, unsigned char* dst,
                                                unsigned dstWidth, unsigned dstHeight, unsigned dstPitch,
                                                const float* coeffs, unsigned char fill, cudaStream_t stream);
// UYVY to UYVY through the affine map, nearest, one thread per destination pixel pair: each
// pixel takes its luma and the chroma byte at its place (U for the even pixel, V for the
// odd one) from the source pair holding its source pixel; a pixel mapped outside the source
// is written as zero bytes.
KERNELS_EXPORT int cuWarpAffineUYVYNearest(const unsigned char* src, unsigned srcWidth, unsigned srcHeight,
                                           unsigned srcPitch, unsigned char* dst, unsigned dstWidth,
                                           unsigned dstHeight, unsigned dstPitch, const float* coeffs,
                                           cudaStream_t stream);
}
