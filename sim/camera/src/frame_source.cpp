// The test-pattern frame source.
#include "simcam/frame_source.hpp"

#include <linux/videodev2.h>

#include <cstring>

namespace SimCam {

// Draws the test pattern and makes frame sources by name. TestPattern::render picks one of three
// painters from the layout, and these keep no state: a picture depends only on the layout and the
// sequence number, so the same number gives the same frame again.
FrameSource::~FrameSource() = default;

namespace {

// 75 % colour bars: white, yellow, cyan, green, magenta, red, blue, black.
const YuvColour kBars[8] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
                            {84, 184, 198},  {65, 100, 212}, {35, 212, 114}, {16, 128, 128}};

constexpr uint32_t kBarWidth = 16;

// The stripe moves 8 pixels a frame and is cut off at the right edge, not wrapped. At width 320,
// frame 39 starts it at 312 and shows 8 of its 16 pixels; frame 40 starts at 0 again. `width` must
// not be zero.
bool inStripe(uint32_t x, uint32_t width, uint64_t sequence) {
  const uint32_t start = static_cast<uint32_t>((sequence * 8) % width);
  return x >= start && x < start + kBarWidth;
}

void renderWords(const FrameLayout& layout, uint64_t sequence, uint8_t* dst) {
  for (uint32_t y = 0; y < layout.height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(dst + static_cast<size_t>(y) * layout.bytesPerLine);
    for (uint32_t x = 0; x < layout.width; ++x) {
      // The two ramps stay below 12000 and 3000, so their sum never reaches the stripe's 16000. In
      // a 320x240 frame the last pixel is 11962 + 2987 = 14949.
      uint32_t value = x * 12000 / layout.width + y * 3000 / layout.height;
      if (inStripe(x, layout.width, sequence)) value = TestPattern::kMaxValue;
      row[x] = value;
    }
  }
  // Written after the loop, which would otherwise overwrite the counter with the first pixel.
  reinterpret_cast<uint32_t*>(dst)[0] = static_cast<uint32_t>(sequence % TestPattern::kCounterModulo);
}

void renderUyvy(const FrameLayout& layout, uint64_t sequence, uint8_t* dst) {
  // Rounded up so that x / barSpan stays within the 8 bars: width 100 gives 13, and 99 / 13 is 7,
  // where a span of 12 would give 8.
  const uint32_t barSpan = (layout.width + 7) / 8;
  for (uint32_t y = 0; y < layout.height; ++y) {
    uint8_t* row = dst + static_cast<size_t>(y) * layout.bytesPerLine;
    // Two pixels share one U and one V, so they are written as a pair of 4 bytes; the last column
    // of an odd width is left alone.
    for (uint32_t x = 0; x + 1 < layout.width; x += 2) {
      const YuvColour& c = kBars[x / barSpan];
      const bool stripe = inStripe(x, layout.width, sequence);
      uint8_t* pair = row + static_cast<size_t>(x) * 2;
      pair[0] = stripe ? 128 : c.u;
      pair[1] = stripe ? kStripeLuma : c.y;
      pair[2] = stripe ? 128 : c.v;
      pair[3] = stripe ? kStripeLuma : c.y;
    }
  }
}

void renderBytes(const FrameLayout& layout, uint64_t sequence, uint8_t* dst) {
  // The sum wraps at 256: byte 10 of frame 250 is 4.
  for (uint32_t i = 0; i < layout.sizeImage; ++i) dst[i] = static_cast<uint8_t>(i + sequence);
}

}  // namespace

const YuvColour* uyvyBars() {
  return kBars;
}

bool TestPattern::render(const FrameLayout& layout, uint64_t sequence, uint8_t* dst) {
  // Both sizes are divisors further on, so an empty layout counts as having no frame.
  if (layout.width == 0 || layout.height == 0) return false;
  // Taken from the line length, so any format with 4 bytes per pixel gets the word ramps, whatever
  // its code.
  const uint32_t bytesPerPixel = layout.bytesPerLine / layout.width;
  if (bytesPerPixel == 4) {
    renderWords(layout, sequence, dst);
  } else if (layout.fourcc == V4L2_PIX_FMT_UYVY) {
    renderUyvy(layout, sequence, dst);
  } else {
    renderBytes(layout, sequence, dst);
  }
  return true;
}

// `error` may be null for an unknown name; for "scene" it is handed on as it is.
std::unique_ptr<FrameSource> makeFrameSource(const std::string& name, std::string* error) {
  if (name == "pattern") return std::make_unique<TestPattern>();
  if (name == "silent") return std::make_unique<SilentSource>();
  if (name == "scene") return makeSceneSource(error);
  if (error != nullptr) *error = "unknown frame source \"" + name + "\" (pattern, silent, scene)";
  return nullptr;
}

}  // namespace SimCam
