// Device helpers of the image kernels: the shared-memory tile transpose, the registration
// polynomials, bilinear interpolation and the decimal rounding of the fits.
#pragma once

#include "device_helpers.cuh"

namespace kernels {

// The 2-D kernels use the square blocks of side kTileSide (tileBlock()) of device_helpers.cuh.

// Position of this thread's pixel in a 2-D launch.
__device__ inline unsigned pixelX() {
  return blockIdx.x * blockDim.x + threadIdx.x;
}
__device__ inline unsigned pixelY() {
  return blockIdx.y * blockDim.y + threadIdx.y;
}

// Calls pixel(x, y) for this thread's pixel of a 2-D launch when it lies inside width x
// height. On the CPU (the kernel marked GPU_PHASES) the one call that runs the block visits
// every pixel of the block inside the image, row by row, in one inlined loop.
template <class Pixel>
__device__ __forceinline__ void forEachPixel(unsigned width, unsigned height, Pixel pixel) {
#if defined(GPU_ON_CPU)
  const unsigned x0 = blockIdx.x * blockDim.x, y0 = blockIdx.y * blockDim.y;
  if (x0 >= width || y0 >= height) return;
  const unsigned xEnd = width - x0 < blockDim.x ? width : x0 + blockDim.x;
  const unsigned yEnd = height - y0 < blockDim.y ? height : y0 + blockDim.y;
  for (unsigned y = y0; y < yEnd; ++y)
    for (unsigned x = x0; x < xEnd; ++x) pixel(x, y);
#else
  const unsigned x = pixelX(), y = pixelY();
  if (x < width && y < height) pixel(x, y);
#endif
}

// Transposes the block's 16 x 16 tile of `in` through shared memory (one padding column
// keeps the transposed reads free of bank conflicts). Every thread loads one pixel, waits at
// the barrier, then hands one pixel to store(x, y, value), (x, y) being its place in `in`;
// neighbouring threads store neighbouring rows of `in`, which are neighbouring output
// elements once transposed. The caller's kernel is marked GPU_PHASES.
// On the CPU (kernels marked GPU_PHASES) the block's pixels go to store(x, y, value) row by
// row, straight from `in`: the same stores, in another order.
template <class Store>
__device__ void transposeTile(const float* in, unsigned width, unsigned height, unsigned inPitch,
                              Store store) {
#if defined(GPU_ON_CPU)
  const unsigned bx = blockIdx.x * kTileSide, by = blockIdx.y * kTileSide;
  if (bx >= width || by >= height) return;
  const unsigned xEnd = width - bx < kTileSide ? width : bx + kTileSide;
  const unsigned yEnd = height - by < kTileSide ? height : by + kTileSide;
  for (unsigned y = by; y < yEnd; ++y)
    for (unsigned x = bx; x < xEnd; ++x) store(x, y, __ldg(in + y * inPitch + x));
#else
  __shared__ float tile[kTileSide][kTileSide + 1];
  const unsigned x = blockIdx.x * kTileSide + threadIdx.x;
  const unsigned y = blockIdx.y * kTileSide + threadIdx.y;
  if (x < width && y < height) tile[threadIdx.y][threadIdx.x] = __ldg(in + y * inPitch + x);
  __syncthreads();
  const unsigned tx = blockIdx.x * kTileSide + threadIdx.y;
  const unsigned ty = blockIdx.y * kTileSide + threadIdx.x;
  if (tx < width && ty < height) store(tx, ty, tile[threadIdx.x][threadIdx.y]);
#endif
}

// Second-order polynomial a0 + a1 u + a2 v + a3 uv + a4 u^2 + a5 v^2, summed in this order.
__device__ inline float poly2(const float* a, float u, float v) {
  return ((((__ldg(a) + __ldg(a + 1) * u) + __ldg(a + 2) * v) + __ldg(a + 3) * (u * v)) +
          __ldg(a + 4) * (u * u)) +
         __ldg(a + 5) * (v * v);
}

// Third-order polynomial over 1, x, y, xy, x^2, y^2, x^2 y, x y^2, x^3, y^3, in this order.
__device__ inline float poly3(const float* a, float x, float y) {
  const float xx = x * x, yy = y * y;
  float s = __ldg(a) + __ldg(a + 1) * x;
  s = s + __ldg(a + 2) * y;
  s = s + __ldg(a + 3) * (x * y);
  s = s + __ldg(a + 4) * xx;
  s = s + __ldg(a + 5) * yy;
  s = s + __ldg(a + 6) * (xx * y);
  s = s + __ldg(a + 7) * (x * yy);
  s = s + __ldg(a + 8) * (xx * x);
  return s + __ldg(a + 9) * (yy * y);
}

// Bilinear interpolation of the four neighbours s00 (x, y), s10 (x + 1, y), s01 (x, y + 1)
// and s11 (x + 1, y + 1) at fractions fx, fy.
__device__ inline float bilinear(float s00, float s10, float s01, float s11, float fx, float fy) {
  return (s00 * (1.0f - fx) + s10 * fx) * (1.0f - fy) + (s01 * (1.0f - fx) + s11 * fx) * fy;
}

// Rounds to 1 to 4 decimal places (halves away from zero); other counts leave x as it is.
__device__ inline float roundDecimals(float x, unsigned decimals) {
  float p;
  switch (decimals) {
    case 1:
      p = 10.0f;
      break;
    case 2:
      p = 100.0f;
      break;
    case 3:
      p = 1000.0f;
      break;
    case 4:
      p = 10000.0f;
      break;
    default:
      return x;
  }
  return roundHalfAway(x * p) / p;
}

}  // namespace kernels
