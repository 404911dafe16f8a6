// Cumulative mean of frames: folds one more frame into a mean of `count` frames.
#include "device_helpers.cuh"
#include "kernels/cu_cumulative_mean.h"

using namespace kernels;

namespace {
constexpr unsigned kBlock = 128;
}

__global__ void krn_cumulativeMean_f(const float* in, float* mean, unsigned n, float count) {
  const unsigned i = globalIndex();
  if (i >= n) return;
  mean[i] = ((mean[i] * count) + __ldg(in + i)) / (count + 1.0f);
}

int cuCumulativeMean_f(const float* in, float* mean, unsigned n, float count, cudaStream_t stream) {
  return GPU_LAUNCH(gridFor(n, kBlock), kBlock, 0, stream, krn_cumulativeMean_f)(in, mean, n, count);
}
