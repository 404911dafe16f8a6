// deviceMem: a file-scope device scratch buffer that grows on demand and never shrinks.
#pragma once

#include <cstdint>
#include <memory>
#include <new>

#include "gpu/runtime.hpp"

template <typename T>
struct deviceMem {
  std::shared_ptr<T> buffer; // freed with cudaFree when the last owner lets go
  std::uint32_t count = 0;   // elements the buffer holds

  // Grows the buffer to exactly n elements when it holds fewer; contents are not kept. On
  // failure the old buffer and count stay and the runtime's error is returned.
  cudaError_t ensureSize(std::uint32_t n) {
    if (count >= n) return cudaSuccess;
    T* fresh = nullptr;
    const cudaError_t status = cudaMalloc(&fresh, static_cast<std::size_t>(n) * sizeof(T));
    if (status != cudaSuccess) return status;
    try {
      buffer = std::shared_ptr<T>(fresh, [](T* p) { cudaFree(p); });
    } catch (const std::bad_alloc&) { // the deleter has already freed `fresh`
      return cudaErrorMemoryAllocation;
    }
    count = n;
    return cudaSuccess;
  }
};
