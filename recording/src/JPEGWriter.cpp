// JPEG writer: the encoding pipeline, its buffer pool, the pending paths and the hand-off
// that stores each encoded image.
#include "quelda/recording/JPEGWriter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "loguru.hpp"

namespace Quelda {

namespace {

// Writes `size` bytes to `path` through a temporary file beside it, so that a reader (or an
// older, longer file of the same name) never shows a partial image. Reports nothing.
bool storeFile(std::string const& path, guint8 const* data, gsize size) {
  // Same directory, so the rename stays within one file system and swaps the finished image in as
  // one step.
  std::string const temporary = path + ".part";
  int const fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
  if (fd < 0) return false;
  bool ok = true;
  while (size > 0) {
    ssize_t const written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      ok = false;
      break;
    }
    data += written;
    size -= static_cast<gsize>(written);
  }
  // A write error can surface as late as close, so a failure here also keeps the rename from
  // happening.
  if (::close(fd) != 0) ok = false;
  if (ok && std::rename(temporary.c_str(), path.c_str()) == 0) return true;
  std::remove(temporary.c_str());
  return false;
}

}  // namespace

// Frames pass between threads. queueImage runs on the caller's thread, copies the frame into a
// pool buffer, files its path under a sequence number and pushes the buffer. handOff runs on the
// pipeline's streaming thread, finds the path by that number and stores the JPEG. _loopThread
// serves only the bus, to notice an error or the end of the stream.
class JPEGWriter::Implementation {
public:
  Implementation(unsigned width, unsigned height, unsigned outWidth, unsigned outHeight, unsigned bufferSize,
                 unsigned fps, std::string const& format);
  ~Implementation();
  Implementation(Implementation const&) = delete;
  Implementation& operator=(Implementation const&) = delete;

  bool queueImage(char const* data, unsigned length, std::string const& path,
                  std::chrono::milliseconds bufferWait);
  void setCallback(std::function<void(std::string)> fn);
  bool waitUntilWritten(std::chrono::milliseconds bound);

  unsigned bufferSize() const { return _bufferSize; }

private:
  bool buildPipeline(unsigned width, unsigned height, unsigned outWidth, unsigned outHeight, unsigned fps,
                     std::string const& format);
  GstBuffer* acquireBuffer(std::chrono::milliseconds bufferWait);
  void handOff(GstBuffer* buffer);
  void loopEnded();
  static gboolean busMessage(GstBus* bus, GstMessage* message, gpointer self);
  static void jpegHandoff(GstElement* sink, GstBuffer* buffer, GstPad* pad, gpointer self);

  GstElement* _pipeline = nullptr;
  GstElement* _source = nullptr;
  GstElement* _converter = nullptr;
  GstElement* _capsFilter = nullptr;
  GstElement* _encoder = nullptr;
  GstElement* _sink = nullptr;
  GstCaps* _caps = nullptr;  // of the frames pushed

  GMainContext* _context = nullptr;  // private, so other loops of the process do not run ours
  GMainLoop* _loop = nullptr;
  GSource* _busWatch = nullptr;
  std::thread _loopThread;
  std::atomic<bool> _running{false};  // the pipeline is playing and its loop has not ended
  GstStateChangeReturn _stateChange = GST_STATE_CHANGE_FAILURE;

  GstBufferPool* _pool = nullptr;
  bool _poolActive = false;
  unsigned const _bufferSize;  // bytes callers guarantee
  unsigned _frameSize = 0;     // bytes of one frame in the pushed format
  std::atomic<bool> _shortFrameLogged{false};

  std::mutex _mutex;  // the pending paths, the sequence, the callback, the write in progress
  std::condition_variable _written;
  std::function<void(std::string)> _callback;
  // Number of the next frame, which waitUntilWritten takes as its limit.
  unsigned _sequence = 0;
  // Ordered by sequence, so the first key is the oldest frame whose image has not come out yet.
  std::map<unsigned, std::string> _pending;
  // True from the moment a path leaves _pending until the store has been tried and the callback,
  // if called, has returned.
  bool _writing = false;
};

// Each early return leaves _poolActive false and the loop thread unstarted; queueImage then gets
// no buffer and returns false, and the destructor skips what was not created.
JPEGWriter::Implementation::Implementation(unsigned width, unsigned height, unsigned outWidth,
                                           unsigned outHeight, unsigned bufferSize, unsigned fps,
                                           std::string const& format)
    : _bufferSize(bufferSize) {
  if (!gst_is_initialized()) {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      LOG_F(ERROR, "JPEGWriter: GStreamer could not be initialised: %s", error ? error->message : "");
      g_clear_error(&error);
      return;
    }
  }
  _context = g_main_context_new();
  _loop = g_main_loop_new(_context, FALSE);
  if (!buildPipeline(width, height, outWidth, outHeight, fps, format)) return;

  // Buffers hold a whole frame of the pushed format, whatever size the caller announced:
  // a short buffer would make the converter fail and stop the pipeline for good.
  GstVideoInfo info;
  _frameSize =
      gst_video_info_from_caps(&info, _caps) ? static_cast<unsigned>(GST_VIDEO_INFO_SIZE(&info)) : bufferSize;
  _pool = gst_buffer_pool_new();
  GstStructure* config = gst_buffer_pool_get_config(_pool);
  // At most eight buffers exist, which bounds the frames in flight: with all eight in the
  // pipeline, acquireBuffer has to wait or give up.
  gst_buffer_pool_config_set_params(config, _caps, _frameSize, 1, 8);
  gst_buffer_pool_set_config(_pool, config);
  _poolActive = gst_buffer_pool_set_active(_pool, TRUE);
  if (!_poolActive) LOG_F(ERROR, "Failed to allocate memory pool for JPEG encoding");

  // Set before the thread starts, so that if the loop ends at once, the false from loopEnded is
  // not overwritten.
  _running = true;
  _loopThread = std::thread([this] {
    loguru::set_thread_name("JPEGWriter");
    g_main_loop_run(_loop);
    loopEnded();
  });
}

bool JPEGWriter::Implementation::buildPipeline(unsigned width, unsigned height, unsigned outWidth,
                                               unsigned outHeight, unsigned fps, std::string const& format) {
  _pipeline = gst_pipeline_new("pipeline");
  _source = gst_element_factory_make("appsrc", nullptr);
  _converter = gst_element_factory_make("nvvidconv", nullptr);
  _capsFilter = gst_element_factory_make("capsfilter", nullptr);
  _encoder = gst_element_factory_make("nvjpegenc", nullptr);
  _sink = gst_element_factory_make("fakesink", nullptr);
  std::pair<GstElement**, char const*> const elements[] = {{&_source, "appsrc"},
                                                           {&_converter, "nvvidconv"},
                                                           {&_capsFilter, "capsfilter"},
                                                           {&_encoder, "nvjpegenc"},
                                                           {&_sink, "fakesink"}};
  bool complete = _pipeline != nullptr;
  for (auto const& [element, name] : elements) {
    if (*element != nullptr) continue;
    LOG_F(ERROR, "JPEGWriter: no GStreamer element \"%s\"", name);
    complete = false;
  }
  if (!complete) {
    // Elements not yet in a bin hold only a floating reference; sinking it and then dropping it
    // frees them. The pipeline itself is left to the destructor.
    for (auto const& [element, name] : elements) {
      if (*element != nullptr) gst_object_unref(gst_object_ref_sink(*element));
      *element = nullptr;
    }
    return false;
  }

  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(_pipeline));
  // The watch is attached to the private context, so busMessage runs on _loopThread; messages
  // posted before that thread runs the loop wait on the bus.
  _busWatch = gst_bus_create_watch(bus);
  g_source_set_callback(_busWatch, G_SOURCE_FUNC(&busMessage), this, nullptr);
  g_source_attach(_busWatch, _context);
  gst_object_unref(bus);

  _caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, format.c_str(), "width", G_TYPE_INT,
                              static_cast<int>(width), "height", G_TYPE_INT, static_cast<int>(height),
                              "framerate", GST_TYPE_FRACTION, static_cast<int>(fps), 1, nullptr);
  g_object_set(_source, "stream-type", 0, "is-live", TRUE, "format", GST_FORMAT_TIME, "caps", _caps, nullptr);

  GstCaps* nvmm =
      gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, static_cast<int>(outWidth), "height",
                          G_TYPE_INT, static_cast<int>(outHeight), "format", G_TYPE_STRING, "I420", nullptr);
  // Without this feature the caps would mean ordinary system memory; with it the converter has to
  // deliver NVMM buffers of the output size.
  gst_caps_set_features(nvmm, 0, gst_caps_features_new("memory:NVMM", nullptr));
  g_object_set(_capsFilter, "caps", nvmm, nullptr);
  gst_caps_unref(nvmm);

  g_object_set(_encoder, "quality", 80, "idct-method", 2, nullptr);
  // With sync off, images are handed over as soon as they are encoded, not at a clock time.
  // Without signal-handoffs the sink would not emit the signal that leads to handOff.
  g_object_set(_sink, "sync", FALSE, "signal-handoffs", TRUE, nullptr);
  g_signal_connect(_sink, "handoff", G_CALLBACK(&jpegHandoff), this);

  // The bin takes over the floating references, so from here the elements are released with the
  // pipeline and not one by one.
  gst_bin_add_many(GST_BIN(_pipeline), _source, _converter, _capsFilter, _encoder, _sink, nullptr);
  if (!gst_element_link_many(_source, _converter, _capsFilter, _encoder, _sink, nullptr))
    LOG_F(ERROR, "JPEGWriter: the encoding pipeline could not be linked");
  _stateChange = gst_element_set_state(_pipeline, GST_STATE_PLAYING);
  return true;
}

// Does not wait for frames still in the pipeline; a caller that needs them stored calls
// waitUntilWritten first.
JPEGWriter::Implementation::~Implementation() {
  if (_loopThread.joinable()) {
    // Quit from inside the loop: a quit issued before the thread has entered the loop
    // would be forgotten once it does.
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
    _loopThread.join();
  }
  // Stopping the pipeline first ends the streaming threads, so no hand-off runs past here.
  if (_pipeline != nullptr) {
    gst_element_set_state(_pipeline, GST_STATE_NULL);
    gst_object_unref(_pipeline);
  }
  {
    // Taken after the last hand-off has returned.
    std::lock_guard<std::mutex> lock(_mutex);
    _pending.clear();
    _callback = nullptr;
  }
  if (_pool != nullptr) {
    gst_buffer_pool_set_active(_pool, FALSE);
    gst_object_unref(_pool);
  }
  if (_busWatch != nullptr) {
    g_source_destroy(_busWatch);
    g_source_unref(_busWatch);
  }
  if (_caps != nullptr) gst_caps_unref(_caps);
  if (_loop != nullptr) g_main_loop_unref(_loop);
  if (_context != nullptr) g_main_context_unref(_context);
}

// Runs on the loop thread after an error, an end of stream or the destructor's quit. Changing
// _running under the mutex keeps waitUntilWritten from missing the notification between its test
// and its sleep.
void JPEGWriter::Implementation::loopEnded() {
  std::lock_guard<std::mutex> lock(_mutex);
  _running = false;
  _written.notify_all();
}

gboolean JPEGWriter::Implementation::busMessage(GstBus*, GstMessage* message, gpointer self) {
  auto* writer = static_cast<Implementation*>(self);
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      LOG_F(ERROR, "JPEGWriter: encoding stopped: %s", error ? error->message : "unknown error");
      g_clear_error(&error);
      g_main_loop_quit(writer->_loop);
      break;
    }
    case GST_MESSAGE_EOS:
      g_main_loop_quit(writer->_loop);
      break;
    default:
      break;
  }
  return TRUE;
}

GstBuffer* JPEGWriter::Implementation::acquireBuffer(std::chrono::milliseconds bufferWait) {
  GstBufferPoolAcquireParams params{};
  // Without this flag the pool would block with no time limit, and neither the deadline nor the
  // end of the loop could stop the wait.
  params.flags = GST_BUFFER_POOL_ACQUIRE_FLAG_DONTWAIT;
  auto const deadline = std::chrono::steady_clock::now() + bufferWait;
  GstFlowReturn result = GST_FLOW_ERROR;
  // Tries at least once: a wait of 0 ms gives one attempt, one of 1000 ms polls roughly every 2 ms
  // until the second is over.
  for (;;) {
    GstBuffer* buffer = nullptr;
    if (_poolActive) result = gst_buffer_pool_acquire_buffer(_pool, &buffer, &params);
    if (result == GST_FLOW_OK) return buffer;
    // Only a pipeline still running hands buffers back.
    if (!_poolActive || !_running || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds{2});
  }
  VLOG_F(9, "Failed to allocate a buffer, from memory pool, for JPEG encoding. Code: %d",
         static_cast<int>(result));
  return nullptr;
}

bool JPEGWriter::Implementation::queueImage(char const* data, unsigned length, std::string const& path,
                                            std::chrono::milliseconds bufferWait) {
  if (data == nullptr) return false;
  GstBuffer* buffer = acquireBuffer(bufferWait);
  if (buffer == nullptr) return false;

  // A longer frame is cut to the format's size and a shorter one is padded with zeros: of a
  // 1200-byte format, 1000 given bytes are copied and the last 200 cleared, which also removes
  // what an earlier frame left in the reused buffer.
  unsigned const copy = std::min(length, _frameSize);
  if (gst_buffer_fill(buffer, 0, data, copy) < copy) {
    LOG_F(ERROR, "JPEG Writer: Failed to copy frame data into GstBuffer");
    gst_buffer_unref(buffer);
    return false;
  }
  if (copy < _frameSize) {
    gst_buffer_memset(buffer, copy, 0, _frameSize - copy);
    if (!_shortFrameLogged.exchange(true))
      LOG_F(WARNING, "JPEG Writer: frames of %u bytes are shorter than the %u bytes of their format", copy,
            _frameSize);
  }

  GST_BUFFER_PTS(buffer) = GST_CLOCK_TIME_NONE;
  unsigned sequence = 0;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    sequence = _sequence++;
    // Filed before the push, because the streaming thread may reach handOff before the push
    // returns.
    _pending[sequence] = path;
  }
  // The number travels with the buffer as its offset, and handOff reads it from the encoded one.
  GST_BUFFER_OFFSET(buffer) = sequence;

  GstFlowReturn result = GST_FLOW_ERROR;
  g_signal_emit_by_name(_source, "push-buffer", buffer, &result);
  // The push-buffer signal takes a reference of its own, so this one is dropped whether or not the
  // push worked. The buffer returns to the pool when its last reference goes.
  gst_buffer_unref(buffer);
  if (result == GST_FLOW_OK) return true;
  LOG_F(WARNING, "Can't push buffer to JPEG encoder");
  std::lock_guard<std::mutex> lock(_mutex);
  // No image will come for this frame, and a path left behind would hold up waitUntilWritten.
  _pending.erase(sequence);
  _written.notify_all();
  return false;
}

void JPEGWriter::Implementation::jpegHandoff(GstElement*, GstBuffer* buffer, GstPad*, gpointer self) {
  static_cast<Implementation*>(self)->handOff(buffer);
}

void JPEGWriter::Implementation::handOff(GstBuffer* buffer) {
  gst_buffer_ref(buffer);
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    LOG_F(ERROR, "JPEGWriter: Mapping GstBuffer failed");
    gst_buffer_unref(buffer);
    return;
  }
  auto const sequence = static_cast<unsigned>(GST_BUFFER_OFFSET(buffer));
  std::string path;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    auto const entry = _pending.find(sequence);
    if (entry == _pending.end()) {
      VLOG_F(9, "JPEGWriter - received:  %s, offset value: %u", "no pending path", sequence);
    } else {
      path = std::move(entry->second);
      _pending.erase(entry);
      // Set under the same lock as the erase, so a waiter cannot see the path gone and the write
      // not yet begun.
      _writing = true;
    }
  }
  if (path.empty()) {
    gst_buffer_unmap(buffer, &map);
    gst_buffer_unref(buffer);
    return;
  }

  bool const stored = storeFile(path, map.data, map.size);
  gst_buffer_unmap(buffer, &map);
  gst_buffer_unref(buffer);

  std::function<void(std::string)> callback;
  if (stored) {
    std::lock_guard<std::mutex> lock(_mutex);
    callback = _callback;
  }
  // Called on the streaming thread without the lock, so the callback may queue another image or
  // replace itself. It holds up the sink while it runs, and waitUntilWritten inside it would find
  // _writing still set.
  if (callback) callback(path);
  // Written means on the card and reported.
  std::lock_guard<std::mutex> lock(_mutex);
  _writing = false;
  _written.notify_all();
}

void JPEGWriter::Implementation::setCallback(std::function<void(std::string)> fn) {
  std::lock_guard<std::mutex> lock(_mutex);
  _callback = std::move(fn);
}

bool JPEGWriter::Implementation::waitUntilWritten(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(_mutex);
  // Limits the wait to frames queued before this call. With _sequence at 5 and paths 3 and 4
  // pending, both must go, while the pending path of a frame 5 queued meanwhile does not count.
  unsigned const target = _sequence;
  auto const written = [&] { return !_writing && (_pending.empty() || _pending.begin()->first >= target); };
  // An ended loop also stops the wait, since the remaining images may never come. The condition is
  // then tested afresh, so a time-out gives true only if no earlier frame is outstanding.
  _written.wait_for(lock, bound, [&] { return written() || !_running; });
  return written();
}

JPEGWriter::JPEGWriter(unsigned width, unsigned height, unsigned outWidth, unsigned outHeight,
                       unsigned bufferSize, unsigned fps, std::string format)
    : _impl(std::make_unique<Implementation>(width, height, outWidth, outHeight, bufferSize, fps, format)) {}

// Defined here, where Implementation is complete, as the unique_ptr needs its destructor.
JPEGWriter::~JPEGWriter() = default;

void JPEGWriter::writeImage(char const* data, std::string const& path) {
  // The image must hold the bufferSize bytes announced to the constructor. With no wait, a frame
  // that finds all buffers taken is dropped and the caller is not told.
  _impl->queueImage(data, _impl->bufferSize(), path, std::chrono::milliseconds{0});
}

bool JPEGWriter::queueImage(char const* data, unsigned length, std::string const& path,
                            std::chrono::milliseconds bufferWait) {
  return _impl->queueImage(data, length, path, bufferWait);
}

void JPEGWriter::setCallback(std::function<void(std::string)> fn) {
  _impl->setCallback(std::move(fn));
}

bool JPEGWriter::waitUntilWritten(std::chrono::milliseconds bound) {
  return _impl->waitUntilWritten(bound);
}

}  // namespace Quelda
