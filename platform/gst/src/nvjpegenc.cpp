// "nvjpegenc" stand-in: software JPEG of NVMM-labelled video, with the module's "quality" and
// "idct-method" properties.
#include "standins.hpp"

namespace standins {

// A bin that chains an NVMM bridge to the software jpegenc. The parent must stay the first member,
// because GObject casts between the two types by address.
struct NvJpegEnc {
  GstBin parent;
  // Borrowed from the bin, which owns the child; null when the encoder could not be built.
  GstElement* jpeg;
  gint quality;
  gint idct_method;
  guint64 offset;  // of the frame being encoded
};
struct NvJpegEncClass {
  GstBinClass parent_class;
};

// GObject property ids start at 1, so PROP_0 only holds the place of zero.
enum { PROP_0, PROP_QUALITY, PROP_IDCT_METHOD };
// Used for both the property's declared default and the initial field value, which must agree.
constexpr gint kDefaultQuality = 85;
constexpr gint kDefaultIdct = 1;  // ifast

// Upstream must offer the NVMM feature; the bridge inside takes it off before frames reach
// jpegenc.
static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw(memory:NVMM), format=(string){ I420, NV12, UYVY, YUY2, GRAY8 }"));
static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("image/jpeg"));

// The numbers are passed on to jpegenc's own property unchanged, so they must keep matching its
// enumeration.
static GType idct_method_get_type() {
  static GType type = 0;
  static const GEnumValue values[] = {
      {0, "Slow but accurate integer algorithm", "islow"},
      {1, "Faster, less accurate integer method", "ifast"},
      {2, "Floating-point: accurate, fast on fast HW", "float"},
      {0, nullptr, nullptr},
  };
  // Lets one thread register the type while others wait, since a type name can be registered only
  // once. The value table is static because GObject keeps a pointer to it.
  if (g_once_init_enter(&type))
    g_once_init_leave(&type, g_enum_register_static("NvJpegEncIdctMethod", values));
  return type;
}

// Generates nvjpegenc_get_type() and ties in nvjpegenc_class_init() and nvjpegenc_init() by name,
// so those names must follow the prefix given here.
G_DEFINE_TYPE(NvJpegEnc, nvjpegenc, GST_TYPE_BIN)

static void set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto* self = reinterpret_cast<NvJpegEnc*>(object);
  switch (id) {
    case PROP_QUALITY:
      // The property is unsigned here but a signed int in jpegenc; its range of 0 to 100 fits
      // both.
      self->quality = static_cast<gint>(g_value_get_uint(value));
      // The field is kept even without a child, so the property still reads back what was set.
      if (self->jpeg) g_object_set(self->jpeg, "quality", self->quality, nullptr);
      break;
    case PROP_IDCT_METHOD:
      self->idct_method = g_value_get_enum(value);
      if (self->jpeg) g_object_set(self->jpeg, "idct-method", self->idct_method, nullptr);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// Answers from the saved fields, so it works without the child encoder.
static void get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto* self = reinterpret_cast<NvJpegEnc*>(object);
  switch (id) {
    case PROP_QUALITY:
      g_value_set_uint(value, static_cast<guint>(self->quality));
      break;
    case PROP_IDCT_METHOD:
      g_value_set_enum(value, self->idct_method);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// Callers tell their images apart by the buffer offset, which the module's encoder keeps and
// the software one drops. The software encoder turns each frame into its image within the
// same push, so the offset of the frame going in belongs to the image coming out.
static GstPadProbeReturn remember_offset(GstPad*, GstPadProbeInfo* info, gpointer self) {
  // Held in a single slot, which is enough only while each image leaves before the next frame
  // enters.
  static_cast<NvJpegEnc*>(self)->offset = GST_BUFFER_OFFSET(GST_PAD_PROBE_INFO_BUFFER(info));
  return GST_PAD_PROBE_OK;
}

static GstPadProbeReturn restore_offset(GstPad*, GstPadProbeInfo* info, gpointer self) {
  // The buffer may be shared, and its metadata may be changed only when it is writable. This call
  // consumes the old reference and may return a copy.
  GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
  GST_BUFFER_OFFSET(buffer) = static_cast<NvJpegEnc*>(self)->offset;
  // Hands the possibly new buffer back to the pad; without this the pad would go on with a pointer
  // whose reference was given up.
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  return GST_PAD_PROBE_OK;
}

static void nvjpegenc_class_init(NvJpegEncClass* klass) {
  auto* object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  // Static strings tell GObject not to copy the names and descriptions, which is fine for
  // literals.
  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(
      object_class, PROP_QUALITY,
      g_param_spec_uint("quality", "Quality", "JPEG quality, 0 to 100", 0, 100, kDefaultQuality, flags));
  g_object_class_install_property(
      object_class, PROP_IDCT_METHOD,
      g_param_spec_enum("idct-method", "IDCT method", "DCT algorithm of the encoder", idct_method_get_type(),
                        kDefaultIdct, flags));
  auto* element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "JPEG encoder (software stand-in)",
                                        "Codec/Encoder/Image",
                                        "Encodes NVMM-labelled video to JPEG in software", "gascam");
}

// Builds the chain for each instance: ghost sink, bridge, jpegenc, ghost src.
static void nvjpegenc_init(NvJpegEnc* self) {
  GstBin* bin = GST_BIN(self);
  self->quality = kDefaultQuality;
  self->idct_method = kDefaultIdct;
  // False selects the direction out of NVMM, to plain system memory.
  GstElement* bridge = make_nvmm_bridge(false);
  gst_bin_add(bin, bridge);
  self->jpeg = add_child(bin, "jpegenc");
  if (!self->jpeg || !gst_element_link(bridge, self->jpeg)) {
    GST_ERROR_OBJECT(self, "cannot build the encoder");
    // Makes the property setters skip the child. The early return also leaves the bin without
    // pads, so it cannot be linked into a pipeline.
    self->jpeg = nullptr;
    return;
  }
  // Brings the child in line with the values that get_property() reports.
  g_object_set(self->jpeg, "quality", self->quality, "idct-method", self->idct_method, nullptr);
  self->offset = GST_BUFFER_OFFSET_NONE;
  GstPad* in = gst_element_get_static_pad(self->jpeg, "sink");
  GstPad* out = gst_element_get_static_pad(self->jpeg, "src");
  // The probes sit on the child's own pads, on either side of the encoding step, and see buffers
  // only, not events or queries.
  gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_BUFFER, remember_offset, self, nullptr);
  gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, restore_offset, self, nullptr);
  // Looking up a static pad returns a new reference; the probes stay on the pad after it is
  // dropped.
  gst_object_unref(in);
  gst_object_unref(out);
  add_ghost(bin, bridge, "sink");
  add_ghost(bin, self->jpeg, "src");
}

}  // namespace standins
