// Activation and orderly shut-down of a machine and its sub-machines.
#include "tarn/state_machine.hpp"

#include "walk_guard.hpp"

namespace TARN {

IStateMachine::~IStateMachine() = default;

void IStateMachine::activate() {
  auto root = getRootState().lock();
  if (!root) return;
  // The root is the pivot of this walk: a transition fired by an entry waits until the
  // whole tree has been entered, instead of racing the walk below the state it leaves.
  WalkGuard held(root, WalkGuard::Mode::Walk);
  root->activate(root);
}

void IStateMachine::deactivate() {
  for (auto& entry : subMachines) {
    if (entry.second) entry.second->IStateMachine::deactivate();
  }
  // With every worker stopped, no transition runs during the exits below.
  for (auto& transition : transitions) {
    if (transition) transition->invalidate();
  }
  // A sub-machine's root has a live parent, so this leaves only what lies below it; the
  // owner's own walk leaves the root. The owner's transitions still run while its
  // sub-machines are stopped; the root's lock keeps them out of this walk.
  if (auto root = getRootState().lock()) {
    WalkGuard held(root, WalkGuard::Mode::Walk);
    root->deactivate(root);
  }
}

}  // namespace TARN
