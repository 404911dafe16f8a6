// Element products: of two unsigned or float buffers and of a float buffer with a scalar;
// two elements per thread.
#include "device_helpers.cuh"
#include "kernels/cu_multiply.h"

using namespace kernels;

namespace {
struct Multiply {
  template <class T>
  __device__ T operator()(T a, T b) const { return a * b; } // unsigned wraps modulo 2^32
};
struct MultiplyBy {
  float scalar;
  __device__ float operator()(float x) const { return x * scalar; }
};
} // namespace

__global__ void krn_multiply_u32(const unsigned* a, const unsigned* b, unsigned* out, unsigned n) {
  binaryPairs(a, b, out, n, Multiply{});
}

__global__ void krn_multiply_f(const float* a, const float* b, float* out, unsigned n) {
  binaryPairs(a, b, out, n, Multiply{});
}

__global__ void krn_multiplyByScalar_f(const float* in, float scalar, float* out, unsigned n) {
  unaryPairs(in, out, n, MultiplyBy{scalar});
}

int cuMultiply_u32(const unsigned* a, const unsigned* b, unsigned* out, unsigned n, cudaStream_t stream) {
  return GPU_LAUNCH(gridForPairs(n), kPairBlock, 0, stream, krn_multiply_u32)(a, b, out, n);
}

int cuMultiply_f(const float* a, const float* b, float* out, unsigned n, cudaStream_t stream) {
  return GPU_LAUNCH(gridForPairs(n), kPairBlock, 0, stream, krn_multiply_f)(a, b, out, n);
}

int cuMultiplyByScalar_f(const float* in, float scalar, float* out, unsigned n, cudaStream_t stream) {
  return GPU_LAUNCH(gridForPairs(n), kPairBlock, 0, stream, krn_multiplyByScalar_f)(in, scalar, out, n);
}
