// Luma of UYVY frames: thread t reads the eight bytes of pixels 4t to 4t + 3 at once and
// writes their four lumas. Blocks of 128 threads.
#include "device_helpers.cuh"
#include "kernels/cu_uyvy_to_gray.h"

using namespace kernels;

namespace {
constexpr unsigned kBlock = 128;

// The four lumas (bytes 1, 3, 5, 7) of eight UYVY bytes.
__device__ uchar4 lumasOf(const unsigned char* uyvy, unsigned t) {
  const uint2 w = __ldg(reinterpret_cast<const uint2*>(uyvy) + t);
  return make_uchar4(static_cast<unsigned char>(w.x >> 8), static_cast<unsigned char>(w.x >> 24),
                     static_cast<unsigned char>(w.y >> 8), static_cast<unsigned char>(w.y >> 24));
}
}  // namespace

__global__ void krn_uyvyToGray_f32(const unsigned char* uyvy, unsigned n, float* out) {
  const unsigned t = globalIndex();
  if (t >= n / 4) return;
  const uchar4 y = lumasOf(uyvy, t);
  reinterpret_cast<float4*>(out)[t] = make_float4(y.x, y.y, y.z, y.w);
}

__global__ void krn_uyvyToGray(const unsigned char* uyvy, unsigned n, unsigned char* out) {
  const unsigned t = globalIndex();
  if (t >= n / 4) return;
  reinterpret_cast<uchar4*>(out)[t] = lumasOf(uyvy, t);
}

int cuUYVYToGray_f32(const unsigned char* uyvy, unsigned n, float* out, cudaStream_t stream) {
  return GPU_LAUNCH(gridFor(n / 4, kBlock), kBlock, 0, stream, krn_uyvyToGray_f32)(uyvy, n, out);
}

int cuUYVYToGray(const unsigned char* uyvy, unsigned n, unsigned char* out, cudaStream_t stream) {
  return GPU_LAUNCH(gridFor(n / 4, kBlock), kBlock, 0, stream, krn_uyvyToGray)(uyvy, n, out);
}
