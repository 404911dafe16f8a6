// Rolling sum of unsigned frames over a frame ring, modulo 2^32, two pixels per thread.
#include "device_helpers.cuh"
#include "kernels/cu_rolling_sum.h"

using namespace kernels;

__global__ void krn_updateRollingSum_u32(const unsigned* history, unsigned period, unsigned n, unsigned pitch,
                                         unsigned oldSlot, unsigned newSlot, unsigned* sum) {
  (void)period;  // the sum needs no divisor; the parameter keeps the family's argument order
  updatePairs(history + static_cast<size_t>(oldSlot) * pitch, history + static_cast<size_t>(newSlot) * pitch,
              sum, n,
              [](unsigned leaving, unsigned entering, unsigned s) { return (s - leaving) + entering; });
}

int cuRollingSum_u32(const unsigned* history, unsigned period, unsigned n, unsigned pitch, unsigned oldSlot,
                     unsigned newSlot, unsigned* sum, cudaStream_t stream) {
  return GPU_LAUNCH(gridForPairs(n), kPairBlock, 0, stream, krn_updateRollingSum_u32)(
      history, period, n, pitch, oldSlot, newSlot, sum);
}
