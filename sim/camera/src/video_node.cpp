// The capture-driver model: answers V4L2 requests and fills queued buffers from a frame source.
#include "simcam/video_node.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <ctime>

#include "libc_calls.hpp"

namespace SimCam {

namespace {

// Models one capture device whose buffers circulate between the application and a frame source. An
// ioctl passes through injected failures in answer() and then to its handler in dispatch(). qBuf()
// puts a buffer in _incoming, produceLocked() fills the oldest and moves it to _done, and dqBuf()
// hands it back. Frame slots come from the producer thread or from deliverFrames(). One mutex
// guards this state, _changed wakes blocked dequeues and the producer, and the event descriptors
// mirror whether _done holds anything.
constexpr auto kCapture = V4L2_BUF_TYPE_VIDEO_CAPTURE;

int fail(int error) {
  errno = error;
  return -1;
}

// Text that is too long is cut to leave a terminating zero: a 16-byte field keeps at most 15
// characters.
void copyText(__u8* dst, size_t size, const std::string& text) {
  std::memset(dst, 0, size);
  std::memcpy(dst, text.data(), std::min(size - 1, text.size()));
}

// A zero denominator gives 0 instead of a division, and effectiveRate() takes 0 to mean that no
// rate is known.
double seconds(const Fraction& f) {
  return f.denominator == 0 ? 0.0 : double(f.numerator) / f.denominator;
}

// Rounds up to whole pages, since mmap offsets must be page multiples: with 4096-byte pages, 5000
// bytes become 8192.
size_t pageAligned(size_t bytes) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

timeval monotonicNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return {ts.tv_sec, static_cast<suseconds_t>(ts.tv_nsec / 1000)};
}

}  // namespace

// A null source is replaced by the test pattern, so _source can be used unchecked. The description
// needs at least one format, because adjust() falls back to the first.
VideoNode::VideoNode(CameraDescription camera, std::unique_ptr<FrameSource> source)
    : _camera(std::move(camera)), _source(source ? std::move(source) : std::make_unique<TestPattern>()) {
  _pix = adjust(_camera.fourcc, _camera.width, _camera.height);
  _interval = _camera.interval;
}

// The producer is joined before the buffers go, as it writes into them, and a thread object that
// is still joinable would end the process when destroyed.
VideoNode::~VideoNode() {
  std::unique_lock<std::mutex> lock(_mutex);
  streamOff();
  stopProducer(lock);
  freeBuffers();
}

void VideoNode::attach(int handle, int eventFd) {
  std::lock_guard<std::mutex> lock(_mutex);
  _eventFds[handle] = eventFd;
  // updateReadiness() writes only when readiness changes, so a handle that joins while a filled
  // buffer waits must be signalled here.
  if (_signalled) {
    const uint64_t one = 1;
    (void)!::write(eventFd, &one, sizeof(one));
  }
}

void VideoNode::detach(int handle) {
  std::unique_lock<std::mutex> lock(_mutex);
  _eventFds.erase(handle);
  // Only the handle that owns the buffers ends the stream by leaving; another handle merely stops
  // being signalled.
  if (handle == _owner) {
    streamOff();
    stopProducer(lock);
    freeBuffers();
  }
}

// Injections are searched in the order they were added, and each is used up after the given number
// of matching requests.
void VideoNode::failNext(unsigned long request, int error, unsigned times) {
  std::lock_guard<std::mutex> lock(_mutex);
  _injections.push_back({request, error, times});
}

// With limits 4 and 8, a request for 2 buffers is granted 4 and one for 20 is granted 8. The lower
// limit must not exceed the upper, as std::clamp requires.
void VideoNode::setGrantLimits(unsigned atLeast, unsigned atMost) {
  std::lock_guard<std::mutex> lock(_mutex);
  _grantAtLeast = atLeast;
  _grantAtMost = atMost;
}

// Zero or more overrides the rate that follows from the frame interval; a negative value gives
// control back to the interval.
void VideoNode::setFrameRate(double framesPerSecond) {
  std::lock_guard<std::mutex> lock(_mutex);
  _rate = framesPerSecond;
}

// The limit is compared with _produced, which streamOn() does not reset, so it counts frames
// across streams.
void VideoNode::stallAfter(uint64_t frames) {
  std::lock_guard<std::mutex> lock(_mutex);
  _stallAfter = frames;
}

void VideoNode::stallWhileListed(std::shared_ptr<StallFile> file, std::string name) {
  std::lock_guard<std::mutex> lock(_mutex);
  _stallFile = std::move(file);
  _stallName = std::move(name);
}

// Runs frame slots on the calling thread. With three buffers queued, no stall and a count of 5, it
// returns 3 and the other two slots count as dropped.
unsigned VideoNode::deliverFrames(unsigned count) {
  std::lock_guard<std::mutex> lock(_mutex);
  unsigned delivered = 0;
  for (unsigned i = 0; i < count; ++i) {
    if (produceLocked()) ++delivered;
  }
  return delivered;
}

std::vector<unsigned long> VideoNode::requests() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _requests;
}

size_t VideoNode::requestCount() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _requests.size();
}

bool VideoNode::streaming() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _streaming;
}

uint64_t VideoNode::framesProduced() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _produced;
}

// Counts slots that found no queued buffer; slots skipped by a stall are not included.
uint64_t VideoNode::framesDropped() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _dropped;
}

// As the kernel does, the request works on its own copy of the argument, which goes back to
// the caller only when the request succeeds: a failed request leaves the caller's struct as
// it was, also when it changed the driver's state (an EIO dequeue consumes a buffer).
int VideoNode::ioctl(int handle, bool nonBlocking, unsigned long request, void* arg) {
  std::unique_lock<std::mutex> lock(_mutex);
  // Recorded before any check, so requests that fail are in the list too.
  _requests.push_back(request);
  if (arg == nullptr) return fail(EFAULT);
  // Sized for the largest value the request's size field can hold, so the copy below fits whatever
  // the request number says.
  alignas(std::max_align_t) unsigned char copy[1u << _IOC_SIZEBITS];
  const size_t size = _IOC_SIZE(request);
  // _IOC_WRITE is seen from the caller's side: the caller supplies data. Other requests start from
  // zeros, not from stale stack bytes.
  if ((_IOC_DIR(request) & _IOC_WRITE) != 0)
    std::memcpy(copy, arg, size);
  else
    std::memset(copy, 0, size);
  const int result = answer(handle, nonBlocking, request, copy, lock);
  if (result == 0 && (_IOC_DIR(request) & _IOC_READ) != 0) std::memcpy(arg, copy, size);
  return result;
}

// Runs with the lock held. The first injection for this request that still has uses left decides
// the outcome; without one the request is dispatched normally.
int VideoNode::answer(int handle, bool nonBlocking, unsigned long request, void* arg,
                      std::unique_lock<std::mutex>& lock) {
  for (auto it = _injections.begin(); it != _injections.end(); ++it) {
    if (it->request != request || it->remaining == 0) continue;
    if (request == VIDIOC_DQBUF && it->error == EIO) {
      // Leaving the loop keeps the injection for later, and the ordinary dequeue then waits or
      // fails as usual.
      if (!_streaming || _done.empty()) break;  // the error comes with the next filled buffer
      if (--it->remaining == 0) _injections.erase(it);
      // The buffer leaves the queue flagged as an error; the caller is not told which.
      if (dqBuf(handle, true, static_cast<v4l2_buffer*>(arg), true, lock) != 0) return -1;
      return fail(EIO);
    }
    // Copied first because the erase below destroys the entry.
    const int error = it->error;
    if (--it->remaining == 0) _injections.erase(it);
    return fail(error);
  }
  return dispatch(handle, nonBlocking, request, arg, lock);
}

// The lock is passed on only to the handlers that may release it: a dequeue that waits and a
// stream stop that joins the producer.
int VideoNode::dispatch(int handle, bool nonBlocking, unsigned long request, void* arg,
                        std::unique_lock<std::mutex>& lock) {
  switch (request) {
    case VIDIOC_QUERYCAP:
      return queryCap(static_cast<v4l2_capability*>(arg));
    case VIDIOC_ENUM_FMT:
      return enumFmt(static_cast<v4l2_fmtdesc*>(arg));
    case VIDIOC_ENUM_FRAMESIZES:
      return enumFrameSizes(static_cast<v4l2_frmsizeenum*>(arg));
    case VIDIOC_ENUM_FRAMEINTERVALS:
      return enumFrameIntervals(static_cast<v4l2_frmivalenum*>(arg));
    case VIDIOC_G_FMT:
      return getFmt(static_cast<v4l2_format*>(arg));
    case VIDIOC_S_FMT:
      // Buffer lengths and the mapping stride come from the current format, so it stays fixed
      // until the buffers are released, for example by a REQBUFS with count 0.
      if (ownedByOther(handle) || !_buffers.empty()) return fail(EBUSY);
      return setFmt(static_cast<v4l2_format*>(arg), true);
    case VIDIOC_TRY_FMT:
      return setFmt(static_cast<v4l2_format*>(arg), false);
    case VIDIOC_G_PARM:
      return parm(static_cast<v4l2_streamparm*>(arg), false);
    case VIDIOC_S_PARM:
      if (_streaming) return fail(EBUSY);
      return parm(static_cast<v4l2_streamparm*>(arg), true);
    case VIDIOC_REQBUFS:
      return reqBufs(handle, static_cast<v4l2_requestbuffers*>(arg));
    case VIDIOC_QUERYBUF:
      return queryBuf(static_cast<v4l2_buffer*>(arg));
    case VIDIOC_QBUF:
      return qBuf(handle, static_cast<v4l2_buffer*>(arg));
    case VIDIOC_DQBUF:
      return dqBuf(handle, nonBlocking, static_cast<v4l2_buffer*>(arg), false, lock);
    case VIDIOC_STREAMON:
      if (*static_cast<int*>(arg) != kCapture) return fail(EINVAL);
      return streamOn(handle);
    case VIDIOC_STREAMOFF:
      if (*static_cast<int*>(arg) != kCapture) return fail(EINVAL);
      if (ownedByOther(handle)) return fail(EBUSY);
      // Stopping clears the queues but keeps the buffers and their owner, so the same set can be
      // queued and started again.
      streamOff();
      stopProducer(lock);
      return 0;
    case VIDIOC_ENUMINPUT: {
      auto* input = static_cast<v4l2_input*>(arg);
      if (input->index != 0) return fail(EINVAL);
      // Saved because the memset clears the whole struct, index included.
      const unsigned index = input->index;
      std::memset(input, 0, sizeof(*input));
      input->index = index;
      copyText(input->name, sizeof(input->name), "Camera 1");
      input->type = V4L2_INPUT_TYPE_CAMERA;
      return 0;
    }
    case VIDIOC_G_INPUT:
      *static_cast<int*>(arg) = 0;
      return 0;
    case VIDIOC_S_INPUT:
      return *static_cast<int*>(arg) == 0 ? 0 : fail(EINVAL);
    case VIDIOC_QUERYCTRL:
    case VIDIOC_QUERY_EXT_CTRL:
    case VIDIOC_QUERYMENU:
      return fail(EINVAL);  // no controls
    default:
      // ENOTTY is how Linux reports a request that a device does not know.
      return fail(ENOTTY);
  }
}

int VideoNode::queryCap(v4l2_capability* cap) const {
  std::memset(cap, 0, sizeof(*cap));
  copyText(cap->driver, sizeof(cap->driver), _camera.driver);
  copyText(cap->card, sizeof(cap->card), _camera.card);
  copyText(cap->bus_info, sizeof(cap->bus_info), _camera.busInfo);
  // Packed as the kernel packs versions, major, minor and patch: this is 6.1.0, or 0x060100.
  cap->version = (6 << 16) | (1 << 8);
  cap->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
  return 0;
}

int VideoNode::enumFmt(v4l2_fmtdesc* desc) const {
  // EINVAL past the last index is what tells an enumerating caller to stop.
  if (desc->type != kCapture || desc->index >= _camera.formats.size()) return fail(EINVAL);
  const PixelFormat& format = _camera.formats[desc->index];
  const unsigned index = desc->index;
  std::memset(desc, 0, sizeof(*desc));
  desc->index = index;
  desc->type = kCapture;
  desc->pixelformat = format.fourcc;
  copyText(desc->description, sizeof(desc->description), format.description);
  return 0;
}

// The result points into _camera.formats and is null for an unknown code.
const PixelFormat* VideoNode::findFormat(uint32_t fourcc) const {
  for (const auto& format : _camera.formats) {
    if (format.fourcc == fourcc) return &format;
  }
  return nullptr;
}

int VideoNode::enumFrameSizes(v4l2_frmsizeenum* size) const {
  const PixelFormat* format = findFormat(size->pixel_format);
  if (format == nullptr) return fail(EINVAL);
  // A stepwise format describes all its sizes in one answer, so only index 0 exists.
  if (format->stepwiseSizes) {
    if (size->index != 0) return fail(EINVAL);
    size->type = V4L2_FRMSIZE_TYPE_STEPWISE;
    size->stepwise = format->stepwise;
    return 0;
  }
  if (size->index >= format->sizes.size()) return fail(EINVAL);
  size->type = V4L2_FRMSIZE_TYPE_DISCRETE;
  size->discrete.width = format->sizes[size->index].width;
  size->discrete.height = format->sizes[size->index].height;
  return 0;
}

// A stepwise format shares one list among all sizes. A discrete one needs an exact match, and an
// unlisted size gives an empty list, which callers take as no intervals known.
std::vector<Fraction> VideoNode::intervalsFor(const PixelFormat& format, uint32_t width,
                                              uint32_t height) const {
  if (format.stepwiseSizes) return format.stepwiseSizeIntervals;
  for (const auto& size : format.sizes) {
    if (size.width == width && size.height == height) return size.intervals;
  }
  return {};
}

int VideoNode::enumFrameIntervals(v4l2_frmivalenum* ival) const {
  const PixelFormat* format = findFormat(ival->pixel_format);
  if (format == nullptr) return fail(EINVAL);
  bool stepwise = false;
  for (const auto& size : format->sizes) {
    if (size.width == ival->width && size.height == ival->height) stepwise = size.stepwiseIntervals;
  }
  const std::vector<Fraction> intervals = intervalsFor(*format, ival->width, ival->height);
  if (intervals.empty()) return fail(EINVAL);
  // The list's first and last entries serve as minimum and maximum, so it must run from the
  // shortest interval to the longest.
  if (stepwise) {
    if (ival->index != 0) return fail(EINVAL);
    ival->type = V4L2_FRMIVAL_TYPE_STEPWISE;
    ival->stepwise.min = {intervals.front().numerator, intervals.front().denominator};
    ival->stepwise.max = {intervals.back().numerator, intervals.back().denominator};
    ival->stepwise.step = {1, 1};
    return 0;
  }
  if (ival->index >= intervals.size()) return fail(EINVAL);
  ival->type = V4L2_FRMIVAL_TYPE_DISCRETE;
  ival->discrete = {intervals[ival->index].numerator, intervals[ival->index].denominator};
  return 0;
}

// The nearest size the camera offers for a requested format, as drivers answer S_FMT.
v4l2_pix_format VideoNode::adjust(uint32_t fourcc, uint32_t width, uint32_t height) const {
  v4l2_pix_format pix{};
  const PixelFormat* format = findFormat(fourcc);
  // An unknown format code is answered with the camera's first format, not refused.
  if (format == nullptr) format = &_camera.formats.front();
  pix.pixelformat = format->fourcc;
  if (format->stepwiseSizes) {
    const auto& s = format->stepwise;
    // Clamps, then rounds down to a step counted from the minimum: with minimum 64 and step 16,
    // 100 becomes 64 + 36 / 16 * 16 = 96. A step of 0 or 1 skips the division.
    auto fit = [](uint32_t v, uint32_t lo, uint32_t hi, uint32_t step) {
      v = std::clamp(v, lo, hi);
      return step > 1 ? lo + (v - lo) / step * step : v;
    };
    pix.width = fit(width, s.min_width, s.max_width, s.step_width);
    pix.height = fit(height, s.min_height, s.max_height, s.step_height);
  } else {
    const FrameSize* best = &format->sizes.front();
    long bestDistance = -1;
    // Distance is the sum of the width and height differences: for 800 x 600, 640 x 480 scores 280
    // and beats 1280 x 720 at 600. On a tie the earlier entry stays, and signed arithmetic keeps
    // differences from wrapping.
    for (const auto& size : format->sizes) {
      const long distance =
          std::labs(long(size.width) - long(width)) + std::labs(long(size.height) - long(height));
      if (bestDistance < 0 || distance < bestDistance) {
        best = &size;
        bestDistance = distance;
      }
    }
    pix.width = best->width;
    pix.height = best->height;
  }
  pix.field = V4L2_FIELD_NONE;
  // A 320 x 240 format of 32 bits gives 1280 bytes a line and an image of 307200 bytes.
  pix.bytesperline = pix.width * format->bitsPerPixel / 8;
  pix.sizeimage = pix.bytesperline * pix.height;
  pix.colorspace = format->fourcc == V4L2_PIX_FMT_UYVY ? V4L2_COLORSPACE_REC709 : V4L2_COLORSPACE_RAW;
  return pix;
}

int VideoNode::getFmt(v4l2_format* format) const {
  if (format->type != kCapture) return fail(EINVAL);
  format->fmt.pix = _pix;
  return 0;
}

// Shared by TRY_FMT and S_FMT: both report the adjusted format, but only apply makes it current.
int VideoNode::setFmt(v4l2_format* format, bool apply) {
  if (format->type != kCapture) return fail(EINVAL);
  const v4l2_pix_format pix =
      adjust(format->fmt.pix.pixelformat, format->fmt.pix.width, format->fmt.pix.height);
  std::memset(&format->fmt, 0, sizeof(format->fmt));
  format->fmt.pix = pix;
  if (apply) {
    _pix = pix;
    // Cannot be null, since adjust() returns only codes from the camera's list.
    const PixelFormat* chosen = findFormat(pix.pixelformat);
    const auto intervals = intervalsFor(*chosen, pix.width, pix.height);
    // The current interval survives a format change if the new size offers it; otherwise the first
    // one offered takes over.
    const bool known = std::any_of(intervals.begin(), intervals.end(), [&](const Fraction& f) {
      return f.numerator == _interval.numerator && f.denominator == _interval.denominator;
    });
    if (!known && !intervals.empty()) _interval = intervals.front();
  }
  return 0;
}

int VideoNode::parm(v4l2_streamparm* parm, bool apply) {
  if (parm->type != kCapture) return fail(EINVAL);
  if (apply) {
    const Fraction wanted{parm->parm.capture.timeperframe.numerator,
                          parm->parm.capture.timeperframe.denominator};
    const auto intervals = intervalsFor(*findFormat(_pix.pixelformat), _pix.width, _pix.height);
    // A zero in either part of the fraction leaves the interval alone. Otherwise the nearest
    // offered one wins: a wish for 1/25 among 1/30 and 1/60 gives 1/30, and the answer below
    // reports what was chosen.
    if (wanted.denominator != 0 && wanted.numerator != 0 && !intervals.empty()) {
      _interval =
          *std::min_element(intervals.begin(), intervals.end(), [&](const Fraction& a, const Fraction& b) {
            return std::fabs(seconds(a) - seconds(wanted)) < std::fabs(seconds(b) - seconds(wanted));
          });
    }
  }
  std::memset(&parm->parm, 0, sizeof(parm->parm));
  parm->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
  parm->parm.capture.timeperframe = {_interval.numerator, _interval.denominator};
  return 0;
}

// An owner of -1 means that nobody holds buffers. A successful reqBufs() sets the owner and
// freeBuffers() clears it.
bool VideoNode::ownedByOther(int handle) const {
  return _owner != -1 && _owner != handle;
}

// Also cleans up a half-finished reqBufs(), hence the separate checks. The Libc calls go past the
// preloaded close and munmap, which look in the device table and take its lock, while _mutex is
// held here. An application's own mappings keep their pages after the descriptor closes.
void VideoNode::freeBuffers() {
  if (_base != nullptr) Libc::munmap(_base, _mappedBytes);
  if (_memfd != -1) Libc::close(_memfd);
  _base = nullptr;
  _memfd = -1;
  _mappedBytes = 0;
  _buffers.clear();
  _incoming.clear();
  _done.clear();
  _owner = -1;
}

int VideoNode::reqBufs(int handle, v4l2_requestbuffers* req) {
  if (req->type != kCapture) return fail(EINVAL);
  if (req->memory != V4L2_MEMORY_MMAP && req->memory != V4L2_MEMORY_USERPTR) return fail(EINVAL);
  if (ownedByOther(handle) || _streaming) return fail(EBUSY);
  // The old set goes before the new one is made, so a count of zero simply releases the buffers
  // and the ownership.
  freeBuffers();
  req->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP | V4L2_BUF_CAP_SUPPORTS_USERPTR;
  if (req->count == 0) return 0;

  const unsigned count = std::clamp(req->count, _grantAtLeast, _grantAtMost);
  _memory = static_cast<v4l2_memory>(req->memory);
  if (_memory == V4L2_MEMORY_MMAP) {
    // Each buffer begins on a page boundary, at its index times the stride, within a single memory
    // file.
    _stride = pageAligned(_pix.sizeimage);
    _mappedBytes = _stride * count;
    _memfd = ::memfd_create("simcam-buffers", MFD_CLOEXEC);
    if (_memfd == -1 || ::ftruncate(_memfd, static_cast<off_t>(_mappedBytes)) == -1) {
      // Kept because the calls in freeBuffers() may change errno.
      const int error = errno;
      freeBuffers();
      return fail(error);
    }
    void* base = Libc::mmap(nullptr, _mappedBytes, PROT_READ | PROT_WRITE, MAP_SHARED, _memfd, 0);
    if (base == MAP_FAILED) {
      const int error = errno;
      freeBuffers();
      return fail(error);
    }
    _base = static_cast<uint8_t*>(base);
  }
  _buffers.assign(count, Buffer{});
  for (auto& buffer : _buffers) buffer.length = _pix.sizeimage;
  // From here until the buffers are freed, other handles get EBUSY for requests that would change
  // or use the queue, or EINVAL from streamOn().
  _owner = handle;
  req->count = count;
  return 0;
}

void VideoNode::fillBufferInfo(unsigned index, v4l2_buffer* buf) const {
  const Buffer& b = _buffers[index];
  // This also wipes the caller's index, which is why the index arrives as a separate argument.
  std::memset(buf, 0, sizeof(*buf));
  buf->index = index;
  buf->type = kCapture;
  buf->memory = _memory;
  buf->bytesused = b.bytesUsed;
  buf->field = V4L2_FIELD_NONE;
  buf->timestamp = b.timestamp;
  buf->sequence = b.sequence;
  buf->flags = b.flags | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
  if (b.state == BufferState::Queued) buf->flags |= V4L2_BUF_FLAG_QUEUED;
  if (b.state == BufferState::Done) buf->flags |= V4L2_BUF_FLAG_DONE;
  if (_memory == V4L2_MEMORY_MMAP) {
    // The application passes this offset back to mmap, where map() checks it against the same
    // stride.
    buf->m.offset = static_cast<__u32>(_stride * index);
    buf->flags |= V4L2_BUF_FLAG_MAPPED;
  } else {
    buf->m.userptr = b.userptr;
  }
  buf->length = b.length;
}

int VideoNode::queryBuf(v4l2_buffer* buf) const {
  if (buf->type != kCapture || buf->index >= _buffers.size()) return fail(EINVAL);
  fillBufferInfo(buf->index, buf);
  return 0;
}

int VideoNode::qBuf(int handle, v4l2_buffer* buf) {
  if (ownedByOther(handle)) return fail(EBUSY);
  if (buf->type != kCapture || buf->memory != _memory || buf->index >= _buffers.size()) return fail(EINVAL);
  Buffer& b = _buffers[buf->index];
  // A buffer already queued or waiting filled is refused, so an index is never in the queues
  // twice.
  if (b.state != BufferState::Dequeued) return fail(EINVAL);
  if (_memory == V4L2_MEMORY_USERPTR) {
    // The frame is rendered straight into this memory, so it must exist and hold a whole image.
    if (buf->m.userptr == 0 || buf->length < _pix.sizeimage) return fail(EINVAL);
    b.userptr = buf->m.userptr;
    b.length = buf->length;
  }
  b.state = BufferState::Queued;
  b.flags = 0;
  _incoming.push_back(buf->index);
  fillBufferInfo(buf->index, buf);
  return 0;
}

int VideoNode::dqBuf(int handle, bool nonBlocking, v4l2_buffer* buf, bool asError,
                     std::unique_lock<std::mutex>& lock) {
  if (ownedByOther(handle)) return fail(EBUSY);
  if (buf->type != kCapture || buf->memory != _memory) return fail(EINVAL);
  if (!_streaming) return fail(EINVAL);
  if (_done.empty()) {
    if (nonBlocking) return fail(EAGAIN);
    // Waiting releases the lock, which lets the producer fill a buffer. streamOff() ends the wait
    // too and leaves _done empty, which the next line reports as EINVAL.
    _changed.wait(lock, [&] { return !_streaming || !_done.empty(); });
    if (_done.empty()) return fail(EINVAL);
  }
  const unsigned index = _done.front();
  _done.pop_front();
  Buffer& b = _buffers[index];
  b.state = BufferState::Dequeued;
  if (asError) b.flags |= V4L2_BUF_FLAG_ERROR;
  fillBufferInfo(index, buf);
  // Taking the last filled buffer must make the descriptors unreadable again.
  updateReadiness();
  return 0;
}

int VideoNode::streamOn(int handle) {
  if (ownedByOther(handle) || _buffers.empty()) return fail(EINVAL);
  // Starting twice succeeds and leaves the running sequence numbers alone.
  if (_streaming) return 0;
  _streaming = true;
  // Buffer numbers restart with each stream, while _produced, which picks the source's frame, runs
  // on.
  _streamSequence = 0;
  // At a rate of zero no thread is started, and frame slots come from deliverFrames().
  if (effectiveRate() > 0 && !_producer.joinable()) {
    _stopProducer = false;
    _producer = std::thread(&VideoNode::producerLoop, this);
  }
  return 0;
}

// Every buffer returns to the application, as after VIDIOC_STREAMOFF.
void VideoNode::streamOff() {
  // Cleared before the notification below, so a blocked dequeue wakes to a stopped stream and
  // gives up.
  _streaming = false;
  _incoming.clear();
  _done.clear();
  for (auto& b : _buffers) {
    b.state = BufferState::Dequeued;
    b.flags = 0;
  }
  updateReadiness();
  _changed.notify_all();
}

// The lock must be held on entry and is held again on return, but other calls may have changed the
// node in between.
void VideoNode::stopProducer(std::unique_lock<std::mutex>& lock) {
  if (!_producer.joinable()) return;
  _stopProducer = true;
  _changed.notify_all();
  // Moved out while still locked, so another caller finds no thread to join. The join then needs
  // the lock released, because producerLoop() must take it to see the stop flag.
  std::thread producer = std::move(_producer);
  lock.unlock();
  producer.join();
  lock.lock();
}

// An explicit rate of zero or more comes first; otherwise an interval of 1/30 gives 30 frames a
// second, and an unusable interval gives 0.
double VideoNode::effectiveRate() const {
  if (_rate >= 0) return _rate;
  const double s = seconds(_interval);
  return s > 0 ? 1.0 / s : 0.0;
}

void* VideoNode::map(void* addr, size_t length, int prot, int flags, off_t offset) {
  std::lock_guard<std::mutex> lock(_mutex);
  // A mapping must start at a buffer and stay within it: with a stride of 8192 and four buffers,
  // offset 8192 is buffer 1 and 32768 is refused. It must be shared, as a private mapping is not
  // guaranteed to show later frames.
  if (_memory != V4L2_MEMORY_MMAP || _memfd == -1 || (flags & MAP_SHARED) == 0 || _stride == 0 ||
      offset < 0 || static_cast<size_t>(offset) % _stride != 0 ||
      static_cast<size_t>(offset) >= _mappedBytes || length == 0 || length > _stride) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  return Libc::mmap(addr, length, prot, flags, _memfd, offset);
}

// One frame slot: the oldest queued buffer gets the frame, or the slot is dropped.
bool VideoNode::produceLocked() {
  // A stalled slot changes nothing: no drop is counted and the sequence number stands still.
  if (!_streaming || _produced >= _stallAfter) return false;
  if (_stallFile && _stallFile->lists(_stallName)) return false;
  if (_incoming.empty()) {
    ++_dropped;
    // The number advances although no buffer was filled, so the application sees a gap: after
    // buffer 4 and one drop comes buffer 6.
    ++_streamSequence;
    return false;
  }
  const unsigned index = _incoming.front();
  Buffer& b = _buffers[index];
  uint8_t* dst =
      _memory == V4L2_MEMORY_MMAP ? _base + _stride * index : reinterpret_cast<uint8_t*>(b.userptr);
  const FrameLayout layout{_pix.pixelformat, _pix.width, _pix.height, _pix.bytesperline, _pix.sizeimage};
  // The buffer leaves the queue only after a successful render, so on failure it stays first in
  // line for the next slot.
  if (!_source->render(layout, _produced, dst)) return false;
  _incoming.pop_front();
  b.state = BufferState::Done;
  b.bytesUsed = _pix.sizeimage;
  b.sequence = _streamSequence++;
  b.timestamp = monotonicNow();
  ++_produced;
  _done.push_back(index);
  updateReadiness();
  _changed.notify_all();
  return true;
}

// The handles' descriptors are readable exactly while a filled buffer waits.
void VideoNode::updateReadiness() {
  const bool ready = !_done.empty();
  // Acts only on changes, so several filled buffers add up to one signal. Reading an event
  // descriptor whose count is already zero would block or fail.
  if (ready == _signalled) return;
  for (const auto& [handle, fd] : _eventFds) {
    uint64_t value = 1;
    if (ready) {
      (void)!::write(fd, &value, sizeof(value));
    } else {
      (void)!::read(fd, &value, sizeof(value));
    }
  }
  _signalled = ready;
}

// Holds the lock except while waiting, which is when ioctls on other threads get their turn.
void VideoNode::producerLoop() {
  std::unique_lock<std::mutex> lock(_mutex);
  auto next = std::chrono::steady_clock::now();
  while (!_stopProducer) {
    const double rate = effectiveRate();
    if (rate <= 0) {
      _changed.wait(lock, [&] { return _stopProducer || effectiveRate() > 0; });
      // The schedule restarts here, so the time spent without a rate is not made up in a burst of
      // frames.
      next = std::chrono::steady_clock::now();
      continue;
    }
    // Counts from the previous deadline, not from now, so rendering time does not slow the rate:
    // at 25 frames a second, a 10 ms render leaves a 30 ms wait.
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / rate));
    // True only when asked to stop; reaching the deadline returns false and the slot runs.
    if (_changed.wait_until(lock, next, [&] { return _stopProducer; })) break;
    produceLocked();
  }
}

}  // namespace SimCam
