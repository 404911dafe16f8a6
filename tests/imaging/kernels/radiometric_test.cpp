// Radiometric and detection launchers: raw detector words, the band split and its
// registration, the quantification steps, LEL·m, the detection map and the threat test
// with its failure answer, against reference loops and worked examples.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "kernel_checks.hpp"
#include "kernels/cu_detection_map.h"
#include "kernels/cu_drs_raw_to_float.h"
#include "kernels/cu_estimate_threat.h"
#include "kernels/cu_lelm_estimation.h"
#include "kernels/cu_quantification_specific.h"
#include "kernels/cu_split_frame.h"

namespace {

using namespace ktest;

constexpr float kSentinel = -777.0f;
const unsigned kCounts[] = {1, 2, 127, 128, 129, 255, 256, 257, 511, 512, 513, 240 * 160};

class RadiometricTest : public KernelTest {};

TEST_P(RadiometricTest, RawWordsBecomeDetectorValuesAndSaturatedPixelsNaN) {
  // Plain 14-bit words and the saturated one, then the top bits set around the same values.
  const std::vector<Word> words = {0, 1, 16382, 16383, 0x4005, 0xFFFFC000u, 0xFFFFFFFFu, 0x8000FFFEu};
  const std::vector<float> want = {0, 1, 16382, kNaN, 5, 0, kNaN, 16382};
  DeviceBuffer<Word> raw(words);
  DeviceBuffer<float> out(words.size());
  ASSERT_EQ(cuRawDRSToFloat(raw.get(), out.get(), static_cast<unsigned>(words.size()), stream_), cudaSuccess);
  sync();
  const auto got = out.download();
  for (std::size_t i = 0; i < words.size(); ++i)
    EXPECT_TRUE(sameFloat(got[i], want[i])) << "word " << words[i];
  EXPECT_EQ(bitsOf(got[3]), 0x7FFFFFFFu) << "invalid pixels carry the NaN pattern 0x7FFFFFFF";

  for (const unsigned n : kCounts) {
    const auto in = wordPattern(n, n, 0xFFFFFFFFu);
    DeviceBuffer<Word> dIn(in);
    DeviceBuffer<float> dOut(std::vector<float>(n + 8, kSentinel));
    ASSERT_EQ(cuRawDRSToFloat(dIn.get(), dOut.get(), n, stream_), cudaSuccess);
    sync();
    expectImage(
        "RawDRSToFloat n " + std::to_string(n), dOut.download(), n, 1, n,
        [&](unsigned i, unsigned) {
          const Word v = in[i] & 0x3FFFu;
          return v == 0x3FFFu ? kNaN : static_cast<float>(v);
        },
        kSentinel, sameValue<float>);
  }
}

TEST_P(RadiometricTest, BandSplitOfATwoByFourFrame) {
  // {a, b, c, d / e, f, g, h} with band pitch 2: A = {a, e / b, f}, B = {c, g / d, h}.
  DeviceBuffer<float> frame(std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}), a(4), b(4);
  ASSERT_EQ(cuSplitFrameToBands(frame.get(), 4, 2, 4, a.get(), b.get(), 2, stream_), cudaSuccess);
  sync();
  EXPECT_EQ(a.download(), (std::vector<float>{1, 5, 2, 6}));
  EXPECT_EQ(b.download(), (std::vector<float>{3, 7, 4, 8}));
}

TEST_P(RadiometricTest, BandSplitPlacesEveryPixelOnceInItsTransposedBand) {
  for (const auto& size : imageSizes()) {
    if (size.width < 2) continue;  // a one-column frame has an empty left band
    const unsigned w = size.width, h = size.height, half = w / 2;
    const unsigned bandPitch = h + (size.outPitch - size.width);  // wider than a band row when pitched
    const auto frame = floatPattern(std::size_t{size.inPitch} * h, w, -10.0f, 10.0f, true);
    DeviceBuffer<float> dFrame(frame);
    DeviceBuffer<float> dA(std::vector<float>(std::size_t{bandPitch} * half + 8, kSentinel));
    DeviceBuffer<float> dB(std::vector<float>(std::size_t{bandPitch} * (w - half) + 8, kSentinel));
    ASSERT_EQ(cuSplitFrameToBands(dFrame.get(), w, h, size.inPitch, dA.get(), dB.get(), bandPitch, stream_),
              cudaSuccess);
    sync();
    // A band row r is frame column r (band A) or half + r (band B).
    expectImage(
        "band A " + size.name, dA.download(), h, half, bandPitch,
        [&](unsigned y, unsigned x) { return frame[y * size.inPitch + x]; }, kSentinel, sameValue<float>);
    expectImage(
        "band B " + size.name, dB.download(), h, w - half, bandPitch,
        [&](unsigned y, unsigned x) { return frame[y * size.inPitch + half + x]; }, kSentinel,
        sameValue<float>);
  }
}

// The one-element-per-thread float launchers of this family.
struct PointwiseCase {
  std::string name;
  std::function<int(const float* in, const float* ref, float* out, unsigned n, cudaStream_t s)> launch;
  std::function<float(float x, float ref)> gold;
};

std::vector<PointwiseCase> pointwiseCases() {
  return {
      {"CalcBGPlanck",
       [](const float* in, const float*, float* out, unsigned n, cudaStream_t s) {
         return cuCalcBGPlanck(in, out, n, 3.75f, 0.8125f, s);
       },
       [](float x, float) { return ((x - 3.75f) / 0.8125f) + 3.75f; }},
      {"CalcGasTransmission",
       [](const float* in, const float* ref, float* out, unsigned n, cudaStream_t s) {
         return cuCalcGasTransmission(in, ref, out, n, 1.5f, 0.97f, s);
       },
       [](float x, float ref) {
         const float num = x - 1.5f, den = (ref - 1.5f) * 0.97f;
         return num / den;
       }},
      {"CalcGasConcentration",
       [](const float* in, const float*, float* out, unsigned n, cudaStream_t s) {
         return cuCalcGasConcentration(in, out, n, -0.25f, 12.5f, -2.75f, s);
       },
       [](float x, float) { return (std::exp(x * -2.75f) * 12.5f) + -0.25f; }},
      {"LELmEstimation",
       [](const float* in, const float*, float* out, unsigned n, cudaStream_t s) {
         return cuLELmEstimation(in, out, n, 4.5f, -0.5f, 100.0f, s);
       },
       [](float x, float) { return ((x - -0.5f) * 100.0f) / (4.5f - -0.5f); }},
  };
}

TEST_P(RadiometricTest, QuantificationStepsMatchTheirReferenceLoops) {
  for (const auto& c : pointwiseCases())
    for (const unsigned n : kCounts) {
      const auto in = floatPattern(n, n, -30.0f, 30.0f, true);
      const auto ref = floatPattern(n, n + 1, -5.0f, 50.0f, true);
      DeviceBuffer<float> dIn(in), dRef(ref);
      DeviceBuffer<float> dOut(std::vector<float>(n + 8, kSentinel));
      ASSERT_EQ(c.launch(dIn.get(), dRef.get(), dOut.get(), n, stream_), cudaSuccess) << c.name;
      sync();
      expectImage(
          c.name + " n " + std::to_string(n), dOut.download(), n, 1, n,
          [&](unsigned i, unsigned) { return c.gold(in[i], ref[i]); }, kSentinel, sameValue<float>);
    }
}

TEST_P(RadiometricTest, QuantificationWorkedExamples) {
  DeviceBuffer<float> in(std::vector<float>{3.0f, -1e6f, 1e6f, 2.0f, 4.0f}), out(5);
  // rate 0: e^0 = 1, so every input gives gain + offset = 3.
  ASSERT_EQ(cuCalcGasConcentration(in.get(), out.get(), 5, 1.0f, 2.0f, 0.0f, stream_), cudaSuccess);
  sync();
  EXPECT_EQ(out.download(), std::vector<float>(5, 3.0f));
  // Far below and above the exponential's range: 0 and +infinity before gain and offset.
  ASSERT_EQ(cuCalcGasConcentration(in.get(), out.get(), 5, 1.0f, 2.0f, 1.0f, stream_), cudaSuccess);
  sync();
  const auto exp = out.download();
  EXPECT_EQ(exp[1], 1.0f);
  EXPECT_EQ(exp[2], kInf);
  // refLow 2, refHigh 4, scale 100: 3 -> 50, refLow -> 0, refHigh -> scale.
  ASSERT_EQ(cuLELmEstimation(in.get(), out.get(), 5, 4.0f, 2.0f, 100.0f, stream_), cudaSuccess);
  sync();
  const auto lelm = out.download();
  EXPECT_EQ(lelm[0], 50.0f);
  EXPECT_EQ(lelm[3], 0.0f);
  EXPECT_EQ(lelm[4], 100.0f);
}

TEST_P(RadiometricTest, DetectionMapLevelsGatedByBothMasks) {
  // warn 50, alarm 100: 40, 50, 60, 100, 150, NaN -> 0, 0, 1, 1, 2, 0; a zero mask or gate gives 0.
  const std::vector<float> score = {40, 50, 60, 100, 150, kNaN, 150, 150, 60};
  const std::vector<Word> mask = {1, 1, 1, 1, 1, 1, 0, 1, 1};
  const std::vector<Word> gate = {1, 1, 1, 1, 1, 1, 1, 0, 1};
  DeviceBuffer<float> dScore(score);
  DeviceBuffer<Word> dMask(mask), dGate(gate), out(score.size());
  ASSERT_EQ(cuGenDetectionMap(dMask.get(), dGate.get(), dScore.get(), out.get(), 50.0f, 100.0f, 9, stream_),
            cudaSuccess);
  sync();
  EXPECT_EQ(out.download(), (std::vector<Word>{0, 0, 1, 1, 2, 0, 0, 0, 1}));

  for (const unsigned n : kCounts) {
    const auto s = floatPattern(n, n, 0.0f, 200.0f, true);
    const auto m = wordPattern(n, n, 3), g = wordPattern(n, n + 5, 2);
    DeviceBuffer<float> ds(s);
    DeviceBuffer<Word> dm(m), dg(g), dOut(std::vector<Word>(n + 8, 0xDEADBEEFu));
    ASSERT_EQ(cuGenDetectionMap(dm.get(), dg.get(), ds.get(), dOut.get(), 50.0f, 120.0f, n, stream_),
              cudaSuccess);
    sync();
    expectImage(
        "GenDetectionMap n " + std::to_string(n), dOut.download(), n, 1, n,
        [&](unsigned i, unsigned) {
          const Word level = s[i] > 120.0f ? 2 : s[i] > 50.0f ? 1 : 0;
          return m[i] * g[i] * level;
        },
        0xDEADBEEFu, sameValue<Word>);
  }
}

// One threat test: an n-pixel map whose counts are `background` (sub-counts 0) except at a
// few positions, the window area and the two thresholds.
struct ThreatCase {
  std::string name;
  unsigned n;
  Word background;
  std::vector<std::pair<unsigned, std::pair<Word, Word>>> pixels;  // index -> (count, subCount)
  unsigned area;
  float minFraction, minRatio;
  unsigned char want;
};

// clang-format off
const ThreatCase kThreatCases[] = {
    {"AllCountsZero", 1000, 0, {}, 25, 0.12f, 0.0f, cuThreatNone},
    {"OneFullWindowAllDetected", 1, 0, {{0, {25, 25}}}, 25, 1.0f, 1.0f, cuThreatFound},
    {"CoverageJustReached", 300, 1, {{17, {3, 2}}}, 25, 0.12f, 0.5f, cuThreatFound},
    {"CoverageJustMissed", 300, 1, {{17, {2, 2}}}, 25, 0.12f, 0.5f, cuThreatNone},
    {"RatioMissed", 300, 1, {{17, {20, 9}}}, 25, 0.12f, 0.5f, cuThreatNone},
    {"PassInTheLastBlockOnly", 38400, 1, {{38399, {25, 13}}, {5, {25, 1}}}, 25, 0.5f, 0.5f, cuThreatFound},
    {"ManyPassingPixelsOverBlocks", 5000, 1, {{0, {9, 9}}, {511, {9, 9}}, {512, {9, 9}}, {4999, {9, 9}}}, 9,
     1.0f,
     1.0f, cuThreatFound},
    // A zero count with a non-zero sub-count gives an infinite ratio, which passes when the
    // coverage threshold is zero; with both zero the ratio is NaN and fails.
    {"ZeroCountInfiniteRatio", 10, 0, {{3, {0, 4}}}, 25, 0.0f, 1.0f, cuThreatFound},
    {"ZeroCountNaNRatio", 10, 0, {}, 25, 0.0f, 0.0f, cuThreatNone},
};
// clang-format on

class ThreatTest : public KernelTest {
protected:
  // Answers one case; `beforeCall` runs once the inputs are on the device.
  unsigned char estimate(const ThreatCase& c, const std::function<void()>& beforeCall = {}) {
    std::vector<Word> counts(c.n, c.background), subCounts(c.n, 0);
    for (const auto& [i, cs] : c.pixels) {
      counts[i] = cs.first;
      subCounts[i] = cs.second;
    }
    DeviceBuffer<Word> dCounts(counts), dSub(subCounts);
    if (beforeCall) beforeCall();
    return cuEstimateThreat(dCounts.get(), dSub.get(), c.n, c.area, c.minFraction, c.minRatio, stream_);
  }
};

TEST_P(ThreatTest, AnswersEachCase) {
  for (const auto& c : kThreatCases) EXPECT_EQ(+estimate(c), +c.want) << c.name;
  // The flag is cleared at every call: a threat does not linger into the next answer.
  EXPECT_EQ(+estimate(kThreatCases[1]), +cuThreatFound);
  EXPECT_EQ(+estimate(kThreatCases[0]), +cuThreatNone);
}

#if !defined(GPU_USE_CUDA)
// A failed runtime call must not read as "no threat" (nor as a threat): it is its own answer,
// and the next call answers normally again.
TEST_P(ThreatTest, FailedRuntimeCallsGiveTheFailureAnswer) {
  struct Fault {
    const char* name;
    gpucpu::FaultSite site;
    unsigned nth;
    cudaError_t error;
  };
  const Fault faults[] = {
      {"ClearingCopy", gpucpu::FaultSite::copy, 1, cudaErrorInvalidValue},
      {"Launch", gpucpu::FaultSite::launch, 1, cudaErrorLaunchOutOfResources},
      {"CopyBack", gpucpu::FaultSite::copy, 2, cudaErrorInvalidValue},
      {"Synchronisation", gpucpu::FaultSite::synchronisation, 1, cudaErrorLaunchFailure},
  };
  for (const auto& f : faults) {
    for (const ThreatCase* c : {&kThreatCases[1], &kThreatCases[0]}) {
      EXPECT_EQ(+estimate(*c, [&] { gpucpu::injectFault(f.site, f.nth, f.error); }), +cuThreatFailed)
          << f.name << ", " << c->name;
      gpucpu::clearFaults();
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
      (void)cudaGetLastError();
      EXPECT_EQ(+estimate(*c), +c->want) << f.name << ", " << c->name << ": the next call answers normally";
    }
  }
}
#endif

GPU_INSTANTIATE_STREAM_MODES(RadiometricTest);
GPU_INSTANTIATE_STREAM_MODES(ThreatTest);

}  // namespace
