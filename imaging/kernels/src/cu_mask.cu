// Masking: keeps a float buffer where the mask is set and writes the fill value elsewhere
// (without reading the input there). One element per thread, blocks of 256.
#include "device_helpers.cuh"
#include "kernels/cu_mask.h"

using namespace kernels;

__global__ void krn_mask_f(const float* in, const unsigned* mask, float* out, unsigned n, float fill) {
  const unsigned i = globalIndex();
  if (i >= n) return;
  out[i] = __ldg(mask + i) != 0u ? __ldg(in + i) : fill;
}

int cuMask_f(const float* in, const unsigned* mask, float* out, unsigned n, float fill, cudaStream_t stream) {
  constexpr unsigned kBlock = 256;
  return GPU_LAUNCH(gridFor(n, kBlock), kBlock, 0, stream, krn_mask_f)(in, mask, out, n, fill);
}
