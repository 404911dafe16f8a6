// Separable 19 x 19 maximum filter: a horizontal pass into the library's scratch image, then
// a vertical pass, each on a shared-memory tile with replicated borders.
#include "device_helpers.cuh"
#include "kernels/cu_max_filter.h"
#include "kernels/device_mem.hpp"

using namespace kernels;

// The image between the two passes (pitch = width); serves one caller at a time.
deviceMem<float> _dTemp;

namespace {
constexpr int kReach = 9;  // 19 pixels: the pixel and 9 on either side
constexpr Halo kRow{kReach, 0, kReach, 0};
constexpr Halo kColumn{0, kReach, 0, kReach};
constexpr unsigned kPassBytes = tileBytes<float>(kTileSide, kTileSide, kRow);
static_assert(kPassBytes == 2176 && tileBytes<float>(kTileSide, kTileSide, kColumn) == kPassBytes,
              "34 x 16 tiles");

// maxNum ignores NaN unless all 19 values are NaN.
template <int Dx, int Dy, class Window>
__device__ inline float maxAlong(const Window& w) {
  float m = w.at(-kReach * Dx, -kReach * Dy);
  KERNEL_UNROLL_TAPS
  for (int d = -kReach + 1; d <= kReach; ++d) m = w.maxOf(m, w.at(d * Dx, d * Dy));
  return m;
}
}  // namespace

__global__ void krn_maxFlt1x19_f(const float* in, float* out, unsigned width, unsigned height,
                                 unsigned inPitch, unsigned outPitch) {
  filterTile(in, out, width, height, inPitch, outPitch, kRow, Replicate{},
             [](const auto& w) { return maxAlong<1, 0>(w); });
}
GPU_KERNEL_TRAITS(GPU_PHASES, krn_maxFlt1x19_f);

__global__ void krn_maxFlt19x1_f(const float* in, float* out, unsigned width, unsigned height,
                                 unsigned inPitch, unsigned outPitch) {
  filterTile(in, out, width, height, inPitch, outPitch, kColumn, Replicate{},
             [](const auto& w) { return maxAlong<0, 1>(w); });
}
GPU_KERNEL_TRAITS(GPU_PHASES, krn_maxFlt19x1_f);

// A pass that cannot be enqueued ends the call with its error: nothing is enqueued after it,
// so the vertical pass never runs over a stale scratch image.
int cuMaxFilter19x19_f(const float* in, float* out, unsigned width, unsigned height, unsigned inPitch,
                       unsigned outPitch, cudaStream_t stream) {
  if (const cudaError_t e = _dTemp.ensureSize(width * height)) return e;
  float* const temp = _dTemp.buffer.get();
  const dim3 grid = gridFor2D(width, height, tileBlock());
  if (const cudaError_t e = GPU_LAUNCH(grid, tileBlock(), kPassBytes, stream, krn_maxFlt1x19_f)(
          in, temp, width, height, inPitch, width))
    return e;
  return GPU_LAUNCH(grid, tileBlock(), kPassBytes, stream, krn_maxFlt19x1_f)(temp, out, width, height, width,
                                                                             outPitch);
}
