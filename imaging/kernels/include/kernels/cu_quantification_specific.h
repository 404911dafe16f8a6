// Launchers of the radiometric steps of the gas quantification: background radiance, gas
// transmission and gas column concentration.
#pragma once

#include "gpu/runtime.hpp"
#include "kernels/kernels_export.h"

extern "C" {
// out[i] = ((in[i] - base) / divisor) + base.
KERNELS_EXPORT int cuCalcBGPlanck(const float* in, float* out, unsigned n, float base, float divisor,
                                  cudaStream_t stream);
// out[i] = (in[i] - base) / ((reference[i] - base) * factor).
KERNELS_EXPORT int cuCalcGasTransmission(const float* in, const float* reference, float* out, unsigned n,
                                         float base, float factor, cudaStream_t stream);
// out[i] = (exp(in[i] * rate) * gain) + offset.
KERNELS_EXPORT int cuCalcGasConcentration(const float* in, float* out, unsigned n, float offset, float gain,
                                          float rate, cudaStream_t stream);
}
