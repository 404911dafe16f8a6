// The test host: a sub-machine adopted as a region is entered, driven by the host's events
// and left again; every firing is journalled.
#include <gtest/gtest.h>

#include "quelda/test/QueldaSM.hpp"

namespace Quelda::SM {
namespace {

// A minimal region with one transition: the host's event moves it from Init to BIT, and the
// transition's action fires initDone, which the host can watch.
class Tiny : public TARN::IStateMachine {
public:
  Tiny(PassKey<QueldaSM>, std::weak_ptr<TARN::Event> startBIT) : initDone(std::make_shared<TARN::Event>()) {
    states["Root"] = std::make_shared<TARN::CompositeState>();
    states["Init"] = std::make_shared<TARN::CompositeState>();
    states["BIT"] = std::make_shared<TARN::CompositeState>();
    states["Root"]->attach(states["Init"]);
    states["Root"]->attach(states["BIT"]);
    // The action holds the event weakly, so the stored transition doesn't prolong its life; if the
    // event is gone, nothing fires.
    std::weak_ptr<TARN::Event> done = initDone;
    transitions.push_back(TARN::Transition::makeTransition(states["Init"], states["BIT"], startBIT, "Tiny: Init->BIT",
                                                           [done] {
                                                             if (auto e = done.lock()) e->fire();
                                                           }));
  }
  std::weak_ptr<TARN::State> getRootState() override { return states["Root"]; }
  std::shared_ptr<TARN::Event> initDone;
};

TEST(Host, AdoptedSubMachineRunsAsARegionAndItsEventsAreJournalled) {
  QueldaSM host;
  auto tiny = std::make_shared<Tiny>(QueldaSM::key(), host.startBITEvent);
  // Watching and adopting come before activation, so both are in place when the first event fires.
  host.watch("tinyInitDone", tiny->initDone);
  host.adopt("Tiny", tiny);
  host.activate();
  host.fire("startBITEvent");
  // Waits for the second firing, so the journal isn't compared while the transition is still under
  // way.
  ASSERT_TRUE(host.journal().waitFor("tinyInitDone"));
  // The order matters: the trigger is journalled before the event its transition fires.
  EXPECT_EQ(host.journal().names(), (std::vector<std::string>{"startBITEvent", "tinyInitDone"}));
  EXPECT_EQ(host.mapConfig.width, 240u);
  EXPECT_EQ(host.mapConfig.height, 160u);
  host.deactivate();
}

}  // namespace
}  // namespace Quelda::SM
