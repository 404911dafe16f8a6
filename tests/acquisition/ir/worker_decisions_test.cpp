// The decisions the safety-map and emissions workers take run by run (shared with the
// replay): threat events and the end of a detection after the cooldown; emissions alarms and
// the finalisation of the long-term image, by alarm type.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quelda/acquisition/ir/FrameSteps.hpp"

namespace {

using Quelda::Algo::PostProcess;
using Event = Quelda::IR::SafetyCountdown::Event;

struct CountdownCase {
  std::string name;
  std::uint32_t cooldown;
  std::vector<PostProcess::DetectionLevel> levels;
  std::vector<Event> events;
};

void PrintTo(CountdownCase const& c, std::ostream* out) {
  *out << c.name;
}

class SafetyCountdown : public ::testing::TestWithParam<CountdownCase> {};

TEST_P(SafetyCountdown, FiresThreatsAtEveryMapAndTheEndAfterTheCooldown) {
  CountdownCase const& c = GetParam();
  Quelda::IR::SafetyCountdown countdown;
  ASSERT_EQ(c.levels.size(), c.events.size());
  for (std::size_t k = 0; k < c.levels.size(); ++k)
    EXPECT_EQ(countdown.next(c.levels[k], c.cooldown), c.events[k]) << "map " << k;
}

constexpr auto kNone = PostProcess::DL_NO_DETECTION;
constexpr auto kLow = PostProcess::DL_LOW_THREAT;
constexpr auto kHigh = PostProcess::DL_HIGH_THREAT;
constexpr auto kGas = PostProcess::DL_NO_THREAT;

INSTANTIATE_TEST_SUITE_P(
    Cases, SafetyCountdown,
    ::testing::Values(CountdownCase{"LowLowThenQuiet",
                                    2,
                                    {kLow, kLow, kNone, kNone, kNone},
                                    {Event::lowThreat, Event::lowThreat, Event::none, Event::ended,
                                     Event::none}},
                      CountdownCase{"QuietFromTheStart", 2, {kNone, kNone}, {Event::none, Event::none}},
                      CountdownCase{"GasRestartsTheCooldown",
                                    3,
                                    {kHigh, kNone, kNone, kGas, kNone, kNone, kNone},
                                    {Event::highThreat, Event::none, Event::none, Event::noThreat,
                                     Event::none, Event::none, Event::ended}},
                      CountdownCase{"CooldownOfOne",
                                    1,
                                    {kLow, kHigh, kNone, kNone},
                                    {Event::lowThreat, Event::highThreat, Event::ended, Event::none}}),
    [](auto const& caseInfo) { return caseInfo.param.name; });

// One accumulation run: the alarm type, the flows, whether the accumulation period is over,
// and what the run does.
struct RunCase {
  unsigned faTrigger;
  float flowRate;
  float overallFlow;
  bool stopped;
  bool alarm;
  bool accumulationAlarm;
  bool finalize;
  bool imageFlag;
};

struct AlarmCase {
  std::string name;
  bool videoInAccumulationEvents;
  std::vector<RunCase> runs;
};

void PrintTo(AlarmCase const& c, std::ostream* out) {
  *out << c.name;
}

class EmissionsDecisions : public ::testing::TestWithParam<AlarmCase> {};

// The runs in order, each finalisation re-arming the alarm as the finalisation worker does.
TEST_P(EmissionsDecisions, AlarmAndFinaliseByAlarmType) {
  AlarmCase const& c = GetParam();
  const Quelda::IR::AlarmThresholds thresholds{1.0f, 10.0f, c.videoInAccumulationEvents};
  bool armed = true;
  bool pending = false;
  for (std::size_t k = 0; k < c.runs.size(); ++k) {
    RunCase const& r = c.runs[k];
    SCOPED_TRACE("run " + std::to_string(k));
    const auto alarms =
        Quelda::IR::emissionsAlarms(r.faTrigger, r.flowRate, r.overallFlow, thresholds, armed, pending);
    EXPECT_EQ(alarms.alarm, r.alarm);
    EXPECT_EQ(alarms.accumulationAlarm, r.accumulationAlarm);
    const auto finalisation = Quelda::IR::finalisationRequest(r.faTrigger, r.stopped, pending);
    EXPECT_EQ(finalisation.finalize, r.finalize);
    if (finalisation.finalize) {
      EXPECT_EQ(finalisation.imageFlag, r.imageFlag);
      armed = true;
    }
    // No run leaves an overall alarm waiting for a later one.
    EXPECT_FALSE(pending);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmissionsDecisions,
    ::testing::Values(
        // Type 2: the overall alarm disarms, finalises in the same run with the flag set; the
        // finalisation re-arms, so a later rise alarms again.
        AlarmCase{"OverallAlarmFinalisesAtOnce",
                  false,
                  {{2, 0.0f, 5.0f, false, false, false, false, false},
                   {2, 0.0f, 11.0f, false, false, true, true, true},
                   {2, 0.0f, 12.0f, false, false, true, true, true},
                   {2, 0.0f, 3.0f, true, false, false, true, false}}},
        AlarmCase{"OverallAlarmWithVideo", true, {{2, 0.0f, 11.0f, false, true, true, true, true}}},
        // Type 1: the alarm repeats at every run above the threshold; the period's end
        // finalises without the flag.
        AlarmCase{"MomentaryAlarmRepeats",
                  false,
                  {{1, 2.0f, 50.0f, false, true, false, false, false},
                   {1, 2.0f, 50.0f, false, true, false, false, false},
                   {1, 0.5f, 50.0f, false, false, false, false, false},
                   {1, 2.0f, 50.0f, true, true, false, true, false}}},
        // Type 0: no alarm; each period's end finalises with the flag.
        AlarmCase{"NoAlarm",
                  false,
                  {{0, 9.0f, 99.0f, false, false, false, false, false},
                   {0, 9.0f, 99.0f, true, false, false, true, true}}},
        // An unknown type neither alarms nor finalises.
        AlarmCase{"UnknownType", false, {{7, 9.0f, 99.0f, true, false, false, false, false}}},
        // The type switching from 2 to 1 right after an overall alarm: the alarm's run already
        // finalised, so the momentary type finalises at the period's end as usual.
        AlarmCase{"SwitchFromOverallToMomentary",
                  false,
                  {{2, 0.0f, 11.0f, false, false, true, true, true},
                   {1, 0.0f, 0.0f, false, false, false, false, false},
                   {1, 0.0f, 0.0f, true, false, false, true, false}}}),
    [](auto const& caseInfo) { return caseInfo.param.name; });

}  // namespace
