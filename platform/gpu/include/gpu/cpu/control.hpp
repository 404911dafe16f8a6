// Controls of our CPU runtime that a GPU does not have: stream mode, poison, fault
// injection, block parallelism and counters, for tests, benchmarks and diagnosis.
#pragma once

#include <cstdint>

#include "gpu/cpu/types.hpp"
#include "gpu_cpu_export.h"

namespace gpucpu {

enum class StreamMode {
  async, // each stream has a worker thread; launches and async copies return at once
  sync   // work runs on the calling thread before the call returns
};

// Waits for all work, then switches. The environment variable GPUCPU_STREAMS=sync|async
// chooses the mode at start; async otherwise.
GPU_CPU_EXPORT void setStreamMode(StreamMode mode);
GPU_CPU_EXPORT StreamMode streamMode();

// Fresh device, host-mapped and dynamic shared memory is filled with this byte (0xFF: a NaN
// as float or double, 0xFFFFFFFF as unsigned) so that reading unwritten memory shows up.
constexpr unsigned char poisonByte = 0xFF;
GPU_CPU_EXPORT void setPoison(bool enabled);

enum class FaultSite {
  allocation,      // cudaMalloc, cudaHostAlloc, cudaMallocHost
  copy,            // every copy and fill, symbol copies included
  launch,          // kernel launches
  synchronisation, // cudaStreamSynchronize, cudaEventSynchronize, cudaDeviceSynchronize
  event,           // cudaEventRecord, cudaStreamWaitEvent
  creation         // cudaStreamCreate*, cudaEventCreate*
};
// The nth call at `site` from now (1 = the next one) does nothing and returns `error`.
GPU_CPU_EXPORT void injectFault(FaultSite site, unsigned nth, cudaError_t error);
GPU_CPU_EXPORT void clearFaults();

// Host threads that may share the blocks of one launch (1 = never in parallel, 0 = the
// default: the cores of the process's affinity mask, at most 8), and the number of threads a
// launch without fibers needs before its blocks are shared out.
GPU_CPU_EXPORT void setBlockParallelism(unsigned threads, std::uint64_t minPlainThreads = 65536);

// The order in which the threads of a block that runs as fibers are resumed after each
// barrier or shuffle: by thread index, or the reverse. A kernel whose result depends on it
// reads shared memory that another thread writes without a barrier between. The environment
// variable GPUCPU_FIBER_ORDER=reverse chooses the reverse order at start.
enum class FiberOrder { forward, reverse };
GPU_CPU_EXPORT void setFiberOrder(FiberOrder order);

// Device memory our runtime hands out before cudaMalloc reports cudaErrorMemoryAllocation.
GPU_CPU_EXPORT void setDeviceMemoryLimit(std::uint64_t bytes);

struct Counters {
  std::uint64_t launches;
  std::uint64_t plainBlocks;    // blocks run as a loop over threads
  std::uint64_t fiberBlocks;    // blocks run as fibers
  std::uint64_t phasedBlocks;   // blocks of kernels written in phases, one call each
  std::uint64_t parallelLaunches;
  std::uint64_t fibersCreated;  // fibers (and their stacks) made since start: they are pooled
  std::uint64_t bytesAllocated; // device and host memory held now
};
GPU_CPU_EXPORT Counters counters();

} // namespace gpucpu
