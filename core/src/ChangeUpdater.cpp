// The update thread: waits for a change, then runs passes until none is due.
#include "quelda/core/ChangeUpdater.hpp"

#include "loguru.hpp"

namespace Quelda {

// Runs the update callback on a background thread once a change is flagged, folding changes that
// pile up meanwhile into one pass. `_mutex` guards the two flags, while `_passMutex` keeps the
// thread's passes and those of a runNow() caller from overlapping.
ChangeUpdater::ChangeUpdater(std::function<void()> update, std::string threadName)
    : _update(std::move(update)), _threadName(std::move(threadName)) {
  _thread = std::thread(&ChangeUpdater::loop, this);
}

ChangeUpdater::~ChangeUpdater() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _running = false;
  }
  _wake.notify_all();
  if (_thread.joinable()) _thread.join();
}

void ChangeUpdater::changed() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _due = true;
  }
  _wake.notify_all();
}

bool ChangeUpdater::takeChange() {
  std::lock_guard<std::mutex> lock(_mutex);
  bool due = _due;
  _due = false;
  return due;
}

void ChangeUpdater::runNow() {
  std::lock_guard<std::mutex> pass(_passMutex);
  takeChange();
  // The first pass runs with or without a flagged change; one flagged during it brings another.
  do _update();
  while (takeChange());
}

void ChangeUpdater::drain() {
  std::lock_guard<std::mutex> pass(_passMutex);
  while (takeChange()) _update();
}

void ChangeUpdater::loop() {
  if (!_threadName.empty()) loguru::set_thread_name(_threadName.c_str());
  std::unique_lock<std::mutex> lock(_mutex);
  for (;;) {
    _wake.wait(lock, [this] { return _due || !_running; });
    if (!_running) return;
    // Released so changed() can set the flag while the callback runs.
    lock.unlock();
    drain();
    lock.lock();
  }
}

}  // namespace Quelda
