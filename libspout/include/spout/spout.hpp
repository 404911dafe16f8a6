// One RTSP server on its own TCP port serving one H.264 stream at "/video", fed frame by frame
// with raw images that the program pushes.
#pragma once

#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <gst/video/video.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "spout/spout_export.h"

// Which launch description a stream uses: 1 is the software encoder, every other value the
// camera module's hardware converter and encoder (the programs pass 0).
enum EncoderType : int {
  HardwareEncoder = 0,
  SoftwareEncoder = 1,
};

class SPOUT_EXPORT Spout {
public:
  // The module's "flip-method" numbering; the programs pass None.
  enum FlipMethod : unsigned {
    None = 0,
    CounterClockwise = 1,
    Rotate180 = 2,
    Clockwise = 3,
    HorizontalFlip = 4,
    UpperRightDiagonal = 5,
    VerticalFlip = 6,
    UpperLeftDiagonal = 7,
  };

  // `address` is where the server listens: every interface unless told otherwise.
  Spout(int port, EncoderType encoder, std::string address = "0.0.0.0");
  virtual ~Spout();
  Spout(const Spout&) = delete;
  Spout& operator=(const Spout&) = delete;

  // Initialises GStreamer unless it already is; call once before making streams.
  static void Init();

  GstVideoFormat FourccToVideoFormat(unsigned fourcc);

  // Serves the stream from a thread of its own until Stop. A second start must follow a Stop.
  void StartAsync(unsigned width, unsigned height, unsigned frameBytes, GstVideoFormat format,
                  unsigned bitrate, unsigned fps, Spout::FlipMethod flip);
  // Serves the stream on the calling thread until another thread calls Stop.
  void Start(unsigned width, unsigned height);
  // Copies one frame of frameBytes bytes into the stream and returns at once. Drops it when no
  // client is watching, or when the pipeline still holds both buffers of the pool (counted,
  // and logged at most once a second with the count).
  void QueueBuffer(char* frame);
  // Closes the port and its clients and ends the server thread; safe when never started.
  void Stop();

private:
  struct Link;
  struct MediaTag;

  // Marks the stream started, or logs and refuses when it already is.
  bool BeginStart();
  // Counts a frame dropped for want of a free buffer; logs the count at most once a second.
  void NoteDropped();
  void StartInternal();
  void MediaConfigure(GstRTSPMediaFactory* factory, GstRTSPMedia* media);
  void NeedData(GstElement* appSrc);
  void OnMediaDestructing(GstElement* appSrc);
  static void MediaConfigureProxy(GstRTSPMediaFactory* factory, GstRTSPMedia* media, void* link);
  static void NeedDataProxy(GstElement* appSrc, unsigned length, void* link);
  static void OnMediaDestructingProxy(void* tag);

  EncoderType _encoder;
  int _port;
  unsigned _frameWidth;
  unsigned _frameHeight;
  GstVideoFormat _videoFormat;
  unsigned _bitrate;
  unsigned _frameBytes;
  unsigned _fps;
  Spout::FlipMethod _flipMethod;
  GMainLoop* _mainLoop;
  std::thread _serverThread;
  GstElement* _appSrc;
  GstBufferPool* _pool;
  GstStructure* _poolConfig;
  GstCaps* _caps;

  // Where the server listens.
  std::string _address;
  // Guards the pointers above that the frame thread, the media callbacks and Stop share,
  // and the start/stop state below.
  std::mutex _mutex;
  bool _running;        // between a start and the end of its server loop
  bool _stopRequested;  // Stop came, perhaps before the server loop started
  // What the GLib callbacks hold instead of this object; Stop cuts it, so a media that
  // outlives the stream never calls back into it.
  std::shared_ptr<Link> _link;
  // Frames dropped for want of a free buffer since the last report, and when that was.
  unsigned _dropped = 0;
  std::chrono::steady_clock::time_point _dropReported;
};
