// States of the event-recorder sub-machine: start-up, and per region the idle, recording and
// pause states with their one-shot timers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "quelda/recording/EventRecorder.hpp"
#include "tarn/pass_key.hpp"
#include "tarn/tarn.hpp"

namespace Quelda::SM {

class EventRecorderSubsystem;

namespace EventRecorderSubsysStates {

// One-shot timer of a recording or pause state: its thread waits until the deadline and then,
// unless stopped first, calls the action while holding the timer's mutex. stop() clears the
// run flag under that mutex and joins, so nothing fires once it has returned.
class DeadlineTimer {
public:
  DeadlineTimer() = default;
  ~DeadlineTimer();
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  void start(std::chrono::steady_clock::duration length, std::function<void()> action);
  void stop();

private:
  std::thread _thread;
  std::mutex _mutex;
  std::condition_variable _wake;
  bool _run = false;
};

// Logs the sub-system's initialisation and fires its init-done event.
class Init : public TARN::CompositeState {
public:
  Init(PassKey<EventRecorderSubsystem>, std::weak_ptr<EventRecorder> recorder,
       std::weak_ptr<TARN::Event> done, std::weak_ptr<TARN::Event> error);
  void entry() override;
  void exit() override;

private:
  std::weak_ptr<EventRecorder> _recorder;
  std::weak_ptr<TARN::Event> _done;
  std::weak_ptr<TARN::Event> _error;
};

// Logs the built-in test (there is nothing to test before the streams are pulled) and fires
// its BIT-done event.
class BIT : public TARN::CompositeState {
public:
  BIT(PassKey<EventRecorderSubsystem>, std::weak_ptr<EventRecorder> recorder, std::weak_ptr<TARN::Event> done,
      std::weak_ptr<TARN::Event> error);
  void entry() override;
  void exit() override;

private:
  std::weak_ptr<EventRecorder> _recorder;
  std::weak_ptr<TARN::Event> _done;
  std::weak_ptr<TARN::Event> _error;
};

// The recorder is live and keeps its pre-event video; no file is written.
class Idle : public TARN::CompositeState {
public:
  Idle(PassKey<EventRecorderSubsystem>, std::weak_ptr<EventRecorder> recorder);
  void entry() override;
  void exit() override;

private:
  std::weak_ptr<EventRecorder> _recorder;
};

// Writes one file, "<storage><folder>/<prefix>_<time stamp>.mp4", for at most `maxLength`
// seconds: at that length the timer fires `maxLengthEvent`. Entering keeps the folder's
// `maxFiles` newest MP4 files; leaving stops the file, which the recorder completes and
// announces in the background.
class Running : public TARN::CompositeState {
public:
  Running(PassKey<EventRecorderSubsystem>, unsigned maxLength, std::weak_ptr<EventRecorder> recorder,
          std::string& storagePath, std::string folder, std::string prefix, unsigned maxFiles,
          std::weak_ptr<TARN::Event> maxLengthEvent);
  void entry() override;
  void exit() override;

private:
  // The most seconds a new file's time stamp moves on to find a name not yet taken.
  static constexpr int kMaxNameShift = 60;
  std::string freePath() const;

  const std::chrono::seconds _maxLength;
  std::weak_ptr<EventRecorder> _recorder;
  const std::string _directory;
  const std::string _prefix;
  const unsigned _maxFiles;
  std::weak_ptr<TARN::Event> _maxLengthEvent;
  DeadlineTimer _timer;
};

// A pause of `pauseLength` seconds between files: at its end the timer fires `resumeEvent`
// while `stillActive` is set (the event goes on), else `idleEvent`.
class Paused : public TARN::CompositeState {
public:
  Paused(PassKey<EventRecorderSubsystem>, unsigned pauseLength, std::weak_ptr<EventRecorder> recorder,
         std::weak_ptr<TARN::Event> resumeEvent, std::weak_ptr<TARN::Event> idleEvent,
         const std::atomic<bool>& stillActive);
  void entry() override;
  void exit() override;

private:
  const std::chrono::seconds _pauseLength;
  std::weak_ptr<EventRecorder> _recorder;
  std::weak_ptr<TARN::Event> _resumeEvent;
  std::weak_ptr<TARN::Event> _idleEvent;
  const std::atomic<bool>& _stillActive;
  DeadlineTimer _timer;
};

}  // namespace EventRecorderSubsysStates
}  // namespace Quelda::SM
