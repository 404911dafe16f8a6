// The built-in platform: the V4L2 capture nodes under "/dev".
#pragma once

#include "reel/video_platform.hpp"

namespace KRL {

class V4L2Platform : public IVideoPlatform {
public:
  V4L2Platform();
  // A new device object for every usable capture node, on every call; the devices are closed.
  std::vector<std::shared_ptr<IVideoDevice>> getDevices() override;
};

}  // namespace KRL
