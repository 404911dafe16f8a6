// The detection workers live on the simulators: a calm scene with an object moving through
// both bands raises nothing; a growing plume raises low then high threat, the overall-flow
// alarm and the emissions image; its end raises the safety-ended event after the cooldown.
#include <atomic>
#include <limits>

#include "ir_rig.hpp"

namespace IRTest {
namespace {

::testing::Environment* const kMedia = ::testing::AddGlobalTestEnvironment(new PrivateMedia);

using Clock = std::chrono::steady_clock;

// The calm scene, or a plume the test switches on: a weak one, then a strong one. Each plume
// counts its own frames from the frame it appears at.
class SwitchedPlume : public SimCam::FrameSource {
public:
  enum Phase { calm, weak, strong };
  SwitchedPlume(std::string const& word, SimScene::SceneConfig const& calmScene,
                SimScene::SceneConfig const& weakScene, SimScene::SceneConfig const& strongScene) {
    std::string error;
    _sources[calm] = SimCam::makeSceneSource(calmScene, word, &error);
    _sources[weak] = SimCam::makeSceneSource(weakScene, word, &error);
    _sources[strong] = SimCam::makeSceneSource(strongScene, word, &error);
  }
  bool render(SimCam::FrameLayout const& layout, std::uint64_t sequence, std::uint8_t* dst) override {
    const std::uint64_t state = _state.load();
    const auto phase = static_cast<Phase>(state & 3);
    const std::uint64_t from = state >> 2;
    if (phase == calm || sequence < from) return _sources[calm]->render(layout, sequence, dst);
    return _sources[phase]->render(layout, sequence - from, dst);
  }
  // From the camera's next frame on.
  void switchTo(Phase phase, std::uint64_t nextFrame) { _state = nextFrame << 2 | phase; }

private:
  std::atomic<std::uint64_t> _state{calm};
  std::unique_ptr<SimCam::FrameSource> _sources[3];
};

SimScene::SceneConfig calmScene() {
  SimScene::SceneConfig scene;
  scene.seed = 7;
  scene.object.enabled = true;  // the negative control: movement in both bands is no gas
  return scene;
}

SimScene::SceneConfig plumeScene(float depth) {
  SimScene::SceneConfig scene;
  scene.seed = 7;
  scene.plume.enabled = true;
  scene.plume.x = 120;
  scene.plume.y = 80;
  scene.plume.radius = 30;
  scene.plume.depth = depth;
  scene.plume.flicker = 0.25f;  // the detection sees the gas by its flicker
  return scene;
}

constexpr std::uint32_t kCooldown = 5;
// Degrees of in-band cooling: the weak plume gives a low threat and never a high one
// (3.5 degrees give no threat, 6.5 a high one), the strong one a high threat.
constexpr float kWeakPlume = 5.0f;
constexpr float kStrongPlume = 10.0f;

// First time `name` fired at or after `since`; Clock::time_point::max() if never.
Clock::time_point firstAfter(Quelda::SM::EventJournal const& journal, std::string const& name,
                             Clock::time_point since) {
  for (auto const& e : journal.entries())
    if (e.name == name && e.at >= since) return e.at;
  return Clock::time_point::max();
}

unsigned countAfter(Quelda::SM::EventJournal const& journal, std::string const& name,
                    Clock::time_point since) {
  unsigned n = 0;
  for (auto const& e : journal.entries()) n += (e.name == name && e.at >= since) ? 1 : 0;
  return n;
}

TEST(Workers, CalmSceneRaisesNothingAndAPlumeRaisesTheThreatsTheAlarmAndTheEndOfDetection) {
  IR_REQUIRE_PRIVATE_MEDIA();
  SwitchedPlume* scene = nullptr;
  RigOptions options;
  options.scene = calmScene();
  options.source = [&scene](std::string const& word) {
    auto source =
        std::make_unique<SwitchedPlume>(word, calmScene(), plumeScene(kWeakPlume), plumeScene(kStrongPlume));
    scene = source.get();
    return source;
  };
  options.configure = [](Quelda::Config& config) {
    config.safetyCooldownInterval = kCooldown;
    config.emissionsDetection = {8, 8};
    config.emissionsClassifier.numThresholdFrames = 4;
    config.faTrigger = Quelda::Config::FA_TRIGGER_OVERALL;
    config.faOverallThresh = 0.0f;
  };
  Rig rig(options);
  ASSERT_NE(scene, nullptr);
  // The readings the scene was made with, and the flow log's folder.
  const SimScene::Ambient ambient;
  Quelda::SensorData& sensors = *rig.host.sensorData;
  sensors.relativeHumidity = ambient.relativeHumidity;
  sensors.pressure = ambient.pressure;
  sensors.tAmb = ambient.tAmb;
  sensors.windSpeed = ambient.windSpeed;
  sensors.windDirection = ambient.windDirection;
  rig.host.tcompData->range = ambient.tcompRange;
  rig.host.tcompData->value = ambient.tcompValue;
  std::filesystem::create_directories(rig.root + "emissions/");
  auto& journal = rig.journal();
  ASSERT_TRUE(rig.runToRoutine());

  // The calm scene, long past every warm-up: no threat, no alarm, no image.
  const unsigned calmFrames = 70;
  ASSERT_TRUE(journal.waitFor("frameProcessed", journal.count("frameProcessed") + calmFrames,
                              std::chrono::seconds(40)));
  for (char const* name : {"lowThreatEvent", "highThreatEvent", "noThreatEvent", "safetyEndedEvent",
                           "emissionsAlarmEvent", "emissionsAccAlarmEvent", "emissionsImageEvent"})
    EXPECT_EQ(journal.count(name), 0u) << name << " in the calm scene";
  EXPECT_TRUE(rig.host.emissionsAlarmArmed);

  // A weak plume: low threat, and no high threat; then a strong one: high threat.
  const auto plumeOn = Clock::now();
  scene->switchTo(SwitchedPlume::weak, rig.node->framesProduced());
  ASSERT_TRUE(journal.waitFor("lowThreatEvent", 1, std::chrono::seconds(40)));
  ASSERT_TRUE(
      journal.waitFor("frameProcessed", journal.count("frameProcessed") + 20, std::chrono::seconds(20)));
  EXPECT_EQ(journal.count("highThreatEvent"), 0u) << "a high threat from the weak plume";
  scene->switchTo(SwitchedPlume::strong, rig.node->framesProduced());
  ASSERT_TRUE(journal.waitFor("highThreatEvent", 1, std::chrono::seconds(40)));
  // The gas raises the overall-flow alarm, which finalises the emissions image with its flag
  // set at once; the finalisation re-arms the alarm.
  EXPECT_TRUE(journal.waitFor("emissionsAccAlarmEvent", 1, std::chrono::seconds(20)));
  EXPECT_TRUE(journal.waitFor("emissionsImageEvent", 1, std::chrono::seconds(10)));
  EXPECT_TRUE(rig.host.emissionsImageFlag);
  EXPECT_LE(firstAfter(journal, "emissionsAccAlarmEvent", plumeOn),
            firstAfter(journal, "emissionsImageEvent", plumeOn));

  // The plume is gone: after the cooldown the detection ends, once.
  scene->switchTo(SwitchedPlume::calm, 0);
  ASSERT_TRUE(journal.waitFor("safetyEndedEvent", 1, std::chrono::seconds(30)));
  const auto ended = firstAfter(journal, "safetyEndedEvent", plumeOn);
  Clock::time_point lastThreat{};
  for (auto const& e : journal.entries())
    if ((e.name == "lowThreatEvent" || e.name == "highThreatEvent" || e.name == "noThreatEvent") &&
        e.at < ended)
      lastThreat = std::max(lastThreat, e.at);
  EXPECT_GE(countAfter(journal, "frameProcessed", lastThreat) - countAfter(journal, "frameProcessed", ended),
            kCooldown)
      << "frames between the last gas and the end of detection";
  ASSERT_TRUE(
      journal.waitFor("frameProcessed", journal.count("frameProcessed") + 10, std::chrono::seconds(10)));
  for (char const* name : {"lowThreatEvent", "highThreatEvent", "noThreatEvent"})
    EXPECT_EQ(countAfter(journal, name, ended), 0u) << name << " after the end";
  EXPECT_EQ(journal.count("safetyEndedEvent"), 1u);
  EXPECT_EQ(journal.count("criticalErrorEvent"), 0u);
}

}  // namespace
}  // namespace IRTest

namespace IRTest {
namespace {

// Holds whoever fires the event it listens to until opened; counts the firings it held.
class Gate : public TARN::ITriggerable {
public:
  void trigger(std::weak_ptr<TARN::Trigger>) override {
    std::unique_lock<std::mutex> lock(_mutex);
    ++_entered;
    _changed.notify_all();
    _changed.wait(lock, [this] { return _open; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(_mutex);
    _open = true;
    _changed.notify_all();
  }
  unsigned entered() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _entered;
  }
  bool waitEntered(unsigned n) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, std::chrono::seconds(20), [&] { return _entered >= n; });
  }

private:
  mutable std::mutex _mutex;
  std::condition_variable _changed;
  bool _open = false;
  unsigned _entered = 0;
};

// The emissions-map worker held inside its alarm: the frames' aggregated triggers keep
// coming and are dropped, not queued; once released it runs again only on new frames.
TEST(Workers, ABusyWorkerSkipsFramesInsteadOfQueuingThem) {
  IR_REQUIRE_PRIVATE_MEDIA();
  RigOptions options;
  options.configure = [](Quelda::Config& config) {
    config.emissionsDetection = {8, 8};
    config.faTrigger = Quelda::Config::FA_TRIGGER_OVERALL;
    config.faOverallThresh = -1.0f;  // every armed run alarms
  };
  Rig rig(options);
  std::filesystem::create_directories(rig.root + "emissions/");
  auto gate = std::make_shared<Gate>();
  rig.host.emissionsAccAlarmEvent->addListener(gate);
  rig.host.watch("emissionsAccTrigger", rig.context().emissionsAccTrigger);
  struct Opener {
    std::shared_ptr<Gate> gate;
    ~Opener() { gate->open(); }  // never leave a worker held at the end
  } opener{gate};
  auto& journal = rig.journal();
  ASSERT_TRUE(rig.runToRoutine());

  ASSERT_TRUE(gate->waitEntered(1));
  const unsigned held = journal.count("emissionsAccTrigger");
  ASSERT_TRUE(journal.waitFor("emissionsAccTrigger", held + 5, std::chrono::seconds(20)));
  EXPECT_EQ(gate->entered(), 1u) << "a run started while the worker was busy";

  gate->open();
  const unsigned released = journal.count("emissionsAccTrigger");
  ASSERT_TRUE(journal.waitFor("emissionsAccTrigger", released + 3, std::chrono::seconds(20)));
  ASSERT_TRUE(gate->waitEntered(2));
  // Runs after the release come from the triggers after it, not from the five dropped ones.
  EXPECT_LE(gate->entered(), 1u + (journal.count("emissionsAccTrigger") - released));
  EXPECT_EQ(journal.count("criticalErrorEvent"), 0u);
}

}  // namespace
}  // namespace IRTest
