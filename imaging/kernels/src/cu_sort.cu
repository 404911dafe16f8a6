// Ascending in-place sort of floats by Thrust's radix sort. Failures are logged here: no
// exception leaves the library.
#include "thrust_support.cuh"

#include <thrust/sort.h>

#include <exception>

#include "kernels/cu_sort.h"
#include "loguru.hpp"

using namespace kernels;

void cuSort_f(float* data, unsigned n, cudaStream_t stream) {
  if (n < 2) return;
  if (const cudaError_t e = waitForQueuedWork(stream)) {
    LOG_F(ERROR, "cuSort_f: work queued before the sort failed (%s); %u values left unsorted",
          cudaGetErrorString(e), n);
    return;
  }
  try {
    RuntimeAllocator allocator;
    thrust::sort(thrustPolicy(allocator, stream), data, data + n);
  } catch (const std::exception& e) {
    LOG_F(ERROR, "cuSort_f: sorting %u values failed: %s", n, e.what());
  } catch (...) {
    LOG_F(ERROR, "cuSort_f: sorting %u values failed", n);
  }
}
