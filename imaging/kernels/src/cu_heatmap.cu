// Heat-map images of float IR maps through a logistic window: 8-bit grey or an RGBA colour
// ramp. One pixel per thread, blocks of 128.
#include "device_helpers.cuh"
#include "kernels/cu_heatmap.h"

using namespace kernels;

namespace {
constexpr unsigned kBlock = 128;

// full / (1 + e^-t) with t = 12 (x - low) / (high - low) - 6; e^-t counts as 0 above t = 105
// and as infinity below t = -105, where the exponential has long left the float range.
__device__ float logistic(float x, float low, float high, float full) {
  const float t = (12.0f * (x - low)) / (high - low) - 6.0f;
  float e;
  if (t > 105.0f)
    e = 0.0f;
  else if (t < -105.0f)
    e = floatFromBits(0x7F800000u);  // +infinity
  else
    e = expf(-t);
  return full / (1.0f + e);
}
}  // namespace

__global__ void krn_convIR14toMono8(const float* in, unsigned char* out, unsigned n, float low, float high) {
  const unsigned i = globalIndex();
  if (i >= n) return;
  out[i] = saturateToU8(logistic(__ldg(in + i), low, high, 255.0f));
}

__global__ void krn_convIR14toHMap(const float* in, unsigned char* out, unsigned n, float low, float high) {
  const unsigned i = globalIndex();
  if (i >= n) return;
  const unsigned v = saturateToU32(logistic(__ldg(in + i), low, high, 1275.0f));
  uchar4 c;
  if (v < 256)
    c = make_uchar4(0, 0, v, 1);
  else if (v < 511)
    c = make_uchar4(0, v - 255, 255, 1);
  else if (v < 766)
    c = make_uchar4(0, 255, 765 - v, 1);
  else if (v < 1021)
    c = make_uchar4(v - 765, 255, 0, 1);
  else if (v < 1276)
    c = make_uchar4(255, 255, v - 1020, 1);
  else
    c = make_uchar4(255, 255, 255, 1);
  reinterpret_cast<uchar4*>(out)[i] = c;
}

int cuConvIR14toMono8(const float* in, unsigned char* out, unsigned n, float low, float high,
                      cudaStream_t stream) {
  return GPU_LAUNCH(gridFor(n, kBlock), kBlock, 0, stream, krn_convIR14toMono8)(in, out, n, low, high);
}

int cuConvIR14toHMap(const float* in, unsigned char* out, unsigned n, float low, float high,
                     cudaStream_t stream) {
  return GPU_LAUNCH(gridFor(n, kBlock), kBlock, 0, stream, krn_convIR14toHMap)(in, out, n, low, high);
}
