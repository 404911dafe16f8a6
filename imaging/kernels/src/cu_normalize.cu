// Maps a float buffer onto [0, 1] around a pivot: pivot - halfRange gives 0, pivot +
// halfRange gives 1, NaN stays NaN. One element per thread, blocks of 128.
#include "device_helpers.cuh"
#include "kernels/cu_normalize.h"

using namespace kernels;

__global__ void krn_normalizeAroundPivot_f(const float* in, float* out, unsigned n, float pivot, float halfRange) {
  const unsigned i = globalIndex();
  if (i >= n) return;
  const float d = pivot - halfRange;
  const float y = (__ldg(in + i) - d) / (halfRange + halfRange);
  out[i] = y < 0.0f ? 0.0f : (y > 1.0f ? 1.0f : y);
}

int cuNormalizeAroundPivot_f(const float* in, float* out, unsigned n, float pivot, float halfRange,
                             cudaStream_t stream) {
  constexpr unsigned kBlock = 128;
  return GPU_LAUNCH(gridFor(n, kBlock), kBlock, 0, stream, krn_normalizeAroundPivot_f)(in, out, n, pivot, halfRange);
}
