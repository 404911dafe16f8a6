// Launch shape shared by rawQuelda's element-wise kernels: one thread per element, blocks of 128.
#pragma once

#include "gpu/runtime.hpp"

namespace TVX::Algo::detail {

constexpr unsigned kBlock = 128;

inline dim3 gridFor(unsigned n) {
  return dim3(n / kBlock + (n % kBlock != 0 ? 1u : 0u));
}

__device__ inline unsigned globalIndex() {
  return blockIdx.x * blockDim.x + threadIdx.x;
}

// The thermal core's detector value: the low 14 bits of its word.
__device__ inline float detectorValue(unsigned word) {
  return static_cast<float>(word & 0x3FFFu);
}

}  // namespace TVX::Algo::detail
