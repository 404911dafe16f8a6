// Internals shared by the parts of our CPU runtime: last error, faults, counters,
// streams and the grid executor.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "gpu/cpu/control.hpp"
#include "gpu/cpu/launch.hpp"
#include "gpu/cpu/types.hpp"

namespace gpucpu::detail {

// Records `error` as this host thread's last error (unless it is cudaSuccess) and returns it.
cudaError_t fail(cudaError_t error);
inline cudaError_t report(cudaError_t error) { return error == cudaSuccess ? error : fail(error); }

// The error injected for this call at `site`, or cudaSuccess.
cudaError_t injectedFault(FaultSite site);

struct CounterSet {
  std::atomic<std::uint64_t> launches{0};
  std::atomic<std::uint64_t> plainBlocks{0};
  std::atomic<std::uint64_t> fiberBlocks{0};
  std::atomic<std::uint64_t> phasedBlocks{0};
  std::atomic<std::uint64_t> parallelLaunches{0};
  std::atomic<std::uint64_t> fibersCreated{0};
  std::atomic<std::uint64_t> bytesAllocated{0};
};
CounterSet& counterSet();

bool poisonEnabled();

// Streams. A null handle is the default stream, which waits for all other work and runs
// its work before the call returns.
using Work = std::function<void()>;
// Checks the handle; cudaErrorInvalidResourceHandle for one that is not a live stream.
cudaError_t checkStream(cudaStream_t stream);
// Queues `work` on the stream (or runs it, see StreamMode) after everything queued before.
void enqueue(cudaStream_t stream, Work work);
void synchronizeDevice();
// Frees every allocation (cudaDeviceReset).
void releaseAllMemory();

// Runs every block of a launch; returns when all are done.
void runGrid(const LaunchConfig& config, const KernelBody& body);

} // namespace gpucpu::detail
