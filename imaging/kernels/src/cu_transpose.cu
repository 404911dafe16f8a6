// Transposition of a float image through a shared-memory tile, 16 x 16 blocks over the input.
#include "image_helpers.cuh"
#include "kernels/cu_transpose.h"

using namespace kernels;

__global__ void krn_transpose_f(const float* in, float* out, unsigned width, unsigned height,
                                unsigned inPitch, unsigned outPitch) {
  transposeTile(in, width, height, inPitch,
                [=](unsigned x, unsigned y, float v) { out[x * outPitch + y] = v; });
}
GPU_KERNEL_TRAITS(GPU_PHASES, krn_transpose_f);

int cuTranspose_f(const float* in, float* out, unsigned width, unsigned height, unsigned inPitch,
                  unsigned outPitch, cudaStream_t stream) {
  const dim3 block = tileBlock();
  return GPU_LAUNCH(gridFor2D(width, height, block), block, 0, stream, krn_transpose_f)(
      in, out, width, height, inPitch, outPitch);
}
