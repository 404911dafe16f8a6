// Radiometric steps of the gas quantification, one element per thread, blocks of 256.
#include "device_helpers.cuh"
#include "kernels/cu_quantification_specific.h"

using namespace kernels;

namespace {
constexpr unsigned kBlock = 256;
}  // namespace

__global__ void krn_calcBGPlanck(const float* in, float* out, unsigned n, float base, float divisor) {
  const unsigned i = globalIndex();
  if (i >= n) return;
  out[i] = ((__ldg(in + i) - base) / divisor) + base;
}

__global__ void krn_calcGasTransmission(const float* in, const float* reference, float* out, unsigned n,
                                        float base, float factor) {
  const unsigned i = globalIndex();
  if (i >= n) return;
  const float numerator = __ldg(in + i) - base;
  const float denominator = (__ldg(reference + i) - base) * factor;
  out[i] = numerator / denominator;
}

__global__ void krn_calcGasConcentration(const float* in, float* out, unsigned n, float offset, float gain,
                                         float rate) {
  const unsigned i = globalIndex();
  if (i >= n) return;
  const float t = __ldg(in + i) * rate;
  out[i] = (expf(t) * gain) + offset;
}

int cuCalcBGPlanck(const float* in, float* out, unsigned n, float base, float divisor, cudaStream_t stream) {
  return GPU_LAUNCH(gridFor(n, kBlock), kBlock, 0, stream, krn_calcBGPlanck)(in, out, n, base, divisor);
}

int cuCalcGasTransmission(const float* in, const float* reference, float* out, unsigned n, float base,
                          float factor, cudaStream_t stream) {
  return GPU_LAUNCH(gridFor(n, kBlock), kBlock, 0, stream, krn_calcGasTransmission)(in, reference, out, n,
                                                                                    base, factor);
}

int cuCalcGasConcentration(const float* in, float* out, unsigned n, float offset, float gain, float rate,
                           cudaStream_t stream) {
  return GPU_LAUNCH(gridFor(n, kBlock), kBlock, 0, stream, krn_calcGasConcentration)(in, out, n, offset, gain,
                                                                                     rate);
}
