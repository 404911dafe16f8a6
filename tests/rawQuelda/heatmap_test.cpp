// rawQuelda's heat map and its own kernels against values computed here from their definitions.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "rawquelda/HeatMap.hpp"
#include "rawquelda/HeatMapKernels.hpp"

namespace {

using TVX::FrameConfig;
using TVX::Algo::HeatMap;

// Device copies of host data on the GPU runtime.
template <typename T>
T* toDevice(std::vector<T> const& host) {
  T* dev = nullptr;
  EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&dev), host.size() * sizeof(T) + 1), cudaSuccess);
  if (!host.empty()) cudaMemcpy(dev, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice);
  return dev;
}

template <typename T>
std::vector<T> toHost(T const* dev, size_t n) {
  std::vector<T> host(n);
  if (n) cudaMemcpy(host.data(), dev, n * sizeof(T), cudaMemcpyDeviceToHost);
  return host;
}

struct GreyCase {
  const char* name;
  unsigned raw;   // the 32-bit word; only its low 14 bits count
  float lo, hi;
  int expected;
};

class Mono8 : public ::testing::TestWithParam<GreyCase> {};

TEST_P(Mono8, MapsTheWindowThroughTheSigmoid) {
  auto const& c = GetParam();
  // Odd count, more than one block: every element is written, the one past the end is not.
  unsigned const n = 131;
  std::vector<unsigned> raw(n, c.raw);
  unsigned* in = toDevice(raw);
  std::vector<unsigned char> canary(n + 1, 0xAB);
  unsigned char* out = toDevice(canary);
  ASSERT_EQ(TVX::Algo::cuConvIR14toMono8(in, out, n, c.lo, c.hi, nullptr), 0);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  auto const grey = toHost(out, n + 1);
  for (unsigned i = 0; i < n; ++i) ASSERT_EQ(grey[i], c.expected) << "element " << i;
  EXPECT_EQ(grey[n], 0xAB) << "written past n";
  cudaFree(in);
  cudaFree(out);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Mono8,
    ::testing::Values(GreyCase{"AtTheCentre", 5000, 4744, 5256, 127}, GreyCase{"HalfWindowAbove", 5256, 4744, 5256, 254},
                      GreyCase{"HalfWindowBelow", 4744, 4744, 5256, 0}, GreyCase{"FarAbove", 16000, 0, 512, 255},
                      GreyCase{"FarBelow", 0, 10000, 10512, 0},
                      // Bits above the 14th are no part of the value.
                      GreyCase{"HighBitsIgnored", 0xFFFF0000u | 5000u, 4744, 5256, 127}),
    [](auto const& param) { return std::string(param.param.name); });

TEST(Kernels, ColourMapCoversTheFiveBandsAndRawToFloatKeeps16383) {
  // Values chosen so that u falls in each band: far below, centre and far above.
  std::vector<unsigned> raw{0u, 5000u, 16000u, 16383u};
  unsigned* in = toDevice(raw);
  unsigned char* colour = nullptr;
  float* floats = nullptr;
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&colour), raw.size() * 4), cudaSuccess);
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&floats), raw.size() * 4), cudaSuccess);
  ASSERT_EQ(TVX::Algo::cuConvIR14toHMap(in, colour, 3, 4744, 5256, nullptr), 0);
  ASSERT_EQ(TVX::Algo::cuRawDRSToFloat(in, floats, 4, nullptr), 0);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  auto const c = toHost(colour, 12);
  // u = 0: {0, 0, 0, 1}; u = 637 (centre): {0, 255, 128, 1}; u = 1275: {255, 255, 255, 1}.
  EXPECT_EQ(std::vector<unsigned char>(c.begin(), c.begin() + 4), (std::vector<unsigned char>{0, 0, 0, 1}));
  EXPECT_EQ(std::vector<unsigned char>(c.begin() + 4, c.begin() + 8), (std::vector<unsigned char>{0, 255, 128, 1}));
  EXPECT_EQ(std::vector<unsigned char>(c.begin() + 8, c.end()), (std::vector<unsigned char>{255, 255, 255, 1}));
  auto const f = toHost(floats, 4);
  EXPECT_EQ(f, (std::vector<float>{0.0f, 5000.0f, 16000.0f, 16383.0f}));
  // n = 0 launches nothing and succeeds.
  EXPECT_EQ(TVX::Algo::cuRawDRSToFloat(in, floats, 0, nullptr), 0);
  cudaFree(in);
  cudaFree(colour);
  cudaFree(floats);
}

// The colour map's five bands and the levels on both sides of each boundary. The level u is
// 1275 / (1 + e^-t); the raw value is chosen here (in double precision, well inside the level)
// and the four bytes expected follow from the band alone.
struct BandCase {
  const char* name;
  unsigned level;
  std::vector<unsigned char> colour;
};

class ColourBands : public ::testing::TestWithParam<BandCase> {};

TEST_P(ColourBands, LevelGivesItsBandsColour) {
  auto const& c = GetParam();
  constexpr float lo = 0.0f, hi = 16383.0f;
  unsigned raw = 16384;
  for (unsigned v = 0; v < 16384 && raw == 16384; ++v) {
    double const t = 12.0 * (v - lo) / (hi - lo) - 6.0;
    double const level = 1275.0 / (1.0 + std::exp(-t));
    if (level >= c.level + 0.2 && level <= c.level + 0.8) raw = v;
  }
  ASSERT_LT(raw, 16384u) << "no raw value gives level " << c.level;
  unsigned* in = toDevice(std::vector<unsigned>{raw});
  unsigned char* colour = nullptr;
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&colour), 4), cudaSuccess);
  ASSERT_EQ(TVX::Algo::cuConvIR14toHMap(in, colour, 1, lo, hi, nullptr), 0);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(toHost(colour, 4), c.colour) << "raw " << raw;
  cudaFree(in);
  cudaFree(colour);
}

INSTANTIATE_TEST_SUITE_P(Table, ColourBands,
                         ::testing::Values(BandCase{"FirstBandRising", 100, {0, 0, 100, 1}},
                                           BandCase{"FirstBandTop", 255, {0, 0, 255, 1}},
                                           BandCase{"SecondBandBottom", 256, {0, 1, 255, 1}},
                                           BandCase{"SecondBandTop", 510, {0, 255, 255, 1}},
                                           BandCase{"ThirdBandBottom", 511, {0, 255, 254, 1}},
                                           BandCase{"ThirdBandTop", 765, {0, 255, 0, 1}},
                                           BandCase{"FourthBandBottom", 766, {1, 255, 0, 1}},
                                           BandCase{"FourthBandTop", 1020, {255, 255, 0, 1}},
                                           BandCase{"FifthBandBottom", 1021, {255, 255, 1, 1}},
                                           BandCase{"FifthBandHigh", 1250, {255, 255, 230, 1}}),
                         [](auto const& param) { return std::string(param.param.name); });

TEST(Kernels, SumStatsCountsEveryElement) {
  std::vector<float> data{1.0f, 2.0f, 3.0f, 4.0f};
  float* dev = toDevice(data);
  float mean = 0, dev_ = 0;
  float const variance = TVX::Algo::cuSumStats_f(dev, 4, &mean, &dev_, nullptr);
  EXPECT_FLOAT_EQ(mean, 2.5f);
  EXPECT_NEAR(variance, 5.0f / 3.0f, 1e-6);
  EXPECT_NEAR(dev_, std::sqrt(5.0f / 3.0f), 1e-6);
  // A non-finite value is no exception: it spoils the mean.
  std::vector<float> withNan{1.0f, NAN, 3.0f};
  float* dev2 = toDevice(withNan);
  TVX::Algo::cuSumStats_f(dev2, 3, &mean, &dev_, nullptr);
  EXPECT_TRUE(std::isnan(mean));
  cudaFree(dev);
  cudaFree(dev2);
}

FrameConfig config(unsigned w, unsigned h) {
  return {w, h, w, w * h * 4};
}

TEST(HeatMapObject, FirstFrameSetsTheWindowAndResetStartsAnew) {
  HeatMap map(config(16, 8), false);
  ASSERT_TRUE(map.isInitialized());
  std::vector<unsigned> flat(16 * 8, 7000);
  std::vector<unsigned char> grey(16 * 8, 0);
  ASSERT_EQ(map.process(flat.data(), grey.data()), 0);
  for (auto g : grey) ASSERT_EQ(g, 127);  // every value at the mean
  // The window stays where it was until the fifth frame samples again.
  std::vector<unsigned> brighter(16 * 8, 7256);
  ASSERT_EQ(map.process(brighter.data(), grey.data()), 0);
  EXPECT_EQ(grey[0], 254);
  ASSERT_EQ(map.reset(), 0);
  ASSERT_EQ(map.process(brighter.data(), grey.data()), 0);
  EXPECT_EQ(grey[0], 127) << "after a reset the frame's own mean is the average";
}

TEST(HeatMapObject, FrameSizeLargerThanThePixelsIsNotCopiedBeyondTheBuffer) {
  // A configuration whose byte size exceeds width x height words: the upload is bounded.
  FrameConfig c = config(8, 4);
  c.size = 8 * 4 * 4 * 3;
  HeatMap map(c, false);
  ASSERT_TRUE(map.isInitialized());
  std::vector<unsigned> raw(c.size / 4, 9000);
  std::vector<unsigned char> grey(8 * 4, 0);
  EXPECT_EQ(map.process(raw.data(), grey.data()), 0);
  EXPECT_EQ(grey[0], 127);
}

TEST(HeatMapObject, ResetFromAnotherThreadWhileFramesAreProcessed) {
  HeatMap map(config(32, 16), false);
  ASSERT_TRUE(map.isInitialized());
  std::atomic<bool> done{false};
  std::thread resetter([&] {
    while (!done) map.reset();
  });
  std::vector<unsigned> flat(32 * 16, 5000);
  std::vector<unsigned char> grey(32 * 16, 0);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(map.process(flat.data(), grey.data()), 0);
  done = true;
  resetter.join();
  EXPECT_EQ(grey[0], 127);
}

}  // namespace
