// The one header GPU code includes: the real CUDA runtime or our CPU runtime, plus the
// launch, dynamic-shared-memory and kernel-trait macros that read the same under both.
#pragma once

#if defined(__CUDACC__) || defined(GPU_USE_CUDA)
#include <cuda_runtime.h>
#else
#include "gpu/cpu/api.hpp"
#include "gpu/cpu/device.hpp"
#include "gpu/cpu/launch.hpp"
#endif

// Flags of GPU_KERNEL_TRAITS(flags, kernel), written at global scope after the kernel. A
// kernel without traits runs each block as a plain loop over its threads (a barrier or
// shuffle there aborts) and may run its blocks on several host threads.
#define GPU_BARRIERS 1u        // uses __syncthreads or warp shuffles: threads run as fibers
#define GPU_BLOCKS_IN_ORDER 2u // a block waits for earlier blocks: one block at a time, in order

#if defined(__CUDACC__)

// GPU_LAUNCH(grid, block, sharedBytes, stream, kernel)(args...) launches and returns the
// launch status. Any stale error of this host thread is cleared first so that the status
// belongs to this launch alone.
#define GPU_LAUNCH(grid, block, shmem, stream, ...)                                        \
  [&](auto&&... gpuLaunchArgs_) {                                                          \
    (void)cudaGetLastError();                                                              \
    __VA_ARGS__<<<(grid), (block), (shmem), (stream)>>>(gpuLaunchArgs_...);                \
    return cudaGetLastError();                                                             \
  }

// GPU_DYNAMIC_SHARED(type, name): `name` points to the launch's dynamic shared memory.
#define GPU_DYNAMIC_SHARED(type, name)                                                     \
  extern __shared__ __align__(16) unsigned char gpuDynamicShared_[];                       \
  type* const name = reinterpret_cast<type*>(gpuDynamicShared_)

// GPU_KERNEL_TRAITS(flags, kernel) only informs the CPU runtime; the GPU needs nothing.
#define GPU_KERNEL_TRAITS(flags, ...) static_assert(true, "")

#elif !defined(GPU_USE_CUDA)

#define GPU_LAUNCH(grid, block, shmem, stream, ...)                                        \
  ::gpucpu::Launch<&__VA_ARGS__>(#__VA_ARGS__, (grid), (block), (shmem), (stream))

#define GPU_DYNAMIC_SHARED(type, name)                                                     \
  type* const name = static_cast<type*>(::gpucpu::dynamicShared())

#define GPU_KERNEL_TRAITS(flags, ...)                                                      \
  template <>                                                                              \
  inline constexpr unsigned gpucpu::kernelTraits<&__VA_ARGS__> = (flags)

#endif
