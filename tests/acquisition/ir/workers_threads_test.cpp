// The emissions, finalisation, safety-map and bad-pixel workers on their own threads at
// once, with the frame loop's classifier resets and Web-UI setters from further threads:
// the algorithm objects' locks and the shared values keep it race-free (run under
// ThreadSanitizer; the whole sub-machine is too slow there, so its workers run by hand on a
// small map).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "IRContext.hpp"
#include "IRWorkers.hpp"
#include "quelda/test/QueldaSM.hpp"

namespace {

using Quelda::SM::IRContext;

constexpr unsigned kSide = 32;
constexpr unsigned kPixels = kSide * kSide;
constexpr unsigned kRounds = 4;

template <class T>
std::shared_ptr<T> deviceFilled(T value) {
  std::vector<T> host(kPixels, value);
  T* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, kPixels * sizeof(T)), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(p, host.data(), kPixels * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  return std::shared_ptr<T>(p, [](T* q) { (void)cudaFree(q); });
}

TEST(WorkerThreads, WorkersResetsAndSettersOnOneAlgorithmObjectRunAtOnce) {
  char pattern[] = "/tmp/ir_threads_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string folder = std::string(pattern) + "/";
  std::string root = folder;
  std::filesystem::create_directories(folder + "emissions/");

  // The host's maps take the geometry of a raw frame twice as wide as the map.
  Quelda::SM::QueldaSM host(Quelda::FrameConfig{2 * kSide, kSide, 2 * kSide, 2 * kSide * kSide * 2});
  Quelda::Config config("");
  config.emissionsClassifier.numThresholdFrames = 2;
  config.faTrigger = Quelda::Config::FA_TRIGGER_OVERALL;
  config.faOverallThresh = -1.0f;  // every run alarms and finalises, so the finalisation runs too
  auto logger = std::make_shared<Quelda::FlowEstimationLogger>(folder + "emissions/");
  auto context =
      std::make_shared<IRContext>(config, host.snapshotRequest, host.flowRate, host.lastOverallFlow,
                                  host.emissionsAlarmArmed, host.emissionsImageFlag, root);
  IRContext& c = *context;
  const Quelda::FrameConfig map{kSide, kSide, kSide, kPixels * 4};
  c.map = map;
  c.mapPixels = kPixels;
  c.flowLogger = logger;
  c.sensorData = host.sensorData;
  c.safetyMap = host.safetyMap;
  c.emissionsMap = host.emissionsMap;
  c.longTermEmissionsMap = host.longTermEmissionsMap;
  c.badPixelsOverlay = host.badPixelsOverlay;
  for (auto [mine, name] : {std::pair{&c.criticalErrorEvent, "criticalErrorEvent"},
                            {&c.lowThreatEvent, "lowThreatEvent"},
                            {&c.highThreatEvent, "highThreatEvent"},
                            {&c.noThreatEvent, "noThreatEvent"},
                            {&c.safetyEndedEvent, "safetyEndedEvent"},
                            {&c.emissionsAlarmEvent, "emissionsAlarmEvent"},
                            {&c.emissionsAccAlarmEvent, "emissionsAccAlarmEvent"},
                            {&c.emissionsImageEvent, "emissionsImageEvent"}})
    *mine = host.event(name);
  for (auto* own :
       {&c.emissionsDetectionDone, &c.finalizeEmissions, &c.safetyDetectionDone, &c.motionMaskDone})
    *own = std::make_shared<TARN::Event>();
  c.badPxlsMap = deviceFilled(1u);
  c.validContrastMask = deviceFilled(1u);
  c.motionMaskMap = deviceFilled(0u);
  c.safetyGasMask = deviceFilled(0u);
  c.emissionsMask = deviceFilled(0u);
  c.concentrationMap = deviceFilled(0.0f);
  c.emissionsConcentration = deviceFilled(0.0f);
  c.emissionsStrength = deviceFilled(100.0f);
  c.postProcess = std::make_shared<Quelda::Algo::PostProcess>(map, config.postProcess, 20.0f, false);
  c.emissionsClassifier = std::make_shared<Quelda::Algo::EmissionsClassifier>(map, config.emissionsClassifier,
                                                                              20.0f, c.badPxlsMap, false);
  ASSERT_TRUE(c.postProcess->isInitialized());
  ASSERT_TRUE(c.emissionsClassifier->isInitialized());
  c.emissionsDetectionReady = true;
  // Every map of one frame, so the map workers join them.
  for (auto* stamp :
       {&c.stamps.quantified, &c.stamps.safetyMask, &c.stamps.emissionsStrength, &c.stamps.motionMask})
    *stamp = 1;

  auto emissionsMap = Quelda::SM::IRSubsysStates::Emissions::MapGeneration(context);
  auto finalisation = Quelda::SM::IRSubsysStates::Emissions::MapFinalization(context);
  auto safetyMap = Quelda::SM::IRSubsysStates::Safety::MapGeneration(context);
  auto badPixels = Quelda::SM::IRSubsysStates::BadPixels::MapGeneration(context);
  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // the detector's strength (a temporal checkerboard, loud in one
                              // corner so that the rest is quiet), then the worker
    std::vector<float> strength(kPixels);
    for (unsigned k = 0; k < 2 * kRounds; ++k) {
      for (unsigned i = 0; i < kPixels; ++i) {
        const float amplitude = i % kSide < 8 && i / kSide < 8 ? 20.0f : 2.0f;
        strength[i] = 100.0f + ((i + i / kSide + k) % 2 == 0 ? amplitude : -amplitude);
      }
      ASSERT_EQ(cudaMemcpy(c.emissionsStrength.get(), strength.data(), kPixels * 4, cudaMemcpyHostToDevice),
                cudaSuccess);
      emissionsMap();
    }
  });
  threads.emplace_back([&] {
    for (unsigned k = 0; k < kRounds; ++k) finalisation();
  });
  threads.emplace_back([&] {
    for (unsigned k = 0; k < kRounds; ++k) {
      safetyMap();
      badPixels();
    }
  });
  threads.emplace_back([&] {  // the frame loop: a new hot-spots mask resets the classifier
    for (unsigned k = 0; k < kRounds; ++k) {
      EXPECT_EQ(c.emissionsClassifier->reset(), 0);
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {  // the Web UI: range, accumulation length, alarm type
    for (unsigned k = 0; k < kRounds; ++k) {
      const float range = 20.0f + static_cast<float>(k);
      EXPECT_EQ(c.emissionsClassifier->setPixelSizeByRange(range), 0);
      EXPECT_EQ(c.postProcess->setRange(range), 0);
      EXPECT_EQ(c.postProcess->setLongTermEmissionsDration(5 + k), 0);
      config.faTrigger =
          k % 2 == 0 ? Quelda::Config::FA_TRIGGER_MOMENTARY : Quelda::Config::FA_TRIGGER_OVERALL;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(host.journal().count("criticalErrorEvent"), 0u);
  EXPECT_GT(host.journal().count("emissionsImageEvent"), 0u);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

}  // namespace
