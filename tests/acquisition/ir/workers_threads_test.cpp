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

#include "IRWorkers.hpp"
#include "small_map_workers.hpp"

namespace {

using Quelda::SM::IRContext;
using namespace Quelda::test;

constexpr unsigned kRounds = 4;

TEST(WorkerThreads, WorkersResetsAndSettersOnOneAlgorithmObjectRunAtOnce) {
  Quelda::Config config("");
  config.emissionsClassifier.numThresholdFrames = 2;
  config.faTrigger = Quelda::Config::FA_TRIGGER_OVERALL;
  config.faOverallThresh = -1.0f;  // every run alarms and finalises, so the finalisation runs too
  SmallMapWorkers rig(config);
  auto& host = rig.host;
  auto context = rig.context;
  IRContext& c = *context;
  rig.fillMaps(0u, 0.0f);
  if (HasFatalFailure()) return;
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
}

}  // namespace
