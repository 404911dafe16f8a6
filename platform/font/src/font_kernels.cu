// Text overlay kernels: one thread per image pixel of the box being drawn, blending the
// background colour or the glyphs' coverage into RGBA bytes or floats.
#include "font_kernels.hpp"

namespace {

constexpr unsigned kBlockSide = 16;

__host__ __device__ inline unsigned divUp(unsigned n, unsigned d) {
  return (n + d - 1) / d;
}

__device__ inline float clamp255(float v) {
  return v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v);
}

__device__ inline unsigned char toByte(float v) {
  return static_cast<unsigned char>(clamp255(v) + 0.5f);
}

// Blends `color` over the pixel with opacity a in 0..1; the pixel's own alpha moves toward
// opaque as paint covers it.
__device__ inline void blend(uchar4* p, float4 color, float a) {
  uchar4 d = *p;
  d.x = toByte(d.x + (color.x - d.x) * a);
  d.y = toByte(d.y + (color.y - d.y) * a);
  d.z = toByte(d.z + (color.z - d.z) * a);
  d.w = toByte(d.w + (255.0f - d.w) * a);
  *p = d;
}

__device__ inline void blend(float4* p, float4 color, float a) {
  float4 d = *p;
  d.x = d.x + (color.x - d.x) * a;
  d.y = d.y + (color.y - d.y) * a;
  d.z = d.z + (color.z - d.z) * a;
  d.w = d.w + (255.0f - d.w) * a;
  *p = d;
}

// The pixel of the box this thread draws, or false when it lies past the box.
__device__ inline bool boxPixel(fontgpu::Rect box, int& x, int& y) {
  x = box.x0 + static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  y = box.y0 + static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
  return x < box.x1 && y < box.y1;
}

template <class Pixel>
__device__ void fillBoxPixel(Pixel* image, unsigned width, fontgpu::Rect box, float4 color) {
  int x, y;
  if (!boxPixel(box, x, y)) return;
  blend(image + static_cast<size_t>(y) * width + x, color, color.w / 255.0f);
}

// Overlapping glyphs (a negative bearing) take the stronger coverage, so the result does
// not depend on which thread runs first.
template <class Pixel>
__device__ void drawGlyphsPixel(Pixel* image, unsigned width, fontgpu::Rect box,
                                const fontgpu::GlyphBatch& batch, float4 color) {
  int x, y;
  if (!boxPixel(box, x, y)) return;
  unsigned coverage = 0;
  for (int i = 0; i < batch.count; ++i) {
    const fontgpu::GlyphQuad& q = batch.quad[i];
    const int gx = x - q.x;
    const int gy = y - q.y;
    if (gx < 0 || gy < 0 || gx >= q.width || gy >= q.height) continue;
    coverage = max(coverage, static_cast<unsigned>(q.bitmap[gy * q.width + gx]));
  }
  if (coverage == 0) return;
  blend(image + static_cast<size_t>(y) * width + x, color, (coverage / 255.0f) * (color.w / 255.0f));
}

}  // namespace

__global__ void krn_fontFillBox_rgba8(uchar4* image, unsigned width, fontgpu::Rect box, float4 color) {
  fillBoxPixel(image, width, box, color);
}
__global__ void krn_fontFillBox_rgba32f(float4* image, unsigned width, fontgpu::Rect box, float4 color) {
  fillBoxPixel(image, width, box, color);
}
__global__ void krn_fontGlyphs_rgba8(uchar4* image, unsigned width, fontgpu::Rect box,
                                     fontgpu::GlyphBatch batch, float4 color) {
  drawGlyphsPixel(image, width, box, batch, color);
}
__global__ void krn_fontGlyphs_rgba32f(float4* image, unsigned width, fontgpu::Rect box,
                                       fontgpu::GlyphBatch batch, float4 color) {
  drawGlyphsPixel(image, width, box, batch, color);
}

namespace fontgpu {
namespace {

dim3 gridOver(Rect box) {
  return dim3(divUp(static_cast<unsigned>(box.x1 - box.x0), kBlockSide),
              divUp(static_cast<unsigned>(box.y1 - box.y0), kBlockSide));
}

float4 clamped(float4 c) {
  auto clampHost = [](float v) { return v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v); };
  return make_float4(clampHost(c.x), clampHost(c.y), clampHost(c.z), clampHost(c.w));
}

}  // namespace

cudaError_t fillBox(void* image, bool floats, unsigned width, Rect box, float4 color, cudaStream_t stream) {
  const dim3 block(kBlockSide, kBlockSide);
  color = clamped(color);
  if (floats)
    return GPU_LAUNCH(gridOver(box), block, 0, stream, krn_fontFillBox_rgba32f)(static_cast<float4*>(image),
                                                                                width, box, color);
  return GPU_LAUNCH(gridOver(box), block, 0, stream, krn_fontFillBox_rgba8)(static_cast<uchar4*>(image),
                                                                            width, box, color);
}

cudaError_t drawGlyphs(void* image, bool floats, unsigned width, Rect box, const GlyphBatch& batch,
                       float4 color, cudaStream_t stream) {
  const dim3 block(kBlockSide, kBlockSide);
  color = clamped(color);
  if (floats)
    return GPU_LAUNCH(gridOver(box), block, 0, stream, krn_fontGlyphs_rgba32f)(static_cast<float4*>(image),
                                                                               width, box, batch, color);
  return GPU_LAUNCH(gridOver(box), block, 0, stream, krn_fontGlyphs_rgba8)(static_cast<uchar4*>(image), width,
                                                                           box, batch, color);
}

}  // namespace fontgpu
