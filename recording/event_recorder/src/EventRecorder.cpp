// Event video recorder: rtspsrc -> depayloader -> parser -> a leaky 10 s queue held shut by a
// blocking probe -> MP4 muxer -> file sink, the muxer and sink brought up for each file. A probe
// before the parser gives every frame a time of its own, later than the frame before.
#include "quelda/recording/EventRecorder.hpp"

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "loguru.hpp"

namespace Quelda {

namespace {

// Pre-event video kept in the queue while no file is written.
constexpr guint64 kPreEventTime = 10 * GST_SECOND;
// "leaky" value of the queue: when full, the oldest data is dropped.
constexpr int kLeakDownstream = 2;
// run() looks at its wake-up conditions at least this often.
constexpr auto kLiveWaitStep = std::chrono::milliseconds(100);
// Around the dummy file that primes the muxer once the stream is live.
constexpr auto kPrimingPause = std::chrono::milliseconds(10);
// The most the dummy file waits for the first buffer to leave the queue.
constexpr auto kPrimingTimeout = std::chrono::seconds(5);
constexpr const char* kPrimingTarget = "/dev/null";
// Time units per second of the files' video track: the 90 kHz clock of H.264 over RTP. The
// muxer's own choice would be 100 units per frame period (milliseconds at 10 fps), in which
// frames sent less than a unit apart (a frame thread catching up after a stall) share a time.
constexpr guint kTrackTimescale = 90000;
// Least step between the times of two frames: one unit of the track, rounded up, so that the
// muxer's rounding never gives two samples one time.
constexpr GstClockTime kMinFrameStep = (GST_SECOND + kTrackTimescale - 1) / kTrackTimescale;

}  // namespace

class EventRecorder::Implementation {
public:
  Implementation(std::string url, std::function<void()> onFileDone)
      : _url(std::move(url)), _onFileDone(std::move(onFileDone)) {}
  ~Implementation();
  Implementation(const Implementation&) = delete;
  Implementation& operator=(const Implementation&) = delete;

  bool run();
  void cancelRun();
  void startRecording(const std::string& path);
  void stopRecording();

private:
  // Where the file end of the pipeline is. A start that comes while a file is still
  // finishing waits in `_pendingPath` for that file's end-of-stream.
  enum class FileState { Idle, Recording, Finishing };

  void startInternal();
  void notifyPipelineInitDone();
  void notifyLoopEnded();
  void onForwardedMessage(GstMessage* forwarded);
  // The following four expect `_fileMutex` held.
  void beginFile(const std::string& path);
  void closeFile();
  void blockQueue();
  void removeGate();

  static gboolean busCB(GstBus* bus, GstMessage* message, gpointer self);
  static GstPadProbeReturn blockProbeCB(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  static GstPadProbeReturn dropOneProbeCB(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  static GstPadProbeReturn spacingProbeCB(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  static gpointer pushEOSThread(gpointer job);

  const std::string _url;

  // Built by the recorder's thread before the stream can go live, released by the destructor.
  GstElement* _pipeline = nullptr;
  GstElement* _mux = nullptr;
  GstElement* _sink = nullptr;
  GstElement* _que = nullptr;
  GstPad* _queSrcPad = nullptr;
  guint _busWatch = 0;

  // The blocking probe on the queue's source pad, 0 while files are written.
  gulong _blockProbe = 0;
  // The key-frame gate while it waits for its key frame, else 0; the gate and a stop race to
  // take it, and only the taker removes the probe.
  std::atomic<gulong> _gateProbe{0};
  // Buffers the key-frame gate has seen since the last start.
  std::atomic<unsigned> _gateCount{0};
  // Decode time of the frame that went into the parser last, in the current segment; only
  // the streaming thread that feeds the parser uses it.
  GstClockTime _lastFrameTime = GST_CLOCK_TIME_NONE;

  GMainContext* _context = nullptr;
  GMainLoop* _loop = nullptr;
  const std::function<void()> _onFileDone;
  std::thread _thread;

  // Guards the run state: the live flag and what else wakes run().
  std::mutex _mutex;
  std::condition_variable _cv;
  bool _live = false;
  bool _loopEnded = false;  // the main loop has quit, or never ran
  bool _closing = false;    // the destructor has begun
  bool _cancelled = false;  // cancelRun() was called
  bool _runCalled = false;
  bool _inRun = false;

  // Guards the file end of the pipeline; never held while calling out of the recorder.
  std::mutex _fileMutex;
  bool _usable = false;  // the stream went live and the main loop runs
  FileState _fileState = FileState::Idle;
  std::string _pendingPath;
};

// What an "eos-push-thread" needs, held by references of its own.
struct EosJob {
  GstElement* pipeline;
  GstPad* queueSrc;
};

EventRecorder::Implementation::~Implementation() {
  {
    std::unique_lock<std::mutex> lock(_mutex);
    _closing = true;
    _cv.notify_all();
    _cv.wait(lock, [this] { return !_inRun; });
  }
  if (_context) {
    // Quits the loop once it runs, should it not have started yet.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        _loop, nullptr);
    g_source_attach(quit, _context);
    g_source_unref(quit);
  }
  if (_thread.joinable()) _thread.join();

  if (_pipeline) {
    if (_busWatch) {
      GstBus* bus = gst_element_get_bus(_pipeline);
      gst_bus_remove_watch(bus);
      gst_object_unref(bus);
    }
    gst_element_set_state(_pipeline, GST_STATE_NULL);
    gst_element_set_state(_sink, GST_STATE_NULL);
    gst_element_set_state(_mux, GST_STATE_NULL);
  }
  if (_queSrcPad) gst_object_unref(_queSrcPad);
  for (GstElement* element : {_que, _mux, _sink, _pipeline}) {
    if (element) gst_object_unref(element);
  }
  if (_loop) g_main_loop_unref(_loop);
  if (_context) g_main_context_unref(_context);
}

bool EventRecorder::Implementation::run() {
  std::unique_lock<std::mutex> lock(_mutex);
  if (_runCalled) {
    LOG_F(WARNING, "Event recorder on %s is already running.", _url.c_str());
    return _live && !_loopEnded;
  }
  _runCalled = true;
  if (_closing || _cancelled) return false;
  _inRun = true;
  _context = g_main_context_new();
  _loop = g_main_loop_new(_context, FALSE);
  _thread = std::thread(&Implementation::startInternal, this);

  const auto limit = std::chrono::steady_clock::now() + EventRecorder::kRunLimit;
  while (!_live && !_loopEnded && !_closing && !_cancelled && std::chrono::steady_clock::now() < limit)
    _cv.wait_for(lock, kLiveWaitStep);
  const bool live = _live && !_loopEnded && !_closing && !_cancelled;
  if (live) {
    {
      std::lock_guard<std::mutex> files(_fileMutex);
      _usable = true;
    }
    std::this_thread::sleep_for(kPrimingPause);
    startRecording(kPrimingTarget);
    // The queue knows the stream's times only from what has left it: until a first buffer has
    // left, it counts itself empty, drops nothing, and the next file would begin with all the
    // video since the stream went live. The dummy file stays open until then.
    const auto deadline = std::chrono::steady_clock::now() + kPrimingTimeout;
    while (_gateCount == 0 && !_loopEnded && !_closing && !_cancelled &&
           std::chrono::steady_clock::now() < deadline)
      _cv.wait_for(lock, kPrimingPause);
    stopRecording();
  } else if (_cancelled) {
    LOG_F(WARNING, "Event recorder on %s: no longer waiting for the stream.", _url.c_str());
  } else if (!_closing) {
    LOG_F(ERROR, "Event recorder on %s: the stream did not become live.", _url.c_str());
  }
  _inRun = false;
  _cv.notify_all();
  return live;
}

void EventRecorder::Implementation::cancelRun() {
  std::lock_guard<std::mutex> lock(_mutex);
  _cancelled = true;
  _cv.notify_all();
}

void EventRecorder::Implementation::startInternal() {
  loguru::set_thread_name("Event recorder");
  g_main_context_push_thread_default(_context);
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);

  const std::string launch = "rtspsrc location=\"" + _url +
                             "\" ! rtph264depay ! h264parse name=parse ! queue name=que ! mp4mux name=mux ! "
                             "filesink sync=false name=sink";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(launch.c_str(), &error);
  if (error || !pipeline) {
    LOG_F(ERROR, "Event recorder cannot build its pipeline: %s", error ? error->message : "unknown error");
    g_clear_error(&error);
    if (pipeline) gst_object_unref(pipeline);
    g_main_context_pop_thread_default(_context);
    notifyLoopEnded();
    return;
  }
  _pipeline = pipeline;

  GstBus* bus = gst_element_get_bus(_pipeline);
  _busWatch = gst_bus_add_watch(bus, busCB, this);
  gst_object_unref(bus);

  // The parser takes an upstream time only when it differs from the one before: a frame with
  // its predecessor's time would leave it without one, and the muxer fails on that.
  if (GstElement* parse = gst_bin_get_by_name(GST_BIN(_pipeline), "parse")) {
    GstPad* parseSink = gst_element_get_static_pad(parse, "sink");
    gst_pad_add_probe(parseSink,
                      GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                      GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                      spacingProbeCB, this, nullptr);
    gst_object_unref(parseSink);
    gst_object_unref(parse);
  }

  _que = gst_bin_get_by_name(GST_BIN(_pipeline), "que");
  g_object_set(_que, "max-size-time", kPreEventTime, "max-size-bytes", 0u, "max-size-buffers", 0u, "leaky",
               kLeakDownstream, nullptr);
  _queSrcPad = gst_element_get_static_pad(_que, "src");
  {
    std::lock_guard<std::mutex> lock(_fileMutex);
    blockQueue();
  }

  _sink = gst_bin_get_by_name(GST_BIN(_pipeline), "sink");
  g_object_set(_sink, "location", kPrimingTarget, nullptr);
  _mux = gst_bin_get_by_name(GST_BIN(_pipeline), "mux");
  g_object_set(_mux, "trak-timescale", kTrackTimescale, nullptr);
  // Muxer and sink run only while a file is written, and only the recorder moves them: the
  // pipeline's own state changes, some of which complete later on a thread of their own,
  // would otherwise reopen a sink just closed.
  gst_element_set_locked_state(_mux, TRUE);
  gst_element_set_locked_state(_sink, TRUE);

  gst_element_set_state(_pipeline, GST_STATE_PLAYING);
  g_main_loop_run(_loop);
  g_main_context_pop_thread_default(_context);
  notifyLoopEnded();
}

void EventRecorder::Implementation::notifyPipelineInitDone() {
  std::lock_guard<std::mutex> lock(_mutex);
  _live = true;
  _cv.notify_all();
}

void EventRecorder::Implementation::notifyLoopEnded() {
  std::lock_guard<std::mutex> lock(_mutex);
  _loopEnded = true;
  _cv.notify_all();
}

gboolean EventRecorder::Implementation::busCB(GstBus*, GstMessage* message, gpointer data) {
  auto* self = static_cast<Implementation*>(data);
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      LOG_F(ERROR, "Event recorder encountered an internal error.");
      VLOG_F(9, "Event recorder on %s: %s", self->_url.c_str(), error ? error->message : "no details");
      g_clear_error(&error);
      self->_busWatch = 0;
      g_main_loop_quit(self->_loop);
      self->notifyLoopEnded();
      return G_SOURCE_REMOVE;
    }
    case GST_MESSAGE_ELEMENT: {
      const GstStructure* structure = gst_message_get_structure(message);
      if (!structure) break;
      if (gst_structure_has_name(structure, "application/x-rtp-source-sdes")) {
        self->notifyPipelineInitDone();
      } else if (gst_structure_has_name(structure, "GstBinForwarded")) {
        GstMessage* forwarded = nullptr;
        gst_structure_get(structure, "message", GST_TYPE_MESSAGE, &forwarded, nullptr);
        if (forwarded) {
          self->onForwardedMessage(forwarded);
          gst_message_unref(forwarded);
        }
      }
      break;
    }
    default:
      break;
  }
  return G_SOURCE_CONTINUE;
}

void EventRecorder::Implementation::onForwardedMessage(GstMessage* forwarded) {
  // Only the file sink's end-of-stream ends a file: the muxer has written its index.
  if (GST_MESSAGE_TYPE(forwarded) != GST_MESSAGE_EOS || GST_MESSAGE_SRC(forwarded) != GST_OBJECT(_sink))
    return;
  {
    std::lock_guard<std::mutex> lock(_fileMutex);
    if (_fileState == FileState::Idle) return;
    closeFile();
    if (!_pendingPath.empty()) beginFile(std::exchange(_pendingPath, std::string()));
  }
  if (_onFileDone) _onFileDone();
}

void EventRecorder::Implementation::startRecording(const std::string& path) {
  std::lock_guard<std::mutex> lock(_fileMutex);
  if (!_usable) {
    LOG_F(WARNING, "Event recorder on %s is not running: %s not recorded.", _url.c_str(), path.c_str());
    return;
  }
  switch (_fileState) {
    case FileState::Idle:
      beginFile(path);
      break;
    case FileState::Finishing:
      // Started now, the new file would be closed by the previous file's end-of-stream.
      VLOG_F(9, "Event recorder: %s begins once the previous file is closed.", path.c_str());
      _pendingPath = path;
      break;
    case FileState::Recording:
      LOG_F(WARNING, "Event recorder already records a file: %s not started.", path.c_str());
      break;
  }
}

void EventRecorder::Implementation::stopRecording() {
  std::lock_guard<std::mutex> lock(_fileMutex);
  if (!_usable) return;
  if (_fileState == FileState::Finishing && !_pendingPath.empty()) {
    VLOG_F(9, "Event recorder: %s stopped before it began.", _pendingPath.c_str());
    _pendingPath.clear();
    return;
  }
  if (_fileState != FileState::Recording) return;
  removeGate();
  blockQueue();
  _fileState = FileState::Finishing;
  auto* job = new EosJob{GST_ELEMENT(gst_object_ref(_pipeline)), GST_PAD(gst_object_ref(_queSrcPad))};
  g_thread_unref(g_thread_new("eos-push-thread", pushEOSThread, job));
}

void EventRecorder::Implementation::beginFile(const std::string& path) {
  g_object_set(_sink, "location", path.c_str(), nullptr);
  gst_element_set_state(_sink, GST_STATE_PLAYING);
  gst_element_set_state(_mux, GST_STATE_PLAYING);
  _gateCount = 0;
  _gateProbe = gst_pad_add_probe(_queSrcPad, GST_PAD_PROBE_TYPE_BUFFER, dropOneProbeCB, this, nullptr);
  // The buffered video starts flowing through the gate into the muxer.
  if (_blockProbe) gst_pad_remove_probe(_queSrcPad, std::exchange(_blockProbe, 0));
  _fileState = FileState::Recording;
}

void EventRecorder::Implementation::closeFile() {
  gst_element_set_state(_sink, GST_STATE_NULL);
  gst_element_set_state(_mux, GST_STATE_NULL);
  // A stream that ended by itself ended the file without a stop: collect again all the same.
  removeGate();
  blockQueue();
  _fileState = FileState::Idle;
}

// While blocked, the queue fills and then keeps the most recent 10 s. Events wait behind the
// buffers they came with: let through, they would reach the stopped muxer, which refuses them,
// and the queue would stop for good.
void EventRecorder::Implementation::blockQueue() {
  if (_blockProbe) return;
  _blockProbe = gst_pad_add_probe(
      _queSrcPad, GstPadProbeType(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM),
      blockProbeCB, this, nullptr);
}

void EventRecorder::Implementation::removeGate() {
  if (const gulong gate = _gateProbe.exchange(0)) gst_pad_remove_probe(_queSrcPad, gate);
}

GstPadProbeReturn EventRecorder::Implementation::blockProbeCB(GstPad*, GstPadProbeInfo*, gpointer) {
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn EventRecorder::Implementation::dropOneProbeCB(GstPad*, GstPadProbeInfo* info,
                                                                gpointer data) {
  auto* self = static_cast<Implementation*>(data);
  // The first buffer after a start never reaches the file.
  if (self->_gateCount++ == 0) return GST_PAD_PROBE_DROP;
  if (GST_BUFFER_FLAG_IS_SET(GST_PAD_PROBE_INFO_BUFFER(info), GST_BUFFER_FLAG_DELTA_UNIT)) {
    return GST_PAD_PROBE_DROP;
  }
  // A key frame: it passes and opens the gate for good, unless a stop has taken the gate.
  gulong id = GST_PAD_PROBE_INFO_ID(info);
  if (self->_gateProbe.compare_exchange_strong(id, 0)) return GST_PAD_PROBE_REMOVE;
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn EventRecorder::Implementation::spacingProbeCB(GstPad*, GstPadProbeInfo* info,
                                                                gpointer data) {
  auto* self = static_cast<Implementation*>(data);
  if (GST_PAD_PROBE_INFO_TYPE(info) &
      (GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH)) {
    // Times of a new segment are not comparable with those before it.
    const GstEventType type = GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info));
    if (type == GST_EVENT_SEGMENT || type == GST_EVENT_FLUSH_STOP) self->_lastFrameTime = GST_CLOCK_TIME_NONE;
    return GST_PAD_PROBE_OK;
  }
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  // Frames are decoded in the order of their decode times, or of their presentation times
  // when they carry no decode time (no reordering).
  const bool hasDts = GST_BUFFER_DTS_IS_VALID(buffer);
  const GstClockTime time = hasDts ? GST_BUFFER_DTS(buffer) : GST_BUFFER_PTS(buffer);
  const GstClockTime last = self->_lastFrameTime;
  if (!GST_CLOCK_TIME_IS_VALID(last) || (GST_CLOCK_TIME_IS_VALID(time) && time >= last + kMinFrameStep)) {
    self->_lastFrameTime = time;
    return GST_PAD_PROBE_OK;
  }
  // At the time of the frame before, or as good as (or at none): just after it instead, so
  // that both frames reach the file, in order, each with a time of its own.
  const GstClockTime moved = last + kMinFrameStep;
  buffer = gst_buffer_make_writable(buffer);
  if (hasDts) GST_BUFFER_DTS(buffer) = moved;
  if (!GST_BUFFER_PTS_IS_VALID(buffer) || GST_BUFFER_PTS(buffer) < moved) GST_BUFFER_PTS(buffer) = moved;
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  self->_lastFrameTime = moved;
  return GST_PAD_PROBE_OK;
}

gpointer EventRecorder::Implementation::pushEOSThread(gpointer data) {
  auto* job = static_cast<EosJob*>(data);
  g_object_set(job->pipeline, "message-forward", TRUE, nullptr);
  // The muxer writes its index and passes the end-of-stream on to the file sink.
  if (GstPad* muxPad = gst_pad_get_peer(job->queueSrc)) {
    gst_pad_send_event(muxPad, gst_event_new_eos());
    gst_object_unref(muxPad);
  }
  gst_object_unref(job->queueSrc);
  gst_object_unref(job->pipeline);
  delete job;
  return nullptr;
}

EventRecorder::EventRecorder(const std::string& url, std::function<void()> onFileDone)
    : _impl(std::make_unique<Implementation>(url, std::move(onFileDone))) {}

EventRecorder::~EventRecorder() = default;

bool EventRecorder::run() {
  return _impl->run();
}

void EventRecorder::cancelRun() {
  _impl->cancelRun();
}

void EventRecorder::startRecording(const std::string& path) {
  _impl->startRecording(path);
}

void EventRecorder::stopRecording() {
  _impl->stopRecording();
}

}  // namespace Quelda
