// Test helpers for RTSP streams.
#include "support.hpp"

#include <arpa/inet.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "gst_standins.hpp"

namespace spouttest {

// Feeds test frames into a stream and watches what comes out at several points. Feeder pushes a
// frame from its own thread; RtspClient decodes the served stream with a GStreamer pipeline, while
// RawClient sends RTSP requests over a plain socket so that it can stall, pause or count packets.
// MediaWatch looks inside the process at the media being configured, and LogCapture at the log.
// GStreamer and loguru call back on threads of their own, so what the callbacks collect is kept
// under a mutex and handed out as copies. Feeder, RtspClient and RawClient stop their threads
// before their members are destroyed.
int loopbackSocket(int port, bool bindIt, int receiveBuffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Before connecting, so that the window offered to the peer is that small from the start.
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bindIt) {
    // As servers do: connections closed a moment ago (TIME_WAIT) do not hold the port.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Binding to port 0 makes the kernel choose an unused port, which getsockname then reads back. The
// socket is closed before returning so that a server can bind the number itself.
int freePort() {
  int fd = loopbackSocket(0, true);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Each try is a real connection that is closed at once, so the server sees a short-lived client
// with no request. A timeout of zero returns false without trying.
bool waitListening(int port, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    int fd = loopbackSocket(port, false);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The test bind sets SO_REUSEADDR, so connections in TIME_WAIT do not count as use, but a
// listening socket still makes it fail.
bool portFree(int port) {
  int fd = loopbackSocket(port, true);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string urlOf(int port) {
  return "rtsp://127.0.0.1:" + std::to_string(port) + "/video";
}

void initGStreamer() {
  gststandins::initForTests();
  Spout::Init();
}

// q must be 0 to 3, as the index is not checked. Quadrant 3 has U and V at 128, which is neutral
// grey; the others differ in all three components.
Yuv quadrantColour(int q) {
  static const Yuv colours[] = {{60, 90, 200}, {200, 60, 120}, {120, 200, 60}, {180, 128, 128}};
  return colours[q];
}

// Both sizes must be even, because each chroma sample covers 2 x 2 pixels. A 4 x 4 frame takes 16
// bytes of Y, then 4 of U and 4 of V, 24 in all.
std::vector<char> quadrantsI420(unsigned width, unsigned height, unsigned char lumaOffset) {
  std::vector<char> frame(width * height * 3 / 2);
  auto quadrant = [&](unsigned x, unsigned y) {
    return (y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0);
  };
  char* yPlane = frame.data();
  char* uPlane = yPlane + width * height;
  char* vPlane = uPlane + width * height / 4;
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned x = 0; x < width; ++x) {
      const int q = quadrant(x, y);
      // The sum is cut to one byte. The top-left luma is 60, so offsets up to 195 keep it within
      // 255; larger ones wrap around.
      yPlane[y * width + x] = static_cast<char>(quadrantColour(q).y + (q == 0 ? lumaOffset : 0));
    }
  }
  for (unsigned y = 0; y < height / 2; ++y) {
    for (unsigned x = 0; x < width / 2; ++x) {
      // Chroma coordinates are doubled to find the quadrant in luma pixels: in a 4 x 4 frame,
      // chroma sample (1, 1) stands for pixel (2, 2), quadrant 3. The luma offset leaves chroma
      // alone.
      const Yuv c = quadrantColour(quadrant(x * 2, y * 2));
      uPlane[y * width / 2 + x] = static_cast<char>(c.u);
      vPlane[y * width / 2 + x] = static_cast<char>(c.v);
    }
  }
  return frame;
}

// The width must be at least 2, since the ramp divides by width - 1. For width 320, column 0 gives
// 16, column 160 gives 16 + 109 = 125 and column 319 gives 16 + 219 = 235.
std::vector<char> rampGray8(unsigned width, unsigned height) {
  std::vector<char> frame(width * height);
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned x = 0; x < width; ++x) frame[y * width + x] = static_cast<char>(16 + x * 219 / (width - 1));
  }
  return frame;
}

// fps must not be zero. The period is whole nanoseconds, so 30 fps gives 33333333 ns.
Feeder::Feeder(Spout& spout, std::vector<char> frame, unsigned fps)
    : _spout(spout), _frame(std::move(frame)), _period(1000000000 / fps) {
  _thread = std::thread([this] {
    auto next = Clock::now();
    while (_run) {
      _spout.QueueBuffer(_frame.data());
      ++_pushed;
      // The next time is computed from the previous due time, not from now, so the time spent in
      // QueueBuffer does not slow the rate. After a long stall the missed frames are pushed back
      // to back until the schedule is caught up.
      next += _period;
      std::this_thread::sleep_until(next);
    }
  });
}

Feeder::~Feeder() {
  stop();
}

// Returns once the thread has ended, which can take the rest of a frame period. After that _spout
// is no longer touched, so the stream has to outlive this call. Calling it again does nothing,
// which lets the destructor follow an explicit stop.
void Feeder::stop() {
  _run = false;
  if (_thread.joinable()) _thread.join();
}

RtspClient::RtspClient(int port, const std::string& protocols) {
  // buffer-mode=none: the pictures keep the stream's own time stamps, not smoothed towards
  // the times they arrived, so tests can compare them with the pushed ones.
  const std::string launch = "rtspsrc name=src location=" + urlOf(port) + " protocols=" + protocols +
                             " latency=0 buffer-mode=none ! rtph264depay ! h264parse ! avdec_h264 ! "
                             "appsink name=sink sync=false max-buffers=2 drop=true emit-signals=true";
  GError* error = nullptr;
  _pipeline = gst_parse_launch(launch.c_str(), &error);
  if (error) {
    std::fprintf(stderr, "client pipeline: %s\n", error->message);
    g_clear_error(&error);
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(_pipeline), "sink");
  // Both handlers are connected before the pipeline is set to PLAYING, so that neither the first
  // picture nor the creation of the manager is missed. The lookups by name return a new reference,
  // dropped once the handler is connected.
  g_signal_connect(sink, "new-sample", G_CALLBACK(onSample), this);
  gst_object_unref(sink);
  GstElement* source = gst_bin_get_by_name(GST_BIN(_pipeline), "src");
  g_signal_connect(source, "new-manager", G_CALLBACK(onManager), this);
  gst_object_unref(source);
  gst_element_set_state(_pipeline, GST_STATE_PLAYING);
}

RtspClient::~RtspClient() {
  stop();
}

void RtspClient::stop() {
  if (!_pipeline) return;
  // Going to NULL stops the streaming threads, so no callback uses this object after its mutex and
  // vectors are gone.
  gst_element_set_state(_pipeline, GST_STATE_NULL);
  gst_object_unref(_pipeline);
  _pipeline = nullptr;
}

// Runs on a GStreamer streaming thread. A sample whose caps or buffer cannot be read still counts
// as a picture, with width 0, no planes and GST_CLOCK_TIME_NONE as its time stamp.
GstFlowReturn RtspClient::onSample(GstElement* sink, gpointer self) {
  auto* client = static_cast<RtspClient*>(self);
  GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
  if (!sample) return GST_FLOW_OK;
  GstVideoInfo info;
  Picture picture;
  if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample))) {
    GstVideoFrame frame;
    if (gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
      picture.width = GST_VIDEO_INFO_WIDTH(&info);
      picture.height = GST_VIDEO_INFO_HEIGHT(&info);
      picture.format = gst_video_format_to_string(GST_VIDEO_INFO_FORMAT(&info));
      picture.fpsN = GST_VIDEO_INFO_FPS_N(&info);
      picture.fpsD = GST_VIDEO_INFO_FPS_D(&info);
      picture.pts = GST_BUFFER_PTS(gst_sample_get_buffer(sample));
      auto copyPlane = [&](int plane, std::vector<uint8_t>& out) {
        const auto* data = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
        const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane);
        const int rows = GST_VIDEO_FRAME_COMP_HEIGHT(&frame, plane);
        // Whole rows are copied, padding included, so a reader must step by the stride and not by
        // the width.
        out.assign(data, data + static_cast<size_t>(stride) * rows);
        return stride;
      };
      picture.yStride = copyPlane(0, picture.y);
      // Three planes mean separate Y, U and V. U and V have the same stride, so it is kept once;
      // grey pictures have a single plane and leave both empty.
      if (GST_VIDEO_FRAME_N_PLANES(&frame) == 3) {
        picture.uvStride = copyPlane(1, picture.u);
        copyPlane(2, picture.v);
      }
      gst_video_frame_unmap(&frame);
    }
  }
  gst_sample_unref(sample);
  {
    std::lock_guard<std::mutex> lock(client->_mutex);
    client->_timestamps.push_back(picture.pts);
    client->_pictures.push_back(std::move(picture));
    // Just the newest four pictures are kept to bound memory, while the count and the time stamps
    // go on growing: after six pictures, numbers 3 to 6 remain but _count is 6.
    if (client->_pictures.size() > 4) client->_pictures.erase(client->_pictures.begin());
    ++client->_count;
  }
  client->_changed.notify_all();
  return GST_FLOW_OK;
}

// rtspsrc creates its RTP manager while it connects, so the report signal can be hooked up here
// and not in the constructor.
void RtspClient::onManager(GstElement*, GstElement* manager, gpointer self) {
  g_signal_connect(manager, "on-ssrc-active", G_CALLBACK(onReport), self);
}

void RtspClient::onReport(GstElement*, guint, guint, gpointer self) {
  auto* client = static_cast<RtspClient*>(self);
  {
    std::lock_guard<std::mutex> lock(client->_mutex);
    ++client->_reports;
  }
  // Picture and report waiters share one condition variable, so all are woken and each checks its
  // own count again.
  client->_changed.notify_all();
}

size_t RtspClient::reportCount() {
  std::lock_guard<std::mutex> lock(_mutex);
  return _reports;
}

bool RtspClient::waitReports(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(_mutex);
  return _changed.wait_for(lock, timeout, [&] { return _reports >= count; });
}

bool RtspClient::waitPictures(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(_mutex);
  return _changed.wait_for(lock, timeout, [&] { return _count >= count; });
}

size_t RtspClient::pictureCount() {
  std::lock_guard<std::mutex> lock(_mutex);
  return _count;
}

// Before the first picture this returns a default Picture with width 0. Calling lumaAt on that one
// would index an empty vector.
Picture RtspClient::lastPicture() {
  std::lock_guard<std::mutex> lock(_mutex);
  return _pictures.empty() ? Picture{} : _pictures.back();
}

std::vector<GstClockTime> RtspClient::timestamps() {
  std::lock_guard<std::mutex> lock(_mutex);
  return _timestamps;
}

// Must be called before stop(), which clears the pipeline. It does not wait, and it takes the
// message off the bus, so a later call reports a further error or end of stream, not the same one.
bool RtspClient::ended() {
  GstBus* bus = gst_element_get_bus(_pipeline);
  GstMessage* message =
      gst_bus_pop_filtered(bus, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
  gst_object_unref(bus);
  if (!message) return false;
  gst_message_unref(message);
  return true;
}

// The object's address makes the id unique among live captures, so several can run side by side
// and each removes its own callback.
LogCapture::LogCapture() : _id("capture-" + std::to_string(reinterpret_cast<uintptr_t>(this))) {
  loguru::add_callback(_id.c_str(), onLine, this, loguru::Verbosity_MAX);
}

LogCapture::~LogCapture() {
  loguru::remove_callback(_id.c_str());
}

void LogCapture::onLine(void* self, const loguru::Message& message) {
  auto* capture = static_cast<LogCapture*>(self);
  std::lock_guard<std::mutex> lock(capture->_mutex);
  capture->_lines.emplace_back(message.verbosity, message.message);
}

std::vector<std::pair<int, std::string>> LogCapture::lines() {
  std::lock_guard<std::mutex> lock(_mutex);
  return _lines;
}

// The verbosity must match exactly; a more severe line with the same text does not count. The
// search runs on a copy, so logging threads are not held up meanwhile.
bool LogCapture::contains(int verbosity, const std::string& text) {
  for (const auto& [v, line] : lines()) {
    if (v == verbosity && line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Goes through DESCRIBE, SETUP and PLAY in order. A failed step returns early with playing()
// false, and the destructor still closes whatever was opened.
RawClient::RawClient(int port, Transport transport, std::chrono::milliseconds beforePlay)
    : _port(port), _url(urlOf(port)) {
  _fd = loopbackSocket(port, false, 1024);
  if (_fd < 0) return;
  std::string transportLine = "RTP/AVP/TCP;unicast;interleaved=0-1";
  if (transport == Udp) {
    // The ports are bound before SETUP because the Transport header has to name them.
    const int rtpPort = bindUdp();
    if (rtpPort < 0) return;
    transportLine = "RTP/AVP;unicast;client_port=" + std::to_string(rtpPort) + "-" + std::to_string(rtpPort + 1);
    _reader = std::thread([this] { countFrames(); });
  }
  if (request("DESCRIBE " + _url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n").empty())
    return;
  const std::string setup =
      request("SETUP " + _url + "/stream=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: " + transportLine + "\r\n\r\n");
  const auto at = setup.find("Session: ");
  if (at == std::string::npos) return;
  // Takes the text after the 9 characters of "Session: " up to a semicolon or the line's end:
  // "Session: 12AB;timeout=60" gives "12AB".
  _session = setup.substr(at + 9, setup.find_first_of(";\r", at + 9) - at - 9);
  std::this_thread::sleep_for(beforePlay);
  _playing = play();
}

RawClient::~RawClient() {
  _run = false;
  // The reader must be joined before its socket is closed. Its receive times out after 100 ms, so
  // it notices the cleared flag even when no packets arrive.
  if (_reader.joinable()) _reader.join();
  if (_fd >= 0) ::close(_fd);
  if (_udp >= 0) ::close(_udp);
  if (_udpReports >= 0) ::close(_udpReports);
}

long RawClient::serverBacklog() const {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(_fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return -1;
  char wantLocal[16], wantRemote[16];
  std::snprintf(wantLocal, sizeof wantLocal, "0100007F:%04X", static_cast<unsigned>(_port));
  std::snprintf(wantRemote, sizeof wantRemote, "0100007F:%04X",
                static_cast<unsigned>(ntohs(local.sin_port)));
  FILE* table = std::fopen("/proc/net/tcp", "r");
  if (!table) return -1;
  char line[512];
  long backlog = -1;
  while (std::fgets(line, sizeof line, table)) {
    char localAddress[64], remoteAddress[64];
    unsigned state = 0;
    unsigned long txQueue = 0, rxQueue = 0;
    // The row number is skipped and not counted, so a full match yields 5. The table's heading
    // line does not start with a number and fails here.
    if (std::sscanf(line, " %*d: %63s %63s %x %lx:%lx", localAddress, remoteAddress, &state, &txQueue,
                    &rxQueue) == 5 &&
        std::strcmp(localAddress, wantLocal) == 0 && std::strcmp(remoteAddress, wantRemote) == 0) {
      backlog = static_cast<long>(txQueue);
      break;
    }
  }
  std::fclose(table);
  return backlog;
}

bool RawClient::waitBackedUp(std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  long last = serverBacklog();
  // Remembers that data was once queued, so a connection that is idle or absent from the start is
  // not taken for a backed-up one.
  bool written = last > 0;
  auto since = Clock::now();
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    const long now = serverBacklog();
    written = written || now > 0;
    if (now != last) {
      last = now;
      since = Clock::now();
    } else if (written && now != 0 && Clock::now() - since >= 1s) {
      return true;
    }
  }
  return false;
}

bool RawClient::command(const char* method) {
  // Without a session nothing is sent. The constructor uses CSeq 1 and 2, so the first command
  // here carries 3.
  return !_session.empty() && request(std::string(method) + " " + _url + " RTSP/1.0\r\nCSeq: " +
                                      std::to_string(++_cseq) + "\r\nSession: " + _session + "\r\n\r\n")
                                      .find(" 200 ") != std::string::npos;
}

// Counts RTP packets whose time stamp differs from the last one's: one per frame.
void RawClient::countFrames() {
  std::vector<uint8_t> packet(65536);
  uint32_t last = 0;
  while (_run) {
    const ssize_t n = ::recv(_udp, packet.data(), packet.size(), 0);
    // A timeout returns -1 and lands here too, which leads back to the check of _run. An RTP
    // header is at least 12 bytes with version 2 in its top two bits: 0x80 shifted right by 6 is
    // 2.
    if (n < 12 || (packet[0] >> 6) != 2) continue;
    uint32_t stamp = 0;
    std::memcpy(&stamp, &packet[4], sizeof stamp);
    // The first packet counts even if its stamp is 0, the initial value of last. Stamps 3000,
    // 3000, 6000 make two frames.
    if (_frames == 0 || ntohl(stamp) != last) ++_frames;
    last = ntohl(stamp);
  }
}

// Binds UDP sockets on a free pair of loopback ports, an even one for the stream's data and
// the next for its control reports, so that no report of this stream lands on another
// program's socket; returns the even port, or -1.
int RawClient::bindUdp() {
  auto bindTo = [](int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      if (fd >= 0) ::close(fd);
      return std::make_pair(-1, -1);
    }
    return std::make_pair(fd, static_cast<int>(ntohs(local.sin_port)));
  };
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto [data, port] = bindTo(0);
    if (data < 0) return -1;
    // An odd port, or an even one whose neighbour is taken, is given up and another pair is tried.
    // For instance 40001 is dropped, while 40002 is kept if 40003 can be bound as well.
    const auto [reports, next] = port % 2 == 0 ? bindTo(port + 1) : std::make_pair(-1, -1);
    if (reports < 0) {
      ::close(data);
      continue;
    }
    _udp = data;
    _udpReports = reports;
    const timeval wait{0, 100000};
    ::setsockopt(_udp, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return port;
  }
  return -1;
}

// Sends a request and reads its reply's head and, for a described stream, its body.
std::string RawClient::request(const std::string& text) {
  // MSG_NOSIGNAL turns a connection closed by the server into an error instead of a SIGPIPE that
  // would end the test process. A failed or partial send gives an empty reply.
  if (::send(_fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return {};
  std::string reply;
  char c = 0;
  while (reply.find("\r\n\r\n") == std::string::npos && ::recv(_fd, &c, 1, 0) == 1) reply += c;
  const auto length = reply.find("Content-Length: ");
  if (length != std::string::npos) {
    // The number starts after the 16 characters of "Content-Length: ". The body is read by exactly
    // that many bytes, so that nothing of a following reply is consumed; a closed connection ends
    // it early.
    for (long n = std::strtol(reply.c_str() + length + 16, nullptr, 10);
         n > 0 && ::recv(_fd, &c, 1, 0) == 1; --n)
      reply += c;
  }
  return reply;
}

struct MediaWatch::State {
  std::mutex mutex;
  int configured = 0;
  bool block = false;
  std::vector<Stamp> stamps;
};

// Each hook or probe owns a shared_ptr allocated on the heap. GLib and GStreamer call this when
// they drop the hook or probe, which gives up one reference to the State.
void MediaWatch::release(gpointer state) {
  delete static_cast<std::shared_ptr<State>*>(state);
}

namespace {

guint signalOf(GType type, const char* name) {
  // Signals are registered when a class is initialised, so the class is loaded first; otherwise
  // the lookup could return 0 in a process that has not used the type yet.
  gpointer klass = g_type_class_ref(type);
  const guint id = g_signal_lookup(name, type);
  g_type_class_unref(klass);
  return id;
}

}  // namespace

MediaWatch::MediaWatch() : _state(std::make_shared<State>()) {
  // An emission hook fires for this signal on any factory in the process, so no test has to hand
  // over its server. The lambdas capture nothing, as C callbacks require, and get the State
  // through the data pointer.
  auto onConfigure = [](GSignalInvocationHint*, guint, const GValue* values, gpointer data) -> gboolean {
    auto& state = *static_cast<std::shared_ptr<State>*>(data);
    bool block = false;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      ++state->configured;
      block = state->block;
    }
    // Stamps are read as buffers leave the media's "videosrc": that is where the stream gives them.
    auto onBuffer = [](GstPad*, GstPadProbeInfo* info, gpointer held) -> GstPadProbeReturn {
      auto& watched = *static_cast<std::shared_ptr<State>*>(held);
      GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
      std::lock_guard<std::mutex> lock(watched->mutex);
      watched->stamps.push_back({Clock::now(), GST_BUFFER_PTS(buffer), GST_BUFFER_DURATION(buffer)});
      return GST_PAD_PROBE_OK;
    };
    // The first value is the factory that emitted the signal, the second the media being
    // configured.
    auto* media = GST_RTSP_MEDIA(g_value_get_object(&values[1]));
    GstElement* element = gst_rtsp_media_get_element(media);
    GstElement* source = gst_bin_get_by_name_recurse_up(GST_BIN(element), "videosrc");
    if (GstPad* pad = source ? gst_element_get_static_pad(source, "src") : nullptr) {
      gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, onBuffer, new std::shared_ptr<State>(state), release);
      if (block) {
        // For a blocking probe, returning OK keeps the pad blocked, so the source's streaming
        // thread stays stuck at this pad.
        auto hold = [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; };
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, hold, nullptr, nullptr);
      }
      gst_object_unref(pad);
    }
    if (source) gst_object_unref(source);
    gst_object_unref(element);
    // TRUE keeps the hook installed for the next media; FALSE would remove it after the first.
    return TRUE;
  };
  _configureSignal = signalOf(GST_TYPE_RTSP_MEDIA_FACTORY, "media-configure");
  _configureHook = g_signal_add_emission_hook(_configureSignal, 0, onConfigure,
                                              new std::shared_ptr<State>(_state), release);
}

MediaWatch::~MediaWatch() {
  // Probes on media that still exist stay in place and keep writing, but into a State they hold
  // themselves, so they do not depend on this object.
  g_signal_remove_emission_hook(_configureSignal, _configureHook);
}

int MediaWatch::configured() {
  std::lock_guard<std::mutex> lock(_state->mutex);
  return _state->configured;
}

void MediaWatch::blockSources() {
  std::lock_guard<std::mutex> lock(_state->mutex);
  _state->block = true;
}

std::vector<MediaWatch::Stamp> MediaWatch::stamps() {
  std::lock_guard<std::mutex> lock(_state->mutex);
  return _state->stamps;
}

}  // namespace spouttest
