// Kernels of the text overlay: a blended background box and a batch of glyph bitmaps.
#pragma once

#include "gpu/runtime.hpp"

namespace fontgpu {

// A rectangle of image pixels, x0 <= x < x1 and y0 <= y < y1, already clipped to the image.
struct Rect {
  int x0, y0, x1, y1;
};

// A glyph bitmap (one coverage byte per pixel, rows `width` apart) placed at (x, y).
struct GlyphQuad {
  const unsigned char* bitmap;
  int x, y, width, height;
};

// Glyphs drawn by one launch; passed by value, so nothing on the host must outlive the call.
constexpr int kBatchSize = 32;
struct GlyphBatch {
  GlyphQuad quad[kBatchSize];
  int count;
};

// `floats`: the image holds four floats per pixel, else four bytes. Colours are clamped to
// 0..255. Both return the launch status.
cudaError_t fillBox(void* image, bool floats, unsigned width, Rect box, float4 color, cudaStream_t stream);
cudaError_t drawGlyphs(void* image, bool floats, unsigned width, Rect box, const GlyphBatch& batch,
                       float4 color, cudaStream_t stream);

}  // namespace fontgpu
