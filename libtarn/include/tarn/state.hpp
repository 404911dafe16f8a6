// The state tree: abstract, composite and orthogonal states and their entry and exit walks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarn/tarn_export.h"

namespace TARN {

class Transition;
class WalkGuard;

// A state's lock: shared by the walks that run below the state, exclusive for a walk that
// turns at it. A waiting exclusive locker keeps new shared lockers out, so a busy region
// cannot starve a transition of the state that holds it.
class StateLock {
public:
  void lock() {
    std::unique_lock<std::mutex> guard(mutex);
    ++writersWaiting;
    changed.wait(guard, [this] { return !writer && readers == 0; });
    --writersWaiting;
    writer = true;
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> guard(mutex);
      writer = false;
    }
    changed.notify_all();
  }
  void lock_shared() {
    std::unique_lock<std::mutex> guard(mutex);
    changed.wait(guard, [this] { return !writer && writersWaiting == 0; });
    ++readers;
  }
  void unlock_shared() {
    bool last;
    {
      std::lock_guard<std::mutex> guard(mutex);
      last = --readers == 0;
    }
    if (last) changed.notify_all();
  }

private:
  std::mutex mutex;
  std::condition_variable changed;
  unsigned readers = 0;
  unsigned writersWaiting = 0;
  bool writer = false;
};

// A node of a machine's tree, always owned by a std::shared_ptr. Parents and children know
// each other only weakly; an expired reference counts as absent everywhere.
class TARN_EXPORT State : public std::enable_shared_from_this<State> {
public:
  State() {}
  virtual ~State();

  // Tree building, for a machine's constructor only.
  virtual void attach(std::weak_ptr<State> child);
  virtual void dettach(std::weak_ptr<State> child);

  // Enters this state and every inactive ancestor below `pivot`, top-down.
  virtual void activate(std::weak_ptr<State> pivot);
  // Leaves every active descendant, this state and every ancestor below `pivot`, bottom-up.
  virtual void deactivate(std::weak_ptr<State> pivot);

  virtual bool canServeAsPivot() = 0;

  // The state's lock taken exclusively, as a transition for which this state is the pivot
  // takes it for its whole walk.
  virtual void lock();
  virtual void unlock();

  virtual void printSubTree(unsigned int, std::string);

  // Hooks for the programs' states; both run on the walking thread.
  virtual void entry();
  virtual void exit();

  // Steps of the two walks, called by a child on its parent.
  virtual void activateUp(std::weak_ptr<State> child, std::weak_ptr<State> pivot);
  virtual void deactivateUp(std::weak_ptr<State> child, std::weak_ptr<State> pivot);

  // The deepest state that is `a` or one of its ancestors and also `b` or one of its ancestors.
  static std::weak_ptr<State> findCommonAncesotr(std::weak_ptr<State> a, std::weak_ptr<State> b);

protected:
  friend class Transition;  // tests `active` of its source
  friend class WalkGuard;   // takes the locks along the path from the root

  std::vector<std::weak_ptr<State>> children;
  std::weak_ptr<State> parent;
  // Set just before entry() and cleared just after exit(), by walks that hold an ancestor's
  // lock exclusively. Atomic so that it may also be read from outside the walks.
  std::atomic<bool> active{false};
  // A walk under a pivot holds this shared on every ancestor of the pivot and exclusive on the
  // pivot, taken root first: walks under nested pivots exclude each other, walks under
  // disjoint pivots run together.
  StateLock mutex;
};

// A state with at most one active child; the first child attached is entered when the state
// is entered from above.
class TARN_EXPORT CompositeState : public State {
public:
  CompositeState() {}
  ~CompositeState() override;

  void attach(std::weak_ptr<State> child) override;
  void dettach(std::weak_ptr<State> child) override;
  void activate(std::weak_ptr<State> pivot) override;
  void deactivate(std::weak_ptr<State> pivot) override;
  bool canServeAsPivot() override;
  void activateUp(std::weak_ptr<State> child, std::weak_ptr<State> pivot) override;
  void deactivateUp(std::weak_ptr<State> child, std::weak_ptr<State> pivot) override;

protected:
  std::weak_ptr<State> initialChild;
  std::weak_ptr<State> activeChild;
};

// A state whose children (regions) are all active together; never a transition's pivot.
class TARN_EXPORT OrthogonalState : public State {
public:
  OrthogonalState() {}
  ~OrthogonalState() override;

  void attach(std::weak_ptr<State> child) override;
  void dettach(std::weak_ptr<State> child) override;
  void activate(std::weak_ptr<State> pivot) override;
  void deactivate(std::weak_ptr<State> pivot) override;
  bool canServeAsPivot() override;
  void activateUp(std::weak_ptr<State> child, std::weak_ptr<State> pivot) override;
  void deactivateUp(std::weak_ptr<State> child, std::weak_ptr<State> pivot) override;
};

}  // namespace TARN
