// Launchers of binary and grey-scale morphology: erode, dilate, open and close of 0/1 masks
// and grey erode and dilate of float images, with six structuring elements (positions
// relative to the pixel computed, dx right, dy down):
//   3x3Rect  dx, dy in -1..1          3x3Cross  (0, 0), (+-1, 0), (0, +-1)
//   2x2Rect  dx, dy in 0..1           4x4Rect   dx, dy in -1..2
//   2x5Rect  dx in -2..2, dy in 0..1  5x5Ball   |dx| + |dy| <= 2
// Outside the image a binary erode reads 1 and a dilate 0; a grey erode reads +infinity and
// a grey dilate -infinity. Open (erode, then dilate) and close (dilate, then erode) run both
// stages in one launch, each stage with the same window as alone (not mirrored) and reading
// its own outside value, as two launches would. Input and output share one pitch and must
// be different buffers.
#pragma once

#include "gpu/runtime.hpp"
#include "kernels/kernels_export.h"

extern "C" {
KERNELS_EXPORT int cuBinErode3x3Rect(const unsigned* in, unsigned* out, unsigned width, unsigned height,
                                     unsigned pitch, cudaStream_t stream);
KERNELS_EXPORT int cuBinDilate3x3Rect(const unsigned* in, unsigned* out, unsigned width, unsigned height,
                                      unsigned pitch, cudaStream_t stream);
KERNELS_EXPORT int cuBinOpen3x3Rect(const unsigned* in, unsigned* out, unsigned width, unsigned height,
                                    unsigned pitch, cudaStream_t stream);
KERNELS_EXPORT int cuBinClose3x3Rect(const unsigned* in, unsigned* out, unsigned width, unsigned height,
                                     unsigned pitch, cudaStream_t stream);
KERNELS_EXPORT int cuBinErode3x3Cross(const unsigned* in, unsigned* out, unsigned width, unsigned height,
                                      unsigned pitch, cudaStream_t stream);
KERNELS_EXPORT int cuBinDilate3x3Cross(const unsigned* in, unsigned* out, unsigned width, unsigned height,
                                       unsigned pitch, cudaStream_t stream);
KERNELS_EXPORT int cuBinOpen3x3Cross(const unsigned* in, unsigned* out, unsigned width, unsigned height,
                                     unsigned pitch, cudaStream_t stream);
KERNELS_EXPORT int cuBinClose3x3Cross(const unsigned* in, unsigned* out, unsigned width, unsigned height,
                                      unsigned pitch, cudaStream_t stream);
KERNELS_EXPORT int cuBinErode2x2Rect(const unsigned* in, unsigned* out, unsigned width, unsigned height,
                                     unsigned pitch, cudaStream_t stream);
KERNELS_EXPORT int cuBinDilate2x2Rect(const unsigned* in, unsigned* out, unsigned width, unsigned height,
                                      unsigned pitch, cudaStream_t stream);
KERNELS_EXPORT int cuBinOpen2x2Rect(const unsigned* in, unsigned* out, unsigned width, unsigned height,
                                    unsigned pitch, cudaStream_t stream);
KERNELS_EXPORT int cuBinClose2x2Rect(const unsigned* in, unsigned* out, unsigned width, unsigned height,
                                     unsigned pitch, cudaStream_t stream);
KERNELS_EXPORT int cuBinErode4x4Rect(const unsigned* in, unsigned* out, unsigned width, unsigned height,
                                     unsigned pitch, cudaStream_t stream);
KERNELS_EXPORT int cuBinDilate4x4Rect(const unsigned* in, unsigned* out, unsigned width, unsigned height,
                                      unsigned pitch, cudaStream_t stream);
KERNELS_EXPORT int cuBinOpen4x4Rect(const unsigned* in, unsigned* out, unsigned width, unsigned height,
                                    unsigned pitch, cudaStream_t stream);
KERNELS_EXPORT int cuBinClose4x4Rect(const unsigned* in, unsigned* out, unsigned width, unsigned height,
                                     unsigned pitch, cudaStream_t stream);
KERNELS_EXPORT int cuBinErode2x5Rect(const unsigned* in, unsigned* out, unsigned width, unsigned height,
                                     unsigned pitch, cudaStream_t stream);
KERNELS_EXPORT int cuBinDilate2x5Rect(const unsigned* in, unsigned* out, unsigned width, unsigned height,
                                      unsigned pitch, cudaStream_t stream);
KERNELS_EXPORT int cuBinOpen2x5Rect(const unsigned* in, unsigned* out, unsigned width, unsigned height,
                                    unsigned pitch, cudaStream_t stream);
KERNELS_EXPORT int cuBinClose2x5Rect(const unsigned* in, unsigned* out, unsigned width, unsigned height,
                                     unsigned pitch, cudaStream_t stream);
KERNELS_EXPORT int cuBinErode5x5Ball(const unsigned* in, unsigned* out, unsigned width, unsigned height,
                                     unsigned pitch, cudaStream_t stream);
KERNELS_EXPORT int cuBinDilate5x5Ball(const unsigned* in, unsigned* out, unsigned width, unsigned height,
                                      unsigned pitch, cudaStream_t stream);
KERNELS_EXPORT int cuBinOpen5x5Ball(const unsigned* in, unsigned* out, unsigned width, unsigned height,
                                    unsigned pitch, cudaStream_t stream);
KERNELS_EXPORT int cuBinClose5x5Ball(const unsigned* in, unsigned* out, unsigned width, unsigned height,
                                     unsigned pitch, cudaStream_t stream);

KERNELS_EXPORT int cuGsErode4x4Rect(const float* in, float* out, unsigned width, unsigned height,
                                    unsigned pitch, cudaStream_t stream);
KERNELS_EXPORT int cuGsDilate4x4Rect(const float* in, float* out, unsigned width, unsigned height,
                                     unsigned pitch, cudaStream_t stream);
KERNELS_EXPORT int cuGsErode3x3Cross(const float* in, float* out, unsigned width, unsigned height,
                                     unsigned pitch, cudaStream_t stream);
KERNELS_EXPORT int cuGsDilate3x3Cross(const float* in, float* out, unsigned width, unsigned height,
                                      unsigned pitch, cudaStream_t stream);
KERNELS_EXPORT int cuGsErode5x5Ball(const float* in, float* out, unsigned width, unsigned height,
                                    unsigned pitch, cudaStream_t stream);
KERNELS_EXPORT int cuGsDilate5x5Ball(const float* in, float* out, unsigned width, unsigned height,
                                     unsigned pitch, cudaStream_t stream);
}
