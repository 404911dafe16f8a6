// Rolling sample standard deviation over a frame ring, from double-precision running sums of
// the values and of their squares that each call updates with the entering and leaving frame.
#include "device_helpers.cuh"
#include "kernels/cu_rolling_std.h"

using namespace kernels;

namespace {
constexpr unsigned kBlock = 128;
}

__global__ void krn_updateRollingSTD_f(const float* history, unsigned period, unsigned n, unsigned pitch,
                                       unsigned oldSlot, unsigned newSlot, double* sum, double* sumSq,
                                       float* std) {
  const unsigned i = globalIndex();
  if (i >= n) return;
  const float leaving = __ldg(history + static_cast<size_t>(oldSlot) * pitch + i);
  const float entering = __ldg(history + static_cast<size_t>(newSlot) * pitch + i);
  // The squares are rounded to float before they are widened, as the sums were built so.
  const float leavingSq = leaving * leaving;
  const float enteringSq = entering * entering;
  const double count = static_cast<double>(period);
  const double s = (sum[i] - static_cast<double>(leaving)) + static_cast<double>(entering);
  const double q = (sumSq[i] - static_cast<double>(leavingSq)) + static_cast<double>(enteringSq);
  const double m = s / count;
  const double m2 = q / count;
  const double besselFactor = count / static_cast<double>(period - 1u);
  double v = m2 - m * m;
  v = v * besselFactor;
  if (v < 0.0) v = 0.0;  // rounding of the running sums can leave a tiny negative variance
  std[i] = static_cast<float>(sqrt(v));
  sum[i] = s;
  sumSq[i] = q;
}

int cuRollingSTD_f(const float* history, unsigned period, unsigned n, unsigned pitch, unsigned oldSlot,
                   unsigned newSlot, double* sum, double* sumSq, float* std, cudaStream_t stream) {
  return GPU_LAUNCH(gridFor(n, kBlock), kBlock, 0, stream, krn_updateRollingSTD_f)(
      history, period, n, pitch, oldSlot, newSlot, sum, sumSq, std);
}
