// Frame source that serves the synthetic scene live: raw IR frames to the thermal core's
// 320 x 240 word format, visible frames to UYVY formats of any size.
#include <linux/videodev2.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "simcam/frame_source.hpp"
#include "simscene/options.hpp"
#include "simscene/scene.hpp"

namespace SimCam {

namespace {

class SceneSource : public FrameSource {
public:
  explicit SceneSource(SimScene::SceneConfig const& config) : _scene(config) {}

  bool render(const FrameLayout& layout, uint64_t sequence, uint8_t* dst) override {
    if (layout.fourcc == V4L2_PIX_FMT_UYVY) {
      if (layout.width % 2 != 0 || layout.bytesPerLine < layout.width * 2) return false;
      _scene.renderVisible(sequence, layout.width, layout.height, layout.bytesPerLine, dst);
      return true;
    }
    const bool irLayout = layout.width == SimScene::kIRWidth && layout.height == SimScene::kIRHeight &&
                          layout.bytesPerLine >= SimScene::kIRWidth * 4;
    if (!irLayout) return false;
    const std::vector<uint32_t> frame = _scene.renderIR(sequence);
    for (uint32_t y = 0; y < layout.height; ++y) {
      std::memcpy(dst + static_cast<size_t>(y) * layout.bytesPerLine,
                  frame.data() + static_cast<size_t>(y) * layout.width, layout.width * sizeof(uint32_t));
    }
    return true;
  }

private:
  const SimScene::Scene _scene;
};

}  // namespace

std::unique_ptr<FrameSource> makeSceneSource(std::string* error) {
  SimScene::SceneConfig config;
  const char* settings = std::getenv("SIMCAM_SCENE");
  std::string reason;
  if (settings != nullptr && !SimScene::parseOptions(settings, config, &reason)) {
    if (error != nullptr) *error = "SIMCAM_SCENE: " + reason;
    return nullptr;
  }
  return std::make_unique<SceneSource>(config);
}

}  // namespace SimCam
