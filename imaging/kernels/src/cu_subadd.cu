// Differences and sums of float buffers: a - b, a + b, (a - b) + c; two elements per thread.
#include "device_helpers.cuh"
#include "kernels/cu_subadd.h"

using namespace kernels;

namespace {
struct Subtract {
  __device__ float operator()(float a, float b) const { return a - b; }
};
struct Add {
  __device__ float operator()(float a, float b) const { return a + b; }
};
struct SubAdd {
  __device__ float operator()(float a, float b, float c) const { return (a - b) + c; }
};
} // namespace

__global__ void krn_subtruct_f(const float* a, const float* b, float* out, unsigned n) {
  binaryPairs(a, b, out, n, Subtract{});
}

__global__ void krn_add_f(const float* a, const float* b, float* out, unsigned n) { binaryPairs(a, b, out, n, Add{}); }

__global__ void krn_subadd_f(const float* a, const float* b, const float* c, float* out, unsigned n) {
  ternaryPairs(a, b, c, out, n, SubAdd{});
}

int cuSubtract_f(const float* a, const float* b, float* out, unsigned n, cudaStream_t stream) {
  return GPU_LAUNCH(gridForPairs(n), kPairBlock, 0, stream, krn_subtruct_f)(a, b, out, n);
}

int cuAdd_f(const float* a, const float* b, float* out, unsigned n, cudaStream_t stream) {
  return GPU_LAUNCH(gridForPairs(n), kPairBlock, 0, stream, krn_add_f)(a, b, out, n);
}

int cuSubAdd_f(const float* a, const float* b, const float* c, float* out, unsigned n, cudaStream_t stream) {
  return GPU_LAUNCH(gridForPairs(n), kPairBlock, 0, stream, krn_subadd_f)(a, b, c, out, n);
}
