// Calibration fits evaluated per pixel, each product and sum rounded in the written order so
// that results are reproducible bit for bit, with optional rounding to decimal places.
#include "image_helpers.cuh"
#include "kernels/cu_fit_functions.h"

using namespace kernels;

__global__ void krn_linearFitS_f(float x, const float* coeffs, float* out, unsigned n, unsigned decimals) {
  const unsigned i = globalIndex();
  if (i >= n) return;
  const float2 ab = __ldg(reinterpret_cast<const float2*>(coeffs) + i);
  out[i] = roundDecimals(ab.x * x + ab.y, decimals);
}

__global__ void krn_linearFit_f(const float* in, float* out, unsigned width, unsigned height,
                                unsigned inPitch, unsigned outPitch, const float* coeffs, unsigned decimals) {
  const unsigned x = pixelX(), y = pixelY();
  if (x >= width || y >= height) return;
  const float v = __ldg(in + y * inPitch + x);
  out[y * outPitch + x] = roundDecimals(__ldg(coeffs) * v + __ldg(coeffs + 1), decimals);
}

__global__ void krn_surfaceFitPoly22_f(const float* in, float u, const float* coeffs, float* out,
                                       unsigned width, unsigned height, unsigned inPitch, unsigned coeffPitch,
                                       unsigned outPitch, unsigned decimals) {
  const unsigned x = pixelX(), y = pixelY();
  if (x >= width || y >= height) return;
  const unsigned plane = coeffPitch * height;
  const float* c = coeffs + y * coeffPitch + x;
  const float v = __ldg(in + y * inPitch + x);
  const float f =
      ((((__ldg(c) + __ldg(c + plane) * u) + __ldg(c + 2 * plane) * v) + __ldg(c + 3 * plane) * (u * u)) +
       (__ldg(c + 4 * plane) * u) * v) +
      __ldg(c + 5 * plane) * (v * v);
  out[y * outPitch + x] = roundDecimals(f, decimals);
}

__global__ void krn_curveFitPoly3_f(const float* in, const float* coeffs, float* out, unsigned n,
                                    unsigned decimals) {
  const unsigned i = globalIndex();
  if (i >= n) return;
  const float v = __ldg(in + i);
  const float s = v * v;
  const float f =
      ((__ldg(coeffs) * (s * v) + __ldg(coeffs + 1) * s) + __ldg(coeffs + 2) * v) + __ldg(coeffs + 3);
  out[i] = roundDecimals(f, decimals);
}

__global__ void krn_curveFitPoly2Scale_f(const float* in, const float* coeffs, float* out, unsigned n,
                                         float scale, unsigned decimals) {
  const unsigned i = globalIndex();
  if (i >= n) return;
  const float v = __ldg(in + i);
  const float f = ((__ldg(coeffs) * (v * v) + __ldg(coeffs + 1) * v) + __ldg(coeffs + 2)) * scale;
  out[i] = roundDecimals(f, decimals);
}

int cuLinearFitS_f(float x, const float* coeffs, float* out, unsigned n, unsigned decimals,
                   cudaStream_t stream) {
  constexpr unsigned kBlock = 128;
  return GPU_LAUNCH(gridFor(n, kBlock), kBlock, 0, stream, krn_linearFitS_f)(x, coeffs, out, n, decimals);
}

int cuLinearFit_f(const float* in, float* out, unsigned width, unsigned height, unsigned inPitch,
                  unsigned outPitch, const float* coeffs, unsigned decimals, cudaStream_t stream) {
  const dim3 block = tileBlock();
  return GPU_LAUNCH(gridFor2D(width, height, block), block, 0, stream, krn_linearFit_f)(
      in, out, width, height, inPitch, outPitch, coeffs, decimals);
}

int cuSurfaceFitPoly22_f(const float* in, float u, const float* coeffs, float* out, unsigned width,
                         unsigned height, unsigned inPitch, unsigned coeffPitch, unsigned outPitch,
                         unsigned decimals, cudaStream_t stream) {
  const dim3 block = tileBlock();
  return GPU_LAUNCH(gridFor2D(width, height, block), block, 0, stream, krn_surfaceFitPoly22_f)(
      in, u, coeffs, out, width, height, inPitch, coeffPitch, outPitch, decimals);
}

int cuCurveFitPoly3_f(const float* in, const float* coeffs, float* out, unsigned n, unsigned decimals,
                      cudaStream_t stream) {
  constexpr unsigned kBlock = 256;
  return GPU_LAUNCH(gridFor(n, kBlock), kBlock, 0, stream, krn_curveFitPoly3_f)(in, coeffs, out, n, decimals);
}

int cuCurveFitPoly2Scale_f(const float* in, const float* coeffs, float* out, unsigned n, float scale,
                           unsigned decimals, cudaStream_t stream) {
  constexpr unsigned kBlock = 256;
  return GPU_LAUNCH(gridFor(n, kBlock), kBlock, 0, stream, krn_curveFitPoly2Scale_f)(in, coeffs, out, n,
                                                                                     scale, decimals);
}
