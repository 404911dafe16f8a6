// Fills an unsigned buffer with one value. One element per thread, blocks of 256.
#include "device_helpers.cuh"
#include "kernels/cu_setval.h"

using namespace kernels;

__global__ void krn_setval_u32(unsigned* buf, unsigned value, unsigned n) {
  const unsigned i = globalIndex();
  if (i < n) buf[i] = value;
}

int cuSetval_u32(unsigned* buf, unsigned value, unsigned n, cudaStream_t stream) {
  constexpr unsigned kBlock = 256;
  return GPU_LAUNCH(gridFor(n, kBlock), kBlock, 0, stream, krn_setval_u32)(buf, value, n);
}
