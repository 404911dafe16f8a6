// Inhibition test: where the inner rectangle is shown, ROI placement with and without the
// 180° rotation, the two test methods and the disabled test, the contrast masks (their last
// column included), the method fallback, construction failures and GPU failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "algo_test_support.hpp"
#include "quelda/algo/Inhibition.hpp"

namespace {

using namespace algo_tests;
using Quelda::SensorData;
using Quelda::Algo::Inhibition;
using Quelda::Algo::InhibitionConfig;
using Quelda::Algo::RendererConfig;

// Builds Inhibition on a simulated calibration folder, feeds it temperature maps and checks the
// ROI position, the two proposals, the contrast masks and the returned statuses. A shared fixture
// holds the configuration, the GPU buffers and the outputs. Tests change these first, because the
// constructor reads the rectangle and registration files and places the ROI; then they call
// build(), or make() where construction should fail, and upload() before process(). Parameter
// tables carry the expected numbers.
constexpr unsigned kW = SimScene::kMapWidth;
constexpr unsigned kH = SimScene::kMapHeight;
constexpr float kAmbient = 20.0f;

// A map whose value names its pixel: x + 1000 y.
Map coordinateMap() {
  Map map(kMapPixels);
  for (unsigned y = 0; y < kH; ++y)
    for (unsigned x = 0; x < kW; ++x) map[y * kW + x] = static_cast<float>(x + 1000 * y);
  return map;
}

class InhibitionFixture : public GpuFixture {
protected:
  InhibitionFixture() : _folder(SimScene::Scene(SimScene::SceneConfig{})) {
    _renderer = rendererConfig(_folder.root());  // the whole 960 x 540 in an 800 x 600 result
    _config = Quelda::Config::_defaultInhibitionCfg;
    _config.roiCentX = 400;
    _config.roiCentY = 300;
    _sensors.tAmb = kAmbient;
  }
  // Returns the object even when its construction failed, so that failing cases can still read
  // isInitialized() and lastError().
  std::unique_ptr<Inhibition> make(bool useDefaultStream = false) {
    return std::make_unique<Inhibition>(kMapGeometry, _config, _renderer, _badPixels, _roiX, _roiY,
                                        useDefaultStream);
  }
  // For tests that need a working object. ASSERT macros compile only in functions returning void,
  // so the object is stored in _inhibition instead of being returned.
  void build(bool useDefaultStream = false) {
    _inhibition = make(useDefaultStream);
    ASSERT_TRUE(_inhibition->isInitialized());
  }
  void upload(Map const& map) {
    ASSERT_EQ(cudaMemcpy(_temperature.get(), map.data(), kMapPixels * 4, cudaMemcpyHostToDevice), cudaSuccess);
  }
  int process() {
    return _inhibition->process(_temperature.get(), _sensors, _contrast.get(), _validContrast.get(), &_roiMean,
                                &_inhibit, &_uninhibit);
  }

  scene_tests::CalibrationFolder _folder;
  RendererConfig _renderer;
  // Inhibition writes accepted ROI points and the test switch back into this object, so it has to
  // outlive _inhibition, which is declared last and therefore destroyed first.
  InhibitionConfig _config;
  SensorData _sensors;
  // Starts at -1, outside the map, so a later 120 must have been written by Inhibition.
  Quelda::SharedValue<int> _roiX{-1};
  Quelda::SharedValue<int> _roiY{-1};
  // 1 marks a usable pixel, 0 one to skip. The fixture has to keep holding the mask: construction
  // fails with -10 if it has been released.
  std::shared_ptr<unsigned> _badPixels = deviceCopy(std::vector<unsigned>(kMapPixels, 1));
  std::shared_ptr<float> _temperature = deviceBuffer<float>(kMapPixels);
  std::shared_ptr<unsigned> _contrast = deviceBuffer<unsigned>(kMapPixels);
  std::shared_ptr<unsigned> _validContrast = deviceBuffer<unsigned>(kMapPixels);
  float _roiMean = 0.0f;
  bool _inhibit = false;
  bool _uninhibit = false;
  std::unique_ptr<Inhibition> _inhibition;
};

// --- Placement -----------------------------------------------------------------------------

struct DisplayCase {
  const char* name;
  // Edges are inclusive: {20, 100, 499, 739} is 739 - 100 + 1 = 640 wide and 499 - 20 + 1 = 480
  // high.
  std::vector<std::uint32_t> innerRect;  // top, left, bottom, right
  unsigned resultWidth, resultHeight;
  Inhibition::Placement expected;
};

class Display : public InhibitionFixture, public ::testing::WithParamInterface<DisplayCase> {};

// The side that fills the result first sets the scale. 960 x 540 in 800 x 600 is bound by width:
// inverse scale 960 / 800 = 1.2, height 540 / 1.2 = 450, vertical offset (600 - 450) / 2 = 75. 640
// x 480 in 800 x 450 is bound by height: 480 / 450, width 600, horizontal offset 100.
TEST_P(Display, FillsTheWiderSideOfTheResultFrame) {
  const DisplayCase& c = GetParam();
  {
    // The inner block closes the stream, so the 16 bytes (four 32-bit edges) are written out
    // before build() reads the file.
    std::ofstream out(_renderer.innerRectFile, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<char const*>(c.innerRect.data()), 16);
  }
  _renderer.resWidth = c.resultWidth;
  _renderer.resHeight = c.resultHeight;
  // The middle of the result lies on the shown image in each case, so the ROI can be placed and
  // build() succeeds.
  _config.roiCentX = c.resultWidth / 2;
  _config.roiCentY = c.resultHeight / 2;
  build();
  const Inhibition::Placement p = _inhibition->placement();
  EXPECT_EQ(p.displayedWidth, c.expected.displayedWidth);
  EXPECT_EQ(p.displayedHeight, c.expected.displayedHeight);
  EXPECT_EQ(p.horizontalOffset, c.expected.horizontalOffset);
  EXPECT_EQ(p.verticalOffset, c.expected.verticalOffset);
  EXPECT_FLOAT_EQ(p.inverseScale, c.expected.inverseScale);
}

INSTANTIATE_TEST_SUITE_P(
    Rectangles, Display,
    ::testing::Values(DisplayCase{"WideInTallerFrame", {0, 0, 539, 959}, 800, 600, {800, 450, 0, 75, 1.2f}},
                      DisplayCase{"TallInWiderFrame", {20, 100, 499, 739}, 800, 450, {600, 450, 100, 0, 480.0f / 450.0f}},
                      DisplayCase{"SameShape", {0, 0, 539, 959}, 480, 270, {480, 270, 0, 0, 2.0f}}),
    caseName);

// A rectangle whose bottom lies above its top (one side negative) shows nothing: no displayed
// width (not a negative width cast to a huge one), so no ROI can be placed.
TEST_F(InhibitionFixture, RectangleOfNegativeHeightShowsNothing) {
  // The height is 0 - 539 + 1 = -538, while the width stays at 960.
  const std::uint32_t rect[4] = {539, 0, 0, 959};
  {
    std::ofstream out(_renderer.innerRectFile, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<char const*>(rect), sizeof rect);
  }
  _inhibition = make(false);
  EXPECT_FALSE(_inhibition->isInitialized());
  EXPECT_EQ(_inhibition->lastError(), -20);
  EXPECT_EQ(_inhibition->placement().displayedWidth, 0u);
}

// Worked example: result (790, 520) is visible (790 x 1.2, (520 - 75) x 1.2) = (948, 534), then
// map column 948 / 4 = 237 and row 534 x 80 / 270 = 158.2, cut to 158. Rotated, the visible point
// is (959 - 948, 539 - 534) = (11, 5), which gives 2.75 and 1.48, cut to 2 and 1.
struct PlacementCase {
  const char* name;
  bool rotate;
  unsigned x, y;  // result frame
  int status;
  // Left at 0 and not compared when the status is a refusal.
  int column, row;  // map ROI centre when placed
  const char* log;  // the verbosity-9 line of a refusal
};

class Placement : public InhibitionFixture, public ::testing::WithParamInterface<PlacementCase> {};

// Result point -> visible point -> map point by the registration. A refused point keeps the
// ROI, its centre and the configured point.
TEST_P(Placement, MapsResultPointsOntoTheOutBandMap) {
  const PlacementCase& c = GetParam();
  build();
  ASSERT_EQ(_roiX, 120);  // (400, 300) is the middle of the image
  ASSERT_EQ(_roiY, 80);
  if (c.rotate) {
    EXPECT_EQ(_inhibition->calcResToVisMat(true), 0);
  }
  EXPECT_EQ(_roiX, 120);  // the mapping alone moves nothing
  // Starts after build(), so the captured lines come from the update alone.
  LogCapture log;
  EXPECT_EQ(_inhibition->updateROICenterWithResCoords(c.x, c.y), c.status);
  const int column = c.status == 0 ? c.column : 120;
  const int row = c.status == 0 ? c.row : 80;
  EXPECT_EQ(_roiX, column);
  EXPECT_EQ(_roiY, row);
  EXPECT_EQ(_inhibition->roiLeft(), column - 1);
  EXPECT_EQ(_inhibition->roiTop(), row - 1);
  // An accepted point is stored in the configuration in result coordinates, not in map
  // coordinates.
  EXPECT_EQ(_config.roiCentX, c.status == 0 ? c.x : 400u);
  EXPECT_EQ(_config.roiCentY, c.status == 0 ? c.y : 300u);
  if (c.status != 0) {
    EXPECT_TRUE(log.contains(c.log)) << c.log;
  }
  // The ROI read by the test is the one placed: the mean of a 3 x 3 block of x + 1000 y.
  upload(coordinateMap());
  ASSERT_EQ(process(), 0);
  // Offsets cancel in a block symmetric about its centre: the nine values around 80120 sum to
  // 721080, and a ninth of that is 80120. Floats hold integers of this size exactly, which allows
  // EXPECT_EQ.
  EXPECT_EQ(_roiMean, static_cast<float>(column + 1000 * row));
}

// The same point with the rotation set from the start.
TEST_P(Placement, RotationFromTheRendererConfiguration) {
  const PlacementCase& c = GetParam();
  _renderer.rotateVIS180 = c.rotate;
  _config.roiCentX = c.x;
  _config.roiCentY = c.y;
  build();
  // For a refused point the constructor falls back to the middle of the result, so build() still
  // succeeds but the table has no centre to compare.
  if (c.status == 0) {
    EXPECT_EQ(_roiX, c.column);
    EXPECT_EQ(_roiY, c.row);
  }
  EXPECT_EQ(_inhibition->updateCenterWithResCoords(c.x, c.y), c.status);
}

// The image covers result rows 75 to 524, so y = 70 and y = 525 both miss it.
constexpr char kOutsideImage[] = "Invalid ROI coordinate requested - outside of image. ROI remains unchanged.";
// Names the ROI's left and top, one less than its centre (120, 80). Result (0, 75) is on the
// image, but it maps to a corner of the map, where a 3 x 3 ROI would stick out.
constexpr char kRemained[] = "Inhibition ROI remained at <119, 79> (in OBCS).";

INSTANTIATE_TEST_SUITE_P(
    Points, Placement,
    ::testing::Values(PlacementCase{"Middle", false, 400, 300, 0, 120, 80, ""},
                      PlacementCase{"MiddleRotated", true, 400, 300, 0, 119, 79, ""},
                      PlacementCase{"NearBottomRight", false, 790, 520, 0, 237, 158, ""},
                      PlacementCase{"NearBottomRightRotated", true, 790, 520, 0, 2, 1, ""},
                      PlacementCase{"AboveTheImage", false, 400, 70, -20, 0, 0, kOutsideImage},
                      PlacementCase{"BelowTheImage", false, 400, 525, -20, 0, 0, kOutsideImage},
                      PlacementCase{"PartlyLeftOfTheMap", false, 0, 75, -20, 0, 0, kRemained},
                      PlacementCase{"PartlyRightOfTheMapRotated", true, 0, 75, -20, 0, 0, kRemained}),
    caseName);

// --- The test ------------------------------------------------------------------------------

struct DecisionCase {
  const char* name;
  const char* method;
  bool enabled;
  float roiTemperature;  // the whole map, uniform
  // Two separate proposals, not opposites: 22.0 with "DistOfMean" sets neither, and 200 with
  // "Precentile" sets both.
  bool inhibit, uninhibit;
};

class Decisions : public InhibitionFixture, public ::testing::WithParamInterface<ModeAnd<DecisionCase>> {
protected:
  // Runs after the fixture's constructor, so the buffers already exist, but before build(), so
  // Inhibition is constructed in the chosen mode.
  void SetUp() override { gpucpu::setStreamMode(std::get<0>(GetParam())); }
};

// Thresholds: contrast from 2 degrees (lowThreshTAmb), clear above 2.5 (highThreshTAmb),
// share 0.23, operating range 30 ± 150; ambient 20.
TEST_P(Decisions, ProposeFromTheROI) {
  // For "DistOfMean", 21.9 is 1.9 from ambient, below 2, and inhibits; 23 is 3 away, above 2.5,
  // and clears. The distance is absolute, so 16.5, 3.5 below ambient, clears too. With the test
  // disabled the answer is uninhibit, even at 21.
  const DecisionCase& c = std::get<1>(GetParam());
  _config.testMethod = c.method;
  _config.enableInhibitTest = c.enabled;
  build();
  upload(Map(kMapPixels, c.roiTemperature));
  // Both flags start at the opposite of the expected value, so a process() that left them
  // untouched would fail.
  _inhibit = !c.inhibit;
  _uninhibit = !c.uninhibit;
  ASSERT_EQ(process(), 0);
  EXPECT_EQ(_inhibit, c.inhibit);
  EXPECT_EQ(_uninhibit, c.uninhibit);
  EXPECT_FLOAT_EQ(_roiMean, c.roiTemperature);
  // Null results are skipped.
  EXPECT_EQ(_inhibition->process(_temperature.get(), _sensors, _contrast.get(), _validContrast.get(), nullptr,
                                 nullptr, nullptr),
            0);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, Decisions,
    modesAnd<DecisionCase>({
        {"MeanOnePointNineAbove", "DistOfMean", true, 21.9f, true, false},
        {"MeanTwoAbove", "DistOfMean", true, 22.0f, false, false},
        {"MeanThreeAbove", "DistOfMean", true, 23.0f, false, true},
        {"MeanThreePointFiveBelow", "DistOfMean", true, 16.5f, false, true},
        {"AllContrasted", "Precentile", true, 30.0f, false, true},
        {"NoContrast", "Precentile", true, 21.0f, true, false},
        {"ContrastWithoutClearMargin", "Precentile", true, 22.2f, false, false},
        {"OutsideTheOperatingRange", "Precentile", true, 200.0f, true, true},
        {"DisabledDistOfMean", "DistOfMean", false, 21.0f, false, true},
        {"DisabledPrecentile", "Precentile", false, 200.0f, false, true},
    }),
    modeAndCaseName);

class InhibitionTest : public InhibitionFixture, public ::testing::WithParamInterface<gpucpu::StreamMode> {
protected:
  void SetUp() override { gpucpu::setStreamMode(GetParam()); }
};

// The clean-up leaves the last column out: it must read 0 however the buffers started.
TEST_P(InhibitionTest, ContrastMasksHaveAZeroLastColumnAndSkipBadPixels) {
  std::vector<unsigned> valid(kMapPixels, 1);
  valid[50 * kW + 60] = 0;
  _badPixels = deviceCopy(valid);
  build();
  upload(Map(kMapPixels, 30.0f));
  // Every element becomes 0xFFFFFFFF, which is neither mask value, so a pixel left unwritten fails
  // the checks below.
  for (auto const& buffer : {_contrast, _validContrast})
    ASSERT_EQ(cudaMemset(buffer.get(), 0xFF, kMapPixels * 4), cudaSuccess);
  ASSERT_EQ(process(), 0);
  const std::vector<unsigned> contrast = download(_contrast.get(), kMapPixels);
  const std::vector<unsigned> validContrast = download(_validContrast.get(), kMapPixels);
  for (unsigned y = 0; y < kH; ++y) {
    ASSERT_EQ(contrast[y * kW + kW - 1], 0u) << "row " << y;
    ASSERT_EQ(validContrast[y * kW + kW - 1], 0u) << "row " << y;
    // This includes the pixel at (60, 50): _contrast ignores the valid-pixel mask, and only
    // _validContrast applies it.
    for (unsigned x = 0; x + 1 < kW; ++x) ASSERT_EQ(contrast[y * kW + x], 1u) << x << ", " << y;
  }
  EXPECT_EQ(validContrast[50 * kW + 60], 0u);
  // The neighbour stays set, so a skipped pixel does not widen into a hole.
  EXPECT_EQ(validContrast[50 * kW + 61], 1u);
}

// At 21 degrees both methods inhibit, so the outcome does not depend on which one the default
// configuration names.
TEST_P(InhibitionTest, SwitchingTheTestOffWritesTheConfiguration) {
  build();
  upload(Map(kMapPixels, 21.0f));  // would inhibit
  EXPECT_EQ(_inhibition->setInhibitionTesting(false), 0);
  EXPECT_FALSE(_config.enableInhibitTest);
  ASSERT_EQ(process(), 0);
  EXPECT_FALSE(_inhibit);
  EXPECT_TRUE(_uninhibit);
  EXPECT_EQ(_inhibition->setInhibitionTesting(true), 0);
  ASSERT_EQ(process(), 0);
  EXPECT_TRUE(_inhibit);
  EXPECT_FALSE(_uninhibit);
}

#if !defined(GPU_USE_CUDA)
TEST_P(InhibitionTest, GpuFailuresAreReported) {
  build();
  upload(Map(kMapPixels, 30.0f));
  for (gpucpu::FaultSite site : {gpucpu::FaultSite::copy, gpucpu::FaultSite::synchronisation}) {
    // Armed after upload(), whose own cudaMemcpy could otherwise meet the copy fault.
    gpucpu::injectFault(site, 1, cudaErrorLaunchFailure);
    EXPECT_EQ(process(), -10);
    EXPECT_EQ(_inhibition->lastError(), -10);
    gpucpu::clearFaults();
    EXPECT_EQ(process(), 0);
    // A successful call sets the error back to 0, unlike a failed construction, whose status
    // stays.
    EXPECT_EQ(_inhibition->lastError(), 0);
  }
}
#endif

GPU_INSTANTIATE_STREAM_MODES(InhibitionTest);

struct MethodName {
  const char* name;
  const char* method;
};

// At 200 degrees the share test sets both flags, so _inhibit is what tells the methods apart. For
// "DistOfMean " the flags would be the same if the space were trimmed; there only the warning
// shows that the name was not recognised.
class MethodFallback : public InhibitionFixture, public ::testing::WithParamInterface<MethodName> {};

// Names are compared exactly; anything else is the mean test, with a warning.
TEST_P(MethodFallback, UnknownNamesUseTheMeanTest) {
  _config.testMethod = GetParam().method;
  LogCapture log;
  build();
  EXPECT_EQ(log.count("Requested inhibition test method is undefined, reverting to: DistOfMean"), 1u);
  upload(Map(kMapPixels, 200.0f));  // the share test would inhibit, the mean test does not
  ASSERT_EQ(process(), 0);
  EXPECT_FALSE(_inhibit);
  EXPECT_TRUE(_uninhibit);
}

INSTANTIATE_TEST_SUITE_P(Names, MethodFallback,
                         ::testing::Values(MethodName{"LowerCase", "precentile"},
                                           MethodName{"Percentile", "Percentile"}, MethodName{"Empty", ""},
                                           MethodName{"MeanWithSpace", "DistOfMean "}),
                         caseName);

// --- Construction --------------------------------------------------------------------------

void expectUnusable(Inhibition& inhibition, int status) {
  SensorData sensors;
  EXPECT_FALSE(inhibition.isInitialized());
  EXPECT_EQ(inhibition.lastError(), status);
  EXPECT_EQ(inhibition.process(nullptr, sensors, nullptr, nullptr, nullptr, nullptr, nullptr), -4);
  EXPECT_EQ(inhibition.updateROICenterWithResCoords(400, 300), -4);
  EXPECT_EQ(inhibition.lastError(), status);
}

TEST_F(InhibitionFixture, AnInvalidConfiguredROIFallsBackToTheMiddleOfTheResult) {
  _config.roiCentX = 400;
  _config.roiCentY = 10;  // above the image
  LogCapture log;
  build();
  EXPECT_EQ(log.count("Configured ROI is invalid, reverting to center of result frame."), 1u);
  EXPECT_EQ(_roiX, 120);
  EXPECT_EQ(_roiY, 80);
  // Unlike a point accepted by updateROICenterWithResCoords, the fallback leaves the configured
  // value alone.
  EXPECT_EQ(_config.roiCentY, 10u);  // not written back
}

TEST_F(InhibitionFixture, AnROIThatFitsNowhereFailsConstruction) {
  // One column wider than the map, so the fallback to the middle cannot fit either and
  // construction ends with -20.
  _config.roiWidth = kW + 1;
  auto inhibition = make();
  expectUnusable(*inhibition, -20);
}

TEST_F(InhibitionFixture, ExpiredValidPixelMaskIsAGpuFailureWithItsLogLine) {
  LogCapture log;
  _badPixels.reset();
  auto inhibition = make();
  expectUnusable(*inhibition, -10);
  EXPECT_EQ(log.count("badPxlsMap.lock() failed in Inhibition"), 1u);
}

class InhibitionFileFaults : public InhibitionFixture, public ::testing::WithParamInterface<FileFault> {};

TEST_P(InhibitionFileFaults, FailConstructionWithTheirLogLine) {
  const FileFault& c = GetParam();
  // Has to come before make(), since the files are read during construction.
  damage(_folder.root(), c);
  LogCapture log;
  auto inhibition = make();
  expectUnusable(*inhibition, -20);
  const std::string line = faultLine(c);
  EXPECT_EQ(log.count(line), 1u) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Files, InhibitionFileFaults,
    ::testing::Values(FileFault{"MissingRegistration", SimScene::CalibPath::kVisRegistration, "VISReg", true},
                      FileFault{"ShortRegistration", SimScene::CalibPath::kVisRegistration, "VISReg", false},
                      FileFault{"MissingInnerRect", SimScene::CalibPath::kInnerRectangle, "InnerRect", true},
                      FileFault{"ShortInnerRect", SimScene::CalibPath::kInnerRectangle, "InnerRect", false}),
    caseName);

}  // namespace
