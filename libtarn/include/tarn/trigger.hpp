// Triggers that transitions wait for: events, predicated events and AND / OR combinations.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarn/tarn_export.h"

namespace TARN {

class Trigger;

// Something that listens to triggers: a transition or a combining trigger's proxy.
class TARN_EXPORT ITriggerable {
public:
  virtual void trigger(std::weak_ptr<Trigger> source) = 0;
  virtual ~ITriggerable();
};

// Notifies its listeners on the caller's thread. Must be owned by a std::shared_ptr as soon
// as it has a live listener.
class TARN_EXPORT Trigger : public std::enable_shared_from_this<Trigger> {
public:
  Trigger() {}
  virtual ~Trigger();
  virtual void notifyListeners();
  // Registers `listener` once; expired entries are skipped at notification.
  void addListener(std::weak_ptr<ITriggerable> listener);

protected:
  std::vector<std::weak_ptr<ITriggerable>> listeners;
};

// A trigger that program code fires.
class TARN_EXPORT Event : public Trigger {
public:
  Event() {}
  ~Event() override;
  virtual void fire();
};

// Fires only when its predicate, evaluated on the firing thread, returns true.
class TARN_EXPORT PredicatedEvent : public Trigger {
public:
  explicit PredicatedEvent(std::function<bool()> condition) : predicate(std::move(condition)) {}
  ~PredicatedEvent() override;
  virtual void fire();

protected:
  std::function<bool()> predicate;
};

// AND of its members: notifies once every member has fired since its last notification, then
// starts a new cycle.
class TARN_EXPORT AggregatedTrigger : public Trigger {
public:
  // Registered on every member; forwards a member's firing to its aggregate.
  class TARN_EXPORT TriggerProxy : public ITriggerable {
  public:
    explicit TriggerProxy(AggregatedTrigger* aggregate) : owner(aggregate) {}
    ~TriggerProxy() override;
    void trigger(std::weak_ptr<Trigger> source) override;

  private:
    AggregatedTrigger* owner;
  };

  explicit AggregatedTrigger(std::weak_ptr<Trigger> first);
  // Members are added from the last argument to the first.
  template <typename... Args>
  AggregatedTrigger(std::weak_ptr<Trigger> first, Args... rest) : AggregatedTrigger(rest...) {
    static_assert((std::is_convertible_v<Args, std::weak_ptr<Trigger>> && ...),
                  "every member must convert to std::weak_ptr<TARN::Trigger>");
    addTrigger(first);
  }
  AggregatedTrigger(const AggregatedTrigger&) = delete;
  AggregatedTrigger& operator=(const AggregatedTrigger&) = delete;
  ~AggregatedTrigger() override;

  void addTrigger(std::weak_ptr<Trigger> member);
  // A member fired; reached through the proxy.
  void trigger(std::weak_ptr<Trigger> member);
  // Clears every member's fired flag.
  void reset();

protected:
  std::shared_ptr<TriggerProxy> proxy;
  std::map<std::weak_ptr<Trigger>, bool, std::owner_less<std::weak_ptr<Trigger>>> triggers;
  unsigned firedCount = 0;
  std::mutex mutex;

private:
  void clearFlags();
};

// OR of its members: notifies whenever any member fires.
class TARN_EXPORT JointTrigger : public Trigger {
public:
  class TARN_EXPORT TriggerProxy : public ITriggerable {
  public:
    explicit TriggerProxy(JointTrigger* joint) : owner(joint) {}
    ~TriggerProxy() override;
    void trigger(std::weak_ptr<Trigger> source) override;

  private:
    JointTrigger* owner;
  };

  explicit JointTrigger(std::weak_ptr<Trigger> first);
  // Members are added from the last argument to the first.
  template <typename... Args>
  JointTrigger(std::weak_ptr<Trigger> first, Args... rest) : JointTrigger(rest...) {
    static_assert((std::is_convertible_v<Args, std::weak_ptr<Trigger>> && ...),
                  "every member must convert to std::weak_ptr<TARN::Trigger>");
    addTrigger(first);
  }
  // The proxy points back at this object, so a copy would forward to the original.
  JointTrigger(const JointTrigger&) = delete;
  JointTrigger& operator=(const JointTrigger&) = delete;
  ~JointTrigger() override;

  void addTrigger(std::weak_ptr<Trigger> member);
  // A member fired; reached through the proxy.
  void trigger(std::weak_ptr<Trigger> member);

protected:
  std::shared_ptr<TriggerProxy> proxy;
  std::vector<std::weak_ptr<Trigger>> triggers;
};

}  // namespace TARN
