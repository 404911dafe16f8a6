// Test helpers for RTSP streams: free loopback ports, a frame feeder, real RTSP clients and
// captured log lines.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loguru.hpp"
#include "spout/spout.hpp"

namespace spouttest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A TCP port on 127.0.0.1 that nothing listens on right now.
// A TCP socket on a loopback port: bound to it, or connected to it with the given receive
// buffer (the system's when 0); -1 if that fails.
int loopbackSocket(int port, bool bindIt, int receiveBuffer = 0);
int freePort();
// True once something accepts connections on 127.0.0.1:port, false after `timeout`.
bool waitListening(int port, std::chrono::milliseconds timeout = 5000ms);
// True when a server could bind the port on 127.0.0.1 now, i.e. nobody listens on it.
bool portFree(int port);
std::string urlOf(int port);

// Makes GStreamer and the stand-in elements ready once per process.
void initGStreamer();

// I420 frame of width x height: four quadrants of distinct flat colours, the given luma offset
// added to the top-left quadrant.
std::vector<char> quadrantsI420(unsigned width, unsigned height, unsigned char lumaOffset = 0);
// Expected (Y, U, V) of quadrant q (0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right).
struct Yuv {
  int y, u, v;
};
Yuv quadrantColour(int q);
// GRAY8 frame: a horizontal ramp of luma from 16 to 235.
std::vector<char> rampGray8(unsigned width, unsigned height);

// Pushes one frame at `fps` into a stream from its own thread, as a frame thread does.
class Feeder {
public:
  Feeder(Spout& spout, std::vector<char> frame, unsigned fps);
  ~Feeder();
  void stop();
  unsigned pushed() const { return _pushed; }

private:
  Spout& _spout;
  std::vector<char> _frame;
  std::chrono::nanoseconds _period;
  std::atomic<bool> _run{true};
  std::atomic<unsigned> _pushed{0};
  std::thread _thread;
};

// One decoded picture: size, format, the frame rate its decoder announces, its time stamp and
// its planes copied out.
struct Picture {
  int width = 0;
  int height = 0;
  std::string format;
  int fpsN = 0, fpsD = 0;
  GstClockTime pts = GST_CLOCK_TIME_NONE;
  std::vector<uint8_t> y, u, v;  // u and v empty for grey pictures
  int yStride = 0, uvStride = 0;
  int lumaAt(int x, int yy) const { return y[static_cast<size_t>(yy * yStride + x)]; }
};

// A real RTSP client: rtspsrc ! rtph264depay ! h264parse ! avdec_h264 ! appsink, over TCP
// unless `protocols` (rtspsrc's) says otherwise.
class RtspClient {
public:
  explicit RtspClient(int port, const std::string& protocols = "tcp");
  ~RtspClient();
  // Waits until `count` pictures have arrived since the start, or `timeout` has passed.
  bool waitPictures(size_t count, std::chrono::milliseconds timeout = 10000ms);
  size_t pictureCount();
  Picture lastPicture();
  // Control (RTCP) reports received from the server so far, and a wait for `count` of them.
  size_t reportCount();
  bool waitReports(size_t count, std::chrono::milliseconds timeout = 10000ms);
  // Time stamps of the pictures received so far, in order.
  std::vector<GstClockTime> timestamps();
  // True once the client has seen an error or the end of the stream.
  bool ended();
  void stop();

private:
  static GstFlowReturn onSample(GstElement* sink, gpointer self);
  static void onManager(GstElement* source, GstElement* manager, gpointer self);
  static void onReport(GstElement* manager, guint session, guint ssrc, gpointer self);
  GstElement* _pipeline = nullptr;
  std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<Picture> _pictures;  // the last few
  std::vector<GstClockTime> _timestamps;
  size_t _count = 0;
  size_t _reports = 0;
};

// An RTSP client that speaks the protocol by hand. Over TCP it never reads the stream: its
// receive buffer is tiny, so the server's data for it piles up within seconds. Over UDP it
// counts the frames that arrive (the distinct RTP time stamps). It may wait between its set-up
// and its PLAY, as a client that prepares and plays later, and it may pause and play again.
class RawClient {
public:
  enum Transport { Tcp, Udp };
  explicit RawClient(int port, Transport transport = Tcp,
                     std::chrono::milliseconds beforePlay = std::chrono::milliseconds(0));
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool playing() const { return _playing; }
  bool play() { return command("PLAY"); }
  bool pause() { return command("PAUSE"); }
  // Frames received over UDP so far.
  size_t frames() const { return _frames; }
  // Bytes the server has written towards this client that the client has not taken: the
  // send queue of the server's end of the connection, as the kernel lists it.
  long serverBacklog() const;
  // Waits until the server has stopped writing to this client (its data for it held still for
  // a second) or has let it go; false if that data still grows after `timeout`.
  bool waitBackedUp(std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) const;

private:
  bool command(const char* method);
  void countFrames();
  int bindUdp();
  std::string request(const std::string& text);

  int _port;
  std::string _url, _session;
  int _cseq = 2;
  int _fd = -1;
  int _udp = -1, _udpReports = -1;
  bool _playing = false;
  std::atomic<bool> _run{true};
  std::atomic<size_t> _frames{0};
  std::thread _reader;
};

// Log lines of this process from the moment of construction, at every verbosity.
class LogCapture {
public:
  LogCapture();
  ~LogCapture();
  std::vector<std::pair<int, std::string>> lines();
  bool contains(int verbosity, const std::string& text);

private:
  static void onLine(void* self, const loguru::Message& message);
  std::string _id;
  std::mutex _mutex;
  std::vector<std::pair<int, std::string>> _lines;
};

// Watches the streams of this process: counts the media their factories configure and
// records the time stamps of the buffers that leave a media's "videosrc", as they leave.
class MediaWatch {
public:
  struct Stamp {
    Clock::time_point pushed;
    GstClockTime pts, duration;
  };
  MediaWatch();
  ~MediaWatch();
  int configured();
  // Media configured from now on never pass a buffer on from their "videosrc": a pipeline
  // that stopped draining.
  void blockSources();
  std::vector<Stamp> stamps();

private:
  struct State;  // shared with the hooks, which may run on until they are removed
  static void release(gpointer state);
  std::shared_ptr<State> _state;
  guint _configureSignal = 0;
  gulong _configureHook = 0;
};

}  // namespace spouttest
