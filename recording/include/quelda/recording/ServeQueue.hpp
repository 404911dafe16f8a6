// The writer loop both raw recorders run on their handler threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace Quelda {

// Writes what `queue` holds while `recording` is set and, once it has been cleared, whatever
// is still queued; then returns. Writing happens outside the mutex; `wake` is notified by the
// queueing thread and by the stop.
template <typename Record, typename Write>
void serveQueue(std::deque<Record>& queue, std::mutex& mutex, std::condition_variable& wake,
                std::atomic<bool> const& recording, Write write) {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    if (!queue.empty()) {
      Record record = queue.front();
      queue.pop_front();
      lock.unlock();
      write(record);
      lock.lock();
    } else if (!recording) {
      return;
    } else {
      wake.wait(lock);
    }
  }
}

}  // namespace Quelda
