// The IR data-exchange operations on a constructed sub-machine: each operation with the
// values it takes and refuses, what it changes and what it answers; the two measurements'
// bounded waits.
#include <cmath>
#include <limits>

#include "ir_rig.hpp"

namespace IRTest {
namespace {

::testing::Environment* const kMedia = ::testing::AddGlobalTestEnvironment(new PrivateMedia);

using Quelda::Config;
using Quelda::SM::IRSubsystem;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct Row {
  std::string name;
  std::function<bool(IRSubsystem&)> call;
  bool result;
  std::function<bool(Rig&)> effect;  // true when the state after the call is the expected one
};

// What an accepted working distance leaves in the emissions classifier.
float pixelAreaAt(Rig& rig, float range) {
  const float side = range * rig.config.emissionsClassifier.ifov;
  return side * side;
}

std::vector<Row> table() {
  std::vector<Row> rows;
  auto add = [&rows](std::string name, std::function<bool(IRSubsystem&)> call, bool result,
                     std::function<bool(Rig&)> effect) {
    rows.push_back({std::move(name), std::move(call), result, std::move(effect)});
  };
  // Ranges: finite positive distances reach all three objects; the rest change nothing.
  add(
      "setRange 35", [](IRSubsystem& ir) { return ir.setRange(35.0f); }, true,
      [](Rig& rig) { return rig.context().emissionsClassifier->pixelArea() == pixelAreaAt(rig, 35.0f); });
  for (float refused : {kNaN, kInf, -kInf, 0.0f, -5.0f})
    add(
        "setRange " + std::to_string(refused), [refused](IRSubsystem& ir) { return ir.setRange(refused); },
        false,
        [](Rig& rig) { return rig.context().emissionsClassifier->pixelArea() == pixelAreaAt(rig, 35.0f); });
  // Motion mask: sensitivities 0 to 3 are passed on, 4 is refused; masking on and off.
  for (unsigned s : {2u, 0u, 3u, 1u})
    add(
        "setMotionMaskSensitivity " + std::to_string(s),
        [s](IRSubsystem& ir) { return ir.setMotionMaskSensitivity(s); }, true,
        [s](Rig& rig) { return rig.config.motionMask.sensitivity == s; });
  add(
      "setMotionMaskSensitivity 4", [](IRSubsystem& ir) { return ir.setMotionMaskSensitivity(4); }, false,
      [](Rig& rig) { return rig.config.motionMask.sensitivity == 1u; });
  for (bool on : {true, false, true})
    add(
        std::string("setMovementMaskStatus ") + (on ? "on" : "off"),
        [on](IRSubsystem& ir) { return ir.setMovementMaskStatus(on); }, true,
        [on](Rig& rig) { return rig.config.motionMask.enableMovementMask == on; });
  // Alarm types 0 to 2 write their members; type 3 writes nothing.
  add(
      "setFATrigger 1", [](IRSubsystem& ir) { return ir.setFATrigger(1, 2.5f, 30); }, true,
      [](Rig& rig) {
        return rig.config.faTrigger == Config::FA_TRIGGER_MOMENTARY && rig.config.faMomentaryThresh == 2.5f &&
               rig.config.faDuration == 30u;
      });
  add(
      "setFATrigger 2", [](IRSubsystem& ir) { return ir.setFATrigger(2, 7.0f, 60); }, true,
      [](Rig& rig) {
        return rig.config.faTrigger == Config::FA_TRIGGER_OVERALL && rig.config.faOverallThresh == 7.0f &&
               rig.config.faDuration == 60u && rig.config.faMomentaryThresh == 2.5f;
      });
  add(
      "setFATrigger 3", [](IRSubsystem& ir) { return ir.setFATrigger(3, 9.0f, 90); }, false,
      [](Rig& rig) {
        return rig.config.faTrigger == Config::FA_TRIGGER_OVERALL && rig.config.faOverallThresh == 7.0f &&
               rig.config.faDuration == 60u;
      });
  add(
      "setFATrigger 0", [](IRSubsystem& ir) { return ir.setFATrigger(0, 9.0f, 90); }, true,
      [](Rig& rig) {
        return rig.config.faTrigger == Config::FA_TRIGGER_OFF && rig.config.faOverallThresh == 7.0f &&
               rig.config.faDuration == 60u && rig.config.faMomentaryThresh == 2.5f;
      });
  // Accumulation length 5 to 1440 minutes.
  for (auto [minutes, accepted] : {std::pair{5u, true}, {1440u, true}, {4u, false}, {1441u, false}})
    add(
        "setEmissionsAccDuration " + std::to_string(minutes),
        [minutes = minutes](IRSubsystem& ir) { return ir.setEmissionsAccDuration(minutes); }, accepted,
        nullptr);
  // Safety parameters: all four in range or nothing.
  add(
      "setSafetyParams in range", [](IRSubsystem& ir) { return ir.setSafetyParams(50.0f, 2.0f, 200, 300); },
      true, nullptr);
  add(
      "setSafetyParams threshold too low",
      [](IRSubsystem& ir) { return ir.setSafetyParams(10.0f, 2.0f, 200, 300); }, false, nullptr);
  add(
      "setSafetyParams NaN multiplier",
      [](IRSubsystem& ir) { return ir.setSafetyParams(50.0f, kNaN, 200, 300); }, false, nullptr);
  // Inhibition: testing on and off, the picture's rotation, the ROI centre.
  for (bool on : {false, true})
    add(
        std::string("setInhibitTestingStatus ") + (on ? "on" : "off"),
        [on](IRSubsystem& ir) { return ir.setInhibitTestingStatus(on); }, true,
        [on](Rig& rig) { return rig.config.inhibition.enableInhibitTest == on; });
  for (bool rotate : {true, false})
    add(
        std::string("setRotVis ") + (rotate ? "on" : "off"),
        [rotate](IRSubsystem& ir) { return ir.setRotVis(rotate); }, true, nullptr);
  add(
      "setCenterCoord inside", [](IRSubsystem& ir) { return ir.setCenterCoord(400, 300); }, true,
      [](Rig& rig) {
        return rig.config.inhibition.roiCentX == 400u && rig.config.inhibition.roiCentY == 300u &&
               std::isinf(rig.context().roiTemperature.load());  // the warm-up value stays
      });
  add(
      "setCenterCoord outside", [](IRSubsystem& ir) { return ir.setCenterCoord(100000, 100000); }, false,
      [](Rig& rig) {
        return rig.config.inhibition.roiCentX == 400u && rig.config.inhibition.roiCentY == 300u;
      });
  add(
      "setHSThresh", [](IRSubsystem& ir) { return ir.setHSThresh(90.0f); }, true, nullptr);
  // Test-pixel recording: a second switch-on neither reopens nor fails.
  for (auto [status, active] : {std::pair{5u, true}, {5u, true}, {0u, false}, {0u, false}})
    add(
        "setInhibitROIRecordingStatus " + std::to_string(status),
        [status = status](IRSubsystem& ir) { return ir.setInhibitROIRecordingStatus(status); }, true,
        [active = active](Rig& rig) { return rig.ir->isInhibitROIRecordingActive() == active; });
  // The warm-up override fires the main machine's event.
  add(
      "warmupOverride", [](IRSubsystem& ir) { return ir.warmupOverride(); }, true,
      [](Rig& rig) { return rig.journal().count("warmupDoneEvent") == 1u; });
  return rows;
}

TEST(DataExchange, EveryOperationAcceptsRefusesAndChangesAsListed) {
  IR_REQUIRE_PRIVATE_MEDIA();
  RigOptions options;
  options.framesPerSecond = 0;  // the sub-machine is not started
  Rig rig(options);
  ASSERT_TRUE(rig.context().resourcesReady);
  for (Row const& row : table()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.call(*rig.ir), row.result);
    if (row.effect) {
      EXPECT_TRUE(row.effect(rig));
    }
  }
}

// Before the warm-up the temperature is +infinity and the frame rate 0, at once; a value that
// stays NaN (a new ROI centre, a new entry into Routine without frames) is answered with NaN
// once the bounded wait is over, not waited for for ever.
TEST(DataExchange, MeasurementsAnswerAtOnceOrNaNAfterTheBoundedWait) {
  IR_REQUIRE_PRIVATE_MEDIA();
  RigOptions options;
  options.framesPerSecond = 0;
  Rig rig(options);
  EXPECT_TRUE(std::isinf(rig.ir->getTemp()));
  EXPECT_EQ(rig.ir->getFrameRate(), 0.0f);
  struct Case {
    char const* name;
    Quelda::PublishedFloat& value;
    std::function<float()> read;
  };
  for (Case const& c :
       {Case{"getTemp", rig.context().roiTemperature, [&] { return rig.ir->getTemp(); }},
        Case{"getFrameRate", rig.context().irFrameRate, [&] { return rig.ir->getFrameRate(); }}}) {
    SCOPED_TRACE(c.name);
    c.value = kNaN;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(std::isnan(c.read()));
    EXPECT_GE(std::chrono::steady_clock::now() - start, Quelda::kPublishedValueWait);
    // A value published while the caller waits is answered.
    std::thread publisher([&c] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      c.value = 21.5f;
    });
    EXPECT_EQ(c.read(), 21.5f);
    publisher.join();
  }
}

}  // namespace
}  // namespace IRTest
