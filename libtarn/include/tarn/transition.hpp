// Transitions: named moves from source to target, each run on its own worker under the pivot's lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tarn/state.hpp"
#include "tarn/tarn_export.h"
#include "tarn/trigger.hpp"

namespace TARN {

// A run holds the locks of every ancestor of its pivot shared, root first, then the pivot's
// exclusively, for its exits, action and entries: runs under one pivot, or under pivots of
// which one contains the other, take turns; runs under disjoint pivots (different regions)
// go together. A self-transition holds only the ancestors' locks, shared, while its action
// runs: the action runs only while its state is active, and a walk that would leave the
// state waits for the action to end. A hook must therefore never wait for a run that could
// need a lock its own walk holds.
class TARN_EXPORT Transition : public ITriggerable, public std::enable_shared_from_this<Transition> {
public:
  // Accepts a firing of the transition's own trigger unless a run is already pending or
  // running, in which case the firing is dropped. A run ends while it still holds its pivot.
  void trigger(std::weak_ptr<Trigger> source) override;
  ~Transition() override;
  // Stops the worker and waits for it; a run in progress finishes first. Never call it from
  // the transition's own worker (its entries, exits or action).
  virtual void invalidate();

  // The only way to make a transition: checks the request, finds the pivot, starts the worker
  // (named `name`) and registers the transition on `trigger`. Throws the framework's
  // exceptions for a request it refuses, before any thread is started.
  static std::shared_ptr<Transition> makeTransition(std::weak_ptr<State> src, std::weak_ptr<State> dst,
                                                    std::weak_ptr<Trigger> trigger, std::string name,
                                                    std::function<void()> action);

protected:
  Transition(std::weak_ptr<State> src, std::weak_ptr<State> dst, std::weak_ptr<State> pivot,
             std::weak_ptr<Trigger> trigger, std::string name, std::function<void()> action);

private:
  void doTransition();
  void handlerFunc();
  // Marks the run over; called while the run still holds its locks.
  void endRun();

  std::weak_ptr<State> src;
  std::weak_ptr<State> dst;
  std::weak_ptr<State> pivot;
  std::string name;
  std::function<void()> action;
  std::weak_ptr<Trigger> transitionTrigger;
  std::thread worker;
  // Guarded by `mutex`, which is held only around the worker's wait and flag changes, never
  // during a run: a run waits for its pivot, and a thread that holds that pivot may fire us.
  bool running;
  // Also read without the mutex, for the drop test of trigger().
  std::atomic<bool> pending;
  std::condition_variable wakeUp;
  std::mutex mutex;
};

}  // namespace TARN
