// The text overlay: FreeType rasterises each glyph once into device memory; each call lays
// the text out on the host and queues the background box and the glyph batches on the stream.
#include "cudaFont.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <new>

#include "font_kernels.hpp"
#include "loguru.hpp"

namespace {

// Draws text over an image in device memory. OverlayText and TextExtents both run layOut, which
// decodes the string, fetches glyphs through glyphFor and records where each bitmap goes. On first
// use glyphFor renders a glyph with FreeType, packs it and uploads it into memory taken from
// reserve. The FreeType face, the glyph cache and the pages are shared, so layOut runs under
// mutex_. Drawing follows after the lock is released, through pointers into the cache, so cached
// entries and pages must stay in place until the destructor runs.
constexpr std::size_t kPageBytes = 64 * 1024;
constexpr char32_t kReplacement = U'?';

// Decodes one UTF-8 sequence at `p`; malformed input yields kReplacement and moves on by one
// byte, so any byte string can be drawn.
char32_t nextCodePoint(const unsigned char*& p) {
  // The caller checks that *p is not the terminating NUL, because this read steps past whatever
  // byte it finds.
  const unsigned char lead = *p++;
  if (lead < 0x80) return lead;
  int extra = 0;
  char32_t code = 0;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    // The lead byte supplies the top bits and each continuation byte adds six more. For C3 A9,
    // code starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    code = lead & 0x07;
  } else {
    return kReplacement;
  }
  // A separate cursor keeps p just behind the lead byte until the whole sequence has proved valid,
  // so a byte that breaks a sequence is decoded again on its own.
  const unsigned char* q = p;
  for (int i = 0; i < extra; ++i, ++q) {
    if ((*q & 0xC0) != 0x80) return kReplacement;  // also stops at the terminating NUL
    code = (code << 6) | (*q & 0x3F);
  }
  p = q;
  return code;
}

long long clampTo(long long v, long long lo, long long hi) {
  return std::min(std::max(v, lo), hi);
}

// The part of [x0, x1) × [y0, y1) inside the image; false when nothing is.
bool clipToImage(long long x0, long long y0, long long x1, long long y1, std::uint32_t width,
                 std::uint32_t height, fontgpu::Rect& out) {
  // The ranges are half-open, so one that lies outside collapses to nothing. With width 640, [-5,
  // 10) becomes [0, 10), while [640, 700) becomes [640, 640) and yields false with `out`
  // untouched.
  x0 = clampTo(x0, 0, width);
  x1 = clampTo(x1, 0, width);
  y0 = clampTo(y0, 0, height);
  y1 = clampTo(y1, 0, height);
  if (x0 >= x1 || y0 >= y1) return false;
  out = {static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1), static_cast<int>(y1)};
  return true;
}

}  // namespace

cudaFont* cudaFont::Create(const char* font, float size) {
  // The size test is written as a negated range so that NaN, which fails every comparison, is
  // rejected too.
  if (font == nullptr || !(size >= 1.0f && size <= 1024.0f)) {
    LOG_F(ERROR, "cudaFont: invalid font file or size %.1f", size);
    return nullptr;
  }
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) {
    LOG_F(ERROR, "cudaFont: FreeType could not be initialised");
    return nullptr;
  }
  FT_Face face = nullptr;
  if (FT_New_Face(library, font, 0, &face) != 0) {
    LOG_F(ERROR, "cudaFont: cannot load font '%s'", font);
    FT_Done_FreeType(library);
    return nullptr;
  }
  // A width of 0 tells FreeType to use the height for both. The size is rounded to whole pixels,
  // so 12.5 selects 13.
  if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(std::lround(size))) != 0) {
    LOG_F(ERROR, "cudaFont: font '%s' has no size %.1f", font, size);
    FT_Done_Face(face);
    FT_Done_FreeType(library);
    return nullptr;
  }
  cudaFont* created = new (std::nothrow) cudaFont(library, face, size);
  // The object takes over the face and the library only once it exists; if the allocation fails,
  // both are still released here, the face before its library.
  if (created == nullptr) {
    FT_Done_Face(face);
    FT_Done_FreeType(library);
  }
  return created;
}

cudaFont::cudaFont(FT_LibraryRec_* library, FT_FaceRec_* face, float size)
    : library_(library), face_(face), size_(size) {
  const FT_Size_Metrics& metrics = face_->size->metrics;
  // FreeType gives these metrics in 1/64 pixel, so a height of 1216 becomes 19 pixels. The line
  // height is kept at 1 or more so that a newline moves down.
  ascender_ = static_cast<int>(metrics.ascender >> 6);
  lineHeight_ = std::max(1, static_cast<int>(metrics.height >> 6));
}

cudaFont::~cudaFont() {
  // cudaFree waits for queued work, so no draw still reads a freed page.
  for (const Page& page : pages_) cudaFree(page.memory);
  FT_Done_Face(face_);
  FT_Done_FreeType(library_);
}

unsigned char* cudaFont::reserve(std::size_t bytes) {
  // Only the last page is tried. With 65000 of 65536 bytes used, a request for 1000 finds 536 left
  // and opens a new page; a bitmap larger than kPageBytes gets a page of exactly its own size.
  if (pages_.empty() || pages_.back().capacity - pages_.back().used < bytes) {
    Page page;
    page.capacity = std::max(kPageBytes, bytes);
    if (cudaMalloc(&page.memory, page.capacity) != cudaSuccess) return nullptr;
    pages_.push_back(page);
  }
  Page& page = pages_.back();
  unsigned char* at = page.memory + page.used;
  page.used += bytes;
  return at;
}

const cudaFont::Glyph* cudaFont::glyphFor(char32_t code) {
  const auto cached = glyphs_.find(code);
  if (cached != glyphs_.end()) return &cached->second;

  // A character that fails to load is drawn as kReplacement. The test for kReplacement itself ends
  // the recursion when even that cannot be loaded.
  if (FT_Load_Char(face_, code, FT_LOAD_RENDER) != 0)
    return code == kReplacement ? nullptr : glyphFor(kReplacement);
  const FT_GlyphSlot slot = face_->glyph;
  const FT_Bitmap& bitmap = slot->bitmap;
  Glyph glyph;
  glyph.left = slot->bitmap_left;
  glyph.top = slot->bitmap_top;
  glyph.advance = static_cast<int>(slot->advance.x >> 6);
  if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY && bitmap.width > 0 && bitmap.rows > 0) {
    glyph.width = static_cast<int>(bitmap.width);
    glyph.height = static_cast<int>(bitmap.rows);
    // The kernels expect rows exactly `width` bytes apart, whereas FreeType's rows are `pitch`
    // bytes apart, so the rows are copied one by one.
    std::vector<unsigned char> packed(static_cast<std::size_t>(glyph.width) * glyph.height);
    for (int row = 0; row < glyph.height; ++row)
      std::copy_n(bitmap.buffer + static_cast<std::ptrdiff_t>(row) * bitmap.pitch, glyph.width,
                  packed.begin() + static_cast<std::ptrdiff_t>(row) * glyph.width);
    unsigned char* device = reserve(packed.size());
    // A plain copy: it waits for queued work, but only the first use of a glyph pays for it.
    if (device == nullptr ||
        cudaMemcpy(device, packed.data(), packed.size(), cudaMemcpyHostToDevice) != cudaSuccess)
      return nullptr;
    glyph.bitmap = device;
  }
  // Reached only after a successful upload or for a glyph without pixels, so a failed upload is
  // not cached and the next use tries again.
  return &glyphs_.emplace(code, glyph).first->second;
}

// Places the text with its top left corner at (x, y); callers hold mutex_. False means a glyph
// could not be obtained, and the partly filled layout is then discarded.
bool cudaFont::layOut(const char* text, long long x, long long y, Layout& layout) {
  long long penX = x;
  long long baseline = y + ascender_;
  long long right = x;
  int lines = 1;
  layout.x0 = x;
  layout.y0 = y;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    const char32_t code = nextCodePoint(p);
    if (code == U'\n') {
      penX = x;
      baseline += lineHeight_;
      ++lines;
      continue;
    }
    const Glyph* glyph = glyphFor(code);
    if (glyph == nullptr) return false;
    if (glyph->bitmap != nullptr) {
      // `top` counts upwards from the baseline: with y = 100, an ascender of 15 and a top of 12,
      // the bitmap starts at row 103.
      const Placed placed{glyph, penX + glyph->left, baseline - glyph->top};
      layout.glyphs.push_back(placed);
      layout.x0 = std::min(layout.x0, placed.x);
      layout.y0 = std::min(layout.y0, placed.y);
      right = std::max(right, placed.x + glyph->width);
    }
    penX += glyph->advance;
    // The pen position counts as well as the bitmaps, so trailing spaces widen the box.
    right = std::max(right, penX);
  }
  layout.x1 = right;
  layout.y1 = y + static_cast<long long>(lines) * lineHeight_;
  for (const Placed& placed : layout.glyphs) layout.y1 = std::max(layout.y1, placed.y + placed.glyph->height);
  return true;
}

cudaFont::Box cudaFont::TextExtents(const char* text, int x, int y) {
  if (text == nullptr || *text == 0) return {x, y, 0, 0};
  Layout layout;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!layOut(text, x, y, layout)) return {x, y, 0, 0};
  }
  auto toInt = [](long long v) { return static_cast<int>(clampTo(v, INT32_MIN, INT32_MAX)); };
  return {toInt(layout.x0), toInt(layout.y0), toInt(layout.x1 - layout.x0), toInt(layout.y1 - layout.y0)};
}

// Returns true for empty text and for text wholly outside the image, since nothing needs drawing.
// A false result can come after the background or earlier batches have been queued.
bool cudaFont::OverlayText(void* image, imageFormat format, std::uint32_t width, std::uint32_t height,
                           const char* text, int x, int y, const float4& color, const float4& background,
                           int backgroundPadding, cudaStream_t stream) {
  if (image == nullptr || text == nullptr || width == 0 || height == 0) return false;
  if (format != IMAGE_RGBA8 && format != IMAGE_RGBA32F) {
    LOG_F(ERROR, "cudaFont: image format %d is not supported", static_cast<int>(format));
    return false;
  }
  if (*text == 0) return true;
  const bool floats = format == IMAGE_RGBA32F;

  Layout layout;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!layOut(text, x, y, layout)) return false;
  }

  if (background.w > 0.0f) {
    const long long pad = std::max(0, backgroundPadding);
    fontgpu::Rect box;
    if (clipToImage(layout.x0 - pad, layout.y0 - pad, layout.x1 + pad, layout.y1 + pad, width, height, box) &&
        fontgpu::fillBox(image, floats, width, box, background, stream) != cudaSuccess)
      return false;
  }

  // Glyphs go in batches of neighbours; each batch is drawn over the clipped box they span.
  fontgpu::GlyphBatch batch{};
  long long x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  auto flush = [&]() {
    fontgpu::Rect box;
    const bool visible = batch.count > 0 && clipToImage(x0, y0, x1, y1, width, height, box);
    const bool ok =
        !visible || fontgpu::drawGlyphs(image, floats, width, box, batch, color, stream) == cudaSuccess;
    batch.count = 0;
    return ok;
  };
  for (const Placed& placed : layout.glyphs) {
    const Glyph& glyph = *placed.glyph;
    fontgpu::Rect unused;
    if (!clipToImage(placed.x, placed.y, placed.x + glyph.width, placed.y + glyph.height, width, height,
                     unused))
      continue;
    // A full batch is drawn before the next glyph is added, so 33 visible glyphs make one launch
    // of 32 and a final one of 1.
    if (batch.count == fontgpu::kBatchSize && !flush()) return false;
    if (batch.count == 0) {
      x0 = placed.x;
      y0 = placed.y;
      x1 = placed.x + glyph.width;
      y1 = placed.y + glyph.height;
    } else {
      x0 = std::min(x0, placed.x);
      y0 = std::min(y0, placed.y);
      x1 = std::max(x1, placed.x + glyph.width);
      y1 = std::max(y1, placed.y + glyph.height);
    }
    // Visible glyphs lie within the image, so their positions fit an int.
    batch.quad[batch.count++] = {glyph.bitmap, static_cast<int>(placed.x), static_cast<int>(placed.y),
                                 glyph.width, glyph.height};
  }
  return flush();
}
