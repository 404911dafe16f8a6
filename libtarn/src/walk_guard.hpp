// The locks one walk holds: shared on every ancestor of its pivot, root first, then the pivot.
#pragma once

#include <memory>
#include <vector>

#include "tarn/state.hpp"

namespace TARN {

// Taking the locks along the path from the root, always downwards, keeps walks free of
// deadlock among themselves: a walk waits only for a lock deeper than every lock it holds.
class WalkGuard {
public:
  enum class Mode {
    // A walk that turns at the pivot: it may leave and enter anything below it.
    Walk,
    // An internal transition's action: its state must stay active, so only the walks that
    // could leave it (those turning at one of its ancestors) are kept out.
    Internal,
  };

  WalkGuard(const std::shared_ptr<State>& pivot, Mode mode) {
    for (auto s = pivot->parent.lock(); s; s = s->parent.lock()) shared.push_back(s);
    if (mode == Mode::Internal && shared.empty())
      shared.push_back(pivot);  // only a root's own walk leaves a root
    for (auto it = shared.rbegin(); it != shared.rend(); ++it) (*it)->mutex.lock_shared();
    if (mode == Mode::Walk) {
      pivot->lock();
      exclusive = pivot;
    }
  }
  ~WalkGuard() {
    if (exclusive) exclusive->unlock();
    for (const auto& s : shared) s->mutex.unlock_shared();
  }
  WalkGuard(const WalkGuard&) = delete;
  WalkGuard& operator=(const WalkGuard&) = delete;

private:
  std::vector<std::shared_ptr<State>> shared;  // the pivot's parent first, the root last
  std::shared_ptr<State> exclusive;
};

}  // namespace TARN
