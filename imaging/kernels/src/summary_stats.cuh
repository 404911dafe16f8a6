// The record of the one-pass summary statistics taken with Thrust's transform-reduce, and the
// merge of two records, written once so that every statistics launcher rounds alike.
#pragma once

#include "gpu/runtime.hpp"

namespace kernels {

// Number of values (as a float), their mean and their sum of squared deviations.
struct summary_stats_data {
  float n;
  float mean;
  float M2;
};

// Merges the statistics of two sets (Chan et al.), each operation rounded in this order.
struct summary_stats_binary_op {
  __host__ __device__ summary_stats_data operator()(const summary_stats_data& a,
                                                    const summary_stats_data& b) const {
    if (a.n == 0.0f) return b;
    if (b.n == 0.0f) return a;
    const float n = a.n + b.n;
    const float delta = b.mean - a.mean;
    const float mean = a.mean + (delta * b.n) / n;
    const float m2 = (a.M2 + b.M2) + (((delta * delta) * a.n) * b.n) / n;
    return {n, mean, m2};
  }
};

}  // namespace kernels
