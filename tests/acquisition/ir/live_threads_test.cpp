// The live IR sub-machine with its real frame loop and workers, and the visible views drawing
// its maps (mock-up frames from the heat map, no camera), on the simulators: a calm scene, a
// plume that raises a threat, then a calibration and frames after it. Run under
// ThreadSanitizer, which reports any unordered access to the shared maps; the frame rate is
// slow enough for the sanitizer's pace.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include "ir_rig.hpp"
#include "quelda/acquisition/VISSubsystem.hpp"

namespace IRTest {
namespace {

using Clock = std::chrono::steady_clock;

::testing::Environment* const kNamespaces = ::testing::AddGlobalTestEnvironment(new PrivateMedia(true));

// The calm scene until the test switches the plume on; the plume counts its own frames.
class PlumeOnRequest : public SimCam::FrameSource {
public:
  explicit PlumeOnRequest(std::string const& word) {
    SimScene::SceneConfig calm;
    calm.seed = 7;
    SimScene::SceneConfig plume = calm;
    plume.plume.enabled = true;
    plume.plume.x = 120;
    plume.plume.y = 80;
    plume.plume.radius = 30;
    plume.plume.depth = 10.0f;
    plume.plume.flicker = 0.25f;  // the detection sees the gas by its flicker
    std::string error;
    _calm = SimCam::makeSceneSource(calm, word, &error);
    _plume = SimCam::makeSceneSource(plume, word, &error);
  }
  bool render(SimCam::FrameLayout const& layout, std::uint64_t sequence, std::uint8_t* dst) override {
    const std::uint64_t from = _from.load();
    if (sequence < from) return _calm->render(layout, sequence, dst);
    return _plume->render(layout, sequence - from, dst);
  }
  // From the camera's next frame on.
  void switchOn(std::uint64_t nextFrame) { _from = nextFrame; }

private:
  std::atomic<std::uint64_t> _from{std::numeric_limits<std::uint64_t>::max()};
  std::unique_ptr<SimCam::FrameSource> _calm, _plume;
};

TEST(LiveThreads, FrameLoopWorkersAndViewsThroughAPlumeAndACalibration) {
  IR_REQUIRE_PRIVATE_MEDIA();
  const bool visDeviceOk = false;  // the views draw mock-ups of the heat map
  PlumeOnRequest* scene = nullptr;
  RigOptions options;
  options.framesPerSecond = 4.0;
  options.framePeriod = std::chrono::microseconds(250000);
  options.source = [&scene](std::string const& word) {
    auto source = std::make_unique<PlumeOnRequest>(word);
    scene = source.get();
    return source;
  };
  options.configure = [](Quelda::Config& config) {
    config.safetyCooldownInterval = 5;
    config.emissionsDetection = {8, 8};
    config.emissionsClassifier.numThresholdFrames = 4;
  };
  Rig rig(options);
  ASSERT_NE(scene, nullptr);
  auto& host = rig.host;
  const SimScene::Ambient ambient;
  host.sensorData->relativeHumidity = ambient.relativeHumidity;
  host.sensorData->pressure = ambient.pressure;
  host.sensorData->tAmb = ambient.tAmb;
  host.sensorData->windSpeed = ambient.windSpeed;
  host.sensorData->windDirection = ambient.windDirection;
  host.tcompData->range = ambient.tcompRange;
  host.tcompData->value = ambient.tcompValue;
  std::filesystem::create_directories(rig.root + "emissions/");

  Quelda::Config& config = rig.config;
  const Quelda::FrameConfig visFrame{config.visWidth, config.visHeight, config.visWidth,
                                     config.visWidth * config.visHeight};
  auto vis = std::make_shared<Quelda::SM::VISSubsystem>(
      Quelda::SM::QueldaSM::key(), visDeviceOk, std::weak_ptr<KRL::IVideoDevice>(), visFrame,
      host.irFrameConfig, rig.recorder, rig.flowLogger, host.obHeatMapImage, host.safetyMap,
      host.emissionsMap, host.longTermEmissionsMap, host.flowRate, host.lastOverallFlow,
      host.badPixelsOverlay, host.hotSpotsMap, host.viewMapGuards, host.startBITEvent, host.operationalEvent,
      host.criticalErrorEvent, host.emissionsImageEvent, config, host.snapshotRequest,
      host.emissionsImageFlag, rig.root, 5, host.statusFlags, host.statusText);
  host.watch("visBitDone", vis->bitDoneEvent);
  host.adopt("VIsProcessing", vis);

  auto& journal = rig.journal();
  ASSERT_TRUE(rig.runToRoutine());
  ASSERT_TRUE(journal.waitFor("visBitDone", 1, std::chrono::seconds(30)));
  ASSERT_TRUE(
      journal.waitFor("frameProcessed", journal.count("frameProcessed") + 20, std::chrono::seconds(60)));

  // The plume: a threat from the safety-map worker while the views draw its map.
  scene->switchOn(rig.node->framesProduced());
  const auto threat = [&journal] {
    return journal.count("lowThreatEvent") + journal.count("highThreatEvent") > 0;
  };
  const auto until = Clock::now() + std::chrono::seconds(90);
  while (!threat() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(threat()) << "no threat from the plume";

  // A calibration, and frames after it.
  rig.context().nucRequest->fire();
  ASSERT_TRUE(journal.waitFor("nucDone", 2, std::chrono::seconds(60)));
  ASSERT_TRUE(
      journal.waitFor("frameProcessed", journal.count("frameProcessed") + 10, std::chrono::seconds(60)));
  EXPECT_EQ(journal.count("criticalErrorEvent"), 0u);
}

}  // namespace
}  // namespace IRTest
