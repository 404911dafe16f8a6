// "nvvidconv" stand-in: colour conversion, scaling and the module's flip numbering in software,
// delivering its output under the NVMM caps feature.
#include "standins.hpp"

#include <gst/video/video.h>

namespace standins {

// Chains software elements inside one bin, so raw video entering the sink pad is converted, turned
// or mirrored, scaled, converted again and finally labelled with the NVMM caps feature. Class
// setup installs the property and pad templates; instance setup then builds the chain and exposes
// its two ends. The flip number is kept in the instance, and set_property translates it for the
// videoflip child through a table. If the chain cannot be built, the bin has no ghost pads and a
// null flip pointer, and set_property then only stores the number.
struct NvVidConv {
  GstBin parent;
  GstElement* flip;
  gint flip_method;
};
struct NvVidConvClass {
  GstBinClass parent_class;
};

enum { PROP_0, PROP_FLIP_METHOD };

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw"));
static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw(memory:NVMM)"));

// The module numbers its flips its own way; index = its "flip-method" value.
static const GstVideoOrientationMethod kOrientationOf[] = {
    GST_VIDEO_ORIENTATION_IDENTITY, GST_VIDEO_ORIENTATION_90L,   GST_VIDEO_ORIENTATION_180,
    GST_VIDEO_ORIENTATION_90R,      GST_VIDEO_ORIENTATION_HORIZ, GST_VIDEO_ORIENTATION_UR_LL,
    GST_VIDEO_ORIENTATION_VERT,     GST_VIDEO_ORIENTATION_UL_LR,
};

static GType flip_method_get_type() {
  static GType type = 0;
  // GLib keeps a pointer to this table, so it must be static; the null entry ends it. The numbers
  // must follow the order of kOrientationOf: 3, clockwise, picks GST_VIDEO_ORIENTATION_90R there.
  static const GEnumValue values[] = {
      {0, "Identity (no rotation)", "none"},
      {1, "Rotate counter-clockwise 90 degrees", "counterclockwise"},
      {2, "Rotate 180 degrees", "rotate-180"},
      {3, "Rotate clockwise 90 degrees", "clockwise"},
      {4, "Flip horizontally", "horizontal-flip"},
      {5, "Flip across upper right/lower left diagonal", "upper-right-diagonal"},
      {6, "Flip vertically", "vertical-flip"},
      {7, "Flip across upper left/lower right diagonal", "upper-left-diagonal"},
      {0, nullptr, nullptr},
  };
  if (g_once_init_enter(&type))
    g_once_init_leave(&type, g_enum_register_static("NvVidConvFlipMethod", values));
  return type;
}

G_DEFINE_TYPE(NvVidConv, nvvidconv, GST_TYPE_BIN)

static void set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto* self = reinterpret_cast<NvVidConv*>(object);
  if (id != PROP_FLIP_METHOD) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    return;
  }
  self->flip_method = g_value_get_enum(value);
  // GObject checks the value against the enum before calling here, so an unregistered number does
  // not reach the table as an index.
  if (self->flip) g_object_set(self->flip, "video-direction", kOrientationOf[self->flip_method], nullptr);
}

static void get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto* self = reinterpret_cast<NvVidConv*>(object);
  if (id == PROP_FLIP_METHOD) {
    g_value_set_enum(value, self->flip_method);
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void nvvidconv_class_init(NvVidConvClass* klass) {
  auto* object_class = G_OBJECT_CLASS(klass);
  // The accessors must be set before the property is installed, because GObject refuses a writable
  // or readable property without them.
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  g_object_class_install_property(
      object_class, PROP_FLIP_METHOD,
      g_param_spec_enum("flip-method", "Flip method", "Rotation or mirroring applied to the video",
                        flip_method_get_type(), 0,
                        static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  auto* element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(
      element_class, "Video converter (software stand-in)", "Filter/Converter/Video/Scaler",
      "Converts, scales and flips video into NVMM-labelled buffers", "gascam");
}

// GObject zero-fills the instance, so flip_method already equals the property's default, 0, and
// needs no assignment here.
static void nvvidconv_init(NvVidConv* self) {
  GstBin* bin = GST_BIN(self);
  // convert -> flip -> scale -> convert: the first converter feeds the flip a format it
  // handles, the scaler meets the size asked downstream after any rotation, the last
  // converter meets the format asked downstream.
  GstElement* in = add_child(bin, "videoconvert");
  self->flip = add_child(bin, "videoflip");
  GstElement* scale = add_child(bin, "videoscale");
  GstElement* out = add_child(bin, "videoconvert");
  GstElement* bridge = make_nvmm_bridge(true);
  // Added before the check below, so the bin owns the bridge even when the chain cannot be
  // completed.
  gst_bin_add(bin, bridge);
  if (!in || !self->flip || !scale || !out ||
      !gst_element_link_many(in, self->flip, scale, out, bridge, nullptr)) {
    GST_ERROR_OBJECT(self, "cannot build the converter");
    // The child may exist although another one failed; clearing the pointer makes set_property
    // leave it alone.
    self->flip = nullptr;
    return;
  }
  add_ghost(bin, in, "sink");
  add_ghost(bin, bridge, "src");
}

}  // namespace standins
