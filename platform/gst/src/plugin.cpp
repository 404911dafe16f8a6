// Registers the software stand-ins for the camera module's hardware GStreamer elements.
#include "standins.hpp"

// Registers the three elements in turn; the first failure stops the chain and makes the plug-in
// fail to load. Rank NONE keeps autoplugging from choosing them, so pipelines must name them.
static gboolean plugin_init(GstPlugin* plugin) {
  return gst_element_register(plugin, "nvvidconv", GST_RANK_NONE, standins::nvvidconv_get_type()) &&
         gst_element_register(plugin, "omxh264enc", GST_RANK_NONE, standins::omxh264enc_get_type()) &&
         gst_element_register(plugin, "nvjpegenc", GST_RANK_NONE, standins::nvjpegenc_get_type());
}

// GST_PLUGIN_DEFINE expands PACKAGE, so it must be defined first.
#define PACKAGE "gascam"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, nvstandins,
                  "Software stand-ins for the camera module's video converter and encoders", plugin_init,
                  "1.0.0", "Proprietary", "gascam", "gascam")
