// The background thread of a state: started in its entry, stopped in its exit and by its owner.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "loguru.hpp"

namespace Quelda {

// The loop never holds the mutex while it works: it takes it only to wait, so a stop is
// seen at once. A stop clears the run flag first and notifies under the mutex, so a loop
// about to wait cannot miss it. The owner stops it before the members the loop uses go.
class LoopThread {
public:
  LoopThread() = default;
  ~LoopThread() { stop(); }
  LoopThread(LoopThread const&) = delete;
  LoopThread& operator=(LoopThread const&) = delete;

  // Stops a loop still running, then runs `body` on a new thread named `name`. Entry and
  // exit may run on different transition threads, and the loop may bring about the exit
  // before `start` has returned: the thread object is handed over under its lock.
  void start(std::string name, std::function<void()> body) {
    stop();
    std::lock_guard<std::mutex> guard(threadMutex);
    run = true;
    thread = std::thread([name = std::move(name), body = std::move(body)] {
      loguru::set_thread_name(name.c_str());
      body();
    });
  }

  // As `start`, but a loop that runs already is left as it is (a repeated entry).
  void startUnlessRunning(std::string name, std::function<void()> body) {
    if (run) return;
    start(std::move(name), std::move(body));
  }

  // Clears the run flag, wakes the loop and joins it.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      run = false;
      cv.notify_all();
    }
    std::thread finished;
    {
      std::lock_guard<std::mutex> guard(threadMutex);
      finished = std::move(thread);
    }
    if (!finished.joinable()) return;
    if (finished.get_id() == std::this_thread::get_id()) {
      finished.detach();  // the loop itself: it is on its way out
    } else {
      finished.join();
    }
  }

  // For the loop: ends itself (the owner still joins it).
  void giveUp() { run = false; }
  bool running() const { return run; }

  // For the loop: waits until `deadline` or a stop. True when the deadline was reached.
  // `onEarlyWake` runs on each wake-up before the deadline while still running; the wait
  // then goes on for the same deadline.
  template <typename OnEarlyWake>
  bool waitUntil(std::chrono::steady_clock::time_point deadline, OnEarlyWake onEarlyWake) {
    std::unique_lock<std::mutex> lock(mutex);
    while (run) {
      if (cv.wait_until(lock, deadline) == std::cv_status::timeout) return run;
      if (run && std::chrono::steady_clock::now() < deadline) onEarlyWake();
    }
    return false;
  }
  bool waitUntil(std::chrono::steady_clock::time_point deadline) {
    return waitUntil(deadline, [] {});
  }
  bool waitFor(std::chrono::microseconds span) { return waitUntil(std::chrono::steady_clock::now() + span); }

private:
  std::atomic<bool> run{false};
  std::mutex mutex;
  std::condition_variable cv;
  std::mutex threadMutex;
  std::thread thread;
};

}  // namespace Quelda
