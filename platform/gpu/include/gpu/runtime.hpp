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
// Written in phases: the code between two barriers runs inside gpuForEachThread and the
// barriers are gpuBarrier(). On the GPU each thread runs every phase for itself; on the CPU
// the kernel is called once per block and each phase is a loop over the block's threads, so
// no fiber is needed. Code outside the phases must be the same for every thread of a block
// (it runs once per block on the CPU), and a phase takes its thread's index from its
// argument, not from threadIdx.
#define GPU_PHASES 4u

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

// Phases of a GPU_PHASES kernel: each thread runs the phase for itself, and a barrier
// separates phases.
template <class Phase>
__device__ __forceinline__ void gpuForEachThread(Phase&& phase) {
  phase(threadIdx);
}
__device__ __forceinline__ void gpuBarrier() {
  __syncthreads();
}

#elif !defined(GPU_USE_CUDA)

#define GPU_LAUNCH(grid, block, shmem, stream, ...)                                        \
  ::gpucpu::Launch<&__VA_ARGS__>(#__VA_ARGS__, (grid), (block), (shmem), (stream))

#define GPU_DYNAMIC_SHARED(type, name)                                                     \
  type* const name = static_cast<type*>(::gpucpu::dynamicShared())

#if defined(GPU_DEVICE_BODIES)

// The kernel sources built with the bodies a GPU runs (a test build): a kernel written in
// phases runs its threads as fibers, each thread running every phase for itself, and its
// barriers are real ones, as on the GPU.
#define GPU_KERNEL_TRAITS(flags, ...)                                                      \
  template <>                                                                              \
  inline constexpr unsigned gpucpu::kernelTraits<&__VA_ARGS__> =                           \
      ((flags) & GPU_PHASES) != 0 ? (((flags) & ~GPU_PHASES) | GPU_BARRIERS) : (flags)

template <class Phase>
inline void gpuForEachThread(Phase&& phase) {
  phase(threadIdx);
}
inline void gpuBarrier() { __syncthreads(); }

#else

#define GPU_KERNEL_TRAITS(flags, ...)                                                      \
  template <>                                                                              \
  inline constexpr unsigned gpucpu::kernelTraits<&__VA_ARGS__> = (flags)

// Kernel sources compiled for our CPU runtime: code under this test is what the CPU runs in
// place of a block's phases (nvcc never sees it).
#define GPU_ON_CPU 1

// Phases of a GPU_PHASES kernel: the one call that runs the block runs each phase for every
// thread in turn (x fastest), so a phase has ended for all threads before the next begins.
template <class Phase>
inline __attribute__((always_inline)) void gpuForEachThread(Phase&& phase) {
  const dim3 b = blockDim;
  for (unsigned z = 0; z < b.z; ++z)
    for (unsigned y = 0; y < b.y; ++y)
      for (unsigned x = 0; x < b.x; ++x) phase(uint3{x, y, z});
}
inline void gpuBarrier() {}

#endif // GPU_DEVICE_BODIES

#endif
