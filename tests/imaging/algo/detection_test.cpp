// Gas detection strength: the warm-up, the whole chain against a host model, identical
// bands, a flickering band region, failures and agreement of the GPU layer's modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "algo_test_support.hpp"
#include "quelda/algo/Detection.hpp"

namespace {

using namespace algo_tests;
using Quelda::Algo::Detection;
using Quelda::Algo::DetectionConfig;

// A small map keeps the host model quick; odd sizes catch slot and border faults.
constexpr unsigned kW = 37;
constexpr unsigned kH = 21;
constexpr unsigned kN = kW * kH;
constexpr FrameConfig kSmall{kW, kH, kW, kN * 4};

// Host model of the detection chain.
class Model {
public:
  Model(unsigned t, unsigned m) : _t(t), _m(m) {}

  // One frame; the strength map once ready (else empty).
  Map add(Map const& a, Map const& b) {
    const Map r = median2x2(a);
    const Map fb = median2x2(b);
    Map d(kN);
    for (unsigned i = 0; i < kN; ++i) d[i] = r[i] - fb[i];
    push(_r, r, _t);
    push(_d, d, _t);
    push(_sr, deviation(_r), _m);
    push(_sd, deviation(_d), _m);
    if (++_frames < _t + _m) return {};
    const Map xr = floored(_sr);
    const Map xd = floored(_sd);
    Map strength(kN);
    for (unsigned i = 0; i < kN; ++i) strength[i] = xd[i] - xr[i];
    return strength;
  }

private:
  using Ring = std::deque<Map>;
  // A window of n frames that starts out holding zero maps, as the cleared rings do.
  static void push(Ring& ring, Map const& m, unsigned n) {
    if (ring.empty()) ring.assign(n, Map(kN, 0.0f));
    ring.push_back(m);
    ring.pop_front();
  }
  static Map median2x2(Map const& in) {
    Map out(kN);
    for (unsigned y = 0; y < kH; ++y)
      for (unsigned x = 0; x < kW; ++x) {
        const unsigned x1 = std::min(x + 1, kW - 1), y1 = std::min(y + 1, kH - 1);
        float v[4] = {in[y * kW + x], in[y * kW + x1], in[y1 * kW + x], in[y1 * kW + x1]};
        std::sort(v, v + 4);
        out[y * kW + x] = (v[1] + v[2]) / 2.0f;
      }
    return out;
  }
  // Sample deviation from the sum and the sum of squares, each square rounded to float
  // first, as the rolling kernel keeps them.
  Map deviation(Ring const& ring) const {
    Map out(kN);
    const double n = static_cast<double>(ring.size());
    for (unsigned i = 0; i < kN; ++i) {
      double sum = 0.0, sumSq = 0.0;
      for (Map const& f : ring) {
        sum += f[i];
        sumSq += static_cast<double>(f[i] * f[i]);
      }
      const double mean = sum / n;
      const double v = (sumSq / n - mean * mean) * (n / (n - 1.0));
      out[i] = static_cast<float>(std::sqrt(std::max(v, 0.0)));
    }
    return out;
  }
  static Map floored(Ring const& deviations) {
    Map out(kN);
    for (unsigned i = 0; i < kN; ++i) {
      double mean = 0.0;
      for (Map const& f : deviations) mean += f[i];
      mean /= deviations.size();
      out[i] = std::max(deviations.back()[i], static_cast<float>(mean));
    }
    return out;
  }

  unsigned _t, _m, _frames = 0;
  Ring _r, _d, _sr, _sd;
};

class DetectionFixture : public GpuFixture {
protected:
  void build(unsigned t, unsigned m, bool useDefaultStream = false, FrameConfig const& map = kSmall) {
    _pixels = map.width * map.height;
    _a = deviceBuffer<float>(_pixels);
    _b = deviceBuffer<float>(_pixels);
    _strength = deviceBuffer<float>(_pixels);
    _detection = std::make_unique<Detection>(map, DetectionConfig{t, m}, useDefaultStream);
    ASSERT_TRUE(_detection->isInitialized());
  }
  // One frame; returns `ready`.
  bool feed(Map const& a, Map const& b) {
    EXPECT_EQ(cudaMemcpy(_a.get(), a.data(), _pixels * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(_b.get(), b.data(), _pixels * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
    bool ready = !_readyBefore;  // the call must set it either way
    EXPECT_EQ(_detection->process(_a.get(), _b.get(), _strength.get(), ready), 0);
    _readyBefore = ready;
    return ready;
  }
  Map strength() const { return download(_strength.get(), _pixels); }

  unsigned _pixels = 0;
  bool _readyBefore = false;
  std::shared_ptr<float> _a, _b, _strength;
  std::unique_ptr<Detection> _detection;
};

Map noisy(std::mt19937& rng, float level, float sigma, unsigned n = kN) {
  std::normal_distribution<float> noise(0.0f, sigma);
  Map m(n);
  for (float& v : m) v = level + noise(rng);
  return m;
}

struct WarmUpCase {
  const char* name;
  unsigned t, m;
};

class WarmUp : public DetectionFixture, public ::testing::WithParamInterface<ModeAnd<WarmUpCase>> {
protected:
  void SetUp() override { gpucpu::setStreamMode(std::get<0>(GetParam())); }
};

// Calls 1 to T + M - 1 after construction or a reset give `ready` false and an all-zero
// map; call T + M and later ones a valid map.
TEST_P(WarmUp, LastsTPlusMFramesAfterEveryReset) {
  const WarmUpCase& c = std::get<1>(GetParam());
  build(c.t, c.m);
  std::mt19937 rng(3);
  for (int round = 0; round < 2; ++round) {
    for (unsigned k = 1; k < c.t + c.m; ++k) {
      EXPECT_FALSE(feed(noisy(rng, 4000.0f, 5.0f), noisy(rng, 4000.0f, 5.0f))) << k;
      EXPECT_EQ(strength(), Map(kN, 0.0f)) << k;
    }
    EXPECT_TRUE(feed(noisy(rng, 4000.0f, 5.0f), noisy(rng, 4000.0f, 5.0f)));
    EXPECT_NE(strength(), Map(kN, 0.0f));
    EXPECT_TRUE(feed(noisy(rng, 4000.0f, 5.0f), noisy(rng, 4000.0f, 5.0f)));
    ASSERT_EQ(_detection->reset(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Periods, WarmUp,
                         modesAnd<WarmUpCase>({{"T16M16", 16, 16}, {"T4M3", 4, 3}, {"T2M1", 2, 1}}),
                         modeAndCaseName);

class DetectionTest : public DetectionFixture, public ::testing::WithParamInterface<gpucpu::StreamMode> {
protected:
  void SetUp() override { gpucpu::setStreamMode(GetParam()); }
};

// Every frame's strength follows the host model through the rings' wrap-around and a reset.
TEST_P(DetectionTest, StrengthFollowsTheHostModel) {
  constexpr unsigned kT = 4, kM = 3;
  build(kT, kM);
  std::mt19937 rng(11);
  for (int round = 0; round < 2; ++round) {
    Model model(kT, kM);
    for (unsigned k = 0; k < 16; ++k) {
      const Map a = noisy(rng, 4000.0f, 4.0f);
      Map b = noisy(rng, 3990.0f, 2.0f);
      const float flicker = (k % 2 ? 6.0f : -6.0f) * static_cast<float>(round + 1);
      for (unsigned y = 5; y < 12; ++y)
        for (unsigned x = 10; x < 20; ++x) b[y * kW + x] += flicker;
      const Map expected = model.add(a, b);
      ASSERT_EQ(feed(a, b), !expected.empty()) << k;
      if (expected.empty()) continue;
      const Map got = strength();
      for (unsigned i = 0; i < kN; ++i) ASSERT_NEAR(got[i], expected[i], 2e-3f) << "frame " << k << " pixel " << i;
    }
    ASSERT_EQ(_detection->reset(), 0);
  }
}

// Identical bands make the difference 0, so the strength is minus the floored reference
// deviation: never positive, and negative where the scene fluctuates.
TEST_P(DetectionTest, IdenticalBandsNeverGiveAPositiveStrength) {
  build(4, 3);
  std::mt19937 rng(5);
  for (unsigned k = 0; k < 10; ++k) {
    const Map a = noisy(rng, 4000.0f, 3.0f);
    if (!feed(a, a)) continue;
    const Map s = strength();
    EXPECT_LE(*std::max_element(s.begin(), s.end()), 0.0f) << k;
    EXPECT_LT(*std::min_element(s.begin(), s.end()), 0.0f) << k;
  }
}

// Gas flickering in the second band stands out: a clearly positive strength inside the
// region, none outside it, on the full map geometry.
TEST_P(DetectionTest, AFlickeringRegionOfTheSecondBandStandsOut) {
  build(8, 8, false, kMapGeometry);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> depth(0.5f, 1.5f);
  for (unsigned k = 0; k < 20; ++k) {
    const Map a = noisy(rng, 4000.0f, 0.5f, kMapPixels);
    Map b = noisy(rng, 4000.0f, 0.5f, kMapPixels);
    const float cooling = 75.0f * depth(rng);  // 1.5 degrees at 50 DL per degree, flickering
    for (unsigned y = 70; y < 90; ++y)
      for (unsigned x = 110; x < 130; ++x) b[y * SimScene::kMapWidth + x] -= cooling;
    feed(a, b);
  }
  const Map s = strength();
  auto at = [&](unsigned x, unsigned y) { return s[y * SimScene::kMapWidth + x]; };
  EXPECT_GT(at(120, 80), 10.0f);
  EXPECT_LT(at(40, 40), 1.0f);
  EXPECT_LT(at(200, 150), 1.0f);
}

TEST_P(DetectionTest, GpuFailuresAreReported) {
  SKIP_WITHOUT_FAULT_INJECTION();
  build(4, 3);
  bool ready = false;
  for (gpucpu::FaultSite site : {gpucpu::FaultSite::synchronisation, gpucpu::FaultSite::event}) {
    gpucpu::injectFault(site, 1, cudaErrorLaunchFailure);
    EXPECT_EQ(_detection->process(_a.get(), _b.get(), _strength.get(), ready), -10);
    EXPECT_EQ(_detection->lastError(), -10);
    gpucpu::clearFaults();
  }
  gpucpu::injectFault(gpucpu::FaultSite::copy, 3, cudaErrorLaunchFailure);
  EXPECT_EQ(_detection->reset(), -10);
  gpucpu::clearFaults();
  EXPECT_EQ(_detection->reset(), 0);
  EXPECT_EQ(_detection->process(_a.get(), _b.get(), _strength.get(), ready), 0);
}

GPU_INSTANTIATE_STREAM_MODES(DetectionTest);

TEST(DetectionConstruction, FailuresLeaveItUnusable) {
  SKIP_WITHOUT_FAULT_INJECTION();
  struct Fault {
    gpucpu::FaultSite site;
    unsigned nth;
    int status;
    int reset;  // what a later reset() gives
  };
  for (Fault const& f : {Fault{gpucpu::FaultSite::creation, 2, -1, -2}, Fault{gpucpu::FaultSite::creation, 4, -1, -2},
                         Fault{gpucpu::FaultSite::allocation, 5, -1, -2},
                         Fault{gpucpu::FaultSite::copy, 2, -10, 0}}) {
    gpucpu::injectFault(f.site, f.nth, f.site == gpucpu::FaultSite::allocation ? cudaErrorMemoryAllocation
                                                                                : cudaErrorUnknown);
    Detection d(kSmall, DetectionConfig{4, 3}, false);
    gpucpu::clearFaults();
    EXPECT_FALSE(d.isInitialized());
    EXPECT_EQ(d.lastError(), f.status);
    bool ready = true;
    EXPECT_EQ(d.process(nullptr, nullptr, nullptr, ready), -4);
    EXPECT_TRUE(ready);  // untouched
    EXPECT_EQ(d.reset(), f.reset);
  }
}

TEST(DetectionModes, AsynchronousSynchronousAndDefaultStreamAgreeBitForBit) {
  auto run = [](gpucpu::StreamMode mode, bool useDefaultStream) {
    gpucpu::setStreamMode(mode);
    std::mt19937 rng(9);
    Detection d(kSmall, DetectionConfig{3, 2}, useDefaultStream);
    auto a = deviceBuffer<float>(kN), b = deviceBuffer<float>(kN), s = deviceBuffer<float>(kN);
    Map all;
    for (unsigned k = 0; k < 8; ++k) {
      const Map ha = noisy(rng, 4000.0f, 3.0f), hb = noisy(rng, 4000.0f, 3.0f);
      EXPECT_EQ(cudaMemcpy(a.get(), ha.data(), kN * 4, cudaMemcpyHostToDevice), cudaSuccess);
      EXPECT_EQ(cudaMemcpy(b.get(), hb.data(), kN * 4, cudaMemcpyHostToDevice), cudaSuccess);
      bool ready = false;
      EXPECT_EQ(d.process(a.get(), b.get(), s.get(), ready), 0);
      const Map m = download(s.get(), kN);
      all.insert(all.end(), m.begin(), m.end());
    }
    gpucpu::setStreamMode(gpucpu::StreamMode::async);
    return all;
  };
  const Map async = run(gpucpu::StreamMode::async, false);
  EXPECT_TRUE(sameBits(run(gpucpu::StreamMode::sync, false), async));
  EXPECT_TRUE(sameBits(run(gpucpu::StreamMode::async, true), async));
}

}  // namespace
