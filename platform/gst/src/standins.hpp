// Types and helpers shared by the stand-in elements of the camera module's GStreamer plug-in.
#pragma once

#include <gst/gst.h>

namespace standins {

// Caps feature of the module's hardware video memory; here it only labels system memory.
constexpr const char* kNvmmFeature = "memory:NVMM";

// Passthrough element that adds (to_nvmm) or removes the NVMM feature on the caps it passes.
GType nvmm_bridge_get_type();
GstElement* make_nvmm_bridge(bool to_nvmm);

GType nvvidconv_get_type();
GType omxh264enc_get_type();
GType nvjpegenc_get_type();

// Makes a child of `bin` from `factory`; logs and returns null when the factory is missing.
GstElement* add_child(GstBin* bin, const char* factory);
// Exposes `target`'s pad `name` on `bin` as a ghost pad made from the bin's pad template.
void add_ghost(GstBin* bin, GstElement* target, const char* name);

}  // namespace standins
