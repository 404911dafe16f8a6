// Launch descriptions and frame caps of a stream.
#include "launch.hpp"

namespace spout {

std::string launchDescription(int encoder, unsigned flipMethod, unsigned bitrate) {
  if (encoder == 1) return "( appsrc name=videosrc ! videoconvert ! x264enc ! rtph264pay name=pay0 pt=96 )";
  // The module's converter and encoder, spaced and tabbed as the module's own streams.
  return std::string("( appsrc name=videosrc ! queue ! ") +
         "     \t\t   nvvidconv flip-method=" + std::to_string(flipMethod) +
         " !     \t\t   video/x-raw(memory:NVMM), format=(string)I420 !     \t\t   omxh264enc bitrate=" +
         std::to_string(bitrate) +
         " rc-mode=cbr !     \t\t   video/x-h264, stream-format=(string)byte-stream ! queue !     \t\t   "
         "rtph264pay name=pay0 pt=96 )";
}

GstCaps* makeFrameCaps(GstVideoFormat format, unsigned width, unsigned height, unsigned fps) {
  return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, gst_video_format_to_string(format),
                             "width", G_TYPE_INT, static_cast<int>(width), "height", G_TYPE_INT,
                             static_cast<int>(height), "framerate", GST_TYPE_FRACTION, static_cast<int>(fps),
                             1, nullptr);
}

}  // namespace spout
