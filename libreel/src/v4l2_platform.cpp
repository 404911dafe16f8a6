// The built-in V4L2 platform: lists "/dev/video*", drops link aliases, probes each node.
#include "v4l2_platform.hpp"

#include <algorithm>

#include "reel/system_calls.hpp"
#include "reel/v4l2_device.hpp"

namespace KRL {

namespace {
const char* const kDevFolder = "/dev";
const std::string kDevPrefix = "/dev/";

// Made when the library loads, before any plug-in, so it is always the first platform.
V4L2Platform builtInPlatform;
}  // namespace

V4L2Platform::V4L2Platform() : IVideoPlatform("V4L2", "Stelvo", "0.1.0-1") {}

std::vector<std::shared_ptr<IVideoDevice>> V4L2Platform::getDevices() {
  std::vector<std::shared_ptr<IVideoDevice>> devices;
  std::vector<std::string> names;
  if (!systemCalls().listFolder(kDevFolder, names)) return devices;

  std::vector<std::string> paths;
  for (const auto& name : names) {
    if (name.compare(0, 5, "video") == 0) paths.push_back(kDevPrefix + name);
  }

  // A link to a node that is itself listed is an alias of that node: keep the node only.
  std::vector<std::string> kept;
  for (const auto& path : paths) {
    char link[64];
    const ssize_t length = systemCalls().readlink(path.c_str(), link, sizeof(link) - 1);
    if (length >= 0) {
      const std::string text(link, static_cast<size_t>(length));
      const std::string target = (!text.empty() && text[0] == '/') ? text : kDevPrefix + text;
      if (std::find(paths.begin(), paths.end(), target) != paths.end()) continue;
    }
    kept.push_back(path);
  }

  for (const auto& path : kept) {
    try {
      devices.push_back(std::make_shared<V4L2Device>(path));
    } catch (...) {
      // Not a usable capture node: skipped without a report.
    }
  }
  return devices;
}

}  // namespace KRL
