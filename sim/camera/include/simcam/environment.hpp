// Simulated cameras set up from environment settings, for whole-program runs.
#pragma once

#include <string>

#include "simcam/device_table.hpp"

namespace SimCam {

// SIMCAM_DEVICES  nodes under /dev and their cameras, "video0=DRS,video1=See3CAM_CU20" (the default)
// SIMCAM_SOURCE   frame source of every camera: "pattern" (default) or "silent"
// SIMCAM_FPS      frames per second for every camera instead of its frame interval
// SIMCAM_STALL_AFTER  frames after which every camera stalls
// SIMCAM_STALL_FILE   a file listing the nodes ("video0") that stall while listed
// SIMCAM_SCENE, SIMCAM_SHUTTER_WORD  settings of the "scene" source (see makeSceneSource)
struct Settings {
  std::string devices = "video0=DRS,video1=See3CAM_CU20";
  std::string source = "pattern";
  std::string fps;
  std::string stallAfter;
  std::string stallFile;
};

Settings settingsFromEnvironment();
// Adds the configured nodes to `table`; on a fault adds nothing and returns the reason.
std::string configure(DeviceTable& table, const Settings& settings);

}  // namespace SimCam
