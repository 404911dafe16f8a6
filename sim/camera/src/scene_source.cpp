// Frame source that serves the synthetic scene live: raw IR frames to the thermal core's
// 320 x 240 word format, visible frames to UYVY formats of any size.
#include <linux/videodev2.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "sim_shutter/shutter_word.h"
#include "simcam/frame_source.hpp"
#include "simscene/options.hpp"
#include "simscene/scene.hpp"

namespace SimCam {

namespace {

// Answers each frame request from one of two layouts: UYVY of a size the request chooses, or
// thermal words at the one IR size. The makeSceneSource() overloads build it: the one without a
// config reads the environment and hands over to the other, which opens the shutter word and gives
// up with a null source if that is not valid. After that, render() depends only on the sequence
// number, the layout and the shutter's present state.
class SceneSource : public FrameSource {
public:
  SceneSource(SimScene::SceneConfig const& config, std::unique_ptr<sim::ShutterWord> shutter)
      : _scene(config), _shutter(std::move(shutter)) {}

  bool render(const FrameLayout& layout, uint64_t sequence, uint8_t* dst) override {
    if (layout.fourcc == V4L2_PIX_FMT_UYVY) {
      // UYVY packs two pixels into four bytes, so an odd width cannot be stored, and a width of
      // 640 needs lines of at least 1280 bytes.
      if (layout.width % 2 != 0 || layout.bytesPerLine < layout.width * 2) return false;
      _scene.renderVisible(sequence, layout.width, layout.height, layout.bytesPerLine, dst);
      return true;
    }
    const bool irLayout = layout.width == SimScene::kIRWidth && layout.height == SimScene::kIRHeight &&
                          layout.bytesPerLine >= SimScene::kIRWidth * 4;
    if (!irLayout) return false;
    // With the thermal core's shutter closed the core sees only the shutter.
    const bool closed = _shutter && _shutter->closed();
    const std::vector<uint32_t> frame = closed ? _scene.renderShutter(sequence) : _scene.renderIR(sequence);
    // Rows are copied singly because the destination's lines may be longer than the packed rows of
    // the frame.
    for (uint32_t y = 0; y < layout.height; ++y) {
      std::memcpy(dst + static_cast<size_t>(y) * layout.bytesPerLine,
                  frame.data() + static_cast<size_t>(y) * layout.width, layout.width * sizeof(uint32_t));
    }
    return true;
  }

private:
  const SimScene::Scene _scene;
  const std::unique_ptr<sim::ShutterWord> _shutter;
};

}  // namespace

std::unique_ptr<FrameSource> makeSceneSource(SimScene::SceneConfig const& config, std::string const& shutterWord,
                                             std::string* error) {
  std::unique_ptr<sim::ShutterWord> shutter;
  // An empty name means no shutter, and render() then takes the IR scene throughout.
  if (!shutterWord.empty()) {
    shutter = std::make_unique<sim::ShutterWord>(shutterWord);
    if (!shutter->valid()) {
      if (error != nullptr) *error = "shutter word " + shutter->error();
      return nullptr;
    }
  }
  return std::make_unique<SceneSource>(config, std::move(shutter));
}

std::unique_ptr<FrameSource> makeSceneSource(std::string* error) {
  SimScene::SceneConfig config;
  const char* settings = std::getenv("SIMCAM_SCENE");
  std::string reason;
  if (settings != nullptr && !SimScene::parseOptions(settings, config, &reason)) {
    if (error != nullptr) *error = "SIMCAM_SCENE: " + reason;
    return nullptr;
  }
  const char* shutterWord = std::getenv("SIMCAM_SHUTTER_WORD");
  // An unset variable becomes the empty name; the reason is collected locally so that the
  // variable's name can be put before it.
  std::unique_ptr<FrameSource> source = makeSceneSource(config, shutterWord != nullptr ? shutterWord : "", &reason);
  if (!source && error != nullptr) *error = "SIMCAM_SHUTTER_WORD: " + reason;
  return source;
}

}  // namespace SimCam
