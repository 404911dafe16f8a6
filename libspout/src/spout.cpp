// RTSP stream: the server and its media factory, and the frame path from the program's frame
// thread into the appsrc of the media that the clients watch.
#include "spout/spout.hpp"

#include <gio/gio.h>

#include <cstdio>
#include <utility>

#include "launch.hpp"
#include "loguru.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kMount = "/video";
constexpr const char* kMediaDataKey = "my-extra-data";
// At most one "no free buffer" line a second per stream, with the frames dropped since the last.
constexpr auto kDropReportInterval = std::chrono::seconds(1);
// Key-frame distance of the software encoder when the stream announces no frame rate.
constexpr unsigned kFallbackKeyInterval = 30;

// Holds one GStreamer object reference for a scope.
template <class T>
class Ref {
public:
  explicit Ref(T* object) : _object(object) {}
  ~Ref() {
    if (_object) gst_object_unref(_object);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  T* get() const { return _object; }

private:
  T* _object;
};

GstRTSPFilterResult removeClient(GstRTSPServer*, GstRTSPClient*, gpointer) {
  return GST_RTSP_FILTER_REMOVE;
}
GstRTSPFilterResult removeSession(GstRTSPSessionPool*, GstRTSPSession*, gpointer) {
  return GST_RTSP_FILTER_REMOVE;
}

// The software encoder's defaults look ahead by dozens of frames and keep that many pushed
// buffers, more than the stream's pool holds; streaming wants each frame encoded at once and
// a key frame every second for clients that join later.
void tuneSoftwareEncoder(GstElement* pipeline, unsigned fps) {
  GstIterator* it = gst_bin_iterate_all_by_element_factory_name(GST_BIN(pipeline), "x264enc");
  GValue item = G_VALUE_INIT;
  if (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    GObject* encoder = G_OBJECT(g_value_get_object(&item));
    gst_util_set_object_arg(encoder, "tune", "zerolatency");
    g_object_set(encoder, "key-int-max", fps ? fps : kFallbackKeyInterval, nullptr);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

// Clients over TCP are served through a queue and an app sink per stream; the sink holds one
// sample, and the server's sender takes none while every TCP client is behind with its
// backlog. Then the queue fills and holds the whole media: one TCP client that stops reading
// would stop the stream for every client of the port, for good. The queue in front of each
// such sink drops its oldest data when full instead: such a client loses its own data (or
// its connection, by the server's backlog limits) and the others go on.
void onSinkLinked(GstPad*, GstPad* peer, gpointer) {
  if (GstElement* feeding = gst_pad_get_parent_element(peer)) {
    GstElementFactory* factory = gst_element_get_factory(feeding);
    if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "queue") == 0)
      gst_util_set_object_arg(G_OBJECT(feeding), "leaky", "downstream");
    gst_object_unref(feeding);
  }
}

// The server adds its sinks when its first client of a kind sets up.
void onElementAdded(GstBin*, GstBin*, GstElement* element, gpointer) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory || g_strcmp0(GST_OBJECT_NAME(factory), "appsink") != 0) return;
  if (GstPad* sink = gst_element_get_static_pad(element, "sink")) {
    g_signal_connect(sink, "linked", G_CALLBACK(onSinkLinked), nullptr);
    gst_object_unref(sink);
  }
}

// The server sends to the TCP clients of a stream from one thread, which takes the stream's
// next packet only while some TCP client can take it and looks again only when a new packet
// comes or a message has gone out. Beside a TCP client that stopped reading, the server's sinks
// for its TCP clients each hold a packet nobody takes and no new one comes, so a TCP client
// that joined then would wait for good. Once its PLAY has made its transports active, a message
// gone out on each of them wakes that thread, which finds the new client ready and goes on; the
// stalled client falls behind alone and is dropped by the server's backlog limit.
void onPlayRequest(GstRTSPClient*, GstRTSPContext* context, gpointer) {
  if (!context || !context->sessmedia) return;
  GstRTSPMedia* media = gst_rtsp_session_media_get_media(context->sessmedia);
  const guint streams = media ? gst_rtsp_media_n_streams(media) : 0;
  for (guint i = 0; i < streams; ++i) {
    GstRTSPStreamTransport* transport = gst_rtsp_session_media_get_transport(context->sessmedia, i);
    if (!transport) continue;
    const GstRTSPTransport* description = gst_rtsp_stream_transport_get_transport(transport);
    if (description && description->lower_transport == GST_RTSP_LOWER_TRANS_TCP)
      gst_rtsp_stream_transport_message_sent(transport);
  }
}

void onClientConnected(GstRTSPServer*, GstRTSPClient* client, gpointer) {
  g_signal_connect(client, "play-request", G_CALLBACK(onPlayRequest), nullptr);
}

}  // namespace

struct Spout::Link {
  std::mutex mutex;
  Spout* owner;
};

struct Spout::MediaTag {
  std::shared_ptr<Link> link;
  GstElement* appSrc;  // a reference of its own, so the pointer cannot be reused meanwhile
};

namespace {

// A shared pointer copy on the heap, for GLib user data released by releaseRef<T>.
template <class T>
void* newRef(const std::shared_ptr<T>& object) {
  return new std::shared_ptr<T>(object);
}
template <class T>
void releaseRef(gpointer ref, GClosure*) {
  delete static_cast<std::shared_ptr<T>*>(ref);
}

}  // namespace

Spout::Spout(int port, EncoderType encoder, std::string address)
    : _encoder(encoder),
      _port(port),
      _frameWidth(0),
      _frameHeight(0),
      _videoFormat(GST_VIDEO_FORMAT_UNKNOWN),
      _bitrate(0),
      _frameBytes(0),
      _fps(0),
      _flipMethod(None),
      _mainLoop(nullptr),
      _appSrc(nullptr),
      _pool(nullptr),
      _poolConfig(nullptr),
      _caps(nullptr),
      _address(std::move(address)),
      _running(false),
      _stopRequested(false) {}

Spout::~Spout() {
  Stop();
}

void Spout::Init() {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
}

GstVideoFormat Spout::FourccToVideoFormat(unsigned fourcc) {
  return gst_video_format_from_fourcc(fourcc);
}

bool Spout::BeginStart() {
  std::lock_guard<std::mutex> lock(_mutex);
  if (_running) {
    LOG_F(ERROR, "RTSP stream on port %d is already started.", _port);
    return false;
  }
  _running = true;
  _stopRequested = false;
  _link = std::make_shared<Link>();
  _link->owner = this;
  return true;
}

void Spout::StartAsync(unsigned width, unsigned height, unsigned frameBytes, GstVideoFormat format,
                       unsigned bitrate, unsigned fps, Spout::FlipMethod flip) {
  if (!BeginStart()) return;
  // A server that ended by itself (it could not start) leaves its thread to be joined.
  if (_serverThread.joinable()) _serverThread.join();
  _frameWidth = width;
  _frameHeight = height;
  _frameBytes = frameBytes;
  _videoFormat = format;
  _bitrate = bitrate;
  _fps = fps;
  _flipMethod = flip;
  _serverThread = std::thread(&Spout::StartInternal, this);
}

void Spout::Start(unsigned width, unsigned height) {
  if (!BeginStart()) return;
  _frameWidth = width;
  _frameHeight = height;
  StartInternal();
}

void Spout::StartInternal() {
  auto finish = [this] {
    std::lock_guard<std::mutex> lock(_mutex);
    _running = false;
  };
  std::shared_ptr<Link> link;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    link = _link;
  }
  if (!gst_is_initialized()) {
    LOG_F(ERROR, "gst_is_initialized returned false.");
    return finish();
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  if (!loop) {
    LOG_F(ERROR, "Failed to obtain main_loop construct for RTSP server.");
    return finish();
  }
  GstRTSPServer* server = gst_rtsp_server_new();
  if (!server) {
    LOG_F(ERROR, "Failed to obtain rtsp server construct for RTSP server.");
    g_main_loop_unref(loop);
    return finish();
  }
  char service[7];
  std::snprintf(service, sizeof service, "%d", _port);
  gst_rtsp_server_set_service(server, service);
  gst_rtsp_server_set_address(server, _address.c_str());
  g_signal_connect(server, "client-connected", G_CALLBACK(onClientConnected), nullptr);

  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
  GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
  gst_rtsp_media_factory_set_launch(factory,
                                    spout::launchDescription(_encoder, _flipMethod, _bitrate).c_str());
  g_signal_connect_data(factory, "media-configure", G_CALLBACK(MediaConfigureProxy), newRef(link),
                        releaseRef<Link>, GConnectFlags(0));
  gst_rtsp_mount_points_add_factory(mounts, kMount, factory);

  // Caps and pool exist before the port opens, so the first client's media finds them.
  GstCaps* caps = spout::makeFrameCaps(_videoFormat, _frameWidth, _frameHeight, _fps);
  GstBufferPool* pool = gst_buffer_pool_new();
  _poolConfig = gst_buffer_pool_get_config(pool);
  gst_buffer_pool_config_set_params(_poolConfig, caps, _frameBytes, 1, 2);
  gst_buffer_pool_set_config(pool, _poolConfig);  // the pool takes the configuration
  _poolConfig = nullptr;
  if (!gst_buffer_pool_set_active(pool, TRUE)) LOG_F(ERROR, "Failed to allocate memory pool for RTSP");

  // The listening socket is ours, so that Stop frees the port at once.
  GError* error = nullptr;
  GSocket* socket = gst_rtsp_server_create_socket(server, nullptr, &error);
  GSource* source = nullptr;
  if (socket) {
    source = g_socket_create_source(socket, GIOCondition(G_IO_IN | G_IO_PRI), nullptr);
    g_source_set_callback(source, G_SOURCE_FUNC(gst_rtsp_server_io_func), g_object_ref(server),
                          g_object_unref);
  } else {
    LOG_F(ERROR, "RTSP server cannot listen on port %d: %s", _port, error ? error->message : "unknown error");
    g_clear_error(&error);
  }

  bool run = false;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_stopRequested && source) {
      run = true;
      _mainLoop = loop;
      _caps = caps;
      _pool = pool;
      caps = nullptr;
      pool = nullptr;
    }
  }
  if (run) {
    g_source_attach(source, nullptr);
    g_main_loop_run(loop);
  }

  // Stop quit the loop: no new connections, no open ones, no sessions, no mount.
  if (source) {
    g_source_destroy(source);
    g_source_unref(source);
  }
  if (socket) {
    g_socket_close(socket, nullptr);
    g_object_unref(socket);
  }
  gst_rtsp_server_client_filter(server, removeClient, nullptr);
  GstRTSPSessionPool* sessions = gst_rtsp_server_get_session_pool(server);
  gst_rtsp_session_pool_filter(sessions, removeSession, nullptr);
  g_object_unref(sessions);
  gst_rtsp_mount_points_remove_factory(mounts, kMount);
  g_object_unref(mounts);
  g_object_unref(server);
  if (caps) gst_caps_unref(caps);
  if (pool) {
    gst_buffer_pool_set_active(pool, FALSE);
    gst_object_unref(pool);
  }
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_mainLoop == loop) _mainLoop = nullptr;
    _running = false;
  }
  g_main_loop_unref(loop);
}

void Spout::MediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media) {
  gst_rtsp_media_set_shared(media, TRUE);
  Ref<GstElement> pipeline(gst_rtsp_media_get_element(media));
  if (GstObject* top = gst_object_get_parent(GST_OBJECT(pipeline.get()))) {
    g_signal_connect(top, "deep-element-added", G_CALLBACK(onElementAdded), nullptr);
    gst_object_unref(top);
  }
  GstElement* appSrc = gst_bin_get_by_name_recurse_up(GST_BIN(pipeline.get()), "videosrc");
  if (!appSrc) {
    LOG_F(ERROR, "RTSP media on port %d has no \"videosrc\".", _port);
    return;
  }
  GstCaps* caps = nullptr;
  std::shared_ptr<Link> link;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_caps) caps = gst_caps_ref(_caps);
    link = _link;
  }
  gst_util_set_object_arg(G_OBJECT(appSrc), "format", "time");
  // A live source: frames are stamped with the media's running time as they are pushed (see
  // QueueBuffer).
  g_object_set(appSrc, "is-live", TRUE, nullptr);
  g_object_set(appSrc, "caps", caps, nullptr);
  if (caps) gst_caps_unref(caps);
  if (_encoder == SoftwareEncoder) tuneSoftwareEncoder(pipeline.get(), _fps);

  g_object_set_data_full(G_OBJECT(media), kMediaDataKey,
                         new MediaTag{link, GST_ELEMENT(gst_object_ref(appSrc))}, OnMediaDestructingProxy);
  g_signal_connect_data(appSrc, "need-data", G_CALLBACK(NeedDataProxy), newRef(link), releaseRef<Link>,
                        GConnectFlags(0));

  GstElement* previous = nullptr;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    previous = std::exchange(_appSrc, appSrc);
  }
  if (previous) gst_object_unref(previous);
}

void Spout::NeedData(GstElement*) {}

void Spout::OnMediaDestructing(GstElement* appSrc) {
  GstElement* released = nullptr;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // A newer media may already feed the clients; only its own media going away ends it.
    if (_appSrc == appSrc) released = std::exchange(_appSrc, nullptr);
  }
  if (released) gst_object_unref(released);
}

void Spout::MediaConfigureProxy(GstRTSPMediaFactory* factory, GstRTSPMedia* media, void* link) {
  auto& l = *static_cast<std::shared_ptr<Link>*>(link);
  std::lock_guard<std::mutex> lock(l->mutex);
  if (l->owner) l->owner->MediaConfigure(factory, media);
}

void Spout::NeedDataProxy(GstElement* appSrc, unsigned, void* link) {
  auto& l = *static_cast<std::shared_ptr<Link>*>(link);
  std::lock_guard<std::mutex> lock(l->mutex);
  if (l->owner) l->owner->NeedData(appSrc);
}

void Spout::OnMediaDestructingProxy(void* tag) {
  auto* t = static_cast<MediaTag*>(tag);
  {
    std::lock_guard<std::mutex> lock(t->link->mutex);
    if (t->link->owner) t->link->owner->OnMediaDestructing(t->appSrc);
  }
  gst_object_unref(t->appSrc);
  delete t;
}

void Spout::QueueBuffer(char* frame) {
  GstElement* appSrc = nullptr;
  GstBufferPool* pool = nullptr;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_appSrc || !_pool) return;
    appSrc = GST_ELEMENT(gst_object_ref(_appSrc));
    pool = GST_BUFFER_POOL(gst_object_ref(_pool));
  }
  Ref<GstElement> src(appSrc);
  Ref<GstBufferPool> pooled(pool);

  // The media's running time: its clock starts at its first PLAY and halts while every client
  // pauses. Stamps counted from anything else (the configuration, the first frame) run ahead
  // of it by the difference; the sinks would hold each frame that long, the two buffers would
  // run out and every client of the port would get a few frames a second, for good. It is read
  // only while the source plays: as the media starts playing, the source has its clock before
  // its base time, and a frame stamped in between would carry the clock's whole reading and
  // hold the media for good. A live source takes no frame while it does not play.
  GstState state = GST_STATE_NULL;
  GST_OBJECT_LOCK(appSrc);
  state = GST_STATE(appSrc);
  GST_OBJECT_UNLOCK(appSrc);
  const GstClockTime runningTime =
      state == GST_STATE_PLAYING ? gst_element_get_current_running_time(appSrc) : GST_CLOCK_TIME_NONE;
  if (!GST_CLOCK_TIME_IS_VALID(runningTime)) return;

  // Never wait for a buffer: the caller is a frame thread that feeds other streams too, and
  // a pipeline that has not given either buffer back within a frame period has stopped
  // draining; waiting would hold every stream of that thread and still find none.
  GstBufferPoolAcquireParams params{};
  params.flags = GST_BUFFER_POOL_ACQUIRE_FLAG_DONTWAIT;
  GstBuffer* buffer = nullptr;
  const GstFlowReturn acquired = gst_buffer_pool_acquire_buffer(pool, &buffer, &params);
  if (acquired == GST_FLOW_EOS) {
    NoteDropped();
    return;
  }
  if (acquired != GST_FLOW_OK || !buffer) {
    LOG_F(ERROR, "Failed to allocate a buffer, from memory pool, for RTSP.");
    return;
  }
  if (gst_buffer_fill(buffer, 0, frame, _frameBytes) < _frameBytes) {
    LOG_F(ERROR, "RTSP: Failed to copy frame data into GstBuffer");
    gst_buffer_unref(buffer);
    return;
  }
  // Stamped here rather than by the source, which would copy a buffer the signal still holds
  // and so let the pool allocate anew for every frame.
  GST_BUFFER_PTS(buffer) = runningTime;
  GST_BUFFER_DURATION(buffer) =
      _fps ? gst_util_uint64_scale_int(GST_SECOND, 1, static_cast<gint>(_fps)) : GST_CLOCK_TIME_NONE;
  GstFlowReturn pushed = GST_FLOW_OK;
  g_signal_emit_by_name(appSrc, "push-buffer", buffer, &pushed);
  gst_buffer_unref(buffer);
}

void Spout::NoteDropped() {
  const auto now = Clock::now();
  unsigned dropped = 0;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    ++_dropped;
    if (_dropReported != Clock::time_point() && now - _dropReported < kDropReportInterval) return;
    _dropReported = now;
    dropped = std::exchange(_dropped, 0u);
  }
  VLOG_F(9, "RTSP port %d: no free buffer, frame dropped (%u since the last such line).", _port, dropped);
}

void Spout::Stop() {
  std::shared_ptr<Link> link;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    link = _link;
  }
  if (link) {
    // Waits for a callback in progress; none reaches this object afterwards.
    std::lock_guard<std::mutex> lock(link->mutex);
    link->owner = nullptr;
  }
  GstCaps* caps = nullptr;
  GstBufferPool* pool = nullptr;
  GstElement* appSrc = nullptr;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _stopRequested = true;
    caps = std::exchange(_caps, nullptr);
    pool = std::exchange(_pool, nullptr);
    appSrc = std::exchange(_appSrc, nullptr);
  }
  if (caps) gst_caps_unref(caps);
  if (pool) {
    gst_buffer_pool_set_active(pool, FALSE);
    gst_object_unref(pool);
  }
  if (appSrc) gst_object_unref(appSrc);

  // A quit is lost if it comes before the loop runs, so wait until it runs or the server
  // has given up.
  for (;;) {
    GMainLoop* loop = nullptr;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      if (!_running) break;
      if (_mainLoop) loop = g_main_loop_ref(_mainLoop);
    }
    const bool quit = loop && g_main_loop_is_running(loop);
    if (quit) g_main_loop_quit(loop);
    if (loop) g_main_loop_unref(loop);
    if (quit) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (_serverThread.joinable() && _serverThread.get_id() != std::this_thread::get_id()) _serverThread.join();
}
