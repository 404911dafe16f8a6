// GPU text overlay: FreeType glyphs of one font and size, blended into RGBA images on a stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "cudafont_export.h"
#include "gpu/runtime.hpp"

struct FT_LibraryRec_;
struct FT_FaceRec_;

// Pixel layouts of the images text is drawn into (the camera module's numbering).
enum imageFormat : int {
  IMAGE_RGB8 = 0,
  IMAGE_RGBA8 = 1,  // four bytes per pixel: R, G, B, A
  IMAGE_RGB32F = 2,
  IMAGE_RGBA32F = 3,  // four floats per pixel, 0..255
};

class CUDAFONT_EXPORT cudaFont {
public:
  // Loads the font file at the given size in pixels; null (and an ERROR line) when the file
  // cannot be used.
  static cudaFont* Create(const char* font, float size);
  ~cudaFont();

  cudaFont(const cudaFont&) = delete;
  cudaFont& operator=(const cudaFont&) = delete;

  // Draws UTF-8 `text` with its top-left corner at (x, y) into `image`, whose rows are
  // `width` pixels apart. Colours are RGBA in 0..255; the alpha of `color` scales the
  // glyphs' coverage. When `background` has a non-zero alpha, the text's box grown by
  // `backgroundPadding` on every side is blended with it first. Everything is clipped at the
  // image's edges. The work is queued on `stream`; the call does not wait for it. Safe to
  // call from several threads at once.
  // false: no image or text, an empty image, a format other than RGBA8 or RGBA32F, or a
  // GPU failure.
  bool OverlayText(void* image, imageFormat format, std::uint32_t width, std::uint32_t height,
                   const char* text, int x, int y, const float4& color,
                   const float4& background = make_float4(0.0f, 0.0f, 0.0f, 0.0f), int backgroundPadding = 0,
                   cudaStream_t stream = 0);

  // The box `text` drawn at (x, y) occupies in image pixels, without padding: from (x, y) the
  // widest line's advance across and one line height per line down, grown to hold any glyph
  // that reaches past it (accents above capitals, descenders). Zero size for no text.
  struct Box {
    int x, y, width, height;
  };
  Box TextExtents(const char* text, int x = 0, int y = 0);

  // Pixel size the font was loaded at.
  float GetSize() const { return size_; }

private:
  // One rasterised glyph: its coverage bitmap (one byte per pixel, rows `width` apart) in
  // device memory, where it stays until the font is destroyed.
  struct Glyph {
    const unsigned char* bitmap = nullptr;
    int width = 0;
    int height = 0;
    int left = 0;     // from the pen to the bitmap's first column
    int top = 0;      // from the baseline up to the bitmap's first row
    int advance = 0;  // pen movement to the next glyph
  };
  // Device memory the glyph bitmaps are packed into; never moved, so queued draws stay valid.
  struct Page {
    unsigned char* memory = nullptr;
    std::size_t capacity = 0;
    std::size_t used = 0;
  };
  struct Placed {
    const Glyph* glyph;
    long long x;  // image position of the bitmap's top-left pixel
    long long y;
  };
  struct Layout {
    std::vector<Placed> glyphs;
    long long x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // the text's box
  };

  cudaFont(FT_LibraryRec_* library, FT_FaceRec_* face, float size);
  // Both with mutex_ held.
  const Glyph* glyphFor(char32_t code);
  bool layOut(const char* text, long long x, long long y, Layout& layout);
  unsigned char* reserve(std::size_t bytes);

  FT_LibraryRec_* library_;
  FT_FaceRec_* face_;
  float size_;
  int ascender_;      // baseline below the top of a line
  int lineHeight_;    // distance between baselines, also the height of a line's box
  std::mutex mutex_;  // FreeType, the glyph cache and the pages
  std::unordered_map<char32_t, Glyph> glyphs_;
  std::vector<Page> pages_;
};
