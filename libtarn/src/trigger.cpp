// Listener registration and notification, and the AND / OR combining triggers.
#include "tarn/trigger.hpp"

namespace TARN {

namespace {

// Whether a live entry of `refs` is `object` itself.
template <typename T>
bool holds(const std::vector<std::weak_ptr<T>>& refs, const std::shared_ptr<T>& object) {
  for (const auto& ref : refs) {
    if (ref.lock() == object) return true;
  }
  return false;
}

}  // namespace

ITriggerable::~ITriggerable() = default;

Trigger::~Trigger() = default;

void Trigger::addListener(std::weak_ptr<ITriggerable> listener) {
  auto l = listener.lock();
  if (!l || holds(listeners, l)) return;
  listeners.push_back(l);
}

void Trigger::notifyListeners() {
  // Taken only once a live listener needs it, so that a trigger without listeners can fire
  // even when no std::shared_ptr owns it.
  std::weak_ptr<Trigger> self;
  for (const auto& entry : listeners) {
    auto l = entry.lock();
    if (!l) continue;
    if (self.expired()) self = shared_from_this();
    l->trigger(self);
  }
}

Event::~Event() = default;

void Event::fire() {
  notifyListeners();
}

PredicatedEvent::~PredicatedEvent() = default;

void PredicatedEvent::fire() {
  if (predicate()) notifyListeners();
}

AggregatedTrigger::TriggerProxy::~TriggerProxy() = default;

void AggregatedTrigger::TriggerProxy::trigger(std::weak_ptr<Trigger> source) {
  owner->trigger(source);
}

AggregatedTrigger::AggregatedTrigger(std::weak_ptr<Trigger> first)
    : proxy(std::make_shared<TriggerProxy>(this)) {
  addTrigger(first);
}

AggregatedTrigger::~AggregatedTrigger() = default;

void AggregatedTrigger::addTrigger(std::weak_ptr<Trigger> member) {
  auto m = member.lock();
  if (!m) return;
  m->addListener(proxy);
  triggers.emplace(member, false);
}

void AggregatedTrigger::trigger(std::weak_ptr<Trigger> member) {
  auto found = triggers.find(member);
  if (found == triggers.end()) return;
  std::lock_guard<std::mutex> guard(mutex);
  if (found->second) return;
  found->second = true;
  if (++firedCount < triggers.size()) return;
  // The next cycle starts before the listeners run, so that a listener that throws does not
  // leave every flag set and the aggregate dead.
  clearFlags();
  notifyListeners();
}

void AggregatedTrigger::reset() {
  std::lock_guard<std::mutex> guard(mutex);
  clearFlags();
}

void AggregatedTrigger::clearFlags() {
  for (auto& entry : triggers) entry.second = false;
  firedCount = 0;
}

JointTrigger::TriggerProxy::~TriggerProxy() = default;

void JointTrigger::TriggerProxy::trigger(std::weak_ptr<Trigger> source) {
  owner->trigger(source);
}

JointTrigger::JointTrigger(std::weak_ptr<Trigger> first) : proxy(std::make_shared<TriggerProxy>(this)) {
  addTrigger(first);
}

JointTrigger::~JointTrigger() = default;

void JointTrigger::addTrigger(std::weak_ptr<Trigger> member) {
  auto m = member.lock();
  if (!m || holds(triggers, m)) return;
  m->addListener(proxy);
  triggers.push_back(member);
}

void JointTrigger::trigger(std::weak_ptr<Trigger> member) {
  auto m = member.lock();
  if (m && holds(triggers, m)) notifyListeners();
}

}  // namespace TARN
