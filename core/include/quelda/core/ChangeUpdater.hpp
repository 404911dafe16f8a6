// Runs an update after every change, on its own thread, without losing a change that comes
// while an update runs or just as it ends.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace Quelda {

// A change marks the update as due and wakes the thread. Each pass clears the mark before it
// reads what changed, so a change that comes during a pass, or between the pass and the wait,
// leaves the mark set and gets a pass of its own. Passes never overlap, whichever thread
// runs them.
class ChangeUpdater {
public:
  // `update` runs on the updater's thread (named `threadName`), or on the caller's for
  // `runNow` and `drain`.
  ChangeUpdater(std::function<void()> update, std::string threadName);
  // Stops the thread after any pass that runs.
  ~ChangeUpdater();
  ChangeUpdater(ChangeUpdater const&) = delete;
  ChangeUpdater& operator=(ChangeUpdater const&) = delete;

  // Marks a change; returns at once. Safe from any thread, also from within a pass.
  void changed();
  // On the caller's thread: one pass now, then one more for each change marked meanwhile.
  void runNow();
  // On the caller's thread: the passes for the changes marked so far, if any.
  void drain();

private:
  bool takeChange();
  void loop();

  std::function<void()> _update;
  std::string _threadName;
  std::mutex _passMutex;  // one pass at a time
  std::mutex _mutex;      // guards the two flags
  std::condition_variable _wake;
  bool _due = false;
  bool _running = true;
  std::thread _thread;
};

}  // namespace Quelda
