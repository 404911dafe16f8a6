// Error reporting, fault injection, counters and the device queries of our CPU runtime.
#include <array>
#include <mutex>

#include "gpu/cpu/api.hpp"
#include "runtime_internal.hpp"

namespace gpucpu::detail {
namespace {

// Each host thread has its own slot, so an error recorded on one thread is never seen by
// cudaGetLastError on another. A successful call leaves the slot alone; it keeps the latest
// failure until that is read and reset.
thread_local cudaError_t lastError = cudaSuccess;

struct Fault {
  // Calls left up to and including the one that fails.
  unsigned remaining = 0; // 0: not armed
  cudaError_t error = cudaSuccess;
};
// Sizes the table from the enumerator `creation`, so that one must keep the highest value: a site
// numbered above it would index past the end of `faults`.
constexpr std::size_t kSites = static_cast<std::size_t>(FaultSite::creation) + 1;

struct FaultTable {
  std::mutex mutex;
  std::array<Fault, kSites> faults;
  // Number of sites whose `remaining` is not 0. It changes only under `mutex`, but is read without
  // it so that runs with no fault armed skip the lock.
  std::atomic<unsigned> armed{0};
};
FaultTable& faultTable() {
  static auto* table = new FaultTable; // outlives every static that may still call the runtime
  return *table;
}

} // namespace

// Returns its argument so that a caller can record and return an error in one expression. An
// earlier error not yet read is overwritten.
cudaError_t fail(cudaError_t error) {
  lastError = error;
  return error;
}

// Counts one call at `site` and returns the error if this is the call chosen to fail. It does not
// touch the thread's last error; submitLaunch, for one, passes the result to fail() for that.
cudaError_t injectedFault(FaultSite site) {
  FaultTable& table = faultTable();
  if (table.armed.load(std::memory_order_acquire) == 0) return cudaSuccess;
  std::lock_guard<std::mutex> lock(table.mutex);
  Fault& fault = table.faults[static_cast<std::size_t>(site)];
  // The zero test comes first so that an unarmed site's unsigned count is not decremented and
  // wrapped. Armed with 3, the calls see 3 to 2 and 2 to 1 and succeed; the third reaches 0 and
  // falls through to the error.
  if (fault.remaining == 0 || --fault.remaining != 0) return cudaSuccess;
  // The count has just reached 0, so the site is disarmed: a fault fires once.
  table.armed.fetch_sub(1, std::memory_order_release);
  return fault.error;
}

// Never destroyed, because pool helper threads live as long as the process and may still count
// fibers while statics are torn down.
CounterSet& counterSet() {
  static auto* counters = new CounterSet;
  return *counters;
}

} // namespace gpucpu::detail

namespace gpucpu {

// With `nth` 1 the next call at the site fails; 0 disarms it. Arming a site again replaces its
// count and error.
void injectFault(FaultSite site, unsigned nth, cudaError_t error) {
  detail::FaultTable& table = detail::faultTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  detail::Fault& fault = table.faults[static_cast<std::size_t>(site)];
  // Both tests need the old `remaining`, so they precede the assignment. Only a change between
  // zero and non-zero moves `armed`: going from 2 to 5 leaves it as it was.
  if (fault.remaining == 0 && nth != 0) table.armed.fetch_add(1, std::memory_order_release);
  if (fault.remaining != 0 && nth == 0) table.armed.fetch_sub(1, std::memory_order_release);
  fault = {nth, error};
}

void clearFaults() {
  detail::FaultTable& table = detail::faultTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  table.faults = {};
  // Reset under the same lock as the table, so the count and the entries stay in step.
  table.armed.store(0, std::memory_order_release);
}

Counters counters() {
  const detail::CounterSet& c = detail::counterSet();
  // The values are positional and must follow the field order of Counters. Each is loaded
  // separately, so launches running meanwhile can leave them out of step with each other.
  return {c.launches.load(),         c.plainBlocks.load(),   c.fiberBlocks.load(),   c.phasedBlocks.load(),
          c.parallelLaunches.load(), c.fibersCreated.load(), c.bytesAllocated.load()};
}

} // namespace gpucpu

// Reading resets the slot, so a second call in a row returns cudaSuccess.
cudaError_t cudaGetLastError() {
  const cudaError_t error = gpucpu::detail::lastError;
  gpucpu::detail::lastError = cudaSuccess;
  return error;
}

// Unlike cudaGetLastError, leaves the error in place for the next reader.
cudaError_t cudaPeekAtLastError() { return gpucpu::detail::lastError; }

const char* cudaGetErrorName(cudaError_t error) {
  switch (error) {
  case cudaSuccess: return "cudaSuccess";
  case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
  case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
  case cudaErrorInitializationError: return "cudaErrorInitializationError";
  case cudaErrorCudartUnloading: return "cudaErrorCudartUnloading";
  case cudaErrorInvalidConfiguration: return "cudaErrorInvalidConfiguration";
  case cudaErrorInvalidPitchValue: return "cudaErrorInvalidPitchValue";
  case cudaErrorInvalidSymbol: return "cudaErrorInvalidSymbol";
  case cudaErrorInvalidDevicePointer: return "cudaErrorInvalidDevicePointer";
  case cudaErrorInvalidMemcpyDirection: return "cudaErrorInvalidMemcpyDirection";
  case cudaErrorNoDevice: return "cudaErrorNoDevice";
  case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
  case cudaErrorInvalidResourceHandle: return "cudaErrorInvalidResourceHandle";
  case cudaErrorNotReady: return "cudaErrorNotReady";
  case cudaErrorIllegalAddress: return "cudaErrorIllegalAddress";
  case cudaErrorLaunchOutOfResources: return "cudaErrorLaunchOutOfResources";
  case cudaErrorLaunchFailure: return "cudaErrorLaunchFailure";
  case cudaErrorUnknown: return "cudaErrorUnknown";
  }
  // Reached only by values without a case above, such as an integer cast to cudaError_t.
  return "unrecognized error code";
}

const char* cudaGetErrorString(cudaError_t error) {
  switch (error) {
  case cudaSuccess: return "no error";
  case cudaErrorInvalidValue: return "invalid argument";
  case cudaErrorMemoryAllocation: return "out of memory";
  case cudaErrorInitializationError: return "initialization error";
  case cudaErrorCudartUnloading: return "driver shutting down";
  case cudaErrorInvalidConfiguration: return "invalid configuration argument";
  case cudaErrorInvalidPitchValue: return "invalid pitch argument";
  case cudaErrorInvalidSymbol: return "invalid device symbol";
  case cudaErrorInvalidDevicePointer: return "invalid device pointer";
  case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
  case cudaErrorNoDevice: return "no CUDA-capable device is detected";
  case cudaErrorInvalidDevice: return "invalid device ordinal";
  case cudaErrorInvalidResourceHandle: return "invalid resource handle";
  case cudaErrorNotReady: return "device not ready";
  case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
  case cudaErrorLaunchOutOfResources: return "too many resources requested for launch";
  case cudaErrorLaunchFailure: return "unspecified launch failure";
  case cudaErrorUnknown: return "unknown error";
  }
  return "unrecognized error code";
}

// One device, number 0.
cudaError_t cudaGetDeviceCount(int* count) {
  if (count == nullptr) return gpucpu::detail::fail(cudaErrorInvalidValue);
  *count = 1;
  return cudaSuccess;
}

// Nothing is stored, as 0 is the only valid choice; a negative number fails just like 1.
cudaError_t cudaSetDevice(int device) {
  return device == 0 ? cudaSuccess : gpucpu::detail::fail(cudaErrorInvalidDevice);
}

cudaError_t cudaGetDevice(int* device) {
  if (device == nullptr) return gpucpu::detail::fail(cudaErrorInvalidValue);
  *device = 0;
  return cudaSuccess;
}

// Mapped host memory is always available; scheduling flags mean nothing here.
cudaError_t cudaSetDeviceFlags(unsigned flags) {
  // Accepts 0 to 31, any mix of the low five bits, and discards it; 32 or more is an error.
  return flags <= 0x1F ? cudaSuccess : gpucpu::detail::fail(cudaErrorInvalidValue);
}
