// Reads the simulator's environment settings and adds the cameras they name.
#include "simcam/environment.hpp"

#include <cstdlib>
#include <sstream>

namespace SimCam {

namespace {

// Turns environment variables into a Settings value and that value into nodes of a DeviceTable.
// configure works in two passes: it first checks the numbers, the source name and the whole device
// list, returning a reason at the first fault, and only then adds nodes, so a refused setting
// leaves the table unchanged.
std::string fromEnvironment(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : fallback;
}

// The whole text must be a number: "30" passes, while "30fps", "-1" and "nan" are refused. `out`
// may be overwritten even then.
bool parseNumber(const std::string& text, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return end != nullptr && *end == '\0' && out >= 0;
}

}  // namespace

// A variable that is set but empty replaces the default too, so an empty SIMCAM_DEVICES configures
// no cameras.
Settings settingsFromEnvironment() {
  Settings settings;
  settings.devices = fromEnvironment("SIMCAM_DEVICES", settings.devices);
  settings.source = fromEnvironment("SIMCAM_SOURCE", settings.source);
  settings.fps = fromEnvironment("SIMCAM_FPS", settings.fps);
  settings.stallAfter = fromEnvironment("SIMCAM_STALL_AFTER", settings.stallAfter);
  settings.stallFile = fromEnvironment("SIMCAM_STALL_FILE", settings.stallFile);
  return settings;
}

std::string configure(DeviceTable& table, const Settings& settings) {
  // -1 means "not set". parseNumber accepts nothing below zero, so the tests for >= 0 further down
  // still let a given 0 through.
  double fps = -1;
  if (!settings.fps.empty() && !parseNumber(settings.fps, fps))
    return "SIMCAM_FPS is not a rate: " + settings.fps;
  double stall = -1;
  if (!settings.stallAfter.empty() && !parseNumber(settings.stallAfter, stall)) {
    return "SIMCAM_STALL_AFTER is not a frame count: " + settings.stallAfter;
  }
  std::string error;
  // This source is built and dropped at once, just to have a bad name reported before a node is
  // added.
  if (!makeFrameSource(settings.source, &error)) return "SIMCAM_SOURCE: " + error;

  struct Wanted {
    std::string node;
    CameraDescription camera;
  };
  std::vector<Wanted> wanted;
  std::stringstream list(settings.devices);
  std::string item;
  while (std::getline(list, item, ',')) {
    if (item.empty()) continue;
    const auto equals = item.find('=');
    if (equals == std::string::npos) return "SIMCAM_DEVICES entry without '=': " + item;
    // "video0=DRS" splits into node "video0" and card "DRS". Spaces are not trimmed, so one after
    // a comma makes the name check below fail.
    Wanted w{item.substr(0, equals), {}};
    // Only plain names beginning with "video": nothing outside the device folder is served.
    if (w.node.compare(0, 5, "video") != 0 || w.node.find('/') != std::string::npos) {
      return "SIMCAM_DEVICES node must be a name beginning with \"video\": " + w.node;
    }
    if (!cameraByName(item.substr(equals + 1), w.camera)) return "SIMCAM_DEVICES unknown camera: " + item;
    // addNode keeps the first entry of a path, so the camera of a repeated name could not be
    // opened.
    for (const auto& other : wanted) {
      if (other.node == w.node) return "SIMCAM_DEVICES names a node twice: " + w.node;
    }
    wanted.push_back(std::move(w));
  }

  // One StallFile is shared by all the nodes, each asking it for its own name.
  auto stallFile = settings.stallFile.empty() ? nullptr : std::make_shared<StallFile>(settings.stallFile);
  for (auto& w : wanted) {
    const std::string name = w.node;
    VideoNode& node =
        table.addNode("/dev/" + w.node, std::move(w.camera), makeFrameSource(settings.source, nullptr));
    if (fps >= 0) node.setFrameRate(fps);
    // The cast drops a fraction: 2.5 stalls after 2 frames.
    if (stall >= 0) node.stallAfter(static_cast<uint64_t>(stall));
    if (stallFile) node.stallWhileListed(stallFile, name);
  }
  return {};
}

}  // namespace SimCam
