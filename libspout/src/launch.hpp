// Launch descriptions and frame caps of a stream; kept apart so tests can check them exactly.
#pragma once

#include <gst/gst.h>
#include <gst/video/video.h>

#include <string>

namespace spout {

// The factory's launch description: the software text for encoder 1, else the hardware one.
std::string launchDescription(int encoder, unsigned flipMethod, unsigned bitrate);

// Raw-video caps of the pushed frames: format, width, height and framerate fps/1.
GstCaps* makeFrameCaps(GstVideoFormat format, unsigned width, unsigned height, unsigned fps);

}  // namespace spout
