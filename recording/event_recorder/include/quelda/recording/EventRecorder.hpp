// Records an H.264 RTSP stream into MP4 files on demand; every file begins with up to the last
// 10 s of the stream before its start, from a key frame on. A file is written as its path with
// ".part" appended and renamed to its path once finished; a file cut short keeps the ".part".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace Quelda {

class EventRecorder {
public:
  // `onFileDone` is called on the recorder's own thread each time a file has been closed; it
  // must not block. Nothing is built before run().
  EventRecorder(const std::string& url, std::function<void()> onFileDone);
  // Ends the stream and a waiting run(). A file stopped just before is given two seconds to be
  // finished; one still being written is left unfinished.
  ~EventRecorder();
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  // Starts pulling the stream and returns once it is live and a first dummy file to
  // "/dev/null" has been started and stopped (its closing calls onFileDone like any file).
  // Returns false without a live stream: the stream failed, did not go live within
  // kRunLimit, cancelRun() was called, or the recorder is being destroyed. The wait is
  // bounded so that the caller's thread (a transition's worker, holding its pivot) is never
  // held for good; short of destruction, the stream is then pulled again as after a later
  // failure. Call once.
  bool run();
  // Makes a run() that waits for the stream, or one still to come, return false at once. The
  // stream itself goes on; a run() that has returned is not affected. Any thread.
  void cancelRun();

  // The longest run() waits for the stream to go live.
  static constexpr std::chrono::seconds kRunLimit{60};
  // Begins a file at `path` with the buffered pre-event video. While the previous file is
  // still being closed, the new one begins as soon as that is done. A stream that fails or
  // ends, or was not there when run() was called, is pulled again (the ERROR is logged once
  // per failure, its return at INFO); the file being written is finished first, and a file
  // asked for meanwhile begins once the stream is back.
  void startRecording(const std::string& path);
  // Ends the current file and returns at once; the file is completed in the background and
  // onFileDone is called when it is closed.
  void stopRecording();

  class Implementation;

private:
  std::unique_ptr<Implementation> _impl;
};

}  // namespace Quelda
