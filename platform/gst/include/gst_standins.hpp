// Lets test and demo programs find the software stand-ins for the module's GStreamer elements.
#pragma once

#include <gst/gst.h>

#include <cstdlib>
#include <string>

#if !defined(GST_STANDINS_DIR) || !defined(GST_STANDINS_PLUGIN)
#error "link the gst_standins target, which names the stand-in plug-in and its folder"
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

// For test programs, in place of gst_init: a plug-in registry of this build's own, so that no
// build shares a cache with another; GLib's slice allocator off, so that leak checks see every
// GStreamer object; and the stand-ins found through the plug-in path. GStreamer's registry
// scanner is a helper program that cannot load a sanitizer build's instrumented plug-in, so
// such a build loads the plug-in into the process itself.
inline void initForTests() {
  ::setenv("GST_REGISTRY", GST_STANDINS_DIR "/../gstreamer-registry.bin", 1);
  ::setenv("G_SLICE", "always-malloc", 1);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  gst_init(nullptr, nullptr);
  if (GstPlugin* plugin = gst_plugin_load_file(GST_STANDINS_PLUGIN, nullptr)) gst_object_unref(plugin);
#else
  usePluginPath();
  gst_init(nullptr, nullptr);
#endif
}

}  // namespace gststandins
