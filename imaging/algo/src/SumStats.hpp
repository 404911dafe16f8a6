// Summary statistics of a device buffer with the launcher's failure turned into a flag.
#pragma once

#include <cmath>

#include "gpu/runtime.hpp"
#include "kernels/cu_sum_stats.h"

namespace Quelda::Algo::detail {

struct Stats {
  bool ok;  // false: the GPU failed (the launcher logged why)
  float mean;
  float stdDev;
  float variance;
  unsigned count;  // finite values
};

// Count, mean and deviation of the finite values of `data`, after the work queued on
// `stream`; returns once they are on the host. The launcher reports a failure as a NaN mean
// with count 0, which no data gives (no finite value at all gives mean 0).
inline Stats sumStats(float const* data, unsigned n, cudaStream_t stream) {
  Stats s{};
  s.variance = cuSumStats_f(data, n, &s.mean, &s.stdDev, &s.count, stream);
  s.ok = !(s.count == 0 && std::isnan(s.mean));
  return s;
}

}  // namespace Quelda::Algo::detail
