// Launchers that turn a float IR map into a heat-map image through a logistic window:
// grey levels or a five-segment colour ramp.
#pragma once

#include "gpu/runtime.hpp"
#include "kernels/kernels_export.h"

extern "C" {
// t = 12 (x - low) / (high - low) - 6; out = trunc(255 / (1 + e^-t)): about 0.6 at low,
// 127 half-way, about 254 at high. NaN gives 0.
KERNELS_EXPORT int cuConvIR14toMono8(const float* in, unsigned char* out, unsigned n, float low, float high,
                                     cudaStream_t stream);
// The same t; v = trunc(1275 / (1 + e^-t)) walks black, blue, cyan, green, yellow, white;
// out holds R, G, B and 1 per pixel.
KERNELS_EXPORT int cuConvIR14toHMap(const float* in, unsigned char* out, unsigned n, float low, float high,
                                    cudaStream_t stream);
}
