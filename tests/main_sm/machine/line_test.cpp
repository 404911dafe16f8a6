// The 4-20 mA line under races, on the simulated board controller: the system states, the
// detection regions and the override of the main machine, wired as the machine wires them.
// After every round has settled, the last thing the board was given must be the code of
// highest priority for the codes the states hold (or the override value while one runs).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board_sim/board.h"
#include "quelda/test/log_hook.hpp"
#include "loguru.hpp"
#include "quelda/sm/QueldaSM.hpp"
#include "quelda/sm/QueldaSMStates.hpp"
#include "test_access.hpp"

namespace Quelda::SM {

namespace {

using namespace std::chrono_literals;
using namespace QueldaSMStates;
using PSOC::setWrnState;
using testing::LogHook;

// Waits until `done` holds; false once `bound` has passed without.
bool waitFor(std::function<bool()> const& done, std::chrono::milliseconds bound = 10000ms) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// The part of the main machine that drives the line.
class LineMachine : public TARN::IStateMachine {
public:
  LineMachine(std::weak_ptr<tq52pSocCom> link, Config& config, std::chrono::milliseconds overrideLength) {
    for (auto* e : {&warmupDone, &inhibit, &uninhibit, &lowThreat, &highThreat, &safetyEnded, &emissionsAlarm,
                    &emissionsEnded, &regionChanged, &overrideRequest, &overrideEnded})
      *e = std::make_shared<TARN::Event>();
    alarmDelayEvent = std::make_shared<TARN::PredicatedEvent>([this] { return alarmDelayDone.load(); });
    detectionChanged = std::make_shared<TARN::JointTrigger>(regionChanged, alarmDelayEvent, overrideEnded);

    auto key = QueldaSMTestAccess::key();
    auto& s = states;
    auto composite = [] { return std::make_shared<TARN::CompositeState>(); };
    s["Root"] = std::make_shared<TARN::OrthogonalState>();
    s["SystemState"] = composite();
    s["Warm-up"] = std::make_shared<Warmup>(key, link, system, regionChanged);
    s["Routine"] = std::make_shared<Routine>(key, link, system, regionChanged);
    s["Inhibited"] = std::make_shared<Inhibited>(key, link, system, regionChanged);
    s["DetectionEvents"] =
        std::make_shared<DetectionEvents>(key, link, system, safety, emissions, hotSpots, overrideActive);
    s["SafetyEvent"] = composite();
    s["SftyNoDetection"] = std::make_shared<SftyNoDetection>(key, safety, regionChanged);
    s["SftyActiveDetection"] =
        std::make_shared<SftyActiveDetection>(key, config, alarmDelayEvent, alarmDelayDone);
    s["SftyNoThreat"] = std::make_shared<SftyNoThreat>(key, safety);
    s["SftyLowThreat"] = std::make_shared<SftyLowThreat>(key, safety, alarmDelayEvent);
    s["SftyHighThreat"] = std::make_shared<SftyHighThreat>(key, safety, alarmDelayEvent);
    s["EmissionsEvent"] = composite();
    s["EmsnNoDetection"] = std::make_shared<EmsnNoDetection>(key, emissions, regionChanged);
    s["EmsnActiveDetection"] =
        std::make_shared<EmsnActiveDetection>(key, config, emissions, regionChanged, emissionsEnded);
    s["HotSpots"] = composite();
    s["HtspNoDetection"] = std::make_shared<HtspNoDetection>(key, hotSpots, regionChanged);
    s["WSOverride"] = composite();
    s["DisableWSOverride"] = composite();
    s["EnableWSOverride"] = std::make_shared<EnableWSOverride>(key, link, overrideActive, overrideValue,
                                                               overrideEnded, overrideLength);

    for (auto [parent, child] : std::vector<std::pair<char const*, char const*>>{
             {"Root", "SystemState"},
             {"SystemState", "Warm-up"},
             {"SystemState", "Routine"},
             {"SystemState", "Inhibited"},
             {"Root", "DetectionEvents"},
             {"DetectionEvents", "SafetyEvent"},
             {"SafetyEvent", "SftyNoDetection"},
             {"SafetyEvent", "SftyActiveDetection"},
             {"SftyActiveDetection", "SftyNoThreat"},
             {"SftyActiveDetection", "SftyLowThreat"},
             {"SftyActiveDetection", "SftyHighThreat"},
             {"DetectionEvents", "EmissionsEvent"},
             {"EmissionsEvent", "EmsnNoDetection"},
             {"EmissionsEvent", "EmsnActiveDetection"},
             {"DetectionEvents", "HotSpots"},
             {"HotSpots", "HtspNoDetection"},
             {"DetectionEvents", "WSOverride"},
             {"WSOverride", "DisableWSOverride"},
             {"WSOverride", "EnableWSOverride"},
         })
      s[parent]->attach(s[child]);

    auto add = [this](char const* from, char const* to, std::weak_ptr<TARN::Trigger> trigger,
                      std::function<void()> action = {}) {
      transitions.push_back(TARN::Transition::makeTransition(
          states[from], states[to], trigger, std::string(from) + "->" + to, std::move(action)));
    };
    auto& detection = static_cast<DetectionEvents&>(*s["DetectionEvents"]);
    detection.watch(detectionChanged);
    auto& enable = static_cast<EnableWSOverride&>(*s["EnableWSOverride"]);
    add("Warm-up", "Routine", warmupDone);
    add("Routine", "Inhibited", inhibit);
    add("Inhibited", "Routine", uninhibit);
    add("DetectionEvents", "DetectionEvents", detectionChanged, [this, &detection] {
      detection.updatePending();
      runAfterUpdate();
    });
    add("SftyNoDetection", "SftyLowThreat", lowThreat);
    add("SftyNoDetection", "SftyHighThreat", highThreat);
    add("SftyLowThreat", "SftyHighThreat", highThreat);
    add("SftyActiveDetection", "SftyNoDetection", safetyEnded);
    add("EmsnNoDetection", "EmsnActiveDetection", emissionsAlarm);
    add("EmsnActiveDetection", "EmsnNoDetection", emissionsEnded);
    add("DisableWSOverride", "EnableWSOverride", overrideRequest);
    add("EnableWSOverride", "DisableWSOverride", overrideEnded);
    add("EnableWSOverride", "EnableWSOverride", overrideRequest, [&enable] { enable.resetOverrideTimer(); });
  }
  ~LineMachine() override { deactivate(); }
  std::weak_ptr<TARN::State> getRootState() override { return states["Root"]; }

  // Runs `action` once, on the update's worker, as soon as the next update has returned.
  void afterNextUpdate(std::function<void()> action) {
    std::lock_guard<std::mutex> lock(afterUpdateMutex);
    afterUpdate = std::move(action);
  }
  bool afterUpdateTaken() {
    std::lock_guard<std::mutex> lock(afterUpdateMutex);
    return !afterUpdate;
  }

  // The code of highest priority for the codes the states hold now.
  int expectedCode() const {
    for (WarningCode code : {safety.load(), emissions.load(), hotSpots.load()})
      if (code != setWrnState::WS_NORMAL) return code;
    return system.load();
  }

  std::shared_ptr<TARN::Event> warmupDone, inhibit, uninhibit, lowThreat, highThreat, safetyEnded,
      emissionsAlarm, emissionsEnded, regionChanged, overrideRequest, overrideEnded;
  std::shared_ptr<TARN::PredicatedEvent> alarmDelayEvent;
  std::shared_ptr<TARN::JointTrigger> detectionChanged;
  SharedCode system{setWrnState::WS_NORMAL}, safety{setWrnState::WS_NORMAL},
      emissions{setWrnState::WS_NORMAL}, hotSpots{setWrnState::WS_NORMAL};
  SharedValue<bool> overrideActive{false}, alarmDelayDone{false};
  SharedValue<float> overrideValue{12.0f};

private:
  void runAfterUpdate() {
    std::function<void()> action;
    {
      std::lock_guard<std::mutex> lock(afterUpdateMutex);
      action.swap(afterUpdate);
    }
    if (action) action();
  }

  std::mutex afterUpdateMutex;
  std::function<void()> afterUpdate;
};

// What the line shows: the code last set, or kOverridden when the last thing set was the
// override value.
constexpr int kOverridden = -1;
constexpr int kNothing = -2;

// On the board simulator, or (for races that need many cheap rounds) on a link whose board is
// absent, where what the update would have sent is read from its log line.
struct Rig {
  Rig(bool useBoard, std::chrono::milliseconds overrideLength) : onBoard(useBoard) {
    if (onBoard) {
      EXPECT_TRUE(board.start());
      link = std::make_shared<tq52pSocCom>(board.slavePath());
      EXPECT_TRUE(link->connected);
    } else {
      link = std::make_shared<tq52pSocCom>("/nonexistent/board");
    }
    config.alarmDelay = 0;  // threat codes go out at once
    config.faDuration = 3600;
    machine = std::make_unique<LineMachine>(link, config, overrideLength);
    machine->activate();
  }

  int line() const {
    if (!onBoard) {
      std::lock_guard<std::mutex> lock(updateMutex);
      int codes[3];
      if (std::sscanf(lastUpdate.c_str(), "update420Signal() called. (%d, %d, %d)", &codes[0], &codes[1],
                      &codes[2]) != 3)
        return kNothing;
      for (int code : codes)
        if (code != setWrnState::WS_NORMAL) return code;
      return machine->system;
    }
    auto frames = board.receivedFrames();
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
      auto const& b = it->bytes;
      if (b.size() < 10) continue;  // {sync, address, length (2), service, id (2), size (2), value...}
      int param = b[5] << 8 | b[6];
      if (param == sim::board::param::kLoopValue) return kOverridden;
      if (param == sim::board::param::kWarningState) return b[9];
    }
    return kNothing;
  }

  // Waits until the line shows what the machine's codes call for; false if it never does.
  bool settles(std::chrono::milliseconds bound = 10000ms) const {
    auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      if (line() == wanted()) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
  }

  // An override runs from its start to its end as the override logs them.
  bool overrideRuns() const { return started.hits() > ended.hits(); }
  int wanted() const { return overrideRuns() ? kOverridden : machine->expectedCode(); }

  std::string describe() const {
    return "line " + std::to_string(line()) + ", codes (system " + std::to_string(machine->system) +
           ", safety " + std::to_string(machine->safety) + ", emissions " +
           std::to_string(machine->emissions) + "), override " +
           (overrideRuns() ? "running" : "not running") + ", override flag " +
           (machine->overrideActive ? "up" : "down");
  }

  bool const onBoard;
  sim::board::BoardSimulator board;
  std::shared_ptr<tq52pSocCom> link;
  mutable std::mutex updateMutex;
  std::string lastUpdate;
  LogHook updates{"update420Signal() called.", [] {}, loguru::Verbosity_9,
                  [this](char const* text) {
                    std::lock_guard<std::mutex> lock(updateMutex);
                    lastUpdate = text;
                  }};
  Config config{"/nonexistent/quelda.conf"};
  std::function<void()> atOverrideEnd;
  LogHook started{"override started.", [] {}, loguru::Verbosity_INFO};
  LogHook ended{"override ended.",
                [this] {
                  if (atOverrideEnd) atOverrideEnd();
                },
                loguru::Verbosity_INFO};
  std::unique_ptr<LineMachine> machine;
};

void toRoutine(Rig& rig) {
  rig.machine->warmupDone->fire();
  ASSERT_TRUE(waitFor([&] { return rig.machine->system == setWrnState::WS_NORMAL; }));
}

struct Race {
  char const* name;
  bool onBoard;
  int rounds;
  std::function<void(Rig&)> prepare;
  std::function<void(Rig&, int round)> play;
  std::chrono::milliseconds overrideLength = EnableWSOverride::kOverrideLength;
};

void PrintTo(Race const& race, std::ostream* out) {
  *out << race.name;
}

std::vector<Race> const kRaces{
    // A request that lands as the override has decided to end (held there by the log hook):
    // the override ends and the line goes back to the codes; no flag is left up with no
    // override to clear it.
    {"OverrideRequestedAgainInTheMomentItEnds", true, 5, nullptr,
     [](Rig& rig, int) {
       auto& m = *rig.machine;
       // Requested until one runs (a request that comes while the region changes is dropped),
       // but not faster than the board takes a value, so that no request is left queued.
       bool runs = false;
       for (int attempt = 0; attempt < 5 && !runs; ++attempt) {
         m.overrideRequest->fire();
         runs = waitFor([&] { return rig.overrideRuns(); }, 500ms);
       }
       ASSERT_TRUE(runs) << rig.describe();
       rig.atOverrideEnd = [&m] {
         m.overrideRequest->fire();
         waitFor([&] { return m.overrideActive.load(); }, 50ms);
       };
       rig.ended.arm();
       ASSERT_TRUE(waitFor([&] { return !rig.overrideRuns(); }));
     },
     10ms},
    // A region that changes as the update returns, before its transition is done: the
    // change must still reach the line.
    {"RegionChangesAsTheUpdateReturns", true, 4, toRoutine,
     [](Rig& rig, int round) {
       auto& m = *rig.machine;
       bool alarm = round % 2 == 0;
       m.afterNextUpdate([&m, alarm] {
         (alarm ? m.emissionsAlarm : m.emissionsEnded)->fire();
         waitFor([&] {
           return m.emissions == (alarm ? setWrnState::WS_EMISSIONS_ALARM : setWrnState::WS_NORMAL);
         });
       });
       // The update of the round before may still be returning: a change that finds its
       // transition running starts no run, so the change is made again until an update takes it.
       bool taken = false;
       // Not faster than an update talks to the board, or the updates would never end.
       for (int attempt = 0; attempt < 5 && !taken; ++attempt) {
         m.regionChanged->fire();
         taken = waitFor([&] { return m.afterUpdateTaken(); }, 2000ms);
       }
       ASSERT_TRUE(taken) << "round " << round << ": " << rig.describe();
       ASSERT_TRUE(waitFor([&] {
         return m.emissions == (alarm ? setWrnState::WS_EMISSIONS_ALARM : setWrnState::WS_NORMAL);
       }));
     }},
    // Threats, emissions alarms and plain region changes from three threads at once: the
    // update that runs when the last of them comes must not be lost.
    {"RegionChangesFromSeveralThreads", false, 500, toRoutine,
     [](Rig& rig, int round) {
       auto& m = *rig.machine;
       auto pause = [round](int i) {
         for (int spin = (round * 13 + i * 29) % 200; spin > 0; --spin) std::this_thread::yield();
       };
       std::thread safety([&] {
         int i = 0;
         for (auto const& e : {m.lowThreat, m.highThreat, m.safetyEnded, m.lowThreat}) {
           if ((round >> i++) & 1) e->fire();
           pause(i);
         }
         if (round % 2) m.safetyEnded->fire();
       });
       std::thread emissions([&] {
         for (int i = 0; i < 3; ++i) {
           ((round + i) % 2 ? m.emissionsAlarm : m.emissionsEnded)->fire();
           pause(2 + i);
         }
       });
       std::thread plain([&] {
         for (int i = 0; i < 4; ++i) {
           m.regionChanged->fire();
           pause(5 + i);
         }
       });
       safety.join();
       emissions.join();
       plain.join();
     }},
    // The system code of Routine or Inhibited does not go out over a threat.
    {"UninhibitDuringAHighThreat", true, 5, toRoutine,
     [](Rig& rig, int) {
       auto& m = *rig.machine;
       m.safetyEnded->fire();
       ASSERT_TRUE(waitFor([&] { return m.safety == setWrnState::WS_NORMAL; }));
       m.inhibit->fire();
       ASSERT_TRUE(waitFor([&] { return m.system == setWrnState::WS_INHIBITED; }));
       m.highThreat->fire();
       ASSERT_TRUE(waitFor([&] { return m.safety == setWrnState::WS_HIGH_THREAT; }));
       ASSERT_TRUE(rig.settles()) << rig.describe();
       m.uninhibit->fire();
       ASSERT_TRUE(waitFor([&] { return m.system == setWrnState::WS_NORMAL; }));
     }},
};

class LineRaces : public ::testing::TestWithParam<Race> {
protected:
  void SetUp() override {
    savedVerbosity = loguru::g_stderr_verbosity;
    loguru::g_stderr_verbosity = loguru::Verbosity_WARNING;
  }
  void TearDown() override { loguru::g_stderr_verbosity = savedVerbosity; }

  loguru::Verbosity savedVerbosity{};
};

TEST_P(LineRaces, LineShowsTheCodeOfHighestPriorityOnceSettled) {
  auto const& race = GetParam();
  Rig rig(race.onBoard, race.overrideLength);
  if (race.prepare) race.prepare(rig);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(rig.settles()) << rig.describe();
  for (int round = 0; round < race.rounds; ++round) {
    race.play(rig, round);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(rig.settles()) << "round " << round << ": " << rig.describe();
  }
}

INSTANTIATE_TEST_SUITE_P(Races, LineRaces, ::testing::ValuesIn(kRaces),
                         [](auto const& race) { return std::string(race.param.name); });

}  // namespace
}  // namespace Quelda::SM
