// Mean, deviation and variance of a float buffer by one Thrust transform-reduce of the kernel
// library's summary records, merged pairwise. Every element counts, non-finite ones included
// (unlike the library's launcher, which skips them and counts the rest). Failures give NaN;
// no exception leaves this file.
#include "thrust_support.cuh"

#include <thrust/transform_reduce.h>

#include <math.h>

#include "rawquelda/HeatMapKernels.hpp"
#include "summary_stats.cuh"

namespace TVX::Algo {

namespace {

using kernels::summary_stats_data;

// Every value is one sample, whatever it holds.
struct EveryValueSummary {
  __host__ __device__ summary_stats_data operator()(float x) const { return {1.0f, x, 0.0f}; }
};

float failed(float* mean, float* stdDev) {
  *mean = NAN;
  *stdDev = NAN;
  return NAN;
}

}  // namespace

float cuSumStats_f(const float* data, unsigned n, float* mean, float* stdDev, cudaStream_t stream) {
  summary_stats_data stats{0.0f, 0.0f, 0.0f};
  try {
    if (kernels::waitForQueuedWork(stream) != cudaSuccess) return failed(mean, stdDev);
    kernels::RuntimeAllocator allocator;
    stats = thrust::transform_reduce(kernels::thrustPolicy(allocator, stream), data, data + n,
                                     EveryValueSummary(), stats, kernels::summary_stats_binary_op());
  } catch (...) {
    return failed(mean, stdDev);
  }
  const float variance = stats.M2 / (stats.n - 1.0f);
  *mean = stats.mean;
  *stdDev = sqrtf(variance);
  return variance;
}

}  // namespace TVX::Algo
