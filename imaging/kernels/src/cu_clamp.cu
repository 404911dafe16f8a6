// Clamping kernels and launchers: to a range, to a value outside a range, to a value past
// a threshold. One element per thread, blocks of 256.
#include "device_helpers.cuh"
#include "kernels/cu_clamp.h"

using namespace kernels;

namespace {
constexpr unsigned kBlock = 256;

template <class T, class Test>
__device__ void clampThreshToValue(const T* in, T* out, unsigned n, T thresh, T value, Test test) {
  const unsigned i = globalIndex();
  if (i >= n) return;
  const T x = __ldg(in + i);
  out[i] = test(x, thresh) ? value : x;
}
} // namespace

__global__ void krn_clampInRange_f(const float* in, float* out, unsigned n, float lo, float hi) {
  const unsigned i = globalIndex();
  if (i >= n) return;
  const float x = __ldg(in + i);
  out[i] = x < lo ? lo : (x > hi ? hi : x);
}

__global__ void krn_clampInRange_u32(const unsigned* in, unsigned* out, unsigned n, unsigned lo, unsigned hi) {
  const unsigned i = globalIndex();
  if (i >= n) return;
  const unsigned x = __ldg(in + i);
  out[i] = x < lo ? lo : min(hi, x);
}

__global__ void krn_clampInRangeToValue_f(const float* in, float* out, unsigned n, float lo, float hi, float value) {
  const unsigned i = globalIndex();
  if (i >= n) return;
  const float x = __ldg(in + i);
  out[i] = x < lo ? value : (x > hi ? value : x);
}

__global__ void krn_clampInRangeToValue_u32(const unsigned* in, unsigned* out, unsigned n, unsigned lo, unsigned hi,
                                            unsigned value) {
  const unsigned i = globalIndex();
  if (i >= n) return;
  const unsigned x = __ldg(in + i);
  out[i] = lo <= x && x <= hi ? x : value;
}

// One kernel per threshold test and element type, as the launchers select them by mode.
#define CLAMP_THRESH_KERNEL(name, T, Test)                                                 \
  __global__ void name(const T* in, T* out, unsigned n, T thresh, T value) {               \
    clampThreshToValue(in, out, n, thresh, value, Test{});                                 \
  }
CLAMP_THRESH_KERNEL(krn_clampThreshUnderToValue_f, float, TestUnder)
CLAMP_THRESH_KERNEL(krn_clampThreshEqUnderToValue_f, float, TestEqUnder)
CLAMP_THRESH_KERNEL(krn_clampThreshEqOverToValue_f, float, TestEqOver)
CLAMP_THRESH_KERNEL(krn_clampThreshOverToValue_f, float, TestOver)
CLAMP_THRESH_KERNEL(krn_clampThreshUnderToValue_u32, unsigned, TestUnder)
CLAMP_THRESH_KERNEL(krn_clampThreshEqUnderToValue_u32, unsigned, TestEqUnder)
CLAMP_THRESH_KERNEL(krn_clampThreshEqOverToValue_u32, unsigned, TestEqOver)
CLAMP_THRESH_KERNEL(krn_clampThreshOverToValue_u32, unsigned, TestOver)
#undef CLAMP_THRESH_KERNEL

int cuClampInRange_f(const float* in, float* out, unsigned n, float lo, float hi, cudaStream_t stream) {
  return GPU_LAUNCH(gridFor(n, kBlock), kBlock, 0, stream, krn_clampInRange_f)(in, out, n, lo, hi);
}

int cuClampInRange_u32(const unsigned* in, unsigned* out, unsigned n, unsigned lo, unsigned hi,
                       cudaStream_t stream) {
  return GPU_LAUNCH(gridFor(n, kBlock), kBlock, 0, stream, krn_clampInRange_u32)(in, out, n, lo, hi);
}

int cuClampInRangeToValue_f(const float* in, float* out, unsigned n, float lo, float hi, float value,
                            cudaStream_t stream) {
  return GPU_LAUNCH(gridFor(n, kBlock), kBlock, 0, stream, krn_clampInRangeToValue_f)(in, out, n, lo, hi, value);
}

int cuClampInRangeToValue_u32(const unsigned* in, unsigned* out, unsigned n, unsigned lo, unsigned hi,
                              unsigned value, cudaStream_t stream) {
  return GPU_LAUNCH(gridFor(n, kBlock), kBlock, 0, stream, krn_clampInRangeToValue_u32)(in, out, n, lo, hi, value);
}

int cuClampThreshToValue_f(const float* in, float* out, unsigned n, unsigned mode, float thresh, float value,
                           cudaStream_t stream) {
  const dim3 grid = gridFor(n, kBlock);
  switch (mode) {
  case 0: return GPU_LAUNCH(grid, kBlock, 0, stream, krn_clampThreshUnderToValue_f)(in, out, n, thresh, value);
  case 1: return GPU_LAUNCH(grid, kBlock, 0, stream, krn_clampThreshEqUnderToValue_f)(in, out, n, thresh, value);
  case 2: return GPU_LAUNCH(grid, kBlock, 0, stream, krn_clampThreshEqOverToValue_f)(in, out, n, thresh, value);
  case 3: return GPU_LAUNCH(grid, kBlock, 0, stream, krn_clampThreshOverToValue_f)(in, out, n, thresh, value);
  default: return cudaErrorInvalidValue;
  }
}

int cuClampThreshToValue_u32(const unsigned* in, unsigned* out, unsigned n, unsigned mode, unsigned thresh,
                             unsigned value, cudaStream_t stream) {
  const dim3 grid = gridFor(n, kBlock);
  switch (mode) {
  case 0: return GPU_LAUNCH(grid, kBlock, 0, stream, krn_clampThreshUnderToValue_u32)(in, out, n, thresh, value);
  case 1: return GPU_LAUNCH(grid, kBlock, 0, stream, krn_clampThreshEqUnderToValue_u32)(in, out, n, thresh, value);
  case 2: return GPU_LAUNCH(grid, kBlock, 0, stream, krn_clampThreshEqOverToValue_u32)(in, out, n, thresh, value);
  case 3: return GPU_LAUNCH(grid, kBlock, 0, stream, krn_clampThreshOverToValue_u32)(in, out, n, thresh, value);
  default: return cudaErrorInvalidValue;
  }
}
