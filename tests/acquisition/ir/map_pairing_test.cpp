// The safety-map and emissions-accumulation workers behind their aggregated triggers, by hand
// on a small map: a frame whose done event never comes, or comes late, costs that frame's
// maps and no more; the next frames pair their own maps again.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "IRWorkers.hpp"
#include "small_map_workers.hpp"

namespace {

using Quelda::SM::IRContext;
using namespace Quelda::test;

// Runs a worker on the firing thread, as its transition would on its own.
class RunOnFiring : public TARN::ITriggerable {
public:
  explicit RunOnFiring(std::function<void()> worker) : _worker(std::move(worker)) {}
  void trigger(std::weak_ptr<TARN::Trigger>) override { _worker(); }

private:
  std::function<void()> _worker;
};

// One done event of a frame: which, and the frame its maps belong to (0: this frame).
enum Member { ED, SD, MM, FP };

struct Step {
  Member member;
  unsigned frame;
};

struct PairingCase {
  char const* name;
  std::vector<std::vector<Step>> frames;  // the done events of each frame, in order
  std::vector<unsigned> safetyMaps;       // frames whose safety map was made
  std::vector<unsigned> emissionsMaps;    // frames whose emissions were accumulated
};

void PrintTo(PairingCase const& c, std::ostream* out) {
  *out << c.name;
}

const std::vector<Step> kWhole{{ED, 0}, {SD, 0}, {MM, 0}, {FP, 0}};

std::vector<Step> without(Member lost) {
  std::vector<Step> out;
  for (Step const& s : kWhole)
    if (s.member != lost) out.push_back(s);
  return out;
}

class MapPairing : public ::testing::TestWithParam<PairingCase> {};

TEST_P(MapPairing, EveryMapJoinsTheMapsOfOneFrame) {
  PairingCase const& p = GetParam();
  Quelda::Config config("");
  config.motionMask.enableMovementMask = false;
  config.faTrigger = Quelda::Config::FA_TRIGGER_MOMENTARY;
  config.faMomentaryThresh = -1.0f;  // every accumulation raises the momentary alarm
  SmallMapWorkers rig(config);
  auto& host = rig.host;
  auto context = rig.context;
  IRContext& c = *context;
  c.safetyMapTrigger = std::make_shared<TARN::AggregatedTrigger>(c.frameProcessed, c.motionMaskDone);
  c.safetyMapTrigger->addTrigger(c.safetyDetectionDone);
  c.emissionsAccTrigger =
      std::make_shared<TARN::AggregatedTrigger>(c.emissionsDetectionDone, c.motionMaskDone);
  // Gas everywhere, far above the thresholds: every safety map raises a threat event.
  rig.fillMaps(1u, 1.0e6f);
  if (HasFatalFailure()) return;

  auto safety = std::make_shared<RunOnFiring>(Quelda::SM::IRSubsysStates::Safety::MapGeneration(context));
  auto emissions =
      std::make_shared<RunOnFiring>(Quelda::SM::IRSubsysStates::Emissions::MapGeneration(context));
  c.safetyMapTrigger->addListener(safety);
  c.emissionsAccTrigger->addListener(emissions);

  auto safetyRuns = [&] {
    return host.journal().count("lowThreatEvent") + host.journal().count("highThreatEvent") +
           host.journal().count("noThreatEvent");
  };
  auto emissionsRuns = [&] { return host.journal().count("emissionsAlarmEvent"); };

  // Each frame: the frame loop's detection images, then the done events, each after its
  // producer has numbered its maps. A run is counted for the frame it happens in, and only
  // at the frame's last event that completes the set.
  std::vector<unsigned> safetyMaps, emissionsMaps;
  for (unsigned k = 0; k < p.frames.size(); ++k) {
    const std::uint32_t n = c.detectionImagesReady();
    for (Step const& s : p.frames[k]) {
      const std::uint32_t of = s.frame == 0 ? n : s.frame;
      const unsigned safetyBefore = safetyRuns();
      const unsigned emissionsBefore = emissionsRuns();
      switch (s.member) {
        case ED:
          c.stamps.emissionsStrength = of;
          c.emissionsDetectionDone->fire();
          break;
        case SD:
          c.stamps.safetyMask = of;
          c.safetyDetectionDone->fire();
          break;
        case MM:
          c.stamps.motionMask = of;
          c.motionMaskDone->fire();
          break;
        case FP:
          c.stamps.quantified = of;
          c.frameProcessed->fire();
          break;
      }
      if (safetyRuns() > safetyBefore) {
        EXPECT_EQ(s.member, FP) << "a safety map of frame " << n << " before its frame was processed";
        safetyMaps.push_back(n);
      }
      if (emissionsRuns() > emissionsBefore) {
        EXPECT_EQ(s.member, MM) << "emissions of frame " << n << " before its motion mask";
        emissionsMaps.push_back(n);
      }
    }
  }
  EXPECT_EQ(safetyMaps, p.safetyMaps);
  EXPECT_EQ(emissionsMaps, p.emissionsMaps);
  EXPECT_EQ(host.journal().count("criticalErrorEvent"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    LostEvents, MapPairing,
    ::testing::Values(
        PairingCase{"AllEventsCome", {kWhole, kWhole, kWhole}, {1, 2, 3}, {1, 2, 3}},
        // A busy detector drops frame 2's frame-ready event.
        PairingCase{"SafetyDetectionDropped", {kWhole, without(SD), kWhole, kWhole}, {1, 3, 4}, {1, 2, 3, 4}},
        PairingCase{
            "EmissionsDetectionDropped", {kWhole, without(ED), kWhole, kWhole}, {1, 2, 3, 4}, {1, 3, 4}},
        // A failed motion mask fires nothing.
        PairingCase{"MotionMaskFailed", {kWhole, without(MM), kWhole, kWhole}, {1, 3, 4}, {1, 3, 4}},
        // A failed frame step skips the processed event.
        PairingCase{"FrameStepFailed", {kWhole, without(FP), kWhole, kWhole}, {1, 3, 4}, {1, 2, 3, 4}},
        // Frame 2's motion mask ends only during frame 3, whose own motion mask is dropped.
        PairingCase{"MotionMaskLate",
                    {kWhole, without(MM), {{ED, 0}, {SD, 0}, {MM, 2}, {FP, 0}}, kWhole, kWhole},
                    {1, 4, 5},
                    {1, 4, 5}}),
    [](::testing::TestParamInfo<PairingCase> const& p) { return std::string(p.param.name); });

}  // namespace
