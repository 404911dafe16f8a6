// Where a simulated camera's frames come from: an interface, and the test-pattern source.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "simscene/scene.hpp"

namespace SimCam {

struct FrameLayout {
  uint32_t fourcc = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bytesPerLine = 0;
  uint32_t sizeImage = 0;
};

// Renders frame number `sequence` (from 0) into `dst` (layout.sizeImage bytes).
// Returning false means the source has no frame for this slot: the camera stays silent.
// Recorded raw files and a synthetic scene are further sources of this kind.
class FrameSource {
public:
  virtual ~FrameSource();
  virtual bool render(const FrameLayout& layout, uint64_t sequence, uint8_t* dst) = 0;
};

// 32-bit formats: 14-bit ramps with a moving bright bar; word 0 counts frames modulo kCounterModulo.
// UYVY: eight colour bars with a moving white stripe. Other formats: a moving byte ramp.
class TestPattern : public FrameSource {
public:
  static constexpr uint32_t kCounterModulo = 16000;
  static constexpr uint32_t kMaxValue = 16000;  // below 16383, the core's invalid-pixel mark
  bool render(const FrameLayout& layout, uint64_t sequence, uint8_t* dst) override;
};

// A camera that delivers nothing.
class SilentSource : public FrameSource {
public:
  bool render(const FrameLayout&, uint64_t, uint8_t*) override { return false; }
};

// The synthetic scene with the settings of SIMCAM_SCENE ("seed=7 plume=120,80,12,1.5"; see
// SimScene::applyOption), following the thermal core's shutter word named by
// SIMCAM_SHUTTER_WORD when set; nullptr and a reason in `error` for a malformed setting.
std::unique_ptr<FrameSource> makeSceneSource(std::string* error);
// The scene of `config`; IR frames show the closed shutter while the shared shutter word at
// `shutterWord` (see sim::ShutterWord; empty: none) says closed.
std::unique_ptr<FrameSource> makeSceneSource(SimScene::SceneConfig const& config, std::string const& shutterWord,
                                             std::string* error);

// "pattern", "silent" or "scene"; nullptr and a reason in `error` for another name.
std::unique_ptr<FrameSource> makeFrameSource(const std::string& name, std::string* error);

// Luma and chroma of the UYVY test pattern's colour bars, left to right (Y, U, V).
struct YuvColour {
  uint8_t y, u, v;
};
const YuvColour* uyvyBars();  // 8 entries
inline constexpr uint8_t kStripeLuma = 235;

}  // namespace SimCam
