// Lets a test or demo program find the software stand-ins for the module's GStreamer elements.
#pragma once

#include <cstdlib>
#include <string>

#ifndef GST_STANDINS_DIR
#error "link the gst_standins target, which names the folder of the stand-in plug-in"
#endif

namespace gststandins {

// Puts the stand-in plug-in's folder first on GStreamer's plug-in path. Call before gst_init.
inline void usePluginPath() {
  std::string path = GST_STANDINS_DIR;
  if (const char* old = std::getenv("GST_PLUGIN_PATH"); old && *old) {
    if (std::string(old).find(path) != std::string::npos) return;
    path += ":";
    path += old;
  }
  ::setenv("GST_PLUGIN_PATH", path.c_str(), 1);
}

}  // namespace gststandins
