// Thrust for the sort and the summary statistics: CUDA's own Thrust on the caller's stream
// under nvcc, Debian's Thrust with its CPP device system on our CPU runtime (device memory is
// host memory there). Include it before any other Thrust header.
#pragma once

#if !defined(__CUDACC__)
#define THRUST_DEVICE_SYSTEM THRUST_DEVICE_SYSTEM_CPP
#endif

#include <cstddef>
#include <new>

#include "gpu/runtime.hpp"

#if defined(__CUDACC__)
#include <thrust/system/cuda/execution_policy.h>
#else
#include <thrust/system/cpp/execution_policy.h>
#endif

namespace kernels {

// Thrust's temporary storage from the GPU runtime, so that its allocation failures are the
// runtime's; a failure throws std::bad_alloc as Thrust's own allocator does.
struct RuntimeAllocator {
  using value_type = char;
  char* allocate(std::ptrdiff_t bytes) {
    void* p = nullptr;
    if (cudaMalloc(&p, static_cast<size_t>(bytes)) != cudaSuccess) throw std::bad_alloc();
    return static_cast<char*>(p);
  }
  void deallocate(char* p, size_t) { (void)cudaFree(p); }
};

// Where Thrust runs: on `stream` (GPU), or on the calling thread (CPU runtime), which first
// waits for the work queued on the stream. The wait's error is returned.
#if defined(__CUDACC__)
inline cudaError_t waitForQueuedWork(cudaStream_t) {
  return cudaSuccess;
}
inline auto thrustPolicy(RuntimeAllocator& allocator, cudaStream_t stream) {
  return thrust::cuda::par(allocator).on(stream);
}
#else
inline cudaError_t waitForQueuedWork(cudaStream_t stream) {
  return cudaStreamSynchronize(stream);
}
inline auto thrustPolicy(RuntimeAllocator& allocator, cudaStream_t) {
  return thrust::cpp::par(allocator);
}
#endif

}  // namespace kernels
