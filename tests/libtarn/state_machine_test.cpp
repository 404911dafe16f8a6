// Machines with sub-machines, assembled as the programs do it: activation, events, deactivation.
#include <gtest/gtest.h>

#include <type_traits>

#include "support.hpp"

namespace tarn_test {
namespace {

class MainMachine;

// A subsystem: Root with Init and Active; Init reports through initDone, the owner's
// `operational` event moves it to Active.
class SubMachine : public TARN::IStateMachine {
public:
  SubMachine(PassKey<MainMachine>&, const std::string& prefix, Journal& j,
             std::weak_ptr<TARN::Event> operational)
      : initDone(std::make_shared<TARN::Event>()) {
    for (const char* name : {"Root", "Init", "Active"})
      states[name] = std::make_shared<CompositeProbe>(prefix + "." + name, j);
    states["Root"]->attach(states["Init"]);
    states["Root"]->attach(states["Active"]);
    std::weak_ptr<TARN::Event> done = initDone;
    dynamic_cast<CompositeProbe&>(*states["Init"]).onEntry = [done] {
      if (auto e = done.lock()) e->fire();
    };
    transitions.push_back(TARN::Transition::makeTransition(states["Init"], states["Active"], operational,
                                                           prefix + ": Init->Active", {}));
  }
  std::weak_ptr<TARN::State> getRootState() override { return states["Root"]; }

  std::shared_ptr<TARN::Event> initDone;
};

// Root (orthogonal) holds "SystemState" (Init, Oper) and "Subsystems" with the sub-machines'
// roots. When the machine's own Init and both subsystems have reported, Init->Oper runs and
// its action sends every subsystem to Active.
class MainMachine : public TARN::IStateMachine {
public:
  explicit MainMachine(Journal& j)
      : initDone(std::make_shared<TARN::Event>()), operational(std::make_shared<TARN::Event>()) {
    PassKey<MainMachine> key;
    auto ir = std::make_shared<SubMachine>(key, "IR", j, operational);
    auto vis = std::make_shared<SubMachine>(key, "VIS", j, operational);
    subMachines["IR"] = ir;
    subMachines["VIS"] = vis;
    allInitDone = std::make_shared<TARN::AggregatedTrigger>(initDone, ir->initDone, vis->initDone);

    states["Root"] = std::make_shared<OrthogonalProbe>("Root", j);
    states["Subsystems"] = std::make_shared<OrthogonalProbe>("Subsystems", j);
    for (const char* name : {"SystemState", "Init", "Oper"})
      states[name] = std::make_shared<CompositeProbe>(name, j);
    states["Root"]->attach(states["SystemState"]);
    states["Root"]->attach(states["Subsystems"]);
    states["SystemState"]->attach(states["Init"]);
    states["SystemState"]->attach(states["Oper"]);
    states["Subsystems"]->attach(ir->getRootState());
    states["Subsystems"]->attach(vis->getRootState());
    std::weak_ptr<TARN::Event> done = initDone;
    dynamic_cast<CompositeProbe&>(*states["Init"]).onEntry = [done] {
      if (auto e = done.lock()) e->fire();
    };

    std::weak_ptr<TARN::Event> oper = operational;
    transitions.push_back(TARN::Transition::makeTransition(states["Init"], states["Oper"], allInitDone,
                                                           "Main: Init->Oper", [oper] {
                                                             if (auto e = oper.lock()) e->fire();
                                                           }));
  }
  std::weak_ptr<TARN::State> getRootState() override { return states["Root"]; }

  std::shared_ptr<TARN::Event> initDone;
  std::shared_ptr<TARN::Event> operational;
  std::shared_ptr<TARN::AggregatedTrigger> allInitDone;
};

// Only the owner can make a key, and the key cannot be aggregate-initialised around that.
static_assert(!std::is_default_constructible_v<PassKey<MainMachine>>);
static_assert(!std::is_aggregate_v<PassKey<MainMachine>>);

bool everyoneActive(const std::vector<std::string>& lines) {
  int seen = 0;
  for (const auto& l : lines)
    seen += l == "Oper::entry" || l == "IR.Active::entry" || l == "VIS.Active::entry";
  return seen == 3;
}

TEST(StateMachine, ActivateEntersTheTreeAndInitEventsDriveEveryRegionToOperation) {
  Journal j;
  auto machine = std::make_shared<MainMachine>(j);
  machine->activate();
  // Entries on the calling thread: depth first, regions in attach order.
  const std::vector<std::string> walk = {"Root::entry",       "SystemState::entry", "Init::entry",
                                         "Subsystems::entry", "IR.Root::entry",     "IR.Init::entry",
                                         "VIS.Root::entry",   "VIS.Init::entry"};
  auto lines = j.snapshot();
  ASSERT_GE(lines.size(), walk.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + walk.size()), walk);
  ASSERT_TRUE(j.waitFor(everyoneActive)) << j.text();
  machine->deactivate();
}

// Deactivation stops the sub-machines and then the owner's workers, leaves every active state
// exactly once (a sub-machine's root by the owner's walk) and can be repeated harmlessly.
TEST(StateMachine, DeactivateJoinsEveryWorkerAndLeavesEachStateOnce) {
  const size_t threadsBefore = baselineThreadCount();
  Journal j;
  auto machine = std::make_shared<MainMachine>(j);
  EXPECT_EQ(threadCount(), threadsBefore + 3);
  machine->activate();
  ASSERT_TRUE(j.waitFor(everyoneActive)) << j.text();
  j.clear();

  machine->deactivate();
  EXPECT_EQ(j.text(),
            "IR.Active::exit VIS.Active::exit Oper::exit SystemState::exit IR.Root::exit VIS.Root::exit "
            "Subsystems::exit Root::exit");
  EXPECT_TRUE(waitForThreadCount(threadsBefore));

  machine->deactivate();
  EXPECT_EQ(j.size(), 8u);
  machine.reset();
  EXPECT_EQ(threadCount(), threadsBefore);
}

TEST(StateMachine, DestructionWithoutDeactivateJoinsEveryWorker) {
  const size_t threadsBefore = baselineThreadCount();
  Journal j;
  {
    MainMachine machine(j);
    machine.activate();
    ASSERT_TRUE(j.waitFor(everyoneActive)) << j.text();
  }
  EXPECT_TRUE(waitForThreadCount(threadsBefore));
}

// Root holds X (with its initial child X1) and Y; X's entry fires X->Y while the machine's
// activation is still on its way down to X1.
class LeavesOnEntry : public TARN::IStateMachine {
public:
  explicit LeavesOnEntry(Journal& j) : leave(std::make_shared<TARN::Event>()) {
    for (const char* name : {"Root", "X", "X1", "Y"})
      states[name] = std::make_shared<CompositeProbe>(name, j);
    states["Root"]->attach(states["X"]);
    states["Root"]->attach(states["Y"]);
    states["X"]->attach(states["X1"]);
    std::weak_ptr<TARN::Event> e = leave;
    dynamic_cast<CompositeProbe&>(*states["X"]).onEntry = [e] {
      if (auto event = e.lock()) event->fire();
      std::this_thread::sleep_for(30ms);  // room for a run that does not wait for the activation
    };
    transitions.push_back(TARN::Transition::makeTransition(states["X"], states["Y"], leave, "X->Y", {}));
  }
  std::weak_ptr<TARN::State> getRootState() override { return states["Root"]; }

  std::shared_ptr<TARN::Event> leave;
};

// A transition fired during the activation runs once the whole tree has been entered, so it
// leaves X with its child instead of X alone (and X1 would then be entered under a left X).
TEST(StateMachine, TransitionFiredDuringActivationWaitsForIt) {
  Journal j;
  LeavesOnEntry machine(j);
  machine.activate();
  ASSERT_TRUE(j.waitForCount("Y::entry", 1)) << j.text();
  machine.deactivate();
  EXPECT_EQ(j.text(), "Root::entry X::entry X1::entry X1::exit X::exit Y::entry Y::exit Root::exit");
}

// A machine whose construction stopped before its tree was built.
class EmptyMachine : public TARN::IStateMachine {
public:
  std::weak_ptr<TARN::State> getRootState() override { return {}; }
};

TEST(StateMachine, MachineWithoutRootIgnoresActivateAndDeactivate) {
  EmptyMachine machine;
  EXPECT_NO_THROW(machine.activate());
  EXPECT_NO_THROW(machine.deactivate());
}

}  // namespace
}  // namespace tarn_test
