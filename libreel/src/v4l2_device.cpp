// V4L2 capture device: probing, format set-up, driver buffers, pull and push capture.
#include "reel/v4l2_device.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "reel/system_calls.hpp"

namespace KRL {

namespace {

// Repeats a request that a signal interrupted.
int xioctl(int fd, unsigned long request, void* arg) {
  int result;
  do {
    result = systemCalls().ioctl(fd, request, arg);
  } while (result == -1 && errno == EINTR);
  return result;
}

void report(const char* text) {
  std::fprintf(stderr, "%s\n", text);
}

std::string cString(const __u8* text, size_t size) {
  const char* chars = reinterpret_cast<const char*>(text);
  return std::string(chars, strnlen(chars, size));
}

uint64_t steadyMicroseconds() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<uint64_t>(ns.count()) / 1000;
}

}  // namespace

V4L2Device::V4L2Device(const std::string& path) : _path(path) {
  if (!open()) throw KRLException("Device path is invalid.");
  if (xioctl(_fd, VIDIOC_QUERYCAP, &_capability) == -1) {
    close();
    throw KRLException("Device is not a valid v4L2 device.");
  }
  enumerateFormats();

  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(_fd, VIDIOC_G_FMT, &format) == 0) {
    _format = format;
    if (_supportedFormats.empty()) {
      _supportedFormats.push_back(
          {format.fmt.pix.pixelformat, format.fmt.pix.width, format.fmt.pix.height, 0, 0});
    }
  }
  // Without G_FMT the current format stays all zero.
  _currentFormat = {_format.fmt.pix.pixelformat, _format.fmt.pix.width, _format.fmt.pix.height, 0, 0};
  close();
}

V4L2Device::~V4L2Device() {
  // A running push capture thread would end the process when destroyed unjoined.
  stopCapture();
  close();
}

// Discrete sizes and intervals only; stepwise and continuous ranges contribute nothing.
void V4L2Device::enumerateFormats() {
  v4l2_fmtdesc desc{};
  desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  for (desc.index = 0; xioctl(_fd, VIDIOC_ENUM_FMT, &desc) == 0; ++desc.index) {
    v4l2_frmsizeenum size{};
    size.pixel_format = desc.pixelformat;
    if (xioctl(_fd, VIDIOC_ENUM_FRAMESIZES, &size) != 0 || size.type != V4L2_FRMSIZE_TYPE_DISCRETE) continue;
    for (size.index = 0; xioctl(_fd, VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
      v4l2_frmivalenum interval{};
      interval.pixel_format = desc.pixelformat;
      interval.width = size.discrete.width;
      interval.height = size.discrete.height;
      if (xioctl(_fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) != 0 ||
          interval.type != V4L2_FRMIVAL_TYPE_DISCRETE) {
        continue;
      }
      for (interval.index = 0; xioctl(_fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) == 0; ++interval.index) {
        _supportedFormats.push_back({desc.pixelformat, size.discrete.width, size.discrete.height,
                                     interval.discrete.numerator, interval.discrete.denominator});
      }
    }
  }
}

bool V4L2Device::open() {
  // Reopening an open device would otherwise leave its descriptor behind.
  if (isOpen()) close();
  struct stat st {};
  if (systemCalls().stat(_path.c_str(), &st) == -1 || !S_ISCHR(st.st_mode)) return false;
  // Not inherited by programs the process starts, as the serial ports are not.
  _fd = systemCalls().open(_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  return _fd != -1;
}

bool V4L2Device::open(const VideoFormat& format) {
  if (!open()) return false;
  // Format and interval are requested once each, without the retry wrapper.
  v4l2_format requested{};
  requested.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  requested.fmt.pix.pixelformat = format._pixelFormat;
  requested.fmt.pix.width = format._width;
  requested.fmt.pix.height = format._height;
  if (systemCalls().ioctl(_fd, VIDIOC_S_FMT, &requested) == -1) {
    close();
    return false;
  }
  _format = requested;

  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  parm.parm.capture.timeperframe.numerator = format._intervalNumerator;
  parm.parm.capture.timeperframe.denominator = format._intervalDenominator;
  systemCalls().ioctl(_fd, VIDIOC_S_PARM, &parm);

  _currentFormat = format;
  return true;
}

void V4L2Device::close() {
  // The driver refuses to release buffers while it streams.
  stopCapture();
  if (isOpen()) {
    deinitBuffers();
    systemCalls().close(_fd);
  }
  _fd = -1;
}

bool V4L2Device::isOpen() const {
  return _fd != -1;
}

unsigned V4L2Device::initBuffers(unsigned numBuffReq, bool useHostPtrs, void** hostPtrs) {
  deinitBuffers();
  _useHostPtrs = useHostPtrs;
  if (useHostPtrs && hostPtrs == nullptr) {
    report("useHostPtrs && (hostPtrs == nullptr)");
    return 0;
  }
  if (numBuffReq == 0) {
    report("numBuffReq == 0");
    return 0;
  }
  if (!isOpen()) {
    report("!isOpen()");
    return 0;
  }

  v4l2_requestbuffers req{};
  req.count = numBuffReq;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = useHostPtrs ? V4L2_MEMORY_USERPTR : V4L2_MEMORY_MMAP;
  if (xioctl(_fd, VIDIOC_REQBUFS, &req) == -1) {
    report("-1 == xioctl(_fd, VIDIOC_REQBUFS, &req)");
    return 0;
  }

  unsigned count = req.count;
  // The caller handed over numBuffReq pointers; the driver may grant more.
  if (useHostPtrs && count > numBuffReq) count = numBuffReq;

  for (unsigned i = 0; i < count; ++i) {
    FrameBuffer buf;
    if (useHostPtrs) {
      buf._start = hostPtrs[i];
      buf._length = getRequiredBufferSize();
    } else {
      v4l2_buffer rbf{};
      rbf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      rbf.memory = V4L2_MEMORY_MMAP;
      rbf.index = i;
      if (xioctl(_fd, VIDIOC_QUERYBUF, &rbf) == -1) {
        report("-1 == xioctl(_fd, VIDIOC_QUERYBUF, &rbf)");
        return 0;
      }
      buf._start =
          systemCalls().mmap(nullptr, rbf.length, PROT_READ | PROT_WRITE, MAP_SHARED, _fd, rbf.m.offset);
      if (MAP_FAILED == buf._start) {
        report("MAP_FAILED == buf._start");
        return 0;
      }
      buf._length = rbf.length;
    }
    _buffers.push_back(buf);
    _queued.push_back(false);
  }
  return static_cast<unsigned>(_buffers.size());
}

bool V4L2Device::deinitBuffers() {
  if (!_useHostPtrs) {
    for (const auto& buf : _buffers) {
      if (systemCalls().munmap(buf._start, buf._length) == -1) report("un-map failed");
    }
  }
  _buffers.clear();
  _queued.clear();
  // A closed device holds no driver buffers.
  if (!isOpen()) return true;

  v4l2_requestbuffers req{};
  req.count = 0;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = _useHostPtrs ? V4L2_MEMORY_USERPTR : V4L2_MEMORY_MMAP;
  if (xioctl(_fd, VIDIOC_REQBUFS, &req) == -1) {
    report("-1 == ioctl(m_fd, VIDIOC_REQBUFS, &req)");
    return false;
  }
  return true;
}

bool V4L2Device::requeue(unsigned index) {
  v4l2_buffer buf{};
  buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  buf.index = index;
  if (_useHostPtrs) {
    buf.memory = V4L2_MEMORY_USERPTR;
    buf.m.userptr = reinterpret_cast<unsigned long>(_buffers[index]._start);
    buf.length = _buffers[index]._length;
  } else {
    buf.memory = V4L2_MEMORY_MMAP;
  }
  if (xioctl(_fd, VIDIOC_QBUF, &buf) != 0) return false;
  _queued[index] = true;
  return true;
}

// A DQBUF that failed with EIO may still have taken a buffer from the queue, and the driver
// does not say which: the request's struct is not written back on an error. The driver's
// own flags tell: a buffer we queued that it no longer holds as queued or done is queued
// again. Buffers the caller holds are never touched.
void V4L2Device::recoverLostBuffers() {
  for (unsigned i = 0; i < _buffers.size(); ++i) {
    if (!_queued[i]) continue;
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = _useHostPtrs ? V4L2_MEMORY_USERPTR : V4L2_MEMORY_MMAP;
    buf.index = i;
    if (xioctl(_fd, VIDIOC_QUERYBUF, &buf) != 0) continue;
    if ((buf.flags & (V4L2_BUF_FLAG_QUEUED | V4L2_BUF_FLAG_DONE)) != 0) continue;
    _queued[i] = false;
    requeue(i);
  }
}

bool V4L2Device::startCapture() {
  if (!isOpen() || _buffers.empty()) return false;
  for (unsigned i = 0; i < _buffers.size(); ++i) {
    if (!requeue(i)) return false;
  }
  v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(_fd, VIDIOC_STREAMON, &type) == -1) return false;
  _capturing = true;
  return true;
}

bool V4L2Device::startCaptureWithCallback(void (*callback)(FrameBuffer&)) {
  if (callback == nullptr || _captureThread.joinable()) return false;
  if (!startCapture()) return false;
  _callback = callback;
  _captureThread = std::thread(&V4L2Device::captureLoop, this);
  return true;
}

bool V4L2Device::stopCapture() {
  if (!_capturing) return true;
  _capturing = false;
  if (_callback != nullptr) {
    if (_captureThread.joinable()) _captureThread.join();
    _callback = nullptr;
  }
  v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  const bool stopped = xioctl(_fd, VIDIOC_STREAMOFF, &type) == 0;
  // The driver gives every buffer back when streaming stops.
  if (stopped) _queued.assign(_queued.size(), false);
  return stopped;
}

// The entry a dequeued buffer refers to: by index for mapped buffers, by address and
// length for the caller's memory.
FrameBuffer* V4L2Device::findBuffer(const v4l2_buffer& buf, unsigned* index) {
  if (!_useHostPtrs) {
    if (buf.index >= _buffers.size()) return nullptr;
    *index = buf.index;
    return &_buffers[buf.index];
  }
  for (unsigned i = 0; i < _buffers.size(); ++i) {
    if (reinterpret_cast<unsigned long>(_buffers[i]._start) == buf.m.userptr &&
        _buffers[i]._length == buf.length) {
      *index = i;
      return &_buffers[i];
    }
  }
  return nullptr;
}

bool V4L2Device::acquireFrame(FrameBuffer& out) {
  if (!_capturing) return false;
  v4l2_buffer buf{};
  buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  buf.memory = _useHostPtrs ? V4L2_MEMORY_USERPTR : V4L2_MEMORY_MMAP;
  if (xioctl(_fd, VIDIOC_DQBUF, &buf) == -1) {
    // Otherwise each such error could cost one of the buffers for good.
    if (errno == EIO) recoverLostBuffers();
    return false;
  }
  uint64_t timestamp = steadyMicroseconds();
  unsigned index = 0;
  FrameBuffer* entry = findBuffer(buf, &index);
  if (entry == nullptr) return false;
  _queued[index] = false;
  // Frames that waited are dequeued back to back, often within one microsecond; each
  // acquisition must still get a later stamp than the one before, which the entries hold.
  for (const auto& other : _buffers) {
    if (timestamp <= other._timestampUs) timestamp = other._timestampUs + 1;
  }
  entry->_timestampUs = timestamp;
  out = *entry;
  return true;
}

bool V4L2Device::releaseFrame(FrameBuffer& fb) {
  for (unsigned i = 0; i < _buffers.size(); ++i) {
    // Only a frame the caller holds goes back; one the driver holds is not released twice.
    if (_buffers[i]._start == fb._start) return !_queued[i] && requeue(i);
  }
  return false;
}

void V4L2Device::captureLoop() {
  while (_capturing) {
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = _useHostPtrs ? V4L2_MEMORY_USERPTR : V4L2_MEMORY_MMAP;
    if (xioctl(_fd, VIDIOC_DQBUF, &buf) == -1) {
      if (errno == EAGAIN) {
        std::this_thread::yield();
        continue;
      }
      if (errno != EIO) break;
      // No frame comes with the error; a buffer it took goes back to the driver.
      recoverLostBuffers();
      continue;
    }
    unsigned index = 0;
    FrameBuffer* entry = findBuffer(buf, &index);
    if (entry == nullptr) break;
    _queued[index] = false;
    entry->_timestampUs = static_cast<uint64_t>(buf.timestamp.tv_sec) * 1000000ULL +
                          static_cast<uint64_t>(buf.timestamp.tv_usec);
    _callback(*entry);
    if (!requeue(index)) break;
  }
}

std::string V4L2Device::getName() const {
  return cString(_capability.card, sizeof(_capability.card));
}

std::string V4L2Device::getDriverName() const {
  return cString(_capability.driver, sizeof(_capability.driver));
}

std::vector<VideoFormat> V4L2Device::getSupportedFormats() const {
  return _supportedFormats;
}

VideoFormat V4L2Device::getCurrentVideoFormat() const {
  return _currentFormat;
}

unsigned V4L2Device::getRequiredBufferSize() const {
  return isOpen() ? _format.fmt.pix.sizeimage : 0;
}

}  // namespace KRL
