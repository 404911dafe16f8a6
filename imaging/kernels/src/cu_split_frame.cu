// Split of a frame into its two transposed band images through a shared-memory tile,
// 16 x 16 blocks over the frame.
#include "image_helpers.cuh"
#include "kernels/cu_split_frame.h"

using namespace kernels;

__global__ void krn_splitFrameToBands(const float* in, unsigned width, unsigned height, unsigned inPitch,
                                      float* bandA, float* bandB, unsigned bandPitch) {
  const unsigned half = width / 2;
  transposeTile(in, width, height, inPitch, [=](unsigned x, unsigned y, float v) {
    if (x < half)
      bandA[x * bandPitch + y] = v;
    else
      bandB[(x - half) * bandPitch + y] = v;
  });
}
GPU_KERNEL_TRAITS(GPU_PHASES, krn_splitFrameToBands);

int cuSplitFrameToBands(const float* in, unsigned width, unsigned height, unsigned inPitch, float* bandA,
                        float* bandB, unsigned bandPitch, cudaStream_t stream) {
  const dim3 block = tileBlock();
  return GPU_LAUNCH(gridFor2D(width, height, block), block, 0, stream, krn_splitFrameToBands)(
      in, width, height, inPitch, bandA, bandB, bandPitch);
}
