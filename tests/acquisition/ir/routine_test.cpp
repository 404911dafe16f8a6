// The IR frame loop on the simulators: what the raw recorder and the snapshot receive, the
// hot-spots mask requests, a silent camera, the inhibition cadence and the test-pixel log.
#include <fstream>

#include "ir_rig.hpp"
#include "quelda/acquisition/ir/FrameSteps.hpp"
#include "quelda/recording/RawFile.hpp"

namespace IRTest {
namespace {

::testing::Environment* const kMedia = ::testing::AddGlobalTestEnvironment(new PrivateMedia);

std::vector<std::string> filesIn(std::string const& folder, std::string const& suffix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto const& e : std::filesystem::directory_iterator(folder, ec)) {
    const std::string p = e.path().string();
    if (p.size() >= suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool waitUntil(std::function<bool()> const& condition, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

RigOptions plumeScene() {
  RigOptions options;
  options.scene.seed = 7;
  options.scene.plume.enabled = true;
  options.scene.plume.x = 120;
  options.scene.plume.y = 80;
  options.scene.plume.radius = 14;
  options.scene.plume.depth = 4.0f;
  options.scene.plume.flicker = 0.0f;
  return options;
}

// Mean of a 3 x 3 block of a map (240 wide) at (x, y).
float block(float const* map, unsigned x, unsigned y) {
  float sum = 0;
  for (unsigned j = y - 1; j <= y + 1; ++j)
    for (unsigned i = x - 1; i <= x + 1; ++i) sum += map[j * 240 + i];
  return sum / 9;
}

// The recorder's buffer holds the out-band temperature map, then the in-band one: the plume
// cools only the second half, at its place.
TEST(FrameLoop, RecorderGetsOutBandThenInBandTemperatureMaps) {
  IR_REQUIRE_PRIVATE_MEDIA();
  Rig rig(plumeScene());
  ASSERT_TRUE(rig.runToRoutine());
  ASSERT_TRUE(rig.recorder->startRecording());
  const unsigned seen = rig.journal().count("frameProcessed");
  ASSERT_TRUE(rig.journal().waitFor("frameProcessed", seen + 3, std::chrono::seconds(10)));
  ASSERT_TRUE(rig.recorder->stopRecording());
  const auto files = filesIn(rig.folder.path() + "rawrec/", ".raw");
  ASSERT_FALSE(files.empty());
  Quelda::RawReader file(files.back());
  ASSERT_TRUE(file.isLoaded());
  ASSERT_EQ(file.imageSize(), 2u * 240 * 160 * 4);
  auto const* outBand = reinterpret_cast<float const*>(file.image());
  auto const* inBand = outBand + 240 * 160;
  const float atPlume = block(inBand, 120, 80) - block(outBand, 120, 80);
  const float away = block(inBand, 30, 30) - block(outBand, 30, 30);
  EXPECT_LT(atPlume, -2.0f) << "in-band minus out-band at the plume";
  EXPECT_NEAR(away, 0.0f, 1.0f) << "in-band minus out-band away from the plume";
  EXPECT_NEAR(block(outBand, 30, 30), 40.0f, 8.0f) << "out-band temperature of the background";
}

TEST(FrameLoop, SnapshotRequestWritesTheRawFrameAndAdvancesTheCounter) {
  IR_REQUIRE_PRIVATE_MEDIA();
  Rig rig;
  ASSERT_TRUE(rig.runToRoutine());
  rig.host.snapshotRequest = 1;
  ASSERT_TRUE(waitUntil([&] { return rig.host.snapshotRequest.load() == 2; }, std::chrono::seconds(5)));
  const auto files = filesIn(rig.folder.path() + "snapshot/", ".raw");
  ASSERT_EQ(files.size(), 1u);
  Quelda::RawReader file(files.front());
  ASSERT_TRUE(file.isLoaded());
  Quelda::RawFile::RawHeader header{};
  ASSERT_EQ(file.header(header), 0);
  EXPECT_EQ(header.width, 320u);
  EXPECT_EQ(header.height, 240u);
  ASSERT_EQ(file.imageSize(), 320u * 240 * 4);
  // The raw words of the scene: 14-bit values, not temperatures.
  auto const* words = reinterpret_cast<std::uint32_t const*>(file.image());
  EXPECT_TRUE(
      std::all_of(words, words + 320 * 240, [](std::uint32_t w) { return w <= SimScene::kBadPixelWord; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(rig.host.snapshotRequest.load(), 2u) << "a second snapshot was taken";
}

struct MaskCase {
  char const* name;
  bool create;  // generateNewHSMask, else maskFileDeleted
  bool writableMaskFile;
  bool result;
  bool fileWritten;
};

void PrintTo(MaskCase const& c, std::ostream* out) {
  *out << c.name;
}

class HotSpotsMask : public ::testing::TestWithParam<MaskCase> {};

// A created mask counts as made only once its file is written; a reset touches no file and
// leaves the bad-pixel mask as the valid-pixel map.
TEST_P(HotSpotsMask, RequestIsServedByTheFrameLoop) {
  IR_REQUIRE_PRIVATE_MEDIA();
  MaskCase const& c = GetParam();
  LogCapture log;
  RigOptions options;
  options.scene.hotSpot.enabled = true;
  options.scene.hotSpot.radius = 2;
  options.hotSpotsMask = !c.create;  // a mask to reset
  Rig rig(options);
  std::string maskFile = rig.config.hotSpotsMaskFile;
  if (!c.writableMaskFile) rig.config.hotSpotsMaskFile = rig.folder.path() + "no/such/folder/mask.bin";
  if (c.create) {
    std::filesystem::remove(maskFile);
    std::filesystem::create_directories(std::filesystem::path(maskFile).parent_path());
  }
  ASSERT_TRUE(rig.runToRoutine());
  auto& x = rig.context();
  const bool answer = c.create ? rig.ir->generateNewHSMask() : rig.ir->maskFileDeleted();
  // The answer waits 250 ms for the next frame; a slow machine may answer false before the
  // frame loop has served the request, never true for a request that failed.
  if (answer) {
    EXPECT_TRUE(c.result);
  }
  ASSERT_TRUE(
      waitUntil([&] { return !x.hsMaskCreateRequest && !x.hsMaskResetRequest; }, std::chrono::seconds(5)));
  EXPECT_EQ(x.hsMaskResult.load(), c.result);
  EXPECT_EQ(std::filesystem::exists(rig.config.hotSpotsMaskFile), c.fileWritten);
  const unsigned pixels = 240 * 160;
  std::vector<std::uint32_t> valid(pixels), bad(pixels), hot(pixels);
  cudaMemcpy(valid.data(), x.badPxlsMap.get(), pixels * 4, cudaMemcpyDeviceToHost);
  cudaMemcpy(bad.data(), x.badPixelsMask.get(), pixels * 4, cudaMemcpyDeviceToHost);
  cudaMemcpy(hot.data(), x.hotSpotsMask.get(), pixels * 4, cudaMemcpyDeviceToHost);
  if (c.create) {
    // The hot spot at (60, 40) is masked out, on the GPU whether or not the file was written.
    EXPECT_EQ(hot[40 * 240 + 60], 0u);
    EXPECT_EQ(valid[40 * 240 + 60], 0u);
    EXPECT_EQ(log.count(loguru::Verbosity_WARNING, "Failed to write new hot-spots mask to file"),
              c.writableMaskFile ? 0u : 1u);
  } else {
    EXPECT_TRUE(std::all_of(hot.begin(), hot.end(), [](std::uint32_t v) { return v == 1; }));
    EXPECT_EQ(valid, bad);
    EXPECT_TRUE(std::filesystem::exists(maskFile)) << "a reset removes no file";
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, HotSpotsMask,
                         ::testing::Values(MaskCase{"CreateWritesTheFile", true, true, true, true},
                                           MaskCase{"CreateWithoutFileIsNotMade", true, false, false, false},
                                           MaskCase{"ResetKeepsTheFile", false, true, true, true}),
                         [](::testing::TestParamInfo<MaskCase> const& p) {
                           return std::string(p.param.name);
                         });

TEST(FrameLoop, SilentCameraStopsTheLoopWithACriticalError) {
  IR_REQUIRE_PRIVATE_MEDIA();
  LogCapture log;
  Rig rig;
  ASSERT_TRUE(rig.runToRoutine());
  rig.node->stallAfter(rig.node->framesProduced());
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.journal().waitFor("criticalErrorEvent", 1, std::chrono::seconds(15)));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(9));
  EXPECT_EQ(
      log.count(loguru::Verbosity_ERROR, "No IR frame acquired for a over 10 seconds. Something is wrong!"),
      1u);
}

// Frames of one inhibition cadence: was the test successful, and its two proposals.
struct CadenceFrame {
  bool tested;
  bool inhibit;
  bool uninhibit;
};

struct CadenceCase {
  char const* name;
  unsigned testInterval;
  std::vector<CadenceFrame> frames;
  std::vector<std::pair<unsigned, char>> decisions;  // frame (from 1) and 'i' or 'u'
};

void PrintTo(CadenceCase const& c, std::ostream* out) {
  *out << c.name;
}

class InhibitionCadence : public ::testing::TestWithParam<CadenceCase> {};

TEST_P(InhibitionCadence, DecidesEveryIntervalOnTheFirstTestedFrame) {
  CadenceCase const& c = GetParam();
  Quelda::IR::InhibitionCadence cadence;
  std::vector<std::pair<unsigned, char>> decisions;
  for (unsigned k = 0; k < c.frames.size(); ++k) {
    cadence.countFrame();
    if (!c.frames[k].tested) continue;
    switch (cadence.decide(c.testInterval, c.frames[k].inhibit, c.frames[k].uninhibit)) {
      case Quelda::IR::InhibitionCadence::Decision::inhibit:
        decisions.emplace_back(k + 1, 'i');
        break;
      case Quelda::IR::InhibitionCadence::Decision::uninhibit:
        decisions.emplace_back(k + 1, 'u');
        break;
      case Quelda::IR::InhibitionCadence::Decision::none:
        break;
    }
  }
  EXPECT_EQ(decisions, c.decisions);
}

std::vector<CadenceFrame> frames(unsigned n, CadenceFrame f) {
  return std::vector<CadenceFrame>(n, f);
}
std::vector<CadenceFrame> operator+(std::vector<CadenceFrame> a, std::vector<CadenceFrame> const& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const CadenceFrame kQuiet{true, false, false};
const CadenceFrame kInhibit{true, true, false};
const CadenceFrame kUninhibit{true, false, true};
const CadenceFrame kFailed{false, true, true};

INSTANTIATE_TEST_SUITE_P(
    Cases, InhibitionCadence,
    ::testing::Values(
        // Proposals between decisions change nothing; the 20th frame decides.
        CadenceCase{"InhibitAtTheInterval",
                    20,
                    frames(19, kInhibit) + frames(1, kInhibit) + frames(20, kQuiet),
                    {{20, 'i'}}},
        CadenceCase{"ProposalsBeforeTheIntervalIgnored", 20, frames(19, kInhibit) + frames(1, kQuiet), {}},
        CadenceCase{
            "InhibitThenUninhibit", 5, frames(5, kInhibit) + frames(5, kUninhibit), {{5, 'i'}, {10, 'u'}}},
        CadenceCase{
            "UninhibitOnlyWhileInhibited", 5, frames(5, kUninhibit) + frames(5, kInhibit), {{10, 'i'}}},
        // A failed test at the interval delays the decision to the next tested frame and the
        // cadence goes on from there (an equality test would never decide again).
        CadenceCase{"FailedFrameAtTheInterval",
                    5,
                    frames(4, kQuiet) + frames(1, kFailed) + frames(1, kInhibit) + frames(4, kQuiet) +
                        frames(1, kUninhibit),
                    {{6, 'i'}, {11, 'u'}}}),
    [](::testing::TestParamInfo<CadenceCase> const& p) { return std::string(p.param.name); });

// Capture times given to the frame-rate ring, and the rate published after the last one
// (it starts at 7 frames per second).
struct RateCase {
  char const* name;
  std::vector<std::uint64_t> captureUs;
  float rate;
};

void PrintTo(RateCase const& c, std::ostream* out) {
  *out << c.name;
}

class FrameRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(FrameRate, IsPublishedOnlyOverAPositiveSpan) {
  RateCase const& c = GetParam();
  Quelda::IR::FrameRateRing ring;
  ring.clear();
  float rate = 7.0f;
  for (std::uint64_t t : c.captureUs) (void)ring.add(t, rate);
  EXPECT_FLOAT_EQ(rate, c.rate);
}

std::vector<std::uint64_t> every(std::uint64_t periodUs, unsigned n) {
  std::vector<std::uint64_t> out;
  for (unsigned k = 0; k < n; ++k) out.push_back(1'000'000 + k * periodUs);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameRate,
                         ::testing::Values(RateCase{"OneStampLeavesTheRate", {5'000}, 7.0f},
                                           RateCase{"EqualStampsLeaveTheRate", {5'000, 5'000, 5'000}, 7.0f},
                                           RateCase{"TwoStamps", {0, 100'000}, 10.0f},
                                           // The ring holds 90 stamps: the older, slower frames have left it.
                                           RateCase{"OnlyTheLast90Count",
                                                    [] {
                                                      auto stamps = every(500'000, 20);
                                                      for (unsigned k = 0; k < 90; ++k)
                                                        stamps.push_back(stamps.back() + 100'000);
                                                      return stamps;
                                                    }(),
                                                    10.0f}),
                         [](::testing::TestParamInfo<RateCase> const& p) {
                           return std::string(p.param.name);
                         });

// Recording opens the log on the Web-UI thread; the frame loop appends a record per tested frame.
TEST(FrameLoop, TestPixelLogIsOpenedByTheSwitchAndWrittenByTheLoop) {
  IR_REQUIRE_PRIVATE_MEDIA();
  Rig rig([] {
    RigOptions o;
    o.configure = [](Quelda::Config& c) { c.targetPixelSaveInterval = 0; };
    return o;
  }());
  ASSERT_TRUE(rig.runToRoutine());
  const std::string log = Quelda::SM::kTestPixelLogPath;
  // A failed opening leaves recording off, so the next switch-on tries again.
  std::filesystem::remove_all("/media/sdcard");
  EXPECT_FALSE(rig.ir->setInhibitROIRecordingStatus(1));
  EXPECT_FALSE(rig.ir->isInhibitROIRecordingActive());
  std::filesystem::create_directory("/media/sdcard");
  ASSERT_TRUE(rig.ir->setInhibitROIRecordingStatus(1));
  EXPECT_TRUE(rig.ir->isInhibitROIRecordingActive());
  ASSERT_TRUE(
      waitUntil([&] { return std::filesystem::file_size(log) >= 4 + 3 * 80; }, std::chrono::seconds(10)));
  // Switching off closes the log between two records; switching on again starts it empty.
  EXPECT_TRUE(rig.ir->setInhibitROIRecordingStatus(0));
  const auto size = std::filesystem::file_size(log);
  EXPECT_EQ((size - 4) % 80, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(std::filesystem::file_size(log), size);
  std::ifstream in(log, std::ios::binary);
  std::uint32_t slot = 99;
  in.read(reinterpret_cast<char*>(&slot), 4);
  EXPECT_EQ(slot, 0u);
  Quelda::TestPxlRecord record{};
  in.read(reinterpret_cast<char*>(&record), sizeof record);
  EXPECT_EQ(record.roiX, rig.config.inhibition.roiCentX.load());
  EXPECT_GE(record.year, 2024);
  EXPECT_TRUE(std::isfinite(record.roiTemperature));
}

}  // namespace
}  // namespace IRTest

namespace IRTest {
namespace {

// A meteorology folder per interval while Routine runs, the oldest removed beyond the limit;
// the first routine frame records at once.
TEST(Meteorology, FoldersFollowTheIntervalUpToTheirLimit) {
  IR_REQUIRE_PRIVATE_MEDIA();
  RigOptions options;
  options.configure = [](Quelda::Config& c) {
    c.meteorologySampleInterval = 1;
    c.maxSavedMeteorologyInfo = 2;
  };
  Rig rig(options);
  rig.host.sensorData->relativeHumidity = 45.5f;
  rig.host.sensorData->tAmb = 21.25f;
  rig.host.sensorData->windSpeed = 3.5f;
  rig.host.sensorData->windDirection = 270.0f;
  rig.host.tcompData->value = 300;
  rig.host.tcompData->range = 2;
  const std::string folder = rig.root + "meteorology/";
  auto folders = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto const& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  ASSERT_TRUE(rig.runToRoutine());
  ASSERT_TRUE(waitUntil([&] { return folders().size() == 1; }, std::chrono::seconds(2)));
  const std::string first = folders().front();
  // Two more records at least a second apart: the first folder goes, two stay.
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto names = folders();
        return names.size() == 2 && std::find(names.begin(), names.end(), first) == names.end();
      },
      std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto now = folders();
  ASSERT_EQ(now.size(), 2u) << "the limit holds";
  const std::string met = now.back() + "/met.bin";
  std::ifstream in(met, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  Quelda::MeteorologyRecord expected{45.5f, 21.25f, 300, 2, 3.5f, 270.0f};
  std::vector<std::uint8_t> want(sizeof expected);
  std::memcpy(want.data(), &expected, sizeof expected);
  EXPECT_EQ(bytes, want);
  EXPECT_EQ(std::filesystem::file_size(now.back() + "/obTempMap.bin"), 240u * 160 * 4);
}

}  // namespace
}  // namespace IRTest

namespace IRTest {
namespace {

// The inhibition state of the subsystem before and after a calibration, and the events the
// frame loop fires once Routine is entered again.
struct CalibrationInhibitionCase {
  char const* name;
  bool inhibitedBefore;    // the scene proposes inhibition before the calibration
  bool inhibitAfter;       // ... and after it (else it proposes to uninhibit)
  unsigned inhibitEvents;  // in all
  unsigned uninhibitEvents;
};

void PrintTo(CalibrationInhibitionCase const& c, std::ostream* out) {
  *out << c.name;
}

class InhibitionAcrossCalibration : public ::testing::TestWithParam<CalibrationInhibitionCase> {};

// The ambient temperature decides the proposals: at the ROI's own temperature the test
// proposes to inhibit, far below it to uninhibit. A calibration in between keeps the state.
TEST_P(InhibitionAcrossCalibration, StateSurvivesTheCalibration) {
  IR_REQUIRE_PRIVATE_MEDIA();
  CalibrationInhibitionCase const& c = GetParam();
  LogCapture log;
  RigOptions options;
  options.configure = [](Quelda::Config& config) { config.inhibition.testInterval = 2; };
  Rig rig(options);
  auto& x = rig.context();
  rig.host.sensorData->tAmb = -100.0f;
  ASSERT_TRUE(rig.runToRoutine());
  const float roi = x.roiTemperature.load();
  ASSERT_TRUE(std::isfinite(roi));
  auto propose = [&](bool inhibit) { rig.host.sensorData->tAmb = inhibit ? roi : roi - 30.0f; };
  auto frames = [&](unsigned n) {
    const unsigned seen = rig.journal().count("frameProcessed");
    return rig.journal().waitFor("frameProcessed", seen + n, std::chrono::seconds(10));
  };

  propose(c.inhibitedBefore);
  ASSERT_TRUE(frames(6));
  ASSERT_EQ(rig.journal().count("inhibitEvent"), c.inhibitedBefore ? 1u : 0u);

  // The calibration; the proposals change only once the frame loop has stopped.
  x.nucRequest->fire();
  ASSERT_TRUE(log.waitFor(loguru::Verbosity_9, "IR processing sub-system exiting normal operation mode.",
                          std::chrono::seconds(5)));
  propose(c.inhibitAfter);
  ASSERT_TRUE(rig.journal().waitFor("nucDone", 2, std::chrono::seconds(30)));
  ASSERT_TRUE(frames(8));
  EXPECT_EQ(rig.journal().count("inhibitEvent"), c.inhibitEvents);
  EXPECT_EQ(rig.journal().count("uninhibitEvent"), c.uninhibitEvents);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InhibitionAcrossCalibration,
    ::testing::Values(CalibrationInhibitionCase{"InhibitedThenUninhibit", true, false, 1, 1},
                      CalibrationInhibitionCase{"InhibitedStaysInhibited", true, true, 1, 0},
                      CalibrationInhibitionCase{"ClearThenInhibit", false, true, 1, 0},
                      CalibrationInhibitionCase{"ClearStaysClear", false, false, 0, 0}),
    [](::testing::TestParamInfo<CalibrationInhibitionCase> const& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace IRTest

namespace IRTest {
namespace {

// The test-pixel cadence is the state's, not the frame loop's: a calibration in between
// adds no record before the interval is over.
TEST(FrameLoop, TestPixelCadenceSurvivesACalibration) {
  IR_REQUIRE_PRIVATE_MEDIA();
  LogCapture log;
  Rig rig([] {
    RigOptions o;
    o.configure = [](Quelda::Config& c) { c.targetPixelSaveInterval = 3600; };
    return o;
  }());
  ASSERT_TRUE(rig.runToRoutine());
  const std::string file = Quelda::SM::kTestPixelLogPath;
  ASSERT_TRUE(rig.ir->setInhibitROIRecordingStatus(1));
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::file_size(file) == 4 + 80; }, std::chrono::seconds(5)));
  rig.context().nucRequest->fire();
  ASSERT_TRUE(rig.journal().waitFor("nucDone", 2, std::chrono::seconds(30)));
  const unsigned seen = rig.journal().count("frameProcessed");
  ASSERT_TRUE(rig.journal().waitFor("frameProcessed", seen + 5, std::chrono::seconds(10)));
  EXPECT_EQ(std::filesystem::file_size(file), 4u + 80u) << "a record off the cadence after the calibration";
}

}  // namespace
}  // namespace IRTest
