// The background thread of a state: started in its entry, stopped in its exit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace TVX {

// The loop never holds the mutex while it works: it takes it only to wait, so a stop is
// seen at once. A stop clears the run flag first and notifies under the mutex, so a loop
// about to wait cannot miss it.
class LoopThread {
public:
  LoopThread() = default;
  ~LoopThread() { stop(); }
  LoopThread(LoopThread const&) = delete;
  LoopThread& operator=(LoopThread const&) = delete;

  // Entry and exit may run on different transition threads, and the loop may bring about
  // the exit before `start` has returned: the thread object is handed over under its lock.
  void start(std::function<void()> body) {
    stop();
    std::lock_guard<std::mutex> guard(threadMutex);
    run = true;
    thread = std::thread(std::move(body));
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
  bool waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    return !cv.wait_until(lock, deadline, [this] { return !run; });
  }
  bool waitFor(std::chrono::microseconds span) { return waitUntil(std::chrono::steady_clock::now() + span); }

private:
  std::atomic<bool> run{false};
  std::mutex mutex;
  std::condition_variable cv;
  std::mutex threadMutex;
  std::thread thread;
};

}  // namespace TVX
