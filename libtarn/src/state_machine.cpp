// Activation and orderly shut-down of a machine and its sub-machines.
#include "tarn/state_machine.hpp"

namespace TARN {

IStateMachine::~IStateMachine() = default;

void IStateMachine::activate() {
  auto root = getRootState().lock();
  if (!root) return;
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
  // owner's own walk leaves the root.
  if (auto root = getRootState().lock()) root->deactivate(root);
}

}  // namespace TARN
