// Summary statistics of the finite values of a float buffer: count, mean and sum of squared
// deviations merged pairwise by Thrust's transform-reduce, then variance and deviation.
// Failures are logged here and reported as NaN with count 0: no exception leaves the library.
#include "thrust_support.cuh"

#include <thrust/transform_reduce.h>

#include <math.h>
#include <exception>

#include "kernels/cu_sum_stats.h"
#include "loguru.hpp"
#include "summary_stats.cuh"

using namespace kernels;

namespace {

// A finite value is one sample; NaN and infinities are none.
struct summary_stats_unary_op {
  __host__ __device__ summary_stats_data operator()(float x) const {
    if (isfinite(x)) return {1.0f, x, 0.0f};
    return {0.0f, 0.0f, 0.0f};
  }
};

float fail(const char* what, unsigned n, float* mean, float* stdDev, unsigned* count) {
  LOG_F(ERROR, "cuSumStats_f: statistics of %u values failed: %s", n, what);
  const float nan = __builtin_nanf("");
  *mean = nan;
  *stdDev = nan;
  *count = 0;
  return nan;
}

}  // namespace

float cuSumStats_f(const float* data, unsigned n, float* mean, float* stdDev, unsigned* count,
                   cudaStream_t stream) {
  if (const cudaError_t e = waitForQueuedWork(stream))
    return fail(cudaGetErrorString(e), n, mean, stdDev, count);
  summary_stats_data stats;
  try {
    RuntimeAllocator allocator;
    stats =
        thrust::transform_reduce(thrustPolicy(allocator, stream), data, data + n, summary_stats_unary_op(),
                                 summary_stats_data{0.0f, 0.0f, 0.0f}, summary_stats_binary_op());
  } catch (const std::exception& e) {
    return fail(e.what(), n, mean, stdDev, count);
  } catch (...) {
    return fail("unknown error", n, mean, stdDev, count);
  }
  const float variance = stats.M2 / (stats.n - 1.0f);
  *mean = stats.mean;
  *stdDev = sqrtf(variance);
  *count = static_cast<unsigned>(stats.n);
  return variance;
}
