// rawQuelda's own GPU launchers for its heat-map image. They live in this program's
// namespace: the main kernel library has launchers of the same names with other signatures
// and other behaviour, and no binary may ever see two definitions of one name.
#pragma once

#include "gpu/runtime.hpp"

namespace TVX::Algo {

// out[i] = (float)(in[i] & 0x3FFF); no value is treated as invalid.
int cuRawDRSToFloat(const unsigned* in, float* out, unsigned n, cudaStream_t stream);

// Grey sigmoid window over the raw 14-bit values: far below `lo` 0, the window's centre 127,
// far above `hi` 255.
int cuConvIR14toMono8(const unsigned* in, unsigned char* out, unsigned n, float lo, float hi,
                      cudaStream_t stream);

// The same window coloured from blue through green and yellow to white: four bytes a pixel.
int cuConvIR14toHMap(const unsigned* in, unsigned char* out, unsigned n, float lo, float hi,
                     cudaStream_t stream);

// Mean and standard deviation of every element (non-finite ones included); returns the
// sample variance. NaN results when the statistics could not be taken.
float cuSumStats_f(const float* data, unsigned n, float* mean, float* stdDev, cudaStream_t stream);

}  // namespace TVX::Algo
