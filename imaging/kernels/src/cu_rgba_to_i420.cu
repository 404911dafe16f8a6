// RGBA to I420 with the integer BT.601 studio-range formulas; each thread converts one
// 2 x 2 block into four lumas and one U and one V sample. Blocks of 32 x 16 threads.
#include "image_helpers.cuh"
#include "kernels/cu_rgba_to_i420.h"

using namespace kernels;

__global__ void krn_rgbaToI420(const unsigned char* rgba, unsigned char* i420, unsigned width,
                               unsigned height) {
  forEachPixel(width / 2, height / 2, [&](unsigned bx, unsigned by) {
    const uchar4* pixels = reinterpret_cast<const uchar4*>(rgba);
    int sumU = 0, sumV = 0;
    for (unsigned dy = 0; dy < 2; ++dy)
      for (unsigned dx = 0; dx < 2; ++dx) {
        const unsigned x = 2 * bx + dx, y = 2 * by + dy;
        const uchar4 p = __ldg(pixels + y * width + x);
        const int r = p.x, g = p.y, b = p.z;
        // Right shifts of negative sums are arithmetic, as on the GPU.
        i420[y * width + x] = static_cast<unsigned char>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
        sumU += (-38 * r - 74 * g + 112 * b + 128) >> 8;
        sumV += (112 * r - 94 * g - 18 * b + 128) >> 8;
      }
    const unsigned lumaBytes = width * height;
    const unsigned chroma = by * (width / 2) + bx;
    i420[lumaBytes + chroma] = static_cast<unsigned char>((sumU + 512) >> 2);
    i420[lumaBytes + lumaBytes / 4 + chroma] = static_cast<unsigned char>((sumV + 512) >> 2);
  });
}
GPU_KERNEL_TRAITS(GPU_PHASES, krn_rgbaToI420);

int cuRGBAToI420(const unsigned char* rgba, unsigned char* i420, unsigned width, unsigned height,
                 cudaStream_t stream) {
  const dim3 block(32, 16);
  return GPU_LAUNCH(gridFor2D(width / 2, height / 2, block), block, 0, stream, krn_rgbaToI420)(rgba, i420,
                                                                                               width, height);
}
