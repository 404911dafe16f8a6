// Mean, deviation and variance of a float buffer by one Thrust transform-reduce of summary
// records {count, mean, sum of squared deviations}, merged pairwise. Every element counts,
// non-finite ones included. Failures give NaN; no exception leaves this file.
#if !defined(__CUDACC__)
#define THRUST_DEVICE_SYSTEM THRUST_DEVICE_SYSTEM_CPP
#endif

#include <math.h>

#include <cstddef>
#include <exception>
#include <new>

#include "rawquelda/HeatMapKernels.hpp"

#if defined(__CUDACC__)
#include <thrust/system/cuda/execution_policy.h>
#else
#include <thrust/system/cpp/execution_policy.h>
#endif
#include <thrust/transform_reduce.h>

namespace TVX::Algo {

namespace {

struct SummaryStats {
  float n;
  float mean;
  float m2;
};

struct ToSummary {
  __host__ __device__ SummaryStats operator()(float x) const { return {1.0f, x, 0.0f}; }
};

// Chan's pairwise update of two sets' statistics.
struct MergeSummaries {
  __host__ __device__ SummaryStats operator()(const SummaryStats& a, const SummaryStats& b) const {
    if (a.n == 0.0f) return b;
    if (b.n == 0.0f) return a;
    const float n = a.n + b.n;
    const float delta = b.mean - a.mean;
    const float mean = a.mean + (delta * b.n) / n;
    const float m2 = (a.m2 + b.m2) + (((delta * delta) * a.n) * b.n) / n;
    return {n, mean, m2};
  }
};

// Thrust's scratch memory from the GPU runtime, so its failures are the runtime's.
struct RuntimeAllocator {
  using value_type = char;
  char* allocate(std::ptrdiff_t bytes) {
    void* p = nullptr;
    if (cudaMalloc(&p, static_cast<size_t>(bytes)) != cudaSuccess) throw std::bad_alloc();
    return static_cast<char*>(p);
  }
  void deallocate(char* p, size_t) { (void)cudaFree(p); }
};

float failed(float* mean, float* stdDev) {
  *mean = NAN;
  *stdDev = NAN;
  return NAN;
}

}  // namespace

float cuSumStats_f(const float* data, unsigned n, float* mean, float* stdDev, cudaStream_t stream) {
  SummaryStats stats{0.0f, 0.0f, 0.0f};
  try {
    RuntimeAllocator allocator;
#if defined(__CUDACC__)
    auto policy = thrust::cuda::par(allocator).on(stream);
#else
    // On the CPU runtime Thrust runs on this thread: the stream's queued work comes first.
    if (cudaStreamSynchronize(stream) != cudaSuccess) return failed(mean, stdDev);
    auto policy = thrust::cpp::par(allocator);
#endif
    stats = thrust::transform_reduce(policy, data, data + n, ToSummary(), stats, MergeSummaries());
  } catch (...) {
    return failed(mean, stdDev);
  }
  const float variance = stats.m2 / (stats.n - 1.0f);
  *mean = stats.mean;
  *stdDev = sqrtf(variance);
  return variance;
}

}  // namespace TVX::Algo
