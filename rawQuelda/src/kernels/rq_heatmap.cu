// Sigmoid windows of the raw 14-bit values: the grey heat-map image and its coloured variant.
// t = 12 (v - lo) / (hi - lo) - 6 maps the window onto [-6, 6]; the logistic 1 / (1 + e^-t)
// then spreads it over the output range, saturating smoothly outside the window.
#include <math.h>

#include "rawquelda/HeatMapKernels.hpp"
#include "rq_launch.cuh"

namespace TVX::Algo {

namespace {

// 1 / (1 + e^-t) scaled by `range`, truncated; e^-t is taken as 0 above t = 105 and as
// infinity below t = -105, where the float exponential would overflow.
__device__ inline unsigned sigmoidLevel(float v, float lo, float hi, float range) {
  const float t = 12.0f * (v - lo) / (hi - lo) - 6.0f;
  float e;
  if (t > 105.0f) {
    e = 0.0f;
  } else if (t < -105.0f) {
    e = INFINITY;
  } else {
    e = expf(-t);
  }
  const float level = range / (1.0f + e);
  return level > 0.0f ? static_cast<unsigned>(level) : 0u;
}

__global__ void krn_convIR14toMono8(const unsigned* in, unsigned char* out, unsigned n, float lo, float hi) {
  const unsigned i = detail::globalIndex();
  if (i >= n) return;
  out[i] = static_cast<unsigned char>(sigmoidLevel(detail::detectorValue(in[i]), lo, hi, 255.0f));
}

__global__ void krn_convIR14toHMap(const unsigned* in, unsigned char* out, unsigned n, float lo, float hi) {
  const unsigned i = detail::globalIndex();
  if (i >= n) return;
  const unsigned u = sigmoidLevel(detail::detectorValue(in[i]), lo, hi, 1275.0f);
  unsigned b0, b1, b2;
  if (u < 256) {
    b0 = 0, b1 = 0, b2 = u;
  } else if (u < 511) {
    b0 = 0, b1 = u - 255, b2 = 255;
  } else if (u < 766) {
    b0 = 0, b1 = 255, b2 = 765 - u;
  } else if (u < 1021) {
    b0 = u - 765, b1 = 255, b2 = 0;
  } else {
    b0 = 255, b1 = 255, b2 = u - 1020;
  }
  unsigned char* px = out + 4u * i;
  px[0] = static_cast<unsigned char>(b0 & 0xFFu);
  px[1] = static_cast<unsigned char>(b1 & 0xFFu);
  px[2] = static_cast<unsigned char>(b2 & 0xFFu);
  px[3] = 1;
}

}  // namespace

int cuConvIR14toMono8(const unsigned* in, unsigned char* out, unsigned n, float lo, float hi,
                      cudaStream_t stream) {
  if (n == 0) return cudaSuccess;
  return GPU_LAUNCH(detail::gridFor(n), detail::kBlock, 0, stream, krn_convIR14toMono8)(in, out, n, lo, hi);
}

int cuConvIR14toHMap(const unsigned* in, unsigned char* out, unsigned n, float lo, float hi,
                     cudaStream_t stream) {
  if (n == 0) return cudaSuccess;
  return GPU_LAUNCH(detail::gridFor(n), detail::kBlock, 0, stream, krn_convIR14toHMap)(in, out, n, lo, hi);
}

}  // namespace TVX::Algo
