// Value remapping: unsigned range to unsigned range, and scaled float to clamped unsigned.
// One element per thread, blocks of 256.
#include "device_helpers.cuh"
#include "kernels/cu_remap.h"

using namespace kernels;

namespace {
constexpr unsigned kBlock = 256;
}  // namespace

__global__ void krn_remap_u32(const unsigned* in, unsigned* out, unsigned n, unsigned inLo, unsigned inHi,
                              unsigned outLo, unsigned outHi) {
  const unsigned i = globalIndex();
  if (i >= n) return;
  const unsigned v = min(inHi, max(inLo, __ldg(in + i)));
  const float f = static_cast<float>(v - inLo) / static_cast<float>(inHi - inLo);
  // The output span is signed, so that a reversed range counts down.
  const int span = static_cast<int>(outHi - outLo);
  const float g = f * static_cast<float>(span);
  out[i] = saturateToU32(g + static_cast<float>(outLo));
}

__global__ void krn_remap_f_to_u32(const float* in, unsigned* out, unsigned n, float scale, unsigned lo,
                                   unsigned hi) {
  const unsigned i = globalIndex();
  if (i >= n) return;
  const unsigned u = saturateToU32(roundHalfAway(__ldg(in + i) * scale));
  out[i] = u < lo ? lo : min(hi, u);
}

int cuRemap_u32(const unsigned* in, unsigned* out, unsigned n, unsigned inLo, unsigned inHi, unsigned outLo,
                unsigned outHi, cudaStream_t stream) {
  return GPU_LAUNCH(gridFor(n, kBlock), kBlock, 0, stream, krn_remap_u32)(in, out, n, inLo, inHi, outLo,
                                                                          outHi);
}

int cuRemap_f_to_u32(const float* in, unsigned* out, unsigned n, float scale, unsigned lo, unsigned hi,
                     cudaStream_t stream) {
  return GPU_LAUNCH(gridFor(n, kBlock), kBlock, 0, stream, krn_remap_f_to_u32)(in, out, n, scale, lo, hi);
}
