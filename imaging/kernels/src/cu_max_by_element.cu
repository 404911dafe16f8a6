// Element-wise maximum of two float buffers; a NaN gives way to the other operand. Two
// elements per thread.
#include "device_helpers.cuh"
#include "kernels/cu_max_by_element.h"

using namespace kernels;

namespace {
struct MaxNum {
  __device__ float operator()(float a, float b) const { return maxNum(a, b); }
};
} // namespace

__global__ void krn_maxByElement_f(const float* a, const float* b, float* out, unsigned n) {
  binaryPairs(a, b, out, n, MaxNum{});
}

int cuMaxByElement_f(const float* a, const float* b, float* out, unsigned n, cudaStream_t stream) {
  return GPU_LAUNCH(gridForPairs(n), kPairBlock, 0, stream, krn_maxByElement_f)(a, b, out, n);
}
