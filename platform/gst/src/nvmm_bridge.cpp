// Passthrough element that moves video caps into or out of the NVMM memory feature, so
// software elements can stand where the module's hardware elements exchange NVMM buffers.
#include "standins.hpp"

#include <gst/base/gstbasetransform.h>

namespace standins {

// One type serves both directions; the flag says whether the source pad (TRUE) or the sink pad
// (FALSE) carries the NVMM label.
struct NvmmBridge {
  GstBaseTransform parent;
  gboolean to_nvmm;
};
struct NvmmBridgeClass {
  GstBaseTransformClass parent_class;
};

// Any caps are allowed here; the real limits come from transform_caps() and the neighbouring
// elements.
static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

// Given the caps on one pad, named by the direction, returns those possible on the other. The
// caller owns the result.
static GstCaps* transform_caps(GstBaseTransform* trans, GstPadDirection direction, GstCaps* caps,
                               GstCaps* filter) {
  auto* self = reinterpret_cast<NvmmBridge*>(trans);
  // ANY has no structures to relabel, so it passes as it is.
  if (gst_caps_is_any(caps)) return gst_caps_ref(caps);
  // Caps flowing downstream gain the feature when moving into NVMM; caps asked about from
  // downstream lose it, and the other way round when moving out.
  const bool add = (direction == GST_PAD_SINK) == (self->to_nvmm != FALSE);
  GstCaps* out = gst_caps_copy(caps);
  for (guint i = 0; i < gst_caps_get_size(out); ++i) {
    // Null features mean plain system memory. The caps take ownership of the new features object.
    gst_caps_set_features(out, i, add ? gst_caps_features_new(kNvmmFeature, nullptr) : nullptr);
  }
  // Entries that differed only in their memory feature are now equal and can be merged.
  out = gst_caps_simplify(out);
  if (filter) {
    // Keeps the filter's order, which expresses the caller's preference.
    GstCaps* filtered = gst_caps_intersect_full(filter, out, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(out);
    out = filtered;
  }
  return out;
}

G_DEFINE_TYPE(NvmmBridge, nvmm_bridge, GST_TYPE_BASE_TRANSFORM)

static void nvmm_bridge_class_init(NvmmBridgeClass* klass) {
  auto* element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "NVMM caps bridge", "Filter/Video",
                                        "Labels system-memory video as NVMM video or back", "gascam");
  GST_BASE_TRANSFORM_CLASS(klass)->transform_caps = transform_caps;
}

static void nvmm_bridge_init(NvmmBridge* self) {
  self->to_nvmm = TRUE;
  // Buffers go through untouched; only the caps differ between the two pads.
  gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(self), TRUE);
}

// The direction is set right after creation, before the element has pads linked or caps to
// negotiate. The reference returned is floating, for the bin to take over.
GstElement* make_nvmm_bridge(bool to_nvmm) {
  auto* self = static_cast<NvmmBridge*>(g_object_new(nvmm_bridge_get_type(), nullptr));
  self->to_nvmm = to_nvmm ? TRUE : FALSE;
  return GST_ELEMENT(self);
}

// The bin owns the child, so the caller must not unref the pointer it gets; null means the factory
// was not found.
GstElement* add_child(GstBin* bin, const char* factory) {
  GstElement* child = gst_element_factory_make(factory, nullptr);
  if (!child) {
    GST_ERROR_OBJECT(bin, "element \"%s\" is missing; install the GStreamer plug-ins", factory);
    return nullptr;
  }
  gst_bin_add(bin, child);
  return child;
}

// The one name must fit three things: the bin's pad template, the target's pad and the new ghost
// pad.
void add_ghost(GstBin* bin, GstElement* target, const char* name) {
  GstPadTemplate* templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(bin), name);
  GstPad* pad = gst_element_get_static_pad(target, name);
  gst_element_add_pad(GST_ELEMENT(bin), gst_ghost_pad_new_from_template(name, pad, templ));
  // The ghost pad holds its own reference to the target pad, so the one from the lookup is
  // dropped.
  gst_object_unref(pad);
}

}  // namespace standins
