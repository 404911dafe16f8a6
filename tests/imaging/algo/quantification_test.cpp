// Gas quantification: distance and temperature bands, the atmosphere polynomial term by
// term, transmissions that follow the range, the concentration against a host model, the
// range setter's checks, calibration-file faults and agreement of the stream modes.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "algo_test_support.hpp"
#include "quelda/algo/Quantification.hpp"

namespace {

using namespace algo_tests;
using Quelda::SensorData;
using Quelda::Algo::Quantification;
using Quelda::Algo::QuantificationConfig;

// Runs the quantification on uniform 32 x 16 device maps and compares its atmosphere and
// concentration with values worked out on the host. A test first adjusts the config or overwrites
// a calibration file, then calls build(), because construction reads both, and then frame(), which
// uploads, processes and downloads. Weather comes in with the sensor data of a frame, while the
// working distance comes from the config or from setRange(). The last part damages files or makes
// GPU resources fail, and checks the status codes and what lastError() keeps.
constexpr unsigned kW = 32;
constexpr unsigned kH = 16;
constexpr unsigned kN = kW * kH;
// The pitch equals the width, so rows carry no padding and a map can be copied as one block of kN
// floats, 2048 bytes.
constexpr FrameConfig kSmallMap{kW, kH, kW, kN * 4};
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Replaces the whole file with raw floats in host byte order, without a header. Call it before
// build(): an object already constructed is not the one under test for the new contents.
void writeFloats(std::string const& path, std::vector<float> const& values) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<char const*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
}

// The scene's table: band b transmits 0.98 - 0.005 b in-band and 0.99 - 0.003 b out-band.
float sceneInBand(int band) {
  // Band 3 gives 0.965 and band 8 gives 0.94.
  return 0.98f - 0.005f * static_cast<float>(band);
}
// Band 3 gives 0.981 and band 8 gives 0.966. Band 0 gives 0.99, the same as the fixed out-band
// value used below 5 m.
float sceneOutBand(int band) {
  return 0.99f - 0.003f * static_cast<float>(band);
}

// Owns a private copy of the scene's calibration files, so a test may overwrite or damage them.
// The members are destroyed in reverse order: the quantification goes first, then the device
// buffers, and the folder last.
class QuantificationFixture : public GpuFixture {
protected:
  QuantificationFixture() : _folder(SimScene::Scene(SimScene::SceneConfig{})) {
    _config = quantificationConfig(_folder.root());
    _sensors.tAmb = 20.0f;
    _sensors.relativeHumidity = 45.0f;
  }
  // Call it again after a change of _config or of a file. A failed ASSERT here leaves only
  // build(), not the calling test, which would carry on with an uninitialised object.
  void build(bool useDefaultStream = false) {
    _q = std::make_unique<Quantification>(kSmallMap, _config, useDefaultStream);
    ASSERT_TRUE(_q->isInitialized());
  }
  // One frame of uniform temperatures; the concentration map is returned.
  Map frame(float inBand, float outBand) {
    // The temporary host map lives until the end of the full expression, so it outlasts the copy.
    EXPECT_EQ(cudaMemcpy(_in.get(), Map(kN, inBand).data(), kN * 4, cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(_out.get(), Map(kN, outBand).data(), kN * 4, cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(_q->process(_in.get(), _out.get(), _sensors, _concentration.get()), 0);
    return download(_concentration.get(), kN);
  }

  scene_tests::CalibrationFolder _folder;
  QuantificationConfig _config;
  SensorData _sensors;
  std::shared_ptr<float> _in = deviceBuffer<float>(kN);
  std::shared_ptr<float> _out = deviceBuffer<float>(kN);
  std::shared_ptr<float> _concentration = deviceBuffer<float>(kN);
  std::unique_ptr<Quantification> _q;
};

// A band of -1 stands for the fixed transmissions, which have no row in the table.
struct DistanceCase {
  const char* name;
  float distance;
  int band;
};

class DistanceBands : public QuantificationFixture, public ::testing::WithParamInterface<DistanceCase> {};

// Closer than 5 m the fixed transmissions apply; then one band per 5 m, the last open-ended.
TEST_P(DistanceBands, SelectTheirRowOfTheAtmosphereTable) {
  const DistanceCase& c = GetParam();
  // The same distance is reached in two ways: from the config at construction, and by a setter
  // call on an object that started at 20 m.
  for (bool bySetter : {false, true}) {
    _config.workDistance = bySetter ? 20.0f : c.distance;
    build();
    // A frame at 20 m comes first, so the setter has to replace an atmosphere of band 3 that is
    // already in use.
    if (bySetter) {
      frame(30.0f, 30.0f);
      ASSERT_EQ(_q->setRange(c.distance), 0);
    }
    frame(30.0f, 30.0f);
    const Quantification::Atmosphere a = _q->atmosphere();
    EXPECT_EQ(a.distanceBand, c.band);
    // Only the in-band value tells -1 from band 0 (0.979 against 0.98); out-band both are 0.99,
    // which is why the band number is checked as well.
    EXPECT_FLOAT_EQ(a.transmissionInBand, c.band < 0 ? 0.979f : sceneInBand(c.band));
    EXPECT_FLOAT_EQ(a.transmissionOutBand, c.band < 0 ? 0.99f : sceneOutBand(c.band));
  }
}

// The band is the whole number of 5 m steps less one, capped at 8: 9.99 m gives 1 - 1 = 0, 47 m
// gives 9 - 1 = 8, and 500 m would give 99 but stays at 8. The value 1e30 is far outside the range
// of an int, so the cap must act before a conversion to one.
INSTANTIATE_TEST_SUITE_P(Distances, DistanceBands,
                         ::testing::Values(DistanceCase{"Near", 4.9f, -1}, DistanceCase{"Five", 5.0f, 0},
                                           DistanceCase{"JustBelowTen", 9.99f, 0}, DistanceCase{"Ten", 10.0f, 1},
                                           DistanceCase{"Twenty", 20.0f, 3}, DistanceCase{"FortySeven", 47.0f, 8},
                                           DistanceCase{"FiveHundred", 500.0f, 8},
                                           DistanceCase{"Enormous", 1e30f, 8}),
                         caseName);

struct AmbientCase {
  const char* name;
  float ambient;
  int band;
};

class TemperatureBands : public QuantificationFixture, public ::testing::WithParamInterface<AmbientCase> {};

// Each temperature band gets its own cubics: in-band t + 100 k, out-band 2 t + 100 k + 50.
TEST_P(TemperatureBands, ChooseTheAirRadianceCubics) {
  const AmbientCase& c = GetParam();
  // The file holds 55 floats: five in-band cubics, five out-band cubics, then five triples. The
  // cubics run from the highest power down, so {0, 0, 1, 100 k} is t + 100 k. At 20 degrees, band
  // 2, this gives 220 in-band and 40 + 200 + 50 = 290 out-band; a wrong band or channel misses by
  // at least 50 there.
  std::vector<float> fits;
  for (int k = 0; k < 5; ++k) fits.insert(fits.end(), {0.0f, 0.0f, 1.0f, 100.0f * static_cast<float>(k)});
  for (int k = 0; k < 5; ++k) fits.insert(fits.end(), {0.0f, 0.0f, 2.0f, 100.0f * static_cast<float>(k) + 50.0f});
  for (int k = 0; k < 5; ++k) fits.insert(fits.end(), {0.0f, 1.0f, 0.0f});
  writeFloats(_config.curveFitsCoeffsFile, fits);
  build();
  _sensors.tAmb = c.ambient;
  frame(30.0f, 30.0f);
  const Quantification::Atmosphere a = _q->atmosphere();
  EXPECT_EQ(a.temperatureBand, c.band);
  EXPECT_FLOAT_EQ(a.airRadianceInBand, c.ambient + 100.0f * static_cast<float>(c.band));
  EXPECT_FLOAT_EQ(a.airRadianceOutBand, 2.0f * c.ambient + 100.0f * static_cast<float>(c.band) + 50.0f);
}

// The outer edges belong to the lower band: -20 is still in band 0 and 40 still in band 3, while
// -19.9 and 40.1 are already in the next one.
INSTANTIATE_TEST_SUITE_P(Ambients, TemperatureBands,
                         ::testing::Values(AmbientCase{"MinusTwenty", -20.0f, 0},
                                           AmbientCase{"MinusNineteenPointNine", -19.9f, 1},
                                           AmbientCase{"Zero", 0.0f, 1}, AmbientCase{"Twenty", 20.0f, 2},
                                           AmbientCase{"Forty", 40.0f, 3}, AmbientCase{"FortyPointOne", 40.1f, 4}),
                         caseName);

// The index is the place of the term within a set of 21 coefficients; the powers say which term is
// expected there.
struct TermCase {
  const char* name;
  unsigned index;
  int humidityPower;
  int temperaturePower;
};

class AtmosphereTerms : public QuantificationFixture, public ::testing::WithParamInterface<TermCase> {};

// A table with one coefficient set (1 in-band, 2 out-band) gives that term of humidity and
// kelvin alone.
TEST_P(AtmosphereTerms, EachCoefficientMultipliesItsTerm) {
  const TermCase& c = GetParam();
  // The band serves as a table index, so the configured distance must be at least 5 m: a band of
  // -1 would wrap around in the unsigned cast.
  const int band = Quantification::distanceBandOf(_config.workDistance);
  std::vector<float> table(9 * 2 * 21, 0.0f);
  // Each band takes 42 floats, 21 in-band followed by 21 out-band. For band 3 and H2T (index 7)
  // the two entries are 3 * 42 + 7 = 133 and 154.
  table[static_cast<unsigned>(band) * 42 + c.index] = 1.0f;
  table[static_cast<unsigned>(band) * 42 + 21 + c.index] = 2.0f;
  writeFloats(_config.transAtmoCoeffsFile, table);
  build();
  // A humidity of 1 would make its powers indistinguishable, hence 1.5. The ambient is exactly 300
  // K, so a term computed in Celsius would be far off.
  _sensors.relativeHumidity = 1.5f;
  _sensors.tAmb = 26.85f;
  frame(30.0f, 30.0f);
  const double T = 26.85 + 273.15;
  const double expected = std::pow(1.5, c.humidityPower) * std::pow(T, c.temperaturePower);
  const Quantification::Atmosphere a = _q->atmosphere();
  // The tolerance is relative because the terms run from 1 to 300^5, about 2.4e12. Such values
  // also require that transmissions are not limited to 1.
  EXPECT_NEAR(a.transmissionInBand, expected, 1e-5 * expected);
  EXPECT_NEAR(a.transmissionOutBand, 2.0 * expected, 2e-5 * expected);
}

// Terms are ordered by total degree n, and within a degree by rising power of T, so the index is n
// (n + 1) / 2 + temperaturePower. H2T has n = 3 and lands at 6 + 1 = 7; degrees 0 to 5 make 21
// terms.
INSTANTIATE_TEST_SUITE_P(
    Terms, AtmosphereTerms,
    ::testing::Values(TermCase{"One", 0, 0, 0}, TermCase{"H", 1, 1, 0}, TermCase{"T", 2, 0, 1},
                      TermCase{"H2", 3, 2, 0}, TermCase{"HT", 4, 1, 1}, TermCase{"T2", 5, 0, 2},
                      TermCase{"H3", 6, 3, 0}, TermCase{"H2T", 7, 2, 1}, TermCase{"HT2", 8, 1, 2},
                      TermCase{"T3", 9, 0, 3}, TermCase{"H4", 10, 4, 0}, TermCase{"H3T", 11, 3, 1},
                      TermCase{"H2T2", 12, 2, 2}, TermCase{"HT3", 13, 1, 3}, TermCase{"T4", 14, 0, 4},
                      TermCase{"H5", 15, 5, 0}, TermCase{"H4T", 16, 4, 1}, TermCase{"H3T2", 17, 3, 2},
                      TermCase{"H2T3", 18, 2, 3}, TermCase{"HT4", 19, 1, 4}, TermCase{"T5", 20, 0, 5}),
    caseName);

class QuantificationTest : public QuantificationFixture,
                           public ::testing::WithParamInterface<gpucpu::StreamMode> {
protected:
  // Runs after the fixture's members are constructed but before the test body, so the mode is set
  // by the time build() creates the quantification.
  void SetUp() override { gpucpu::setStreamMode(GetParam()); }
};

// A new band takes effect with the range, not only at the next change of the weather.
TEST_P(QuantificationTest, TransmissionsFollowARangeChangeAtOnce) {
  build();
  const Map at20 = frame(38.0f, 40.0f);
  ASSERT_EQ(_q->setRange(47.0f), 0);
  // Read before another frame runs, so the setter itself must have refreshed the transmissions.
  EXPECT_FLOAT_EQ(_q->atmosphere().transmissionInBand, sceneInBand(8));
  const Map at47 = frame(38.0f, 40.0f);  // same ambient and humidity
  EXPECT_FLOAT_EQ(_q->atmosphere().transmissionOutBand, sceneOutBand(8));
  // With both emissivities at 1 the gas transmission is 0.9 * tauOut / tauIn, about 0.915 in band
  // 3 and 0.925 in band 8, so the maps must differ.
  EXPECT_NE(at47[0], at20[0]);
  ASSERT_EQ(_q->setRange(3.0f), 0);
  EXPECT_FLOAT_EQ(_q->atmosphere().transmissionInBand, 0.979f);
  EXPECT_FLOAT_EQ(_q->atmosphere().transmissionOutBand, 0.99f);
}

TEST_P(QuantificationTest, RejectsRangesThatAreNotFinitePositiveDistances) {
  build();
  frame(38.0f, 40.0f);
  const Quantification::Atmosphere before = _q->atmosphere();
  // These values defeat simple checks: NaN fails every ordered comparison, infinity is greater
  // than zero, and -0.0 is not less than zero. A rejected range must leave the previous atmosphere
  // in force.
  for (float bad : {kNaN, kInf, -kInf, 0.0f, -0.0f, -20.0f}) {
    EXPECT_EQ(_q->setRange(bad), -3) << bad;
    const Quantification::Atmosphere after = _q->atmosphere();
    EXPECT_EQ(after.distanceBand, before.distanceBand);
    EXPECT_EQ(after.transmissionInBand, before.transmissionInBand);
  }
  // Short distances are valid as long as they are positive; 0.5 m falls under the fixed
  // transmissions.
  EXPECT_EQ(_q->setRange(0.5f), 0);
  EXPECT_EQ(_q->atmosphere().distanceBand, -1);
}

struct ConcentrationCase {
  const char* name;
  float inBand, outBand;  // degrees Celsius, uniform
  float emsAir, emsBackground;
};

// The concentration as the calibration defines it: background radiance from the out-band
// channel, corrected for air and atmosphere, then gas transmission and the exponential fit
// (the scene's radiance equals the temperature; band 3 at 20 m).
double expectedConcentration(ConcentrationCase const& c, double ambient) {
  const double tauIn = sceneInBand(3), tauOut = sceneOutBand(3);
  const double airIn = c.emsAir * ambient, airOut = c.emsAir * ambient;
  const double background = ((c.outBand - airOut) / tauOut + airOut) * c.emsBackground;
  const double transmission = (c.inBand - airIn) / ((background - airIn) * tauIn);
  const double gain = SimScene::kConcentrationGain, rate = SimScene::kConcentrationRate;
  // Subtracting gain * exp(rate) puts zero at a transmission of exactly 1. NoGas comes out near
  // zero but not at it, since 0.981 / 0.965 = 1.017.
  return gain * std::exp(rate * transmission) - gain * std::exp(rate);
}

TEST_P(QuantificationTest, ConcentrationFollowsTheCalibration) {
  const ConcentrationCase cases[] = {{"NoGas", 40.0f, 40.0f, 1.0f, 1.0f},
                                     {"ColdGas", 36.0f, 40.0f, 1.0f, 1.0f},
                                     {"Emissivities", 36.0f, 40.0f, 0.9f, 1.1f},
                                     {"HotScene", 50.0f, 60.0f, 1.0f, 1.0f}};
  for (ConcentrationCase const& c : cases) {
    SCOPED_TRACE(c.name);
    _config.emsAir = c.emsAir;
    _config.emsBackground = c.emsBackground;
    build();
    const Map map = frame(c.inBand, c.outBand);
    const double expected = expectedConcentration(c, 20.0);
    // The absolute part of the tolerance keeps the check usable where the expected value is close
    // to zero. ASSERT stops at the first bad pixel instead of reporting up to 512.
    for (float v : map) ASSERT_NEAR(v, expected, 1e-3 * std::fabs(expected) + 1e-3);
  }
  // Gas absorbs in-band: a colder in-band channel reads more gas.
  build();
  EXPECT_GT(frame(36.0f, 40.0f)[0], frame(39.0f, 40.0f)[0]);
}

#if !defined(GPU_USE_CUDA)
// One object goes through both faults, so each failed frame must leave it able to process the next
// one. The faults are cleared before the retry.
TEST_P(QuantificationTest, GpuFailuresAreReported) {
  build();
  for (gpucpu::FaultSite site : {gpucpu::FaultSite::event, gpucpu::FaultSite::synchronisation}) {
    gpucpu::injectFault(site, 1, cudaErrorLaunchFailure);
    EXPECT_EQ(_q->process(_in.get(), _out.get(), _sensors, _concentration.get()), -10);
    EXPECT_EQ(_q->lastError(), -10);
    gpucpu::clearFaults();
    EXPECT_EQ(_q->process(_in.get(), _out.get(), _sensors, _concentration.get()), 0);
  }
}
#endif

GPU_INSTANTIATE_STREAM_MODES(QuantificationTest);

// The inputs repeat with periods 7 and 5, so neighbouring pixels differ and a shifted or partly
// processed map would show, which uniform maps would hide.
TEST(QuantificationModes, AsynchronousSynchronousAndDefaultStreamAgreeBitForBit) {
  scene_tests::CalibrationFolder folder(SimScene::Scene(SimScene::SceneConfig{}));
  const QuantificationConfig config = quantificationConfig(folder.root());
  Map in(kN), out(kN);
  for (unsigned i = 0; i < kN; ++i) {
    out[i] = 30.0f + static_cast<float>(i % 7);
    in[i] = out[i] - static_cast<float>(i % 5) * 0.5f;
  }
  auto run = [&](gpucpu::StreamMode mode, bool useDefaultStream) {
    gpucpu::setStreamMode(mode);
    auto inBand = deviceCopy(in), outBand = deviceCopy(out);
    auto result = deviceBuffer<float>(kN);
    Quantification q(kSmallMap, config, useDefaultStream);
    SensorData sensors;
    sensors.tAmb = 12.0f;
    sensors.relativeHumidity = 60.0f;
    EXPECT_EQ(q.process(inBand.get(), outBand.get(), sensors, result.get()), 0);
    // The mode is global, so it is put back to asynchronous before the next run or test.
    gpucpu::setStreamMode(gpucpu::StreamMode::async);
    return download(result.get(), kN);
  };
  const Map async = run(gpucpu::StreamMode::async, false);
  EXPECT_TRUE(sameBits(run(gpucpu::StreamMode::sync, false), async));
  EXPECT_TRUE(sameBits(run(gpucpu::StreamMode::async, true), async));
}

// --- Calibration-file faults --------------------------------------------------------------

class QuantificationFileFaults : public QuantificationFixture, public ::testing::WithParamInterface<FileFault> {};

// A missing (readBlob -3) or short (-2) file fails construction with -20 after the ERROR
// line naming it; every later call is -4.
TEST_P(QuantificationFileFaults, FailConstructionWithTheirLogLine) {
  // The file is damaged and the log capture started before construction, which is when the fault
  // is found and logged. The rejected calls return -4 but must not overwrite the -20 that explains
  // them.
  const FileFault& c = GetParam();
  damage(_folder.root(), c);
  LogCapture log;
  Quantification q(kSmallMap, _config, false);
  EXPECT_FALSE(q.isInitialized());
  EXPECT_EQ(q.lastError(), -20);
  const std::string line = faultLine(c);
  EXPECT_EQ(log.count(line), 1u) << line;
  EXPECT_EQ(q.process(_in.get(), _out.get(), _sensors, _concentration.get()), -4);
  EXPECT_EQ(q.setRange(30.0f), -4);
  EXPECT_EQ(q.lastError(), -20);
}

INSTANTIATE_TEST_SUITE_P(
    Files, QuantificationFileFaults,
    ::testing::Values(FileFault{"ShortAtmosphere", SimScene::CalibPath::kAtmosphere, "TAtmoC", false},
                      FileFault{"MissingAtmosphere", SimScene::CalibPath::kAtmosphere, "TAtmoC", true},
                      FileFault{"ShortCurveFits", SimScene::CalibPath::kCurveFits, "CrvFit", false},
                      FileFault{"MissingCurveFits", SimScene::CalibPath::kCurveFits, "CrvFit", true},
                      FileFault{"ShortConcentrationFit", SimScene::CalibPath::kConcentrationFit, "GrFit", false},
                      FileFault{"MissingConcentrationFit", SimScene::CalibPath::kConcentrationFit, "GrFit", true}),
    caseName);

#if !defined(GPU_USE_CUDA)
struct ResourceFault {
  const char* name;
  gpucpu::FaultSite site;
  unsigned nth;
};

class QuantificationResourceFaults : public QuantificationFixture,
                                     public ::testing::WithParamInterface<ResourceFault> {};

// The fault is armed after the fixture has allocated its own buffers, so it hits the constructor.
// It is cleared before the checks, so neither the destructor nor a later test meets it.
TEST_P(QuantificationResourceFaults, FailConstructionWithMinusOne) {
  const ResourceFault& f = GetParam();
  gpucpu::injectFault(f.site, f.nth, cudaErrorMemoryAllocation);
  Quantification q(kSmallMap, _config, false);
  gpucpu::clearFaults();
  EXPECT_FALSE(q.isInitialized());
  EXPECT_EQ(q.lastError(), -1);
}

// The numbers follow the order in which the constructor takes its resources. Adding or moving a
// stream, event or buffer there shifts the fault to another resource, and these numbers must
// follow.
INSTANTIATE_TEST_SUITE_P(Faults, QuantificationResourceFaults,
                         ::testing::Values(ResourceFault{"SecondStream", gpucpu::FaultSite::creation, 2},
                                           ResourceFault{"Event", gpucpu::FaultSite::creation, 3},
                                           ResourceFault{"PinnedCurveFits", gpucpu::FaultSite::allocation, 1},
                                           ResourceFault{"LastMap", gpucpu::FaultSite::allocation, 7}),
                         caseName);
#endif

}  // namespace
