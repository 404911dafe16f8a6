// Raw 14-bit detector words of the thermal core to float detector values, NaN for invalid
// pixels. One element per thread, blocks of 128.
#include "device_helpers.cuh"
#include "kernels/cu_drs_raw_to_float.h"

using namespace kernels;

namespace {
constexpr unsigned kDetectorBits = 0x3FFFu;  // 16383 marks a saturated or invalid pixel
constexpr unsigned kNaNBits = 0x7FFFFFFFu;
}  // namespace

__global__ void krn_rawDRSToFloat(const unsigned* raw, float* out, unsigned n) {
  const unsigned i = globalIndex();
  if (i >= n) return;
  const unsigned v = __ldg(raw + i) & kDetectorBits;
  out[i] = v == kDetectorBits ? floatFromBits(kNaNBits) : static_cast<float>(v);
}

int cuRawDRSToFloat(const unsigned* raw, float* out, unsigned n, cudaStream_t stream) {
  constexpr unsigned kBlock = 128;
  return GPU_LAUNCH(gridFor(n, kBlock), kBlock, 0, stream, krn_rawDRSToFloat)(raw, out, n);
}
