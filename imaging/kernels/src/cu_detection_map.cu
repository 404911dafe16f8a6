// Per-pixel detection levels (0 none, 1 warning, 2 alarm) gated by two masks, one element
// per thread, blocks of 256.
#include "device_helpers.cuh"
#include "kernels/cu_detection_map.h"

using namespace kernels;

__global__ void krn_genDetectionMap(const unsigned* mask, const unsigned* gate, const float* score,
                                    unsigned* out, float warnThresh, float alarmThresh, unsigned n) {
  const unsigned i = globalIndex();
  if (i >= n) return;
  const float s = __ldg(score + i);
  const unsigned level = s > alarmThresh ? 2u : (s > warnThresh ? 1u : 0u);
  out[i] = __ldg(mask + i) * __ldg(gate + i) * level;
}

int cuGenDetectionMap(const unsigned* mask, const unsigned* gate, const float* score, unsigned* out,
                      float warnThresh, float alarmThresh, unsigned n, cudaStream_t stream) {
  constexpr unsigned kBlock = 256;
  return GPU_LAUNCH(gridFor(n, kBlock), kBlock, 0, stream, krn_genDetectionMap)(mask, gate, score, out,
                                                                                warnThresh, alarmThresh, n);
}
