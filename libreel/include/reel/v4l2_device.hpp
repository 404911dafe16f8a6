// Capture device over a Linux V4L2 capture node, with memory-mapped or caller-owned buffers.
#pragma once

#include <linux/videodev2.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "reel/reel_export.h"
#include "reel/video_device.hpp"

namespace KRL {

class REEL_EXPORT V4L2Device : public IVideoDevice {
public:
  // Probes the node (capabilities, formats, current format) and leaves it closed.
  // Throws KRLException when the path is not a character device or not a V4L2 device.
  explicit V4L2Device(const std::string& path);
  ~V4L2Device() override;

  bool open() override;
  bool open(const VideoFormat& format) override;
  void close() override;
  bool isOpen() const override;
  unsigned initBuffers(unsigned numBuffReq, bool useHostPtrs, void** hostPtrs) override;
  bool deinitBuffers() override;
  bool startCapture() override;
  bool startCaptureWithCallback(void (*callback)(FrameBuffer&)) override;
  bool stopCapture() override;
  bool acquireFrame(FrameBuffer& out) override;
  bool releaseFrame(FrameBuffer& fb) override;
  std::string getName() const override;
  std::string getDriverName() const override;
  std::vector<VideoFormat> getSupportedFormats() const override;
  VideoFormat getCurrentVideoFormat() const override;
  unsigned getRequiredBufferSize() const override;

private:
  void enumerateFormats();
  FrameBuffer* findBuffer(const v4l2_buffer& buf, unsigned* index);
  bool requeue(unsigned index);
  void recoverLostBuffers();
  void captureLoop();

  std::string _path;
  int _fd = -1;
  v4l2_capability _capability{};
  v4l2_format _format{};
  std::vector<VideoFormat> _supportedFormats;
  bool _useHostPtrs = false;
  std::vector<FrameBuffer> _buffers;
  // Per entry of _buffers: the driver holds it (queued, filled or being filled). An entry
  // that is not queued is held by the caller, between acquireFrame and releaseFrame.
  std::vector<bool> _queued;
  void (*_callback)(FrameBuffer&) = nullptr;
  std::thread _captureThread;
  std::atomic<bool> _capturing{false};
  VideoFormat _currentFormat;
};

}  // namespace KRL
