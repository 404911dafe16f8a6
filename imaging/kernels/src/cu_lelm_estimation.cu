// Linear rescaling of a detection strength to LEL·m, one element per thread, blocks of 256.
#include "device_helpers.cuh"
#include "kernels/cu_lelm_estimation.h"

using namespace kernels;

__global__ void krn_lelmEstimation(const float* in, float* out, unsigned n, float refHigh, float refLow,
                                   float scale) {
  const unsigned i = globalIndex();
  if (i >= n) return;
  out[i] = ((__ldg(in + i) - refLow) * scale) / (refHigh - refLow);
}

int cuLELmEstimation(const float* in, float* out, unsigned n, float refHigh, float refLow, float scale,
                     cudaStream_t stream) {
  constexpr unsigned kBlock = 256;
  return GPU_LAUNCH(gridFor(n, kBlock), kBlock, 0, stream, krn_lelmEstimation)(in, out, n, refHigh, refLow,
                                                                               scale);
}
