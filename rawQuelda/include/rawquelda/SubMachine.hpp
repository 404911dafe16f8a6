// The base of rawQuelda's three sub-machines: their state tables, one line a state and one a
// transition.
#pragma once

#include <memory>

#include "tarn/tarn.hpp"

namespace TVX::SM {

// Fires `event` while it still exists.
inline void fire(std::weak_ptr<TARN::Event> const& event) {
  if (auto e = event.lock()) e->fire();
}

class SubMachine : public TARN::IStateMachine {
public:
  std::weak_ptr<TARN::State> getRootState() override { return states["Root"]; }

protected:
  // Enters `state` in the table as `name`, attached to the state entered as `parent`; the
  // root has none.
  template <typename S>
  std::shared_ptr<S> place(char const* name, char const* parent, std::shared_ptr<S> state) {
    states[name] = state;
    if (parent != nullptr) states[parent]->attach(state);
    return state;
  }
  // A transition without an action between two states of the table.
  void link(char const* from, char const* to, std::weak_ptr<TARN::Event> const& trigger, char const* name) {
    transitions.push_back(TARN::Transition::makeTransition(states[from], states[to], trigger, name, nullptr));
  }
};

}  // namespace TVX::SM
