// Geometric warps, destination to source: affine, second- and third-order polynomial maps
// of float images, the heat-map image onto the UYVY visible geometry, and a nearest UYVY
// warp. 16 x 16 blocks over the destination, so every destination pixel is written once
// and nothing outside it.
#include "image_helpers.cuh"
#include "kernels/cu_warp.h"

using namespace kernels;

namespace {

struct Point {
  float x, y;
};

__device__ Point affinePoint(const float* c, float x, float y) {
  return {(__ldg(c) * x + __ldg(c + 1) * y) + __ldg(c + 2),
          (__ldg(c + 3) * x + __ldg(c + 4) * y) + __ldg(c + 5)};
}

// The pixel nearest to p, halves away from zero, when p lies within the image.
__device__ bool nearestPixel(Point p, unsigned width, unsigned height, unsigned& x, unsigned& y) {
  if (!(p.x >= 0.0f && p.x <= static_cast<float>(width) - 1.0f && p.y >= 0.0f &&
        p.y <= static_cast<float>(height) - 1.0f))
    return false;
  x = static_cast<unsigned>(roundHalfAway(p.x));
  y = static_cast<unsigned>(roundHalfAway(p.y));
  return true;
}

// A source image of T; the samplers return false where the point counts as outside.
template <class T>
struct Source {
  const T* data;
  unsigned width, height, pitch;

  __device__ float at(int x, int y) const {
    return static_cast<float>(__ldg(data + static_cast<unsigned>(y) * pitch + static_cast<unsigned>(x)));
  }

  __device__ bool nearest(Point p, float& value) const {
    unsigned x, y;
    if (!nearestPixel(p, width, height, x, y)) return false;
    value = static_cast<float>(__ldg(data + y * pitch + x));
    return true;
  }

  // Two pixels of margin at the right and bottom edges.
  __device__ bool linear(Point p, float& value) const {
    const int ix = truncToInt(p.x), iy = truncToInt(p.y);
    if (ix < 0 || iy < 0 || ix >= static_cast<int>(width) - 2 || iy >= static_cast<int>(height) - 2)
      return false;
    const float fx = p.x - static_cast<float>(ix), fy = p.y - static_cast<float>(iy);
    value = bilinear(at(ix, iy), at(ix + 1, iy), at(ix, iy + 1), at(ix + 1, iy + 1), fx, fy);
    return true;
  }
};

// The float warps: map each destination pixel with `mapPoint` and sample.
template <class MapPoint>
__device__ void warpFloat(const float* src, unsigned srcWidth, unsigned srcHeight, unsigned srcPitch,
                          float* dst, unsigned dstWidth, unsigned dstHeight, unsigned dstPitch,
                          unsigned interpolation, float fill, MapPoint mapPoint) {
  const unsigned x = pixelX(), y = pixelY();
  if (x >= dstWidth || y >= dstHeight) return;
  const Source<float> source{src, srcWidth, srcHeight, srcPitch};
  const Point p = mapPoint(static_cast<float>(x), static_cast<float>(y));
  float value;
  const bool inside = interpolation == 0 ? source.nearest(p, value) : source.linear(p, value);
  dst[y * dstPitch + x] = inside ? value : fill;
}

}  // namespace

__global__ void krn_warpAffine(const float* src, unsigned srcWidth, unsigned srcHeight, unsigned srcPitch,
                               float* dst, unsigned dstWidth, unsigned dstHeight, unsigned dstPitch,
                               const float* coeffs, unsigned interpolation, float fill) {
  warpFloat(src, srcWidth, srcHeight, srcPitch, dst, dstWidth, dstHeight, dstPitch, interpolation, fill,
            [=](float x, float y) { return affinePoint(coeffs, x, y); });
}

__global__ void krn_warpPoly2(const float* src, unsigned srcWidth, unsigned srcHeight, unsigned srcPitch,
                              float* dst, unsigned dstWidth, unsigned dstHeight, unsigned dstPitch,
                              const float* coeffs, unsigned interpolation, float fill) {
  warpFloat(src, srcWidth, srcHeight, srcPitch, dst, dstWidth, dstHeight, dstPitch, interpolation, fill,
            [=](float x, float y) {
              return Point{poly2(coeffs, x, y) / 3.0f, poly2(coeffs + 6, x, y) / 3.0f};
            });
}

__global__ void krn_warpPoly3(const float* src, unsigned srcWidth, unsigned srcHeight, unsigned srcPitch,
                              float* dst, unsigned dstWidth, unsigned dstHeight, unsigned dstPitch,
                              const float* coeffs, unsigned interpolation, float fill) {
  warpFloat(src, srcWidth, srcHeight, srcPitch, dst, dstWidth, dstHeight, dstPitch, interpolation, fill,
            [=](float x, float y) {
              return Point{poly3(coeffs, x, y), poly3(coeffs + 10, x, y)};
            });
}

__global__ void krn_warpPoly2Linear_mono8_UYVY(const unsigned char* src, unsigned srcWidth,
                                               unsigned srcHeight, unsigned srcPitch, unsigned char* dst,
                                               unsigned dstWidth, unsigned dstHeight, unsigned dstPitch,
                                               const float* coeffs, unsigned char fill) {
  const unsigned x = pixelX(), y = pixelY();
  if (x >= dstWidth || y >= dstHeight) return;
  const Source<unsigned char> source{src, srcWidth, srcHeight, srcPitch};
  const float fx = static_cast<float>(x), fy = static_cast<float>(y);
  const Point p{poly2(coeffs, fx, fy) / 3.0f, poly2(coeffs + 6, fx, fy) / 3.0f};
  float value;
  unsigned char* out = dst + (y * dstPitch + x) * 2;
  out[0] = 0;
  out[1] = source.linear(p, value) ? saturateToU8(value) : fill;
}

__global__ void krn_warpAffineUYVYNearest(const unsigned char* src, unsigned srcWidth, unsigned srcHeight,
                                          unsigned srcPitch, unsigned char* dst, unsigned dstWidth,
                                          unsigned dstHeight, unsigned dstPitch, const float* coeffs) {
  const unsigned pair = pixelX(), y = pixelY();
  if (pair >= dstWidth / 2 || y >= dstHeight) return;
  unsigned char* out = dst + (y * dstPitch + 2 * pair) * 2;
  for (unsigned k = 0; k < 2; ++k) {
    const Point p = affinePoint(coeffs, static_cast<float>(2 * pair + k), static_cast<float>(y));
    unsigned sx, sy;
    if (!nearestPixel(p, srcWidth, srcHeight, sx, sy)) {
      out[2 * k] = 0;
      out[2 * k + 1] = 0;
      continue;
    }
    const unsigned char* sourcePair = src + (sy * srcPitch + (sx & ~1u)) * 2;
    out[2 * k] = __ldg(sourcePair + 2 * k);                  // U for the even pixel, V for the odd one
    out[2 * k + 1] = __ldg(sourcePair + 1 + 2 * (sx & 1u));  // Y0 or Y1 by the source pixel's parity
  }
}

// The three float warps take the same arguments and launch alike.
#define FLOAT_WARP_LAUNCHER(name, kernel)                                                              \
  int name(const float* src, unsigned srcWidth, unsigned srcHeight, unsigned srcPitch, float* dst,     \
           unsigned dstWidth, unsigned dstHeight, unsigned dstPitch, const float* coeffs,              \
           unsigned interpolation, float fill, cudaStream_t stream) {                                  \
    const dim3 block = tileBlock();                                                                    \
    return GPU_LAUNCH(gridFor2D(dstWidth, dstHeight, block), block, 0, stream, kernel)(                \
        src, srcWidth, srcHeight, srcPitch, dst, dstWidth, dstHeight, dstPitch, coeffs, interpolation, \
        fill);                                                                                         \
  }
FLOAT_WARP_LAUNCHER(cuWarpAffine, krn_warpAffine)
FLOAT_WARP_LAUNCHER(cuWarpPoly2, krn_warpPoly2)
FLOAT_WARP_LAUNCHER(cuWarpPoly3, krn_warpPoly3)
#undef FLOAT_WARP_LAUNCHER

int cuWarpPoly2Linear_mono8_UYVY(const unsigned char* src, unsigned srcWidth, unsigned srcHeight,
                                 unsigned srcPitch, unsigned char* dst, unsigned dstWidth, unsigned dstHeight,
                                 unsigned dstPitch, const float* coeffs, unsigned char fill,
                                 cudaStream_t stream) {
  const dim3 block = tileBlock();
  return GPU_LAUNCH(gridFor2D(dstWidth, dstHeight, block), block, 0, stream, krn_warpPoly2Linear_mono8_UYVY)(
      src, srcWidth, srcHeight, srcPitch, dst, dstWidth, dstHeight, dstPitch, coeffs, fill);
}

int cuWarpAffineUYVYNearest(const unsigned char* src, unsigned srcWidth, unsigned srcHeight,
                            unsigned srcPitch, unsigned char* dst, unsigned dstWidth, unsigned dstHeight,
                            unsigned dstPitch, const float* coeffs, cudaStream_t stream) {
  const dim3 block = tileBlock();
  return GPU_LAUNCH(gridFor2D(dstWidth / 2, dstHeight, block), block, 0, stream, krn_warpAffineUYVYNearest)(
      src, srcWidth, srcHeight, srcPitch, dst, dstWidth, dstHeight, dstPitch, coeffs);
}
