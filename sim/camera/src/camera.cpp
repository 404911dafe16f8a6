// The two cameras of the camera head, as the simulator presents them.
#include "simcam/camera.hpp"

namespace SimCam {

// Builds the descriptions of the two simulated cameras and finds one by its card name. Each
// description lists the pixel formats, sizes and frame intervals on offer and then names one
// current mode, which has to be a combination from that list, so change the two together.
CameraDescription drsCamera() {
  CameraDescription camera;
  camera.card = "DRS";
  camera.driver = "simcam";
  camera.busInfo = "platform:simcam-drs";
  PixelFormat words;
  words.fourcc = kDrsPixelFormat;
  words.description = "14-bit in 32-bit words";
  words.bitsPerPixel = 32;
  words.sizes = {{320, 240, {{1, 9}}, false}};
  camera.formats = {words};
  camera.fourcc = kDrsPixelFormat;
  camera.width = 320;
  camera.height = 240;
  camera.interval = {1, 9};
  return camera;
}

CameraDescription see3camCu20Camera() {
  CameraDescription camera;
  camera.card = "See3CAM_CU20";
  camera.driver = "uvcvideo";
  camera.busInfo = "usb-simcam-1";
  PixelFormat uyvy;
  uyvy.fourcc = V4L2_PIX_FMT_UYVY;
  uyvy.description = "UYVY 4:2:2";
  uyvy.bitsPerPixel = 16;
  uyvy.sizes = {{960, 540, {{1, 15}, {1, 30}}, false}, {1920, 1080, {{1, 30}}, false}};
  camera.formats = {uyvy};
  camera.fourcc = V4L2_PIX_FMT_UYVY;
  camera.width = 960;
  camera.height = 540;
  camera.interval = {1, 15};
  return camera;
}

// The names compared here repeat the `card` strings set above and must match exactly, case
// included. For an unknown name `out` is left untouched.
bool cameraByName(const std::string& card, CameraDescription& out) {
  if (card == "DRS") {
    out = drsCamera();
    return true;
  }
  if (card == "See3CAM_CU20") {
    out = see3camCu20Camera();
    return true;
  }
  return false;
}

}  // namespace SimCam
