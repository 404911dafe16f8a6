// The capture device as the programs see it: formats, frame buffers and the device interface.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "reel/reel_export.h"

namespace KRL {

// One frame format a device can deliver; the interval is seconds per frame as a fraction,
// 0/0 where the driver gave none.
struct VideoFormat {
  uint32_t _pixelFormat = 0;
  uint32_t _width = 0;
  uint32_t _height = 0;
  uint32_t _intervalNumerator = 0;
  uint32_t _intervalDenominator = 0;
};

// One driver buffer: valid from acquireFrame until the matching releaseFrame.
struct FrameBuffer {
  void* _start = nullptr;
  uint32_t _length = 0;
  uint64_t _timestampUs = 0;
};

// Thrown only while a device object is built; the platform's scan catches it.
class REEL_EXPORT KRLException : public std::invalid_argument {
public:
  explicit KRLException(const char* message);
};

class REEL_EXPORT IVideoDevice {
public:
  IVideoDevice() = default;
  IVideoDevice(const IVideoDevice&) = delete;
  IVideoDevice& operator=(const IVideoDevice&) = delete;
  virtual ~IVideoDevice();

  virtual bool open() = 0;
  virtual bool open(const VideoFormat& format) = 0;
  virtual void close() = 0;
  virtual bool isOpen() const = 0;
  virtual unsigned initBuffers(unsigned numBuffReq, bool useHostPtrs, void** hostPtrs) = 0;
  virtual bool deinitBuffers() = 0;
  virtual bool startCapture() = 0;
  virtual bool startCaptureWithCallback(void (*callback)(FrameBuffer&)) = 0;
  virtual bool stopCapture() = 0;
  virtual bool acquireFrame(FrameBuffer& out) = 0;
  virtual bool releaseFrame(FrameBuffer& fb) = 0;
  virtual std::string getName() const = 0;
  virtual std::string getDriverName() const = 0;
  virtual std::vector<VideoFormat> getSupportedFormats() const = 0;
  virtual VideoFormat getCurrentVideoFormat() const = 0;
  virtual unsigned getRequiredBufferSize() const = 0;
};

}  // namespace KRL
