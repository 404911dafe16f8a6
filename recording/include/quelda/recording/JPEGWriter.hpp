// Hardware JPEG encoder: each pushed frame is converted, encoded and written to its own path.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace Quelda {

// Frames go through appsrc -> nvvidconv -> NVMM I420 -> nvjpegenc -> fakesink on a pipeline
// that runs on its own main-loop thread; each encoded image is written to the path given
// with its frame. Files appear asynchronously, in push order.
class JPEGWriter {
public:
  // `format` is a GStreamer raw video format ("UYVY", "I420"). Frames are `width` x
  // `height` in that format; `bufferSize` is the number of bytes callers of writeImage
  // guarantee. Never throws; a writer whose pipeline could not be built drops every frame.
  JPEGWriter(unsigned width, unsigned height, unsigned outWidth, unsigned outHeight, unsigned bufferSize,
             unsigned fps, std::string format);
  ~JPEGWriter();
  JPEGWriter(JPEGWriter const&) = delete;
  JPEGWriter& operator=(JPEGWriter const&) = delete;

  // Queues one frame of `bufferSize` bytes for `path`. Never waits: with every pool buffer
  // inside the pipeline the frame is dropped. `data` may be reused once this returns.
  void writeImage(char const* data, std::string const& path);

  // Queues one frame of `length` bytes for `path`, waiting up to `bufferWait` for a pool
  // buffer. A frame shorter than its format is completed with zero bytes. True when queued.
  bool queueImage(char const* data, unsigned length, std::string const& path,
                  std::chrono::milliseconds bufferWait = std::chrono::milliseconds{0});

  // Called with the path of every file once it is written; replaces the previous one.
  void setCallback(std::function<void(std::string)> fn);

  // Waits up to `bound` until every frame queued so far has been written (or dropped on
  // the way out). False when the bound passed first or the pipeline has stopped.
  bool waitUntilWritten(std::chrono::milliseconds bound);

private:
  class Implementation;
  std::unique_ptr<Implementation> _impl;
};

}  // namespace Quelda
