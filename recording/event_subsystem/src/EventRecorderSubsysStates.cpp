// States of the event-recorder sub-machine and the one-shot timer of its recording and pause
// states.
#include "quelda/recording/EventRecorderSubsysStates.hpp"

#include <sys/stat.h>

#include <utility>

#include "loguru.hpp"
#include "quelda/core/FileUtils.hpp"

namespace Quelda::SM::EventRecorderSubsysStates {

namespace {

void fire(const std::weak_ptr<TARN::Event>& event, const char* what) {
  if (auto e = event.lock()) {
    e->fire();
  } else {
    LOG_F(ERROR, "Event recorder: the %s event no longer exists.", what);
  }
}

// A start-up state's done event, or the error event when the done event is gone.
void reportDone(const std::weak_ptr<TARN::Event>& done, const std::weak_ptr<TARN::Event>& error) {
  if (auto e = done.lock()) {
    e->fire();
    return;
  }
  LOG_F(ERROR, "Event recorder: the done event no longer exists.");
  fire(error, "critical error");
}

}  // namespace

DeadlineTimer::~DeadlineTimer() {
  stop();
}

void DeadlineTimer::start(std::chrono::steady_clock::duration length, std::function<void()> action) {
  stop();
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _run = true;
  }
  const auto deadline = std::chrono::steady_clock::now() + length;
  _thread = std::thread([this, deadline, action = std::move(action)] {
    loguru::set_thread_name("EvR timer");
    std::unique_lock<std::mutex> lock(_mutex);
    if (_wake.wait_until(lock, deadline, [this] { return !_run; })) return;
    _run = false;
    action();
  });
}

void DeadlineTimer::stop() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _run = false;
  }
  _wake.notify_all();
  if (_thread.joinable()) _thread.join();
}

Init::Init(PassKey<EventRecorderSubsystem>, std::weak_ptr<EventRecorder> recorder,
           std::weak_ptr<TARN::Event> done, std::weak_ptr<TARN::Event> error)
    : _recorder(std::move(recorder)), _done(std::move(done)), _error(std::move(error)) {}

void Init::entry() {
  {
    LOG_SCOPE_F(INFO, "Event recorder sub-system initialization");
    LOG_F(INFO, "Event recorder initialization completed.");
  }
  reportDone(_done, _error);
}

void Init::exit() {}

BIT::BIT(PassKey<EventRecorderSubsystem>, std::weak_ptr<EventRecorder> recorder,
         std::weak_ptr<TARN::Event> done, std::weak_ptr<TARN::Event> error)
    : _recorder(std::move(recorder)), _done(std::move(done)), _error(std::move(error)) {}

void BIT::entry() {
  LOG_F(INFO, "Event recorder BIT completed.");
  reportDone(_done, _error);
}

void BIT::exit() {}

Idle::Idle(PassKey<EventRecorderSubsystem>, std::weak_ptr<EventRecorder> recorder)
    : _recorder(std::move(recorder)) {}

void Idle::entry() {
  VLOG_F(9, "Event Recorder - Idle::entry()");
}

void Idle::exit() {
  VLOG_F(9, "Event Recorder - Idle::exit()");
}

Running::Running(PassKey<EventRecorderSubsystem>, unsigned maxLength, std::weak_ptr<EventRecorder> recorder,
                 std::string& storagePath, std::string folder, std::string prefix, unsigned maxFiles,
                 std::weak_ptr<TARN::Event> maxLengthEvent)
    : _maxLength(maxLength),
      _recorder(std::move(recorder)),
      _directory(storagePath + folder + "/"),
      _prefix(std::move(prefix)),
      _maxFiles(maxFiles),
      _maxLengthEvent(std::move(maxLengthEvent)) {}

void Running::entry() {
  VLOG_F(9, "Event Recorder - Running::entry()");
  auto recorder = _recorder.lock();
  if (!recorder) {
    // Nothing to record; the region waits here for its stop.
    LOG_F(ERROR, "Event recorder: the recorder no longer exists, no file is written.");
    return;
  }
  // The folder keeps its newest files; the new one comes on top of them.
  limitFileNumWithExtensionInPath(_directory, _maxFiles, "mp4");
  const std::string path = freePath();
  VLOG_F(9, "Saving to file: %s", path.c_str());
  recorder->startRecording(path);
  // Also the end of a file whose stop was lost (a stop that came while this state was still
  // being entered finds it inactive and is dropped).
  std::weak_ptr<TARN::Event> event = _maxLengthEvent;
  _timer.start(_maxLength, [event] { fire(event, "maximum length"); });
}

// Names carry the second only: a file begun in the second of an earlier one (a short threat
// and a new one after a pause of 0 s) takes the next free second rather than replace it.
std::string Running::freePath() const {
  const auto now = std::chrono::system_clock::now();
  std::string path;
  for (int later = 0; later <= kMaxNameShift; ++later) {
    path = _directory + _prefix + "_" +
           getTimeStampedFormattedString(false, now + std::chrono::seconds(later)) + ".mp4";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) break;
  }
  return path;
}

void Running::exit() {
  VLOG_F(9, "Event Recorder - Running::exit()");
  if (auto recorder = _recorder.lock()) recorder->stopRecording();
  _timer.stop();
}

Paused::Paused(PassKey<EventRecorderSubsystem>, unsigned pauseLength, std::weak_ptr<EventRecorder> recorder,
               std::weak_ptr<TARN::Event> resumeEvent, std::weak_ptr<TARN::Event> idleEvent,
               const std::atomic<bool>& stillActive)
    : _pauseLength(pauseLength),
      _recorder(std::move(recorder)),
      _resumeEvent(std::move(resumeEvent)),
      _idleEvent(std::move(idleEvent)),
      _stillActive(stillActive) {}

void Paused::entry() {
  VLOG_F(9, "Event Recorder - Paused::entry()");
  _timer.start(_pauseLength, [this] {
    if (_stillActive)
      fire(_resumeEvent, "resume");
    else
      fire(_idleEvent, "idle");
  });
}

void Paused::exit() {
  VLOG_F(9, "Event Recorder - Paused::exit()");
  _timer.stop();
}

}  // namespace Quelda::SM::EventRecorderSubsysStates
