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

  void start(std::function<void()> body) {
    stop();
    run = true;
    thread = std::thread(std::move(body));
  }

  // Clears the run flag, wakes the loop and joins it; not from the loop itself.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      run = false;
      cv.notify_all();
    }
    if (thread.joinable()) thread.join();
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
  std::thread thread;
};

}  // namespace TVX
