// Model of one V4L2 capture driver node: formats, buffer queue, streaming and fault injection.
#pragma once

#include <linux/videodev2.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "simcam/camera.hpp"
#include "simcam/frame_source.hpp"
#include "simcam/stall_file.hpp"

namespace SimCam {

class VideoNode {
public:
  VideoNode(CameraDescription camera, std::unique_ptr<FrameSource> source);
  ~VideoNode();
  VideoNode(const VideoNode&) = delete;
  VideoNode& operator=(const VideoNode&) = delete;

  // Driver side, called for an open handle. `eventFd` becomes readable while a filled
  // buffer waits, so poll and select on the handle work as on a real node.
  void attach(int handle, int eventFd);
  void detach(int handle);  // the owner of the buffers leaving stops streaming and frees them
  // 0, or -1 with errno set, as the kernel answers.
  int ioctl(int handle, bool nonBlocking, unsigned long request, void* arg);
  // Maps the buffer at `offset` (as QUERYBUF gave it); MAP_FAILED with errno on a bad request.
  void* map(void* addr, size_t length, int prot, int flags, off_t offset);

  // Fault injection: the next `times` requests of this kind fail with `error`. EIO on DQBUF
  // takes the next filled buffer off the queue, flagged as an error, without saying which
  // (a failed request writes nothing back); it waits for a filled buffer.
  void failNext(unsigned long request, int error, unsigned times = 1);
  // REQBUFS grants at least `atLeast` and at most `atMost` buffers (defaults 1 and 32).
  void setGrantLimits(unsigned atLeast, unsigned atMost);
  // Frames per second while streaming: negative follows the frame interval (the default),
  // 0 delivers frames only through deliverFrames.
  void setFrameRate(double framesPerSecond);
  // After this many frames in all the camera stalls: it keeps streaming but delivers nothing more.
  void stallAfter(uint64_t frames);
  // The camera stalls while `file` lists `name`, and streams on when it no longer does.
  void stallWhileListed(std::shared_ptr<StallFile> file, std::string name);
  // Produces `count` frame slots now; returns how many frames reached a queued buffer.
  unsigned deliverFrames(unsigned count);

  const CameraDescription& camera() const { return _camera; }
  std::vector<unsigned long> requests() const;  // every ioctl request received, in order
  size_t requestCount() const;
  bool streaming() const;
  uint64_t framesProduced() const;
  uint64_t framesDropped() const;  // slots with no queued buffer

private:
  enum class BufferState { Dequeued, Queued, Done };
  struct Buffer {
    BufferState state = BufferState::Dequeued;
    unsigned long userptr = 0;
    uint32_t length = 0;
    uint32_t bytesUsed = 0;
    uint32_t sequence = 0;
    uint32_t flags = 0;
    timeval timestamp{};
  };
  struct Injection {
    unsigned long request;
    int error;
    unsigned remaining;
  };

  int answer(int handle, bool nonBlocking, unsigned long request, void* arg,
             std::unique_lock<std::mutex>& lock);
  int dispatch(int handle, bool nonBlocking, unsigned long request, void* arg,
               std::unique_lock<std::mutex>& lock);
  int queryCap(v4l2_capability* cap) const;
  int enumFmt(v4l2_fmtdesc* desc) const;
  int enumFrameSizes(v4l2_frmsizeenum* size) const;
  int enumFrameIntervals(v4l2_frmivalenum* ival) const;
  int getFmt(v4l2_format* format) const;
  int setFmt(v4l2_format* format, bool apply);
  int parm(v4l2_streamparm* parm, bool apply);
  int reqBufs(int handle, v4l2_requestbuffers* req);
  int queryBuf(v4l2_buffer* buf) const;
  int qBuf(int handle, v4l2_buffer* buf);
  int dqBuf(int handle, bool nonBlocking, v4l2_buffer* buf, bool asError, std::unique_lock<std::mutex>& lock);
  int streamOn(int handle);
  void streamOff();
  void freeBuffers();
  bool ownedByOther(int handle) const;
  void fillBufferInfo(unsigned index, v4l2_buffer* buf) const;
  const PixelFormat* findFormat(uint32_t fourcc) const;
  std::vector<Fraction> intervalsFor(const PixelFormat& format, uint32_t width, uint32_t height) const;
  v4l2_pix_format adjust(uint32_t fourcc, uint32_t width, uint32_t height) const;
  double effectiveRate() const;
  bool produceLocked();
  void updateReadiness();
  void producerLoop();
  void stopProducer(std::unique_lock<std::mutex>& lock);

  const CameraDescription _camera;
  std::unique_ptr<FrameSource> _source;

  mutable std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<unsigned long> _requests;
  std::vector<Injection> _injections;
  std::map<int, int> _eventFds;  // handle -> its readiness descriptor
  bool _signalled = false;

  v4l2_pix_format _pix{};
  Fraction _interval;

  int _owner = -1;  // handle that holds the buffers
  v4l2_memory _memory = V4L2_MEMORY_MMAP;
  std::vector<Buffer> _buffers;
  std::deque<unsigned> _incoming;
  std::deque<unsigned> _done;
  int _memfd = -1;
  uint8_t* _base = nullptr;
  size_t _stride = 0;
  size_t _mappedBytes = 0;

  bool _streaming = false;
  unsigned _grantAtLeast = 1;
  unsigned _grantAtMost = 32;
  double _rate = -1;
  uint64_t _stallAfter = UINT64_MAX;
  std::shared_ptr<StallFile> _stallFile;
  std::string _stallName;
  uint64_t _produced = 0;
  uint64_t _dropped = 0;
  uint32_t _streamSequence = 0;

  std::thread _producer;
  bool _stopProducer = false;
};

}  // namespace SimCam
