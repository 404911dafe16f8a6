// Per-pixel counters: count up where a mask is non-zero (wrapping modulo 2^32), or set 255
// where it is zero. One element per thread, blocks of 128.
#include "device_helpers.cuh"
#include "kernels/cu_count_non_zero.h"

using namespace kernels;

namespace {
constexpr unsigned kBlock = 128;
}

__global__ void krn_updNonZeroCount(const unsigned* in, unsigned* count, unsigned n) {
  const unsigned i = globalIndex();
  if (i < n && __ldg(in + i) != 0u) count[i] = count[i] + 1u;
}

__global__ void krn_updZeroCount(const unsigned* in, unsigned* count, unsigned n) {
  const unsigned i = globalIndex();
  if (i < n && __ldg(in + i) == 0u) count[i] = 255u;
}

int cuUpdateNonZeroCount(const unsigned* in, unsigned* count, unsigned n, cudaStream_t stream) {
  return GPU_LAUNCH(gridFor(n, kBlock), kBlock, 0, stream, krn_updNonZeroCount)(in, count, n);
}

int cuUpdateZeroCount(const unsigned* in, unsigned* count, unsigned n, cudaStream_t stream) {
  return GPU_LAUNCH(gridFor(n, kBlock), kBlock, 0, stream, krn_updZeroCount)(in, count, n);
}
