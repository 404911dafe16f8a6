// Transitions: factory checks, worker threads, the drop rule, pivot locking, invalidation, deadlock.
#include <gtest/gtest.h>

#include <atomic>
#include <typeinfo>

#include "loguru.hpp"
#include "support.hpp"

namespace tarn_test {
namespace {

// An event that shows how many listeners it holds.
class CountingEvent : public TARN::Event {
public:
  size_t listenerCount() const { return listeners.size(); }
};

class Transitions : public ::testing::Test {
protected:
  void activate() {
    t["Root"]->activate(t["Root"]);
    j.clear();
  }
  std::shared_ptr<TARN::Event> event() { return events.emplace_back(std::make_shared<TARN::Event>()); }
  std::shared_ptr<TARN::Transition> make(const std::string& src, const std::string& dst,
                                         const std::shared_ptr<TARN::Trigger>& trigger,
                                         std::function<void()> action = {}) {
    return transitions.emplace_back(TARN::Transition::makeTransition(
        t[src], t[dst], trigger, "T: " + src + "->" + dst, std::move(action)));
  }
  // Stops every worker; the hooks may then no longer run.
  void stopAll() {
    for (auto& tr : transitions) tr->invalidate();
  }

  Journal j;
  Tree t = standardTree(j);
  Gate gate;
  std::vector<std::shared_ptr<TARN::Event>> events;
  std::vector<std::shared_ptr<TARN::Transition>> transitions;  // last: its workers stop first
};

TEST_F(Transitions, RunOnTheirOwnWorkerNamedAfterThem) {
  activate();
  const auto testThread = std::this_thread::get_id();
  std::thread::id worker;
  t.composite("A12").onEntry = [&] {
    char name[64];
    loguru::get_thread_name(name, sizeof name, false);
    worker = std::this_thread::get_id();
    j.add(std::string("on ") + name);
  };
  auto e = event();
  make("A11", "A12", e);
  std::thread firing([&] { e->fire(); });
  const auto firingThread = firing.get_id();
  firing.join();
  ASSERT_TRUE(j.waitForCount("on T: A11->A12", 1)) << j.text();
  EXPECT_EQ(j.text(), "A11::exit A12::entry on T: A11->A12");
  EXPECT_NE(worker, testThread);
  EXPECT_NE(worker, firingThread);
}

// A firing that comes before the new worker first waits must not be lost.
TEST_F(Transitions, FiringRightAfterTheFactoryRunsOnce) {
  activate();
  auto e = event();
  for (size_t i = 1; i <= 50; ++i) {
    auto tr = TARN::Transition::makeTransition(t["A11"], t["A12"], e, "T: A11->A12", {});
    e->fire();
    ASSERT_TRUE(j.waitForCount("A12::entry", i)) << "round " << i;
    tr->invalidate();
    t.walk("A12", "A11");  // no worker left that could run
  }
  EXPECT_EQ(j.count("A12::entry"), 50u);
}

// A11 -> A1 (the pivot) leaves A11 and enters it again, so every run shows as one more "A11::entry".
// Firings that meet a pending run (held at the pivot) or a running one (held in the entry)
// are dropped; once the run has ended the transition runs again.
TEST_F(Transitions, FiringsWhileARunIsPendingOrRunningAreDropped) {
  activate();
  auto e = event();
  std::atomic<int> entries{0};
  t.composite("A11").onEntry = [&] {
    if (++entries == 1) {
      j.add("held");
      gate.wait();
    }
  };
  make("A11", "A1", e);
  auto burst = [&] {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] {
        for (int k = 0; k < 50; ++k) e->fire();
      });
    for (auto& th : threads) th.join();
  };

  t["A1"]->lock();
  e->fire();
  burst();
  t["A1"]->unlock();
  ASSERT_TRUE(j.waitForCount("held", 1));
  burst();
  gate.open();
  ASSERT_TRUE(j.waitForCount("A11::entry", 1));
  // Detection window: a queued firing would start a second run at once.
  EXPECT_FALSE(j.waitForCount("A11::entry", 2, 200ms)) << j.text();

  ASSERT_TRUE(fireUntil(*e, [&] { return j.count("A11::entry") == 2; }));
  stopAll();
  EXPECT_EQ(j.text(), "A11::exit A11::entry held A11::exit A11::entry");
}

// A run ends when its walk ends: a firing that comes once the machine is back in the source
// state is accepted, even if the worker of the run before has not yet gone back to sleep.
// S1's entry fires S1->S2 and S2's entry fires S2->S1; each firing comes from a walk that
// waited for the pivot the other run held, so a run still counted as pending after releasing
// it drops the firing and the ping-pong stops. On one processor the woken walk often runs
// before the releasing worker goes on, so the workers are kept on one.
TEST_F(Transitions, FiringAfterTheWalkEndedIsNeverDropped) {
  constexpr int kRounds = 20000;
  OneProcessor pinned;  // the workers started below inherit it
  Tree flat({{"Root", nullptr}, {"S1", "Root"}, {"S2", "Root"}}, j);
  auto forward = event();
  auto back = event();
  std::atomic<int> rounds{0};
  flat.composite("S1").onEntry = [&] {
    if (rounds < kRounds) forward->fire();
  };
  flat.composite("S2").onEntry = [&] {
    ++rounds;
    back->fire();
  };
  flat["Root"]->activate(flat["Root"]);
  transitions.push_back(TARN::Transition::makeTransition(flat["S1"], flat["S2"], forward, "", {}));
  transitions.push_back(TARN::Transition::makeTransition(flat["S2"], flat["S1"], back, "", {}));
  forward->fire();

  // A dropped firing stops the ping-pong for good; a slow machine only slows it.
  int seen = -1;
  auto lastProgress = std::chrono::steady_clock::now();
  while (rounds < kRounds && std::chrono::steady_clock::now() - lastProgress < 2s) {
    std::this_thread::sleep_for(20ms);
    if (rounds != seen) lastProgress = std::chrono::steady_clock::now();
    seen = rounds;
  }
  stopAll();
  EXPECT_GE(rounds, kRounds) << "stopped after " << rounds << " rounds";
}

// Two transitions leave A11 under the same pivot (Root): whichever runs first wins, the other
// finds its source left and does nothing. Fired by one event, or by two threads at once.
TEST_F(Transitions, CompetingTransitionsFromOneSourceRunExactlyOnce) {
  const std::string toC = "A11::exit A1::exit A::exit C::entry";
  const std::string toB =
      "A11::exit A1::exit A::exit B::entry R1::entry R1a::entry R1a1::entry R2::entry R2a::entry R2a1::entry";
  activate();
  Barrier start(2);
  int wonByC = 0;
  for (int round = 0; round < 100; ++round) {
    const bool sharedEvent = round % 2 == 0;
    auto e1 = event();
    auto e2 = sharedEvent ? e1 : event();
    make("A11", "C", e1);
    make("A11", "B", e2);
    if (sharedEvent) {
      e1->fire();
    } else {
      std::thread other([&] {
        start.arriveAndWait();
        e2->fire();
      });
      start.arriveAndWait();
      e1->fire();
      other.join();
    }
    ASSERT_TRUE(j.waitFor([](const auto& lines) {
      for (const auto& l : lines)
        if (l == "C::entry" || l == "B::entry") return true;
      return false;
    }));
    stopAll();  // the winner's run completes; the loser's does nothing
    const auto trace = j.text();
    ASSERT_TRUE(trace == toC || trace == toB) << "round " << round << ": " << trace;
    wonByC += trace == toC;
    t.walk(trace == toC ? "C" : "B", "A11");
    j.clear();
    transitions.clear();
  }
  RecordProperty("won by C", wonByC);
}

TEST_F(Transitions, SelfTransitionRunsOnlyItsActionWithoutThePivotLock) {
  activate();
  auto e = event();
  make("A11", "A11", e, [&] { j.add("action"); });
  t["A11"]->lock();  // the pivot of a self-transition is its state
  e->fire();
  const bool ran = j.waitForCount("action", 1);
  t["A11"]->unlock();
  EXPECT_TRUE(ran);
  stopAll();
  EXPECT_EQ(j.text(), "action");
}

struct TraceCase {
  const char* name;
  const char* src;
  const char* dst;
  const char* trace;
};

void PrintTo(const TraceCase& c, std::ostream* os) {
  *os << c.name;
}

class TransitionTrace : public Transitions, public ::testing::WithParamInterface<TraceCase> {};

TEST_P(TransitionTrace, ExitsThenActionThenEntries) {
  const auto& c = GetParam();
  activate();
  auto e = event();
  make(c.src, c.dst, e, [&] { j.add("action"); });
  std::thread([&] { e->fire(); }).join();
  const std::string expected = c.trace;
  ASSERT_TRUE(j.waitForSize(std::count(expected.begin(), expected.end(), ' ') + 1)) << j.text();
  stopAll();
  EXPECT_EQ(j.text(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransitionTrace,
    ::testing::Values(
        TraceCase{"Siblings", "A11", "A12", "A11::exit action A12::entry"},
        TraceCase{"UpToGrandparent", "A11", "A", "A11::exit A1::exit action A1::entry A11::entry"},
        TraceCase{"IntoSecondRegion", "A11", "R2b",
                  "A11::exit A1::exit A::exit action B::entry R1::entry R1a::entry R1a1::entry R2::entry "
                  "R2b::entry"}),
    [](const auto& tp) { return std::string(tp.param.name); });

// What the factory refuses, with the exception it throws; it must start no thread and
// register no listener.
struct RefusalCase {
  const char* name;
  const char* src;  // "gone": an expired state; "other": a state of another tree
  const char* dst;
  bool liveTrigger;
  const std::type_info* type;
  const char* message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class FactoryRefusal : public Transitions, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(FactoryRefusal, ThrowsBeforeStartingAnything) {
  const auto& c = GetParam();
  Tree other({{"Other", nullptr}}, j);
  std::weak_ptr<TARN::State> gone = std::make_shared<CompositeProbe>("gone", j);
  auto state = [&](const std::string& n) -> std::weak_ptr<TARN::State> {
    if (n == "gone") return gone;
    if (n == "other") return other["Other"];
    return t[n];
  };
  auto trigger = std::make_shared<CountingEvent>();
  std::weak_ptr<TARN::Trigger> expired = std::make_shared<TARN::Event>();
  const size_t threadsBefore = baselineThreadCount();
  try {
    TARN::Transition::makeTransition(state(c.src), state(c.dst),
                                     c.liveTrigger ? std::weak_ptr<TARN::Trigger>(trigger) : expired,
                                     "refused", {});
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_EQ(typeid(e), *c.type) << typeid(e).name();
    EXPECT_STREQ(e.what(), c.message);
  }
  EXPECT_EQ(threadCount(), threadsBefore);
  EXPECT_EQ(trigger->listenerCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FactoryRefusal,
    ::testing::Values(
        RefusalCase{"ExpiredTriggerBeforeStates", "gone", "gone", false, &typeid(TARN::BadTriggerException),
                    "Trigger is invalid."},
        RefusalCase{"ExpiredSource", "gone", "A12", true, &typeid(TARN::BadStatePtrException),
                    "Either src or dst are invalid."},
        RefusalCase{"ExpiredTarget", "A11", "gone", true, &typeid(TARN::BadStatePtrException),
                    "Either src or dst are invalid."},
        RefusalCase{"Downwards", "A", "A11", true, &typeid(TARN::BadTransitionException),
                    "Policy: No downwards transitions."},
        RefusalCase{"BetweenRegions", "R1a1", "R2b", true, &typeid(TARN::BadTransitionException),
                    "Common ancestor can not serve as pivot for the transition."},
        RefusalCase{"UpToOrthogonalState", "R1a1", "B", true, &typeid(TARN::BadTransitionException),
                    "Common ancestor can not serve as pivot for the transition."},
        RefusalCase{"SeparateTrees", "A11", "other", true, &typeid(TARN::NoCommonAncestorException),
                    "States have no common ancestor."}),
    [](const auto& tp) { return std::string(tp.param.name); });

// Both actions wait at a two-party barrier: they meet only if the two runs overlap.
// T1 and T2 go up to their pivot, so each finds its source active again whatever the order.
struct OverlapProbe {
  Barrier barrier{2};
  std::function<void()> action(Journal& j, const std::string& who, std::chrono::milliseconds limit) {
    return [this, &j, who, limit] {
      j.add(who + " begins");
      j.add(who + (barrier.arriveAndWait(limit) ? " met" : " alone"));
    };
  }
};

std::vector<std::string> actionLines(const Journal& j) {
  std::vector<std::string> out;
  for (const auto& l : j.snapshot())
    if (l.rfind("T", 0) == 0) out.push_back(l);
  return out;
}

// Runs that must overlap: transitions under disjoint pivots, and internal actions (the
// detection workers of the programs are such actions, several per region and per state).
struct OverlapCase {
  const char* name;
  const char* src1;
  const char* dst1;
  const char* src2;
  const char* dst2;
};

void PrintTo(const OverlapCase& c, std::ostream* os) {
  *os << c.name;
}

class ParallelRuns : public Transitions, public ::testing::WithParamInterface<OverlapCase> {};

TEST_P(ParallelRuns, OverlapInTime) {
  const auto& c = GetParam();
  activate();
  t.walk("A11", "B");
  j.clear();
  OverlapProbe overlap;
  auto e1 = event();
  auto e2 = event();
  make(c.src1, c.dst1, e1, overlap.action(j, "T1", kPatience));
  make(c.src2, c.dst2, e2, overlap.action(j, "T2", kPatience));
  e1->fire();
  e2->fire();
  ASSERT_TRUE(j.waitForCount("T1 met", 1) && j.waitForCount("T2 met", 1)) << j.text();
  stopAll();
  EXPECT_TRUE(t.isActive("R1a1") && t.isActive("R2a1"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParallelRuns,
    ::testing::Values(OverlapCase{"TransitionsInTwoRegions", "R1a1", "R1", "R2a1", "R2"},
                      OverlapCase{"InternalActionsInTwoRegions", "R1a1", "R1a1", "R2a1", "R2a1"},
                      OverlapCase{"TwoInternalActionsOfOneState", "R1a", "R1a", "R1a", "R1a"},
                      OverlapCase{"InternalActionAboveATransition", "B", "B", "R1a1", "R1"},
                      OverlapCase{"InternalActionBesideATransitionBelowIt", "R1a", "R1a", "R1a1", "R1a"}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(Transitions, SamePivotRunsOneAtATime) {
  activate();
  OverlapProbe overlap;
  auto e1 = event();
  auto e2 = event();
  // Both go from A11 up to A: one pivot.
  make("A11", "A", e1, overlap.action(j, "T1", 300ms));
  make("A11", "A", e2, overlap.action(j, "T2", 300ms));
  e1->fire();
  e2->fire();
  ASSERT_TRUE(j.waitFor([](const auto& lines) {
    int done = 0;
    for (const auto& l : lines)
      done += l.find(" alone") != std::string::npos || l.find(" met") != std::string::npos;
    return done == 2;
  })) << j.text();
  const auto lines = actionLines(j);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], lines[0].substr(0, 2) + " alone");
  EXPECT_EQ(lines[3], lines[2].substr(0, 2) + " alone");
  EXPECT_NE(lines[0], lines[2]);
}

// Two runs where one pivot contains the other, or where a run would leave the state of a
// running internal action, must take turns; runs under disjoint pivots must not. The tree
// has the shape of the main machine's system states and detection regions.
Tree mainShapedTree(Journal& j) {
  return Tree({{"Root", nullptr, true},
               {"SystemState", "Root"},
               {"Operational", "SystemState"},
               {"Routine", "Operational"},
               {"Inhibited", "Operational"},
               {"CriticalError", "SystemState"},
               {"DetectionEvents", "Root", true},
               {"SafetyEvent", "DetectionEvents"},
               {"SftyNoDetection", "SafetyEvent"},
               {"SftyActiveDetection", "SafetyEvent"},
               {"SftyNoThreat", "SftyActiveDetection"},
               {"SftyLowThreat", "SftyActiveDetection"},
               {"SftyHighThreat", "SftyActiveDetection"},
               {"WSOverride", "DetectionEvents"},
               {"DisableWSOverride", "WSOverride"},
               {"EnableWSOverride", "WSOverride"}},
              j);
}

// What went wrong in the order of the hooks: each state's lines must follow one another as
// entry, entered, (action, acted)..., exit, exited, from its status before the runs, and the
// status that the lines leave must be the state's flag. An exit during an entry, an exit
// twice, or an action outside the active time all show here.
std::string hookFaults(const std::vector<std::string>& lines, const Tree& t,
                       const std::map<std::string, bool>& activeBefore) {
  enum Phase { Inactive, Entering, Active, Acting, Exiting };
  static const std::map<std::string, std::pair<Phase, Phase>> steps = {
      {"entry", {Inactive, Entering}}, {"entered", {Entering, Active}}, {"action", {Active, Acting}},
      {"acted", {Acting, Active}},     {"exit", {Active, Exiting}},     {"exited", {Exiting, Inactive}}};
  std::map<std::string, Phase> phase;
  for (const auto& [name, active] : activeBefore) phase[name] = active ? Active : Inactive;
  std::string faults;
  for (const auto& line : lines) {
    const auto cut = line.find("::");
    if (cut == std::string::npos) continue;
    const auto state = line.substr(0, cut);
    const auto& step = steps.at(line.substr(cut + 2));
    if (phase.at(state) != step.first) faults += " [" + line + " out of turn]";
    phase[state] = step.second;
  }
  for (const auto& [name, p] : phase)
    if ((p == Active) != t.isActive(name) || (p != Active && p != Inactive))
      faults += " [" + name + " left half-way or against its flag]";
  return faults;
}

struct Move {
  const char* src;
  const char* dst;
};

struct NestedCase {
  const char* name;
  Move first;
  Move second;
  const char* heldAt;      // hook in which the first run waits, in the held rounds
  const char* secondDone;  // last line of the second run if it must finish while the first waits
  std::vector<const char*> activeAfter;
  std::vector<const char*> inactiveAfter;
};

void PrintTo(const NestedCase& c, std::ostream* os) {
  *os << c.name;
}

class NestedPivots : public ::testing::TestWithParam<NestedCase> {};

// Even rounds hold the first run in a hook while the second is fired; odd rounds fire both
// at the same instant from two threads. Either way the hooks must not interleave on a state
// and the end state does not depend on the order.
TEST_P(NestedPivots, RunsTakeTurnsOrGoTogether) {
  const auto& c = GetParam();
  constexpr int kRounds = 20;
  constexpr auto kWindow = 30ms;  // long enough for a run that does not wait to show
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool held = round % 2 == 0;
    Journal j;
    Tree t = mainShapedTree(j);
    Gate gate;
    const std::string holdAt = held ? c.heldAt : "";
    auto hook = [&](const std::string& at, const std::string& done) {
      if (at == holdAt) {
        j.add("held");
        gate.wait();
      }
      j.add(done);
    };
    auto watch = [&](auto& probe) {
      probe.onEntry = [&, n = probe.name] { hook(n + "::entry", n + "::entered"); };
      probe.onExit = [&, n = probe.name] { hook(n + "::exit", n + "::exited"); };
    };
    for (const auto& entry : t.states) {
      if (auto composite = std::dynamic_pointer_cast<CompositeProbe>(entry.second))
        watch(*composite);
      else
        watch(dynamic_cast<OrthogonalProbe&>(*entry.second));
    }
    t["Root"]->activate(t["Root"]);
    t.walk("SftyNoDetection", "SftyLowThreat");
    t.walk("DisableWSOverride", "EnableWSOverride");
    std::map<std::string, bool> activeBefore;
    for (const auto& entry : t.states) activeBefore[entry.first] = t.isActive(entry.first);
    j.clear();

    auto make = [&](const Move& m, const std::shared_ptr<TARN::Event>& e) {
      const std::string src = m.src;
      std::function<void()> internalAction;
      if (src == m.dst)
        internalAction = [&, src] {
          j.add(src + "::action");
          hook(src + "::action", src + "::acted");
        };
      return TARN::Transition::makeTransition(t[m.src], t[m.dst], e, src + "->" + m.dst, internalAction);
    };
    auto e1 = std::make_shared<TARN::Event>();
    auto e2 = std::make_shared<TARN::Event>();
    std::shared_ptr<TARN::Transition> runs[] = {make(c.first, e1), make(c.second, e2)};
    struct OpenOnLeave {
      Gate& gate;
      ~OpenOnLeave() { gate.open(); }
    } openOnLeave{gate};  // a failed assertion must not leave a run waiting

    if (held) {
      e1->fire();
      ASSERT_TRUE(j.waitForCount("held", 1)) << j.text();
      e2->fire();
      if (c.secondDone) {
        ASSERT_TRUE(j.waitForCount(c.secondDone, 1)) << "blocked by the held run: " << j.text();
      } else {
        const size_t linesHeld = j.size();
        EXPECT_FALSE(j.waitForSize(linesHeld + 1, kWindow)) << "ran beside the held run: " << j.text();
      }
      gate.open();
    } else {
      SpinRendezvous together;
      std::thread other([&] {
        together.meet();
        e2->fire();
      });
      together.meet();
      e1->fire();
      other.join();
    }

    auto settled = [&] {
      for (const char* name : c.activeAfter)
        if (!t.isActive(name)) return false;
      for (const char* name : c.inactiveAfter)
        if (t.isActive(name)) return false;
      return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!settled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    for (auto& run : runs) run->invalidate();  // a run still going finishes first
    EXPECT_TRUE(settled()) << j.text();
    EXPECT_EQ(hookFaults(j.snapshot(), t, activeBefore), "") << j.text();
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NestedPivots,
    ::testing::Values(NestedCase{"InnerThenOuter",
                                 {"Routine", "Inhibited"},
                                 {"Operational", "CriticalError"},
                                 "Inhibited::entry",
                                 nullptr,
                                 {"CriticalError"},
                                 {"Operational", "Routine", "Inhibited"}},
                      NestedCase{"OuterThenInner",
                                 {"Operational", "CriticalError"},
                                 {"Routine", "Inhibited"},
                                 "Routine::exit",
                                 nullptr,
                                 {"CriticalError"},
                                 {"Operational", "Routine", "Inhibited"}},
                      NestedCase{"EscalationThenEnd",
                                 {"SftyLowThreat", "SftyHighThreat"},
                                 {"SftyActiveDetection", "SftyNoDetection"},
                                 "SftyHighThreat::entry",
                                 nullptr,
                                 {"SftyNoDetection"},
                                 {"SftyActiveDetection", "SftyLowThreat", "SftyHighThreat"}},
                      NestedCase{"EndThenEscalation",
                                 {"SftyActiveDetection", "SftyNoDetection"},
                                 {"SftyLowThreat", "SftyHighThreat"},
                                 "SftyLowThreat::exit",
                                 nullptr,
                                 {"SftyNoDetection"},
                                 {"SftyActiveDetection", "SftyLowThreat", "SftyHighThreat"}},
                      NestedCase{"InternalActionThenExit",
                                 {"EnableWSOverride", "EnableWSOverride"},
                                 {"EnableWSOverride", "DisableWSOverride"},
                                 "EnableWSOverride::action",
                                 nullptr,
                                 {"DisableWSOverride"},
                                 {"EnableWSOverride"}},
                      NestedCase{"ExitThenInternalAction",
                                 {"EnableWSOverride", "DisableWSOverride"},
                                 {"EnableWSOverride", "EnableWSOverride"},
                                 "EnableWSOverride::exit",
                                 nullptr,
                                 {"DisableWSOverride"},
                                 {"EnableWSOverride"}},
                      NestedCase{"DisjointRegions",
                                 {"Routine", "Inhibited"},
                                 {"SftyLowThreat", "SftyHighThreat"},
                                 "Inhibited::entry",
                                 "SftyHighThreat::entered",
                                 {"Inhibited", "SftyHighThreat"},
                                 {"Routine", "SftyLowThreat"}},
                      NestedCase{"InternalActionAboveARegion",
                                 {"DetectionEvents", "DetectionEvents"},
                                 {"SftyLowThreat", "SftyHighThreat"},
                                 "DetectionEvents::action",
                                 "SftyHighThreat::entered",
                                 {"DetectionEvents", "SftyHighThreat"},
                                 {"SftyLowThreat"}}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(Transitions, InvalidateReturnsOnlyAfterTheRunInProgressAndTheWorkerEnded) {
  activate();
  const size_t threadsBefore = baselineThreadCount();
  auto e = event();
  t.composite("A12").onEntry = [&] {
    j.add("entry waits");
    gate.wait();
    j.add("entry ends");
  };
  auto tr = make("A11", "A12", e);
  e->fire();
  ASSERT_TRUE(j.waitForCount("entry waits", 1));
  std::thread stopping([&] {
    j.add("invalidate called");
    tr->invalidate();
    j.add("invalidate returned");
  });
  ASSERT_TRUE(j.waitForCount("invalidate called", 1));
  gate.open();
  stopping.join();
  EXPECT_EQ(j.text(), "A11::exit A12::entry entry waits invalidate called entry ends invalidate returned");
  EXPECT_TRUE(waitForThreadCount(threadsBefore));
  tr->invalidate();  // a second time joins nothing
}

TEST_F(Transitions, ExpiredStateEndsTheWorkerAtItsNextFiring) {
  const size_t threadsBefore = baselineThreadCount();
  auto e = event();
  make("A11", "A12", e);
  EXPECT_EQ(threadCount(), threadsBefore + 1);
  t["A1"]->dettach(t["A12"]);
  t.states.erase("A12");  // the last owner
  e->fire();
  EXPECT_TRUE(waitForThreadCount(threadsBefore));
}

// An entry that runs under pivot Root fires T (also under Root) at the very moment another
// thread fires it; T's worker then wakes and waits for Root. The entry must not block on T
// while it holds Root. The window lies between the drop test and taking T's lock, a few
// nanoseconds wide, so the machine ping-pongs between S1 and S2 on its own for many rounds
// while the offset between the two firings sweeps back and forth.
TEST_F(Transitions, EntryFiringATransitionThatWaitsForItsPivotDoesNotDeadlock) {
  constexpr int kRounds = 20000;
  Tree flat({{"Root", nullptr}, {"S1", "Root"}, {"S2", "Root"}, {"X", "Root"}, {"Y", "Root"}}, j);
  // Two transitions each way, used in turn, so that an entry never fires a transition whose
  // previous run may still be finishing (that firing would be dropped).
  std::shared_ptr<TARN::Event> forward[2] = {event(), event()};
  std::shared_ptr<TARN::Event> back[2] = {event(), event()};
  auto eT = event();
  SpinRendezvous together;
  // Positive: the entry fires later; negative: the other thread does.
  auto offset = [](int round) { return (round * 37) % 301 - 150; };
  auto pause = [](int spins) {
    for (volatile int i = 0; i < spins; i = i + 1) {
    }
  };
  std::atomic<int> rounds{0};
  flat.composite("S1").onEntry = [&] {
    if (rounds < kRounds) forward[rounds % 2]->fire();
  };
  flat.composite("S2").onEntry = [&] {
    const int round = rounds;
    // A restart fired by the loop below just before the last round ended may bring the
    // machine here once more; the other thread has gone by then.
    if (round >= kRounds) return;
    together.meet();
    pause(offset(round));
    eT->fire();
    back[round % 2]->fire();
    ++rounds;
  };
  flat["Root"]->activate(flat["Root"]);
  for (int k = 0; k < 2; ++k) {
    transitions.push_back(TARN::Transition::makeTransition(flat["S1"], flat["S2"], forward[k], "", {}));
    transitions.push_back(TARN::Transition::makeTransition(flat["S2"], flat["S1"], back[k], "", {}));
  }
  transitions.push_back(TARN::Transition::makeTransition(flat["X"], flat["Y"], eT, "", {}));

  HangGuard guard("an entry firing into a transition that waits for its pivot", 30s,
                  [&] { return static_cast<long>(rounds.load()); });
  std::thread other([&] {
    for (int round = 0; round < kRounds; ++round) {
      if (!together.meet()) return;
      pause(-offset(round));
      eT->fire();
    }
  });
  // Starts the ping-pong, and starts it again should a firing have been dropped after all.
  int seen = -1;
  while (rounds < kRounds) {
    if (rounds == seen)
      for (auto& e : events) e->fire();
    seen = rounds;
    std::this_thread::sleep_for(10ms);
  }
  other.join();
  stopAll();
  EXPECT_EQ(rounds, kRounds);
}

}  // namespace
}  // namespace tarn_test
