// The three map families of PostProcess called from their own workers at once, with resets
// and Web-UI setters from further threads: each family's lock keeps its state consistent.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "algo_test_support.hpp"
#include "quelda/algo/PostProcess.hpp"

namespace {

using namespace algo_tests;
using Quelda::Algo::PostProcess;

using PostProcessThreads = ThreadsFixture;

// A small map: the locks are what matters here. 32 x 32 pixels of 10 cm hold the 25-pixel
// high-threat window.
constexpr FrameConfig kSmallMap{32, 32, 32, 32 * 32 * 4};
constexpr unsigned kSmallPixels = 32 * 32;

TEST_P(PostProcessThreads, FamiliesResetsAndSettersRunAtOnce) {
  PostProcess post(kSmallMap, Quelda::Config::_defaultPostprocCfg, 20.0f, false);
  ASSERT_TRUE(post.isInitialized());
  ASSERT_EQ(post.resetEmissionsMap(), 0);
  auto ones = deviceCopy(std::vector<unsigned>(kSmallPixels, 1));
  auto zeros = deviceCopy(std::vector<unsigned>(kSmallPixels, 0));
  auto concentration = deviceCopy(std::vector<float>(kSmallPixels, 150.0f));
  auto noGas = deviceCopy(std::vector<float>(kSmallPixels, 0.0f));
  auto safetyMap = deviceBuffer<unsigned>(kSmallPixels);
  auto emissionsMap = deviceBuffer<unsigned>(kSmallPixels);
  auto longTerm = deviceBuffer<unsigned>(kSmallPixels);
  auto overlay = deviceBuffer<unsigned>(kSmallPixels);
  constexpr unsigned kRounds = 2;

  std::thread safety([&] {
    for (unsigned k = 0; k < kRounds; ++k) {
      // Every other map without gas: the window tests are slow under ThreadSanitizer.
      const bool gas = k % 2 == 0;
      PostProcess::DetectionLevel level = PostProcess::DL_NO_DETECTION;
      EXPECT_EQ(post.genSafetyDetectionMap(ones.get(), zeros.get(), true, ones.get(),
                                           (gas ? concentration : noGas).get(), safetyMap.get(), &level),
                0);
      // Whatever the setters did meanwhile, a map full of strong gas is a high threat.
      EXPECT_EQ(level, gas ? PostProcess::DL_HIGH_THREAT : PostProcess::DL_NO_DETECTION);
    }
  });
  std::thread emissions([&] {
    for (unsigned k = 0; k < kRounds; ++k) {
      EXPECT_EQ(post.genEmissionsDetectionMap(nullptr, zeros.get(), false, ones.get(), emissionsMap.get()), 0);
      EXPECT_EQ(post.accumulateLELmMaps(concentration.get(), nullptr), 0);
      EXPECT_EQ(post.finalizeEmissionsMap(longTerm.get()), 0);
      EXPECT_EQ(post.resetLongTermEmissionsMap(), 0);
    }
  });
  std::thread badPixels([&] {
    for (unsigned k = 0; k < kRounds; ++k) EXPECT_EQ(post.genBadPixelsOverlayMap(ones.get(), overlay.get()), 0);
  });
  std::thread webUi([&] {
    for (unsigned k = 0; k < kRounds; ++k) {
      EXPECT_EQ(post.setRange(k % 2 ? 20.0f : 25.0f), 0);
      EXPECT_EQ(post.setSafetyParams(50.0f, 2.0f, 400, k % 2 ? 250 : 200), 0);
      EXPECT_EQ(post.setLongTermEmissionsDration(60), 0);
      EXPECT_EQ(post.resetEmissionsMap(), 0);
    }
  });
  for (std::thread* t : {&safety, &emissions, &badPixels, &webUi}) t->join();
  EXPECT_EQ(download(overlay.get(), kSmallPixels), std::vector<unsigned>(kSmallPixels, 0));
}

GPU_INSTANTIATE_STREAM_MODES(PostProcessThreads);

}  // namespace
