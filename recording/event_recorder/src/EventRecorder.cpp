// Event video recorder: rtspsrc -> depayloader -> parser -> a leaky 10 s queue held shut by a
// blocking probe -> MP4 muxer -> file sink, the muxer and sink brought up for each file. A probe
// before the parser gives every frame a time of its own, later than the frame before. A file is
// written under its name with ".part" appended and takes its name once the muxer has finished
// it. A pipeline that fails, or does not go live, is rebuilt.
#include "quelda/recording/EventRecorder.hpp"

#include <gst/gst.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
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
// Appended to a file's name until the muxer has finished it: a file cut short (a card that
// is full, a stream that failed) is never left under its final name.
constexpr const char* kUnfinishedSuffix = ".part";
// After a failure, the file being written gets this long to be finished before the pipeline
// is rebuilt.
constexpr guint kFinishLimitMs = 5000;
// Waits before a failed pipeline is rebuilt: the first, doubled after each rebuild that did
// not go live, up to the last.
constexpr auto kRebuildFirstWait = std::chrono::seconds(1);
constexpr auto kRebuildLongestWait = std::chrono::seconds(30);
// How often the priming of a rebuilt pipeline looks whether a buffer has left the queue.
constexpr guint kPrimingCheckMs = 10;
// The longest the destructor waits for a file stopped just before to be finished.
constexpr auto kDestructionFinishWait = std::chrono::seconds(2);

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
  // Builds the pipeline and sets it playing; false when it cannot be built.
  bool buildPipeline();
  // Stops and releases the pipeline; a file still open is left unfinished.
  void releasePipeline();
  void notifyPipelineInitDone();
  void notifyLoopEnded();
  void onForwardedMessage(GstMessage* forwarded);
  void onError(GstMessage* message);
  void onLive();
  // The following five expect `_fileMutex` held.
  void beginFile(const std::string& path);
  // Closes the file; `finished`: the muxer has finished it, and it takes its name.
  void closeFile(bool finished);
  void stopFile();
  void blockQueue();
  void removeGate();
  // A timer on the recorder's main loop, destroyed with the pipeline.
  GSource* addTimer(guint milliseconds, GSourceFunc function);
  static void dropTimer(GSource*& timer);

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
  // Timers of the current pipeline: the finishing of a file after a failure, the priming of a
  // rebuilt pipeline, and the wait of a rebuilt pipeline for its stream.
  GSource* _finishTimer = nullptr;
  GSource* _primeTimer = nullptr;
  GSource* _liveTimer = nullptr;
  // The current pipeline has failed; only the recorder's thread uses these three.
  bool _failed = false;
  std::chrono::steady_clock::time_point _primingStart;
  unsigned _rebuilds = 0;  // rebuilds since the stream was last live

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
  bool _loopEnded = false;    // the main loop has quit, or never ran
  bool _firstFailed = false;  // the first pipeline ended before its stream went live
  bool _closing = false;      // the destructor has begun
  bool _cancelled = false;    // cancelRun() was called
  bool _runCalled = false;
  bool _inRun = false;

  // Guards the file end of the pipeline; never held while calling out of the recorder.
  std::mutex _fileMutex;
  bool _usable = false;      // the stream went live and the main loop runs
  bool _recovering = false;  // a pipeline that was usable failed, and a new one is not live yet
  bool _priming = false;     // the dummy file of a rebuilt pipeline is being written
  FileState _fileState = FileState::Idle;
  std::string _filePath;  // final name of the file being written; empty for the dummy file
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
  // A file stopped just before (the sub-system leaving its recording state) is given the
  // moment its muxer needs to finish it.
  const auto finishBy = std::chrono::steady_clock::now() + kDestructionFinishWait;
  for (;;) {
    {
      std::lock_guard<std::mutex> files(_fileMutex);
      if (_fileState != FileState::Finishing || !_usable) break;
    }
    if (std::chrono::steady_clock::now() >= finishBy) break;
    std::this_thread::sleep_for(kPrimingPause);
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
  // The recorder's thread releases its pipeline before it ends.
  if (_thread.joinable()) _thread.join();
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
  while (!_live && !_loopEnded && !_firstFailed && !_closing && !_cancelled &&
         std::chrono::steady_clock::now() < limit)
    _cv.wait_for(lock, kLiveWaitStep);
  const bool live = _live && !_loopEnded && !_closing && !_cancelled;
  if (!live && !_closing) {
    // The stream is pulled again as after a later failure; a file asked for meanwhile begins
    // once it is there.
    std::lock_guard<std::mutex> files(_fileMutex);
    _recovering = true;
  }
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

  for (;;) {
    if (buildPipeline()) g_main_loop_run(_loop);
    bool firstAttempt = false;
    {
      std::lock_guard<std::mutex> files(_fileMutex);
      // Every pipeline that ends is rebuilt, the first one too: a stream that is not there yet
      // when the recorder starts is pulled again like one that failed later.
      firstAttempt = !_usable && !_recovering;
      _recovering = true;
    }
    releasePipeline();
    std::unique_lock<std::mutex> lock(_mutex);
    if (firstAttempt) {
      // run() reports the failed first attempt at once.
      _firstFailed = true;
      _cv.notify_all();
    }
    if (_closing) break;
    const auto wait = std::min<std::chrono::steady_clock::duration>(
        kRebuildFirstWait * (1u << std::min(_rebuilds, 5u)), kRebuildLongestWait);
    ++_rebuilds;
    VLOG_F(9, "Event recorder on %s: rebuilding its pipeline.", _url.c_str());
    if (_cv.wait_for(lock, wait, [this] { return _closing; })) break;
  }
  g_main_context_pop_thread_default(_context);
  notifyLoopEnded();
}

bool EventRecorder::Implementation::buildPipeline() {
  const std::string launch = "rtspsrc location=\"" + _url +
                             "\" ! rtph264depay ! h264parse name=parse ! queue name=que ! mp4mux name=mux ! "
                             "filesink sync=false name=sink";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(launch.c_str(), &error);
  if (error || !pipeline) {
    LOG_F(ERROR, "Event recorder cannot build its pipeline: %s", error ? error->message : "unknown error");
    g_clear_error(&error);
    if (pipeline) gst_object_unref(pipeline);
    return false;
  }
  _failed = false;
  _lastFrameTime = GST_CLOCK_TIME_NONE;

  GstBus* bus = gst_element_get_bus(pipeline);
  _busWatch = gst_bus_add_watch(bus, busCB, this);
  gst_object_unref(bus);

  // The parser takes an upstream time only when it differs from the one before: a frame with
  // its predecessor's time would leave it without one, and the muxer fails on that.
  if (GstElement* parse = gst_bin_get_by_name(GST_BIN(pipeline), "parse")) {
    GstPad* parseSink = gst_element_get_static_pad(parse, "sink");
    gst_pad_add_probe(parseSink,
                      GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                      GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                      spacingProbeCB, this, nullptr);
    gst_object_unref(parseSink);
    gst_object_unref(parse);
  }

  GstElement* que = gst_bin_get_by_name(GST_BIN(pipeline), "que");
  g_object_set(que, "max-size-time", kPreEventTime, "max-size-bytes", 0u, "max-size-buffers", 0u, "leaky",
               kLeakDownstream, nullptr);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  g_object_set(sink, "location", kPrimingTarget, nullptr);
  GstElement* mux = gst_bin_get_by_name(GST_BIN(pipeline), "mux");
  g_object_set(mux, "trak-timescale", kTrackTimescale, nullptr);
  // Muxer and sink run only while a file is written, and only the recorder moves them: the
  // pipeline's own state changes, some of which complete later on a thread of their own,
  // would otherwise reopen a sink just closed.
  gst_element_set_locked_state(mux, TRUE);
  gst_element_set_locked_state(sink, TRUE);
  {
    std::lock_guard<std::mutex> lock(_fileMutex);
    _pipeline = pipeline;
    _que = que;
    _sink = sink;
    _mux = mux;
    _queSrcPad = gst_element_get_static_pad(_que, "src");
    blockQueue();
  }
  // A pipeline that does not go live in time is rebuilt.
  _liveTimer =
      addTimer(static_cast<guint>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(EventRecorder::kRunLimit).count()),
               [](gpointer data) -> gboolean {
                 auto* self = static_cast<Implementation*>(data);
                 VLOG_F(9, "Event recorder on %s: the stream did not become live.", self->_url.c_str());
                 self->_liveTimer = nullptr;
                 g_main_loop_quit(self->_loop);
                 return G_SOURCE_REMOVE;
               });
  gst_element_set_state(_pipeline, GST_STATE_PLAYING);
  return true;
}

void EventRecorder::Implementation::releasePipeline() {
  dropTimer(_finishTimer);
  dropTimer(_primeTimer);
  dropTimer(_liveTimer);
  GstElement *pipeline = nullptr, *que = nullptr, *sink = nullptr, *mux = nullptr;
  GstPad* queSrcPad = nullptr;
  {
    std::lock_guard<std::mutex> lock(_fileMutex);
    if (_fileState != FileState::Idle) closeFile(false);
    _usable = false;
    _priming = false;
    _blockProbe = 0;
    _gateProbe = 0;
    pipeline = std::exchange(_pipeline, nullptr);
    que = std::exchange(_que, nullptr);
    sink = std::exchange(_sink, nullptr);
    mux = std::exchange(_mux, nullptr);
    queSrcPad = std::exchange(_queSrcPad, nullptr);
  }
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _live = false;
  }
  if (!pipeline) return;
  if (_busWatch) {
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_bus_remove_watch(bus);
    gst_object_unref(bus);
    _busWatch = 0;
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_element_set_state(sink, GST_STATE_NULL);
  gst_element_set_state(mux, GST_STATE_NULL);
  if (queSrcPad) gst_object_unref(queSrcPad);
  for (GstElement* element : {que, mux, sink, pipeline}) {
    if (element) gst_object_unref(element);
  }
}

GSource* EventRecorder::Implementation::addTimer(guint milliseconds, GSourceFunc function) {
  GSource* timer = g_timeout_source_new(milliseconds);
  g_source_set_callback(timer, function, this, nullptr);
  g_source_attach(timer, _context);
  return timer;
}

void EventRecorder::Implementation::dropTimer(GSource*& timer) {
  if (!timer) return;
  g_source_destroy(timer);
  g_source_unref(timer);
  timer = nullptr;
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
    case GST_MESSAGE_ERROR:
      self->onError(message);
      break;
    case GST_MESSAGE_ELEMENT: {
      const GstStructure* structure = gst_message_get_structure(message);
      if (!structure) break;
      if (gst_structure_has_name(structure, "application/x-rtp-source-sdes")) {
        self->notifyPipelineInitDone();
        self->onLive();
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

// The pipeline is rebuilt after a failure. A file being written when the stream failed is
// finished first; one whose writing failed (the card full, or gone read-only) cannot be, and
// is left unfinished.
void EventRecorder::Implementation::onError(GstMessage* message) {
  GError* error = nullptr;
  gst_message_parse_error(message, &error, nullptr);
  const std::string details = error ? error->message : "no details";
  g_clear_error(&error);
  if (_failed) {
    VLOG_F(9, "Event recorder on %s: %s", _url.c_str(), details.c_str());
    return;
  }
  _failed = true;
  bool closing = false;
  {
    // A recorder being taken down is out of service: its stream ending is no fault.
    std::lock_guard<std::mutex> lock(_mutex);
    closing = _closing;
  }
  bool finishing = false;
  {
    std::lock_guard<std::mutex> lock(_fileMutex);
    // A rebuilt pipeline that fails before it is live again has been reported already.
    if (_recovering && !_usable)
      VLOG_F(9, "Event recorder on %s: the stream is still gone.", _url.c_str());
    else if (closing)
      VLOG_F(9, "Event recorder on %s: the stream ended while the recorder stops.", _url.c_str());
    else
      LOG_F(ERROR, "Event recorder encountered an internal error.");
    VLOG_F(9, "Event recorder on %s: %s", _url.c_str(), details.c_str());
    const bool fromFile =
        GST_MESSAGE_SRC(message) == GST_OBJECT(_sink) || GST_MESSAGE_SRC(message) == GST_OBJECT(_mux);
    if (_usable && !fromFile && !_priming) {
      if (_fileState == FileState::Recording) stopFile();
      finishing = _fileState == FileState::Finishing;
    }
    // From now on a file asked for waits for the rebuilt pipeline.
    if (_usable) _recovering = true;
  }
  if (!finishing) {
    g_main_loop_quit(_loop);
    return;
  }
  // The end-of-stream closes the file and ends the loop; or this timer does.
  _finishTimer = addTimer(kFinishLimitMs, [](gpointer data) -> gboolean {
    auto* self = static_cast<Implementation*>(data);
    self->_finishTimer = nullptr;
    g_main_loop_quit(self->_loop);
    return G_SOURCE_REMOVE;
  });
}

// A rebuilt pipeline is live: it is primed with a dummy file, after which a file asked for
// meanwhile begins.
void EventRecorder::Implementation::onLive() {
  dropTimer(_liveTimer);
  {
    std::lock_guard<std::mutex> lock(_fileMutex);
    if (!_recovering || _failed || !_pipeline) return;
    _recovering = false;
    _usable = true;
    _priming = true;
    std::string pending = std::exchange(_pendingPath, std::string());
    beginFile(kPrimingTarget);
    _pendingPath = std::move(pending);
  }
  _rebuilds = 0;
  LOG_F(INFO, "Event recorder on %s: the stream is back.", _url.c_str());
  _primingStart = std::chrono::steady_clock::now();
  _primeTimer = addTimer(kPrimingCheckMs, [](gpointer data) -> gboolean {
    auto* self = static_cast<Implementation*>(data);
    if (self->_gateCount == 0 && std::chrono::steady_clock::now() - self->_primingStart < kPrimingTimeout)
      return G_SOURCE_CONTINUE;
    {
      std::lock_guard<std::mutex> lock(self->_fileMutex);
      self->_priming = false;
      if (self->_usable && self->_fileState == FileState::Recording) self->stopFile();
    }
    self->_primeTimer = nullptr;
    return G_SOURCE_REMOVE;
  });
}

void EventRecorder::Implementation::onForwardedMessage(GstMessage* forwarded) {
  // Only the file sink's end-of-stream ends a file: the muxer has written its index.
  if (GST_MESSAGE_TYPE(forwarded) != GST_MESSAGE_EOS || GST_MESSAGE_SRC(forwarded) != GST_OBJECT(_sink))
    return;
  {
    std::lock_guard<std::mutex> lock(_fileMutex);
    if (_fileState == FileState::Idle) return;
    closeFile(true);
    if (!_pendingPath.empty() && !_failed) beginFile(std::exchange(_pendingPath, std::string()));
  }
  if (_onFileDone) _onFileDone();
  // The file that was being written when the pipeline failed is finished: now the rebuild.
  if (_failed) g_main_loop_quit(_loop);
}

void EventRecorder::Implementation::startRecording(const std::string& path) {
  std::lock_guard<std::mutex> lock(_fileMutex);
  if (_recovering || _priming) {
    VLOG_F(9, "Event recorder: %s begins once the stream is back.", path.c_str());
    _pendingPath = path;
    return;
  }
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
  if (!_pendingPath.empty() && (_recovering || _priming || _fileState == FileState::Finishing)) {
    VLOG_F(9, "Event recorder: %s stopped before it began.", _pendingPath.c_str());
    _pendingPath.clear();
    return;
  }
  if (!_usable || _priming || _recovering) return;
  stopFile();
}

void EventRecorder::Implementation::stopFile() {
  if (_fileState != FileState::Recording) return;
  removeGate();
  blockQueue();
  _fileState = FileState::Finishing;
  auto* job = new EosJob{GST_ELEMENT(gst_object_ref(_pipeline)), GST_PAD(gst_object_ref(_queSrcPad))};
  g_thread_unref(g_thread_new("eos-push-thread", pushEOSThread, job));
}

void EventRecorder::Implementation::beginFile(const std::string& path) {
  _filePath = path == kPrimingTarget ? std::string() : path;
  const std::string location = _filePath.empty() ? path : path + kUnfinishedSuffix;
  g_object_set(_sink, "location", location.c_str(), nullptr);
  gst_element_set_state(_sink, GST_STATE_PLAYING);
  gst_element_set_state(_mux, GST_STATE_PLAYING);
  _gateCount = 0;
  _gateProbe = gst_pad_add_probe(_queSrcPad, GST_PAD_PROBE_TYPE_BUFFER, dropOneProbeCB, this, nullptr);
  // The buffered video starts flowing through the gate into the muxer.
  if (_blockProbe) gst_pad_remove_probe(_queSrcPad, std::exchange(_blockProbe, 0));
  _fileState = FileState::Recording;
}

void EventRecorder::Implementation::closeFile(bool finished) {
  gst_element_set_state(_sink, GST_STATE_NULL);
  gst_element_set_state(_mux, GST_STATE_NULL);
  if (!_filePath.empty()) {
    const std::string unfinished = _filePath + kUnfinishedSuffix;
    struct stat st {};
    const bool written = ::stat(unfinished.c_str(), &st) == 0 && st.st_size > 0;
    if (finished && written) {
      if (std::rename(unfinished.c_str(), _filePath.c_str()) != 0)
        LOG_F(WARNING, "Event recorder: %s could not be given its name.", unfinished.c_str());
    } else if (written) {
      LOG_F(WARNING, "Event recorder: %s was cut short and is left unfinished.", unfinished.c_str());
    } else {
      std::remove(unfinished.c_str());
      LOG_F(WARNING, "Event recorder: %s could not be written.", _filePath.c_str());
    }
    _filePath.clear();
  }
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

GstPadProbeReturn EventRecorder::Implementation::spacingProbeCB(GstPad* pad, GstPadProbeInfo* info,
                                                                gpointer data) {
  auto* self = static_cast<Implementation*>(data);
  if (GST_PAD_PROBE_INFO_TYPE(info) &
      (GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH)) {
    // Times of a new segment are not comparable with those before it.
    const GstEventType type = GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info));
    if (type == GST_EVENT_SEGMENT || type == GST_EVENT_FLUSH_STOP) self->_lastFrameTime = GST_CLOCK_TIME_NONE;
    // A stream that ends by itself is gone as surely as one that fails.
    if (type == GST_EVENT_EOS) {
      if (GstElement* parse = gst_pad_get_parent_element(pad)) {
        GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "The stream ended.");
        gst_element_post_message(parse, gst_message_new_error(GST_OBJECT(parse), error, nullptr));
        g_error_free(error);
        gst_object_unref(parse);
      }
    }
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
