// Rolling longest-sequence filter: a bit history of each pixel's detections, flagged where it
// holds a long enough run of consecutive detections.
#include "device_helpers.cuh"
#include "kernels/cu_rolling_lss.h"

using namespace kernels;

namespace {
constexpr unsigned kBlock = 128;

// Length of the longest run of 1 bits: each step shortens every run by one.
__device__ inline unsigned countLongest1Seq(unsigned bits) {
  unsigned run = 0;
  while (bits != 0u) {
    bits &= bits << 1;
    ++run;
  }
  return run;
}
}  // namespace

__global__ void krn_rollingLSSFilter(const unsigned* in, unsigned* state, unsigned* out, unsigned n,
                                     unsigned minSeqLen, unsigned windowLen) {
  const unsigned i = globalIndex();
  if (i >= n) return;
  // The lowest windowLen bits; a window length outside 1 to 32 keeps nothing.
  const unsigned windowMask = windowLen >= 1u && windowLen <= 32u ? 0xFFFFFFFFu >> (32u - windowLen) : 0u;
  const unsigned bits = ((state[i] << 1) | __ldg(in + i)) & windowMask;  // newest detection in bit 0
  out[i] = countLongest1Seq(bits) >= minSeqLen ? 1u : 0u;
  state[i] = bits;
}

int cuRollingLSSFilter(const unsigned* in, unsigned* state, unsigned* out, unsigned n, unsigned minSeqLen,
                       unsigned windowLen, cudaStream_t stream) {
  return GPU_LAUNCH(gridFor(n, kBlock), kBlock, 0, stream, krn_rollingLSSFilter)(in, state, out, n, minSeqLen,
                                                                                 windowLen);
}
