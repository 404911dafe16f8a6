// "omxh264enc" stand-in: software H.264 tuned for live streaming (no look-ahead, a key frame
// at least every second) that takes NVMM-labelled I420 or NV12 video.
#include "standins.hpp"

#include <gst/video/video.h>

namespace standins {

struct OmxH264Enc {
  GstBin parent;
  GstElement* x264;
  guint bitrate;  // bits per second
  gint rc_mode;
  GstClockTime last_key;  // time stamp of the frame the last key unit was asked for
};
struct OmxH264EncClass {
  GstBinClass parent_class;
};

enum { PROP_0, PROP_BITRATE, PROP_RC_MODE };
enum { RC_VBR = 0, RC_CBR = 1 };
constexpr guint kDefaultBitrate = 4000000;

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                            GST_STATIC_CAPS("video/x-raw(memory:NVMM), format=(string){ I420, NV12 }"));
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-h264, stream-format=(string)byte-stream, alignment=(string)au"));

static GType rc_mode_get_type() {
  static GType type = 0;
  static const GEnumValue values[] = {
      {RC_VBR, "Variable bit rate, capped at the bit rate", "vbr"},
      {RC_CBR, "Constant bit rate", "cbr"},
      {0, nullptr, nullptr},
  };
  if (g_once_init_enter(&type)) g_once_init_leave(&type, g_enum_register_static("OmxH264EncRcMode", values));
  return type;
}

G_DEFINE_TYPE(OmxH264Enc, omxh264enc, GST_TYPE_BIN)

static void apply_rate_control(OmxH264Enc* self) {
  if (!self->x264) return;
  // x264enc counts kbit/s.
  const guint kbits = MAX(1u, (self->bitrate + 500) / 1000);
  g_object_set(self->x264, "bitrate", kbits, nullptr);
  gst_util_set_object_arg(G_OBJECT(self->x264), "pass", self->rc_mode == RC_CBR ? "cbr" : "qual");
}

static void set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto* self = reinterpret_cast<OmxH264Enc*>(object);
  switch (id) {
    case PROP_BITRATE:
      self->bitrate = g_value_get_uint(value);
      break;
    case PROP_RC_MODE:
      self->rc_mode = g_value_get_enum(value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
      return;
  }
  apply_rate_control(self);
}

static void get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto* self = reinterpret_cast<OmxH264Enc*>(object);
  switch (id) {
    case PROP_BITRATE:
      g_value_set_uint(value, self->bitrate);
      break;
    case PROP_RC_MODE:
      g_value_set_enum(value, self->rc_mode);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// Asks the encoder for a key unit whenever a second of stream time has passed since the last
// one was asked for. x264enc takes its key-frame distance only before it starts, when the
// frame rate is not yet known; a request by time holds for every frame rate.
static GstPadProbeReturn on_buffer(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* self = static_cast<OmxH264Enc*>(data);
  const GstClockTime pts = GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info));
  if (!GST_CLOCK_TIME_IS_VALID(pts)) return GST_PAD_PROBE_OK;
  if (GST_CLOCK_TIME_IS_VALID(self->last_key) && pts >= self->last_key && pts - self->last_key < GST_SECOND) {
    return GST_PAD_PROBE_OK;
  }
  self->last_key = pts;
  // Serialized ahead of this frame, so the frame itself becomes the key frame.
  gst_pad_send_event(pad, gst_video_event_new_downstream_force_key_unit(GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE,
                                                                         GST_CLOCK_TIME_NONE, TRUE, 0));
  return GST_PAD_PROBE_OK;
}

static void omxh264enc_class_init(OmxH264EncClass* klass) {
  auto* object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(
      object_class, PROP_BITRATE,
      g_param_spec_uint("bitrate", "Bit rate", "Target bit rate in bits per second", 1000, 2048000000,
                        kDefaultBitrate, flags));
  g_object_class_install_property(
      object_class, PROP_RC_MODE,
      g_param_spec_enum("rc-mode", "Rate control", "Rate-control mode", rc_mode_get_type(), RC_CBR, flags));
  auto* element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "H.264 encoder (software stand-in)",
                                        "Codec/Encoder/Video",
                                        "Encodes NVMM-labelled video to H.264 in software", "gascam");
}

static void omxh264enc_init(OmxH264Enc* self) {
  GstBin* bin = GST_BIN(self);
  self->bitrate = kDefaultBitrate;
  self->rc_mode = RC_CBR;
  self->last_key = GST_CLOCK_TIME_NONE;
  GstElement* bridge = make_nvmm_bridge(false);
  gst_bin_add(bin, bridge);
  self->x264 = add_child(bin, "x264enc");
  if (!self->x264 || !gst_element_link(bridge, self->x264)) {
    GST_ERROR_OBJECT(self, "cannot build the encoder");
    self->x264 = nullptr;
    return;
  }
  // Live streaming: the encoder returns each input frame at once, and recorders or clients
  // that join later find a key frame within a second.
  gst_util_set_object_arg(G_OBJECT(self->x264), "tune", "zerolatency");
  gst_util_set_object_arg(G_OBJECT(self->x264), "speed-preset", "superfast");
  apply_rate_control(self);
  GstPad* pad = gst_element_get_static_pad(self->x264, "sink");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_buffer, self, nullptr);
  gst_object_unref(pad);
  add_ghost(bin, bridge, "sink");
  add_ghost(bin, self->x264, "src");
}

}  // namespace standins
