// Threshold tests that turn float buffers into 0/1 masks: one of four comparisons with a
// threshold (two elements per thread), or two distance tests against reference values.
#include "device_helpers.cuh"
#include "kernels/cu_threshold.h"

using namespace kernels;

namespace {
template <class Test>
struct MaskOf {
  float thresh;
  __device__ unsigned operator()(float x) const { return Test{}(x, thresh) ? 1u : 0u; }
};
} // namespace

__global__ void krn_testThresholdUnder_v2_f(const float* in, unsigned* out, unsigned n, float thresh) {
  unaryPairs(in, out, n, MaskOf<TestUnder>{thresh});
}
__global__ void krn_testThresholdEqUnder_v2_f(const float* in, unsigned* out, unsigned n, float thresh) {
  unaryPairs(in, out, n, MaskOf<TestEqUnder>{thresh});
}
__global__ void krn_testThresholdEqOver_v2_f(const float* in, unsigned* out, unsigned n, float thresh) {
  unaryPairs(in, out, n, MaskOf<TestEqOver>{thresh});
}
__global__ void krn_testThresholdOver_v2_f(const float* in, unsigned* out, unsigned n, float thresh) {
  unaryPairs(in, out, n, MaskOf<TestOver>{thresh});
}

__global__ void krn_cutAbsDistFromRefs(const float* in, unsigned* out, unsigned n, float ref1, float minDist1,
                                       float ref2, float maxDist2) {
  const unsigned i = globalIndex();
  if (i >= n) return;
  const float x = __ldg(in + i);
  const float d1 = fabsf(x - ref1);
  const float d2 = fabsf(x - ref2);
  out[i] = d1 >= minDist1 && d2 <= maxDist2 ? 1u : 0u;
}

int cuTestThreshold_f(const float* in, unsigned* out, unsigned n, unsigned mode, float thresh, cudaStream_t stream) {
  const dim3 grid = gridForPairs(n);
  switch (mode) {
  case 0: return GPU_LAUNCH(grid, kPairBlock, 0, stream, krn_testThresholdUnder_v2_f)(in, out, n, thresh);
  case 1: return GPU_LAUNCH(grid, kPairBlock, 0, stream, krn_testThresholdEqUnder_v2_f)(in, out, n, thresh);
  case 2: return GPU_LAUNCH(grid, kPairBlock, 0, stream, krn_testThresholdEqOver_v2_f)(in, out, n, thresh);
  case 3: return GPU_LAUNCH(grid, kPairBlock, 0, stream, krn_testThresholdOver_v2_f)(in, out, n, thresh);
  default: return cudaErrorInvalidValue;
  }
}

int cuCutAbsDistFromRefs_f(const float* in, unsigned* out, unsigned n, float ref1, float minDist1, float ref2,
                           float maxDist2, cudaStream_t stream) {
  constexpr unsigned kBlock = 128;
  return GPU_LAUNCH(gridFor(n, kBlock), kBlock, 0, stream, krn_cutAbsDistFromRefs)(in, out, n, ref1, minDist1, ref2,
                                                                                     maxDist2);
}
