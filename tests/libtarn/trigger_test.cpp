// Triggers: listener registration, events, predicated events, and the AND / OR combinations.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "support.hpp"

namespace tarn_test {
namespace {

// Counts notifications and remembers the threads they arrived on.
class Listener : public TARN::ITriggerable {
public:
  // Runs on whichever thread fires the source. The mutex stays held through the callback, so
  // onTrigger must not call count(), which would lock the same non-recursive mutex again.
  void trigger(std::weak_ptr<TARN::Trigger> source) override {
    std::lock_guard<std::mutex> guard(mutex);
    ++calls;
    threads.push_back(std::this_thread::get_id());
    // Kept as a raw address for identity checks only, and null if the source has already expired.
    // Tests compare it with get() and never dereference it.
    sources.push_back(source.lock().get());
    // Called last, so a callback that throws has already been counted; the guard then releases the
    // mutex during unwinding.
    if (onTrigger) onTrigger();
  }
  int count() {
    std::lock_guard<std::mutex> guard(mutex);
    return calls;
  }

  std::mutex mutex;
  int calls = 0;
  // Filled in step with sources: the same index describes the same notification. Tests read both
  // without the mutex, so they do it only once firing has finished.
  std::vector<std::thread::id> threads;
  std::vector<TARN::Trigger*> sources;
  std::function<void()> onTrigger;
};

// The events need shared ownership because firing one that has listeners throws std::bad_weak_ptr
// when no shared_ptr owns it.
std::vector<std::shared_ptr<TARN::Event>> makeEvents(size_t n) {
  std::vector<std::shared_ptr<TARN::Event>> events;
  for (size_t i = 0; i < n; ++i) events.push_back(std::make_shared<TARN::Event>());
  return events;
}

TEST(Trigger, NotifiesEveryListenerOnceWithItselfAsSource) {
  auto event = std::make_shared<TARN::Event>();
  auto first = std::make_shared<Listener>();
  auto second = std::make_shared<Listener>();
  event->addListener(first);
  event->addListener(second);
  event->addListener(first);  // no duplicate
  event->fire();
  EXPECT_EQ(first->count(), 1);
  EXPECT_EQ(second->count(), 1);
  EXPECT_EQ(first->sources.at(0), event.get());
  // Equal ids show that notification is synchronous: the listener ran inside fire() on the calling
  // thread.
  EXPECT_EQ(first->threads.at(0), std::this_thread::get_id());
}

TEST(Trigger, SkipsEmptyAndExpiredListeners) {
  auto event = std::make_shared<TARN::Event>();
  auto gone = std::make_shared<Listener>();
  auto kept = std::make_shared<Listener>();
  event->addListener({});
  event->addListener(gone);
  event->addListener(kept);
  gone.reset();
  EXPECT_NO_THROW(event->fire());
  // This listener was added after the empty and the expired one, so its count of 1 shows that
  // neither entry cut the notification short.
  EXPECT_EQ(kept->count(), 1);
}

TEST(Trigger, FiresWithoutSharedOwnerOnlyWhileNobodyListens) {
  // A stack object has no shared_ptr owner, so no weak_ptr to it can be handed out as the source.
  // That matters only once there is a listener to notify, hence the two different results below.
  TARN::Event unowned;
  EXPECT_NO_THROW(unowned.fire());
  auto listener = std::make_shared<Listener>();
  unowned.addListener(listener);
  EXPECT_THROW(unowned.fire(), std::bad_weak_ptr);
}

TEST(Trigger, ListenerExceptionReachesTheFiringCaller) {
  auto event = std::make_shared<TARN::Event>();
  auto listener = std::make_shared<Listener>();
  listener->onTrigger = [] { throw std::runtime_error("listener failed"); };
  event->addListener(listener);
  EXPECT_THROW(event->fire(), std::runtime_error);
}

TEST(PredicatedEvent, NotifiesOnlyWhenThePredicateHoldsAndAsksItEveryTime) {
  std::atomic<bool> allow{false};
  int asked = 0;
  auto event = std::make_shared<TARN::PredicatedEvent>([&] {
    ++asked;
    return allow.load();
  });
  auto listener = std::make_shared<Listener>();
  event->addListener(listener);
  event->fire();
  event->fire();
  EXPECT_EQ(listener->count(), 0);
  allow = true;
  event->fire();
  EXPECT_EQ(listener->count(), 1);
  // Two refused firings plus one allowed one: the predicate is evaluated afresh for each fire()
  // and its answer is not cached.
  EXPECT_EQ(asked, 3);
}

TEST(PredicatedEvent, EmptyPredicateThrowsBadFunctionCall) {
  auto event = std::make_shared<TARN::PredicatedEvent>(std::function<bool()>());
  // Construction accepts the empty function; the failure comes from calling it in fire(), even
  // though no listener is registered.
  EXPECT_THROW(event->fire(), std::bad_function_call);
}

// Firing a sequence of members of a three-member aggregate; -1 resets it. `notified` holds,
// after each step, whether that step made the aggregate notify ('1') or not ('0').
struct CycleCase {
  const char* name;
  std::vector<int> steps;
  // Needs one character per step, resets included, because the test appends one on every pass of
  // its loop.
  const char* notified;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of CycleCase; failures then show the case name.
void PrintTo(const CycleCase& c, std::ostream* os) {
  *os << c.name;
}

class AggregateCycles : public ::testing::TestWithParam<CycleCase> {};

TEST_P(AggregateCycles, NotifiesOncePerCompletedCycle) {
  const auto& c = GetParam();
  auto members = makeEvents(3);
  auto aggregate = std::make_shared<TARN::AggregatedTrigger>(members[0], members[1], members[2]);
  auto listener = std::make_shared<Listener>();
  aggregate->addListener(listener);
  std::string notified;
  for (int step : c.steps) {
    const int before = listener->count();
    // The reset marker must be handled before indexing, since at() would throw for -1.
    if (step < 0)
      aggregate->reset();
    else
      members.at(step)->fire();
    notified += listener->count() > before ? '1' : '0';
  }
  EXPECT_EQ(notified, c.notified);
  for (auto* source : listener->sources) EXPECT_EQ(source, aggregate.get());
}

// RepeatAcrossCycles traced: 0, 1 and a repeated 1 leave the cycle open, and the first 2 completes
// it at step four. The second 2 already belongs to the next cycle, which 0 and 1 complete at step
// seven, giving 0001001. Case names become part of the test names, so they must be unique and free
// of spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, AggregateCycles,
                         ::testing::Values(CycleCase{"InOrder", {0, 1, 2}, "001"},
                                           CycleCase{"AnyOrder", {2, 0, 1}, "001"},
                                           CycleCase{"RepeatCountsOnce", {0, 0, 1, 2}, "0001"},
                                           CycleCase{"TwoCycles", {0, 1, 2, 0, 1, 2}, "001001"},
                                           CycleCase{"RepeatAcrossCycles", {0, 1, 1, 2, 2, 0, 1}, "0001001"},
                                           CycleCase{"ResetStartsOver", {0, 1, -1, 2, 0, 1}, "000001"},
                                           CycleCase{"NonMemberIgnored", {0, 1}, "00"}),
                         [](const auto& tp) { return std::string(tp.param.name); });

TEST(AggregatedTrigger, SixMemberHeaderConstructorTakesMixedArguments) {
  auto members = makeEvents(4);
  auto predicated = std::make_shared<TARN::PredicatedEvent>([] { return true; });
  std::weak_ptr<TARN::Event> weakMember = members[3];
  auto extra = std::make_shared<TARN::Event>();
  auto aggregate = std::make_shared<TARN::AggregatedTrigger>(members[0], members[1], members[2], weakMember,
                                                             predicated, extra);
  auto listener = std::make_shared<Listener>();
  aggregate->addListener(listener);
  for (auto& m : members) m->fire();
  predicated->fire();
  // Five of the six members have fired by now, so the cycle must still be open; extra closes it.
  EXPECT_EQ(listener->count(), 0);
  extra->fire();
  EXPECT_EQ(listener->count(), 1);
  EXPECT_EQ(listener->sources.at(0), aggregate.get());
}

TEST(AggregatedTrigger, ExpiredMemberNeverCompletesACycle) {
  auto kept = std::make_shared<TARN::Event>();
  auto gone = std::make_shared<TARN::Event>();
  auto aggregate = std::make_shared<TARN::AggregatedTrigger>(kept, gone);
  auto listener = std::make_shared<Listener>();
  aggregate->addListener(listener);
  gone.reset();
  kept->fire();
  // If the expired member were no longer required, kept alone would complete a cycle and the count
  // would rise.
  kept->fire();
  EXPECT_EQ(listener->count(), 0);
}

TEST(AggregatedTrigger, MembersOutliveADestroyedAggregate) {
  auto members = makeEvents(2);
  auto aggregate = std::make_shared<TARN::AggregatedTrigger>(members[0], members[1]);
  aggregate.reset();
  EXPECT_NO_THROW(members[0]->fire());
  EXPECT_NO_THROW(members[1]->fire());
}

// A throwing listener must neither keep the aggregate's lock nor leave every flag set.
TEST(AggregatedTrigger, ThrowingListenerLeavesTheAggregateUsable) {
  auto members = makeEvents(2);
  auto aggregate = std::make_shared<TARN::AggregatedTrigger>(members[0], members[1]);
  auto listener = std::make_shared<Listener>();
  bool fail = true;
  listener->onTrigger = [&] {
    if (fail) throw std::runtime_error("listener failed");
  };
  aggregate->addListener(listener);
  members[0]->fire();
  // The second member completes the cycle, so the listener's exception travels out through the
  // aggregate into this member's fire().
  EXPECT_THROW(members[1]->fire(), std::runtime_error);
  fail = false;
  members[0]->fire();
  members[1]->fire();
  // The throwing call was counted before it threw, so it is one and the clean second cycle is the
  // other.
  EXPECT_EQ(listener->count(), 2);
}

// Rounds in which every member fires at the same moment from its own thread: each round is
// one cycle, completed by exactly one of the firing threads.
TEST(AggregatedTrigger, ConcurrentMembersGiveOneNotificationPerCycle) {
  constexpr unsigned kMembers = 4;
  constexpr int kRounds = 300;
  auto members = makeEvents(kMembers);
  auto aggregate = std::make_shared<TARN::AggregatedTrigger>(members[0], members[1], members[2], members[3]);
  auto listener = std::make_shared<Listener>();
  aggregate->addListener(listener);

  // The test thread takes part in both barriers, so it counts between rounds.
  Barrier roundStart(kMembers + 1);
  // Firing threads leave this barrier only to wait at roundStart, which the test thread joins
  // after reading the count. No firing can therefore overlap the reading.
  Barrier roundEnd(kMembers + 1);
  std::vector<int> perRound;
  std::vector<std::thread> firing;
  for (unsigned m = 0; m < kMembers; ++m) {
    // The index is captured by value because the loop variable changes while the threads run;
    // everything else is shared by reference and outlives the joins.
    firing.emplace_back([&, m] {
      for (int r = 0; r < kRounds; ++r) {
        roundStart.arriveAndWait();
        members[m]->fire();
        roundEnd.arriveAndWait();
      }
    });
  }
  for (int r = 0; r < kRounds; ++r) {
    ASSERT_TRUE(roundStart.arriveAndWait());
    ASSERT_TRUE(roundEnd.arriveAndWait());
    perRound.push_back(listener->count());
  }
  std::set<std::thread::id> firingIds;
  for (auto& t : firing) {
    // The id must be taken before join(), after which get_id() returns the id of no thread.
    firingIds.insert(t.get_id());
    t.join();
  }
  // The count is cumulative: 1 after round 0, 300 after round 299. A missed or doubled
  // notification shows up in the round where it happened.
  for (int r = 0; r < kRounds; ++r) ASSERT_EQ(perRound[r], r + 1) << "round " << r;
  for (auto id : listener->threads) EXPECT_EQ(firingIds.count(id), 1u);
}

TEST(JointTrigger, NotifiesOnEveryFiringOfAnyMember) {
  auto members = makeEvents(3);
  std::weak_ptr<TARN::Event> weakMember = members[2];
  auto joint = std::make_shared<TARN::JointTrigger>(members[0], members[1], weakMember, members[0]);
  auto listener = std::make_shared<Listener>();
  joint->addListener(listener);
  members[0]->fire();  // added twice, listens once
  members[1]->fire();
  members[2]->fire();
  members[1]->fire();
  // Four firings give four notifications. Registering members[0] twice would have made five, and
  // the second firing of members[1] counts again because no cycle is tracked here.
  EXPECT_EQ(listener->count(), 4);
  for (auto* source : listener->sources) EXPECT_EQ(source, joint.get());

  auto outsider = std::make_shared<TARN::Event>();
  // Calls trigger() directly, bypassing registration, to show that the joint trigger checks the
  // source against its members.
  joint->trigger(outsider);
  EXPECT_EQ(listener->count(), 4);
}

TEST(JointTrigger, NestsInsideAnAggregate) {
  auto members = makeEvents(3);
  auto either = std::make_shared<TARN::JointTrigger>(members[0], members[1]);
  auto both = std::make_shared<TARN::AggregatedTrigger>(either, members[2]);
  auto listener = std::make_shared<Listener>();
  both->addListener(listener);
  // Both firings reach the aggregate with the joint trigger as their source, so they set the same
  // single member and the cycle still waits for members[2].
  members[1]->fire();
  members[0]->fire();
  EXPECT_EQ(listener->count(), 0);
  members[2]->fire();
  EXPECT_EQ(listener->count(), 1);
}

}  // namespace
}  // namespace tarn_test
