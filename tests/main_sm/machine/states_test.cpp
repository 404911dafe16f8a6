// Single states of the main machine on the simulated board controller: the 4-20 mA update
// that runs again for a change that came while it was sending, the override's flag that
// goes up before its value is sent, and the alarm delay that runs out as its state exits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "board_sim/board.h"
#include "quelda/test/log_hook.hpp"
#include "quelda/sm/QueldaSM.hpp"
#include "quelda/sm/QueldaSMStates.hpp"
#include "test_access.hpp"

namespace Quelda::SM {

namespace {

using namespace std::chrono_literals;
using PSOC::setWrnState;

class States : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(board.start());
    link = std::make_shared<tq52pSocCom>(board.slavePath());
    ASSERT_TRUE(link->connected);
  }

  std::vector<int> codes() const {
    std::vector<int> out;
    for (auto const& entry : board.warningStates()) out.push_back(entry.second);
    return out;
  }

  void slowNextReply(int ms) {
    sim::board::Misbehaviour m;
    std::string error;
    ASSERT_TRUE(sim::board::parseMisbehaviour("late,delay=" + std::to_string(ms), m, error)) << error;
    board.misbehave(m);
  }

  sim::board::BoardSimulator board;
  std::shared_ptr<tq52pSocCom> link;
  SharedCode system{setWrnState::WS_NORMAL}, safety{setWrnState::WS_NORMAL},
      emissions{setWrnState::WS_NORMAL}, hotSpots{setWrnState::WS_NORMAL};
  SharedValue<bool> overrideActive{false};
};

// A change that arrives while the update is sending (the transition that runs the update
// drops its trigger then) is sent by a second pass of the same update.
TEST_F(States, UpdateRunsAgainForAChangeThatCameDuringIt) {
  auto detection = std::make_shared<QueldaSMStates::DetectionEvents>(
      QueldaSMTestAccess::key(), link, system, safety, emissions, hotSpots, overrideActive);
  system = setWrnState::WS_WARMUP;
  slowNextReply(400);
  std::thread update([&] { detection->update420Signal(); });
  std::this_thread::sleep_for(150ms);  // the first code is on its way
  safety = setWrnState::WS_HIGH_THREAT;
  detection->changed();
  update.join();
  EXPECT_EQ(codes(), (std::vector<int>{7, 3}));
}

TEST_F(States, UpdateSendsTheCodeOfHighestPriorityAndNothingDuringAnOverride) {
  auto detection = std::make_shared<QueldaSMStates::DetectionEvents>(
      QueldaSMTestAccess::key(), link, system, safety, emissions, hotSpots, overrideActive);
  system = setWrnState::WS_INHIBITED;
  detection->update420Signal();
  emissions = setWrnState::WS_EMISSIONS_ALARM;
  detection->update420Signal();
  safety = setWrnState::WS_LOW_THREAT;
  detection->update420Signal();
  overrideActive = true;
  safety = setWrnState::WS_HIGH_THREAT;
  detection->update420Signal();
  EXPECT_EQ(codes(), (std::vector<int>{5, 13, 2}));
}

// While the override's value is on its way to the board, the flag is already up, so an
// update meanwhile sends no code over it.
TEST_F(States, OverrideFlagIsUpBeforeItsValueIsSent) {
  SharedValue<float> value{12.5f};
  auto ended = std::make_shared<TARN::Event>();
  auto enable = std::make_shared<QueldaSMStates::EnableWSOverride>(QueldaSMTestAccess::key(), link,
                                                                   overrideActive, value, ended);
  auto detection = std::make_shared<QueldaSMStates::DetectionEvents>(
      QueldaSMTestAccess::key(), link, system, safety, emissions, hotSpots, overrideActive);
  slowNextReply(400);
  std::thread entering([&] { enable->entry(); });
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(overrideActive.load());
  detection->update420Signal();
  entering.join();
  enable->exit();
  EXPECT_TRUE(codes().empty());
  EXPECT_FALSE(overrideActive.load());
}

// The alarm delay that runs out as its state exits, its thread held by the log hook at the
// moment it has seen the delay pass until the exit has begun: once the exit has returned, the
// delay is not done (a done flag left up would let the next threat's code past the delay).
TEST_F(States, AlarmDelayThatRunsOutAsItsStateExitsIsNotLeftDone) {
  Config config{"/nonexistent/quelda.conf"};
  config.alarmDelay = 0;
  SharedValue<bool> done{false};
  auto delayEvent = std::make_shared<TARN::PredicatedEvent>([&done] { return done.load(); });
  auto active = std::make_shared<QueldaSMStates::SftyActiveDetection>(QueldaSMTestAccess::key(), config,
                                                                      delayEvent, done);
  std::atomic<bool> held{false}, exiting{false};
  testing::LogHook hook("Alarm delay completed.", [&] {
    held = true;
    for (int i = 0; i < 1000 && !exiting; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // the exit's first steps
  });
  hook.arm();
  active->entry();
  for (int i = 0; i < 1000 && !held; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(held.load());
  exiting = true;
  active->exit();
  EXPECT_FALSE(done.load());
}

}  // namespace
}  // namespace Quelda::SM
