// Capture program for whole-program runs on simulated cameras: finds the "V4L2" platform
// through libreel's registry, opens the named cameras as the programs do, reads frames and
// checks them. Exit status 0 when every camera delivered the frames asked for.
//
//   reel_capture [--frames N] [--timeout-ms T] CARD[=WIDTHxHEIGHT@NUM/DEN] ...
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "reel/video_platform.hpp"

namespace {

// format holds meaningful values only when withFormat is set; without it the camera opens in
// whatever format open() picks by itself.
struct Request {
  std::string card;
  bool withFormat = false;
  KRL::VideoFormat format;
};

// Without '=', find() gives npos and substr(0, npos) takes the whole text as the card name. With
// it, "cam=640x480@1/30" gives card "cam", 640 by 480 and an interval of 1/30 s, and sscanf must
// convert all four numbers.
bool parseRequest(const std::string& text, Request& out) {
  const auto equals = text.find('=');
  out.card = text.substr(0, equals);
  if (equals == std::string::npos) return !out.card.empty();
  out.withFormat = true;
  return std::sscanf(text.c_str() + equals + 1, "%ux%u@%u/%u", &out.format._width, &out.format._height,
                     &out.format._intervalNumerator, &out.format._intervalDenominator) == 4;
}

// Returns null when no platform has that name or no device has the card's name; capture() reports
// both as camera not found.
std::shared_ptr<KRL::IVideoDevice> findCamera(const std::string& card) {
  std::shared_ptr<KRL::IVideoDevice> found;
  for (const auto& platform : KRL::PlatformRegistry::instance().getPlatforms()) {
    if (platform->getName() != "V4L2") continue;
    for (const auto& device : platform->getDevices()) {
      if (device->getName() == card) found = device;  // the last one wins, as in the programs
    }
    break;
  }
  return found;
}

// The format handed to open() is the device's own entry, not the parsed one, so any further fields
// keep the values the device listed. Intervals are compared as written, not reduced: 2/60 does not
// match a listed 1/30.
bool openCamera(KRL::IVideoDevice& device, const Request& request) {
  if (!request.withFormat) return device.open();
  for (const auto& format : device.getSupportedFormats()) {
    if (format._width == request.format._width && format._height == request.format._height &&
        format._intervalNumerator == request.format._intervalNumerator &&
        format._intervalDenominator == request.format._intervalDenominator) {
      return device.open(format);
    }
  }
  std::fprintf(stderr, "%s: no format %ux%u at %u/%u s\n", request.card.c_str(), request.format._width,
               request.format._height, request.format._intervalNumerator,
               request.format._intervalDenominator);
  return false;
}

// A 32-bit frame must hold 14-bit values; any frame must fill the buffer the driver asked for.
bool frameLooksRight(const KRL::IVideoDevice& device, const KRL::FrameBuffer& frame) {
  const KRL::VideoFormat format = device.getCurrentVideoFormat();
  if (frame._length < device.getRequiredBufferSize()) return false;
  // Widening before the multiplication keeps the product from wrapping at 32 bits.
  const uint64_t pixels = uint64_t(format._width) * format._height;
  // Four bytes per pixel is what marks a 32-bit frame here; other sizes skip the value check.
  if (device.getRequiredBufferSize() == pixels * 4) {
    const auto* words = static_cast<const uint32_t*>(frame._start);
    for (uint64_t i = 0; i < pixels; ++i) {
      if (words[i] > 0x3FFF) return false;
    }
  }
  return true;
}

bool capture(const Request& request, unsigned frames, int timeoutMs) {
  auto device = findCamera(request.card);
  if (!device) {
    std::fprintf(stderr, "%s: camera not found\n", request.card.c_str());
    return false;
  }
  // The order matters and || stops at the first failure: open, then buffers, then streaming. An
  // initBuffers() result of 0 counts as failure.
  if (!openCamera(*device, request) || device->initBuffers(4, false, nullptr) == 0 ||
      !device->startCapture()) {
    std::fprintf(stderr, "%s: camera not operational\n", request.card.c_str());
    return false;
  }
  unsigned received = 0;
  uint64_t lastTimestamp = 0;
  bool ok = true;
  // One deadline covers the whole run of this camera, not each frame, and the steady clock keeps
  // clock changes from moving it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (received < frames && ok && std::chrono::steady_clock::now() < deadline) {
    KRL::FrameBuffer frame;
    // No frame yet is not an error: wait a millisecond and ask again until the deadline.
    if (!device->acquireFrame(frame)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // Timestamps must rise strictly, so a repeated frame fails; starting from 0 also refuses a
    // first frame stamped 0.
    ok = frameLooksRight(*device, frame) && frame._timestampUs > lastTimestamp;
    lastTimestamp = frame._timestampUs;
    // releaseFrame() stands left of && so that a bad frame's buffer is given back too.
    ok = device->releaseFrame(frame) && ok;
    ++received;
  }
  // Format and size are read while the device is still open, for the summary printed after
  // close().
  const KRL::VideoFormat format = device->getCurrentVideoFormat();
  const unsigned frameBytes = device->getRequiredBufferSize();
  const bool stopped = device->stopCapture();
  device->close();
  std::printf("%s: %u frames %ux%u, %u bytes each, driver %s\n", request.card.c_str(), received,
              format._width, format._height, frameBytes, device->getDriverName().c_str());
  if (!ok) std::fprintf(stderr, "%s: bad frame\n", request.card.c_str());
  // A timeout leaves ok true; the count is what fails the run then, without the "bad frame"
  // message.
  return ok && stopped && received == frames;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned frames = 5;
  int timeoutMs = 5000;
  std::vector<Request> requests;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--frames" && i + 1 < argc) {
      frames = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--timeout-ms" && i + 1 < argc) {
      timeoutMs = std::atoi(argv[++i]);
    } else {
      Request request;
      if (!parseRequest(arg, request)) {
        std::fprintf(stderr, "usage: reel_capture [--frames N] [--timeout-ms T] CARD[=WxH@NUM/DEN] ...\n");
        return 2;
      }
      requests.push_back(request);
    }
  }
  bool ok = !requests.empty();
  // capture() stands left of && so that a failed camera does not keep the later ones from being
  // tried. They run one after another, each with its own timeout.
  for (const auto& request : requests) ok = capture(request, frames, timeoutMs) && ok;
  return ok ? 0 : 1;
}
