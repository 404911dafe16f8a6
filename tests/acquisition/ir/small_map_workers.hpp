// The IR detection workers' context on a small map, wired to a test host as the sub-machine
// wires it, for tests that run the workers by hand.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "IRContext.hpp"
#include "quelda/test/QueldaSM.hpp"

namespace Quelda::test {

constexpr unsigned kSide = 32;
constexpr unsigned kPixels = kSide * kSide;

template <class T>
std::shared_ptr<T> deviceFilled(T value) {
  std::vector<T> host(kPixels, value);
  T* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, kPixels * sizeof(T)), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(p, host.data(), kPixels * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  return std::shared_ptr<T>(p, [](T* q) { (void)cudaFree(q); });
}

// A scratch folder as the storage root, the host (whose maps take the geometry of a raw frame
// twice as wide as the map), the host's maps and events, and the workers' own done events.
// `config` must outlive it; set what the test needs before constructing.
class SmallMapWorkers {
public:
  explicit SmallMapWorkers(Config& config)
      : folder(makeFolder()),
        flowLogger(std::make_shared<FlowEstimationLogger>(folder + "emissions/")),
        host(FrameConfig{2 * kSide, kSide, 2 * kSide, 2 * kSide * kSide * 2}),
        context(std::make_shared<SM::IRContext>(config, host.snapshotRequest, host.flowRate,
                                                host.lastOverallFlow, host.emissionsAlarmArmed,
                                                host.emissionsImageFlag, folder)) {
    SM::IRContext& c = *context;
    c.map = map;
    c.mapPixels = kPixels;
    c.flowLogger = flowLogger;
    c.sensorData = host.sensorData;
    c.safetyMap = host.safetyMap;
    c.emissionsMap = host.emissionsMap;
    c.longTermEmissionsMap = host.longTermEmissionsMap;
    c.badPixelsOverlay = host.badPixelsOverlay;
    c.viewMapGuards = host.viewMapGuards;
    for (auto [mine, name] : {std::pair{&c.criticalErrorEvent, "criticalErrorEvent"},
                              {&c.lowThreatEvent, "lowThreatEvent"},
                              {&c.highThreatEvent, "highThreatEvent"},
                              {&c.noThreatEvent, "noThreatEvent"},
                              {&c.safetyEndedEvent, "safetyEndedEvent"},
                              {&c.emissionsAlarmEvent, "emissionsAlarmEvent"},
                              {&c.emissionsAccAlarmEvent, "emissionsAccAlarmEvent"},
                              {&c.emissionsImageEvent, "emissionsImageEvent"}})
      *mine = host.event(name);
    for (auto* own : {&c.emissionsDetectionDone, &c.finalizeEmissions, &c.safetyDetectionDone,
                      &c.motionMaskDone, &c.frameProcessed})
      *own = std::make_shared<TARN::Event>();
  }
  ~SmallMapWorkers() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }

  // The detection maps, quiet but for the safety gas mask and the concentration given, and
  // the two algorithm objects the map workers use.
  void fillMaps(unsigned gas, float concentration) {
    SM::IRContext& c = *context;
    c.badPxlsMap = deviceFilled(1u);
    c.validContrastMask = deviceFilled(1u);
    c.motionMaskMap = deviceFilled(0u);
    c.safetyGasMask = deviceFilled(gas);
    c.emissionsMask = deviceFilled(0u);
    c.concentrationMap = deviceFilled(concentration);
    c.emissionsConcentration = deviceFilled(0.0f);
    c.emissionsStrength = deviceFilled(100.0f);
    c.postProcess = std::make_shared<Algo::PostProcess>(map, c.config.postProcess, 20.0f, false);
    c.emissionsClassifier = std::make_shared<Algo::EmissionsClassifier>(map, c.config.emissionsClassifier,
                                                                        20.0f, c.badPxlsMap, false);
    ASSERT_TRUE(c.postProcess->isInitialized());
    ASSERT_TRUE(c.emissionsClassifier->isInitialized());
    c.emissionsDetectionReady = true;
  }

  const FrameConfig map{kSide, kSide, kSide, kPixels * 4};
  std::string folder;                                // the storage root, held by reference
  std::shared_ptr<FlowEstimationLogger> flowLogger;  // the context holds it weakly
  SM::QueldaSM host;
  std::shared_ptr<SM::IRContext> context;

private:
  static std::string makeFolder() {
    char pattern[] = "/tmp/ir_workers_XXXXXX";
    EXPECT_NE(::mkdtemp(pattern), nullptr);
    const std::string folder = std::string(pattern) + "/";
    std::filesystem::create_directories(folder + "emissions/");
    return folder;
  }
};

}  // namespace Quelda::test
