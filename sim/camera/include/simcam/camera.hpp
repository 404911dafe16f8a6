// What a simulated camera offers: card name, pixel formats, frame sizes and intervals.
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <string>
#include <vector>

namespace SimCam {

// Seconds per frame as a fraction.
struct Fraction {
  uint32_t numerator = 0;
  uint32_t denominator = 0;
};

struct FrameSize {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<Fraction> intervals;  // listed as discrete intervals, in this order
  bool stepwiseIntervals = false;   // list one stepwise range from the first to the last interval instead
};

struct PixelFormat {
  uint32_t fourcc = 0;
  std::string description;
  uint32_t bitsPerPixel = 16;
  std::vector<FrameSize> sizes;  // discrete sizes, in this order
  // A stepwise size range replaces the discrete list when set; every size in it runs at `stepwiseIntervals`.
  bool stepwiseSizes = false;
  v4l2_frmsize_stepwise stepwise{};
  std::vector<Fraction> stepwiseSizeIntervals;
};

struct CameraDescription {
  std::string card;
  std::string driver = "simcam";
  std::string busInfo;
  std::vector<PixelFormat> formats;
  // Format and interval at power-on.
  uint32_t fourcc = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  Fraction interval;
};

// The thermal core: one 32-bit word per pixel holding a 14-bit value.
inline constexpr uint32_t kDrsPixelFormat = V4L2_PIX_FMT_XBGR32;

// "DRS": 320 x 240, 32-bit words with 14-bit values, 9 frames/s.
CameraDescription drsCamera();
// "See3CAM_CU20": UYVY 960 x 540 at 1/15 and 1/30 s, 1920 x 1080 at 1/30 s; starts at 960 x 540, 1/15 s.
CameraDescription see3camCu20Camera();
// One of the two above by card name; false for another name.
bool cameraByName(const std::string& card, CameraDescription& out);

}  // namespace SimCam
