// Ascending in-place sort of floats by Thrust's radix sort. Failures are logged here and
// returned as the GPU runtime's error code: no exception leaves the library.
#include "thrust_support.cuh"

#include <thrust/sort.h>
#include <thrust/system_error.h>

#include <exception>
#include <new>

#include "kernels/cu_sort.h"
#include "loguru.hpp"

using namespace kernels;

int cuSort_f(float* data, unsigned n, cudaStream_t stream) {
  if (n < 2) return cudaSuccess;
  if (const cudaError_t e = waitForQueuedWork(stream)) {
    LOG_F(ERROR, "cuSort_f: work queued before the sort failed (%s); %u values left unsorted",
          cudaGetErrorString(e), n);
    return e;
  }
  try {
    RuntimeAllocator allocator;
    thrust::sort(thrustPolicy(allocator, stream), data, data + n);
    return cudaSuccess;
  } catch (const std::bad_alloc& e) {
    // The runtime allocator's failure: no memory for the sort's temporaries.
    LOG_F(ERROR, "cuSort_f: sorting %u values failed: %s", n, e.what());
    return cudaErrorMemoryAllocation;
  } catch (const thrust::system_error& e) {
    // Thrust's failures on the GPU carry the runtime's error code.
    LOG_F(ERROR, "cuSort_f: sorting %u values failed: %s", n, e.what());
    const int code = e.code().value();
    return code != cudaSuccess ? code : static_cast<int>(cudaErrorUnknown);
  } catch (const std::exception& e) {
    LOG_F(ERROR, "cuSort_f: sorting %u values failed: %s", n, e.what());
  } catch (...) {
    LOG_F(ERROR, "cuSort_f: sorting %u values failed", n);
  }
  return cudaErrorUnknown;
}
