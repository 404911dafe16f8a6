// The state tree's building operations and its entry and exit walks.
#include "tarn/state.hpp"

#include "tarn/exceptions.hpp"

namespace TARN {

namespace {

// Identity of a weakly held state; an expired or empty reference is never `state`.
bool refersTo(const std::weak_ptr<State>& ref, const State* state) {
  auto locked = ref.lock();
  return locked && locked.get() == state;
}

}  // namespace

State::~State() = default;

// This state must be owned by a std::shared_ptr, since shared_from_this supplies the child's
// parent link. An expired child is ignored, and a child that outlived its former parent can be
// attached anew.
void State::attach(std::weak_ptr<State> child) {
  auto c = child.lock();
  if (!c) return;
  if (c->parent.lock())
    throw AlreadyAttachedException("Supplied state is already attached to a parent state.");
  c->parent = shared_from_this();
  children.push_back(c);
}

// A child with no live parent passes the ownership test; the search through `children` then
// decides between removal and the exception at the end.
void State::dettach(std::weak_ptr<State> child) {
  auto c = child.lock();
  if (!c) return;
  auto currentParent = c->parent.lock();
  if (currentParent && currentParent.get() != this)
    throw NotAttachedException("Supplied state does not consider this state as parent.");
  c->parent.reset();
  for (auto it = children.begin(); it != children.end(); ++it) {
    if (refersTo(*it, c.get())) {
      children.erase(it);
      return;
    }
  }
  throw NotAttachedException("Supplied state is not listed as a child of this state.");
}

// Enters the missing ancestors from the top down, then this state. With R > A > B and R the active
// pivot, B asks A and A asks R; R returns because it is active, then A and finally B run entry.
void State::activate(std::weak_ptr<State> pivot) {
  if (active) return;
  auto p = pivot.lock();
  if (!p) return;
  if (auto up = parent.lock()) {
    // A pivot that has a parent is not entered here; if it is inactive, it is entered when a
    // child's walk reaches it through activateUp.
    if (p.get() == this) return;
    up->activateUp(shared_from_this(), pivot);
  }
  active = true;
  entry();
}

void State::deactivate(std::weak_ptr<State> pivot) {
  if (!active) return;
  auto p = pivot.lock();
  if (!p) return;
  auto up = parent.lock();
  if (p.get() == this && up) return;
  exit();
  // Cleared before the walk goes up: an orthogonal parent then stops its other regions, whose own
  // upward calls come back to it, and this state must already count as left.
  active = false;
  if (up) up->deactivateUp(shared_from_this(), pivot);
}

void State::lock() {
  mutex.lock();
}

void State::unlock() {
  mutex.unlock();
}

void State::printSubTree(unsigned int, std::string) {}

void State::entry() {}

void State::exit() {}

void State::activateUp(std::weak_ptr<State>, std::weak_ptr<State> pivot) {
  if (active) return;
  auto p = pivot.lock();
  if (!p) return;
  // The pivot ends the climb but is itself entered if it is not active yet.
  if (p.get() != this) {
    if (auto up = parent.lock()) up->activateUp(shared_from_this(), pivot);
  }
  active = true;
  entry();
}

void State::deactivateUp(std::weak_ptr<State>, std::weak_ptr<State> pivot) {
  if (!active) return;
  auto p = pivot.lock();
  if (!p) return;
  // Unlike in activateUp, the pivot is left untouched, so it stays active across a transition.
  if (p.get() == this) return;
  exit();
  active = false;
  if (auto up = parent.lock()) up->deactivateUp(shared_from_this(), pivot);
}

// Yields the deepest shared state, which may be one of the arguments. For chains x, p, root and y,
// q, p, root, the comparison from the back matches root and p, stops at x against q, and gives p.
std::weak_ptr<State> State::findCommonAncesotr(std::weak_ptr<State> a, std::weak_ptr<State> b) {
  auto first = a.lock();
  if (!first) throw NoCommonAncestorException("First state provided is nullptr.");
  auto second = b.lock();
  if (second == first) return first;

  // Each chain runs from the state itself up to its root.
  auto chainOf = [](std::shared_ptr<State> s) {
    std::vector<std::shared_ptr<State>> chain;
    while (s) {
      chain.push_back(s);
      s = s->parent.lock();
    }
    return chain;
  };
  const auto chainA = chainOf(first);
  const auto chainB = chainOf(second);
  if (chainB.empty()) throw NoCommonAncestorException("Second state provided is nullptr.");
  if (chainA.back() != chainB.back()) throw NoCommonAncestorException("States have no common ancestor.");

  auto itA = chainA.rbegin();
  auto itB = chainB.rbegin();
  std::shared_ptr<State> common;
  while (itA != chainA.rend() && itB != chainB.rend() && *itA == *itB) {
    common = *itA;
    ++itA;
    ++itB;
  }
  return common;
}

CompositeState::~CompositeState() = default;

void CompositeState::attach(std::weak_ptr<State> child) {
  State::attach(child);
  // The first child attached becomes the initial one; a later one takes its place here if it has
  // expired.
  if (initialChild.expired()) initialChild = child;
}

void CompositeState::dettach(std::weak_ptr<State> child) {
  auto c = child.lock();
  State::dettach(child);
  if (c && refersTo(initialChild, c.get())) {
    if (children.empty())
      initialChild.reset();
    else
      initialChild = children.front();
  }
}

void CompositeState::activate(std::weak_ptr<State> pivot) {
  if (pivot.expired()) return;
  State::activate(pivot);
  // Also when already active: a transition up to this state enters its initial chain again.
  if (auto initial = initialChild.lock()) initial->activate(shared_from_this());
}

void CompositeState::deactivate(std::weak_ptr<State> pivot) {
  if (pivot.expired()) return;
  // The child goes first with this state as pivot, so its upward call ends here after clearing
  // activeChild, and exits run from the innermost state outwards.
  if (auto current = activeChild.lock()) current->deactivate(shared_from_this());
  State::deactivate(pivot);
}

bool CompositeState::canServeAsPivot() {
  return true;
}

void CompositeState::activateUp(std::weak_ptr<State> child, std::weak_ptr<State> pivot) {
  State::activateUp(child, pivot);
  // Recorded even if this state was active already, since a pivot gets a new active child.
  activeChild = child;
}

void CompositeState::deactivateUp(std::weak_ptr<State> child, std::weak_ptr<State> pivot) {
  auto c = child.lock();
  if (!c) return;
  if (refersTo(activeChild, c.get())) activeChild.reset();
  State::deactivateUp(child, pivot);
}

OrthogonalState::~OrthogonalState() = default;

void OrthogonalState::attach(std::weak_ptr<State> child) {
  State::attach(child);
}

void OrthogonalState::dettach(std::weak_ptr<State> child) {
  State::dettach(child);
}

void OrthogonalState::activate(std::weak_ptr<State> pivot) {
  if (pivot.expired()) return;
  State::activate(pivot);
  for (const auto& region : children) {
    if (auto r = region.lock()) r->activate(shared_from_this());
  }
}

void OrthogonalState::deactivate(std::weak_ptr<State> pivot) {
  if (pivot.expired()) return;
  for (const auto& region : children) {
    if (auto r = region.lock()) r->deactivate(shared_from_this());
  }
  State::deactivate(pivot);
}

// Makes makeTransition refuse a transition between two regions, whose common ancestor is this
// state.
bool OrthogonalState::canServeAsPivot() {
  return false;
}

void OrthogonalState::activateUp(std::weak_ptr<State> child, std::weak_ptr<State> pivot) {
  // Each region started below calls back into this method; without this test two inactive regions
  // would keep starting each other without end.
  if (active) return;
  State::activateUp(child, pivot);
  // The calling walk enters `child` itself; the other regions start from their initial chains.
  auto c = child.lock();
  for (const auto& region : children) {
    auto r = region.lock();
    if (r && r != c) r->activate(shared_from_this());
  }
}

void OrthogonalState::deactivateUp(std::weak_ptr<State> child, std::weak_ptr<State> pivot) {
  if (auto c = child.lock()) {
    for (const auto& region : children) {
      auto r = region.lock();
      if (r && r != c) r->deactivate(shared_from_this());
    }
  }
  State::deactivateUp(child, pivot);
}

}  // namespace TARN
