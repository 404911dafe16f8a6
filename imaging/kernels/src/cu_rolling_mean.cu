// Rolling mean over a frame ring: each call moves the mean by (entering - leaving) / period,
// two pixels per thread.
#include "device_helpers.cuh"
#include "kernels/cu_rolling_mean.h"

using namespace kernels;

__global__ void krn_updateRollingMean_f(const float* history, unsigned period, unsigned n, unsigned pitch,
                                        unsigned oldSlot, unsigned newSlot, float* mean) {
  const float p = static_cast<float>(period);
  updatePairs(history + static_cast<size_t>(oldSlot) * pitch, history + static_cast<size_t>(newSlot) * pitch,
              mean, n, [p](float leaving, float entering, float m) { return m + (entering - leaving) / p; });
}

int cuRollingMean_f(const float* history, unsigned period, unsigned n, unsigned pitch, unsigned oldSlot,
                    unsigned newSlot, float* mean, cudaStream_t stream) {
  return GPU_LAUNCH(gridForPairs(n), kPairBlock, 0, stream, krn_updateRollingMean_f)(
      history, period, n, pitch, oldSlot, newSlot, mean);
}
