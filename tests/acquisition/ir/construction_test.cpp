// The IR sub-machine's construction: its state tree and transition table, the valid-pixel
// map from the mask files, and the faults that must reach Init as a critical error.
#include <fstream>

#include "ir_rig.hpp"

namespace IRTest {
namespace {

using Quelda::SM::IRSubsystemProbe;

::testing::Environment* const kMedia = ::testing::AddGlobalTestEnvironment(new PrivateMedia);

// Builds the rig with different options and checks what construction leaves behind. The healthy
// cases compare the state tree, the transition table and the valid-pixel map with expected values,
// the map after copying it back from the GPU. The fault cases spoil one input at a time, then
// activate the host and follow the error through the log and the event journal. Each test begins
// with IR_REQUIRE_PRIVATE_MEDIA, before a rig is built.
TEST(IRConstruction, StateTreeAndTransitionTable) {
  IR_REQUIRE_PRIVATE_MEDIA();
  Rig rig;
  std::vector<std::string> names;
  for (auto const& [name, state] : IRSubsystemProbe::states(*rig.ir)) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Active", "BIT", "BadPixels", "Emissions", "Error", "Init",
                                             "MotionMask", "NUC", "Root", "Routine", "Safety", "Warmup"}));
  struct Row {
    std::string name, source, target;
    bool operator==(Row const& o) const { return name == o.name && source == o.source && target == o.target; }
  };
  std::vector<Row> rows;
  for (auto const& r : IRSubsystemProbe::rows(*rig.ir)) rows.push_back({r.name, r.source, r.target});
  const std::vector<Row> expected = {{"IR: Init->BIT", "Init", "BIT"},
                                     {"IR: BIT->Actv", "BIT", "Active"},
                                     {"IR: Warm->NUC", "Warmup", "NUC"},
                                     {"IR: NUC->Rout", "NUC", "Routine"},
                                     {"IR: Rout->NUC", "Routine", "NUC"},
                                     {"IR: Rout -><-", "Routine", "Routine"},
                                     {"IR: SafeDet -><-", "Safety", "Safety"},
                                     {"IR: SafeMap -><-", "Safety", "Safety"},
                                     {"IR: EmDet -><-", "Emissions", "Emissions"},
                                     {"IR: EmAcc -><-", "Emissions", "Emissions"},
                                     {"IR: EmMap -><-", "Emissions", "Emissions"},
                                     {"IR: BadPMap -><-", "BadPixels", "BadPixels"},
                                     {"IR: MtnMap -><-", "MotionMask", "MotionMask"},
                                     {"IR: Init->Err", "Init", "Error"},
                                     {"IR: BIT->Err", "BIT", "Error"},
                                     {"IR: Actv->Err", "Active", "Error"}};
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_TRUE(rows[i] == expected[i])
        << i << ": " << rows[i].name << " " << rows[i].source << "->" << rows[i].target;
  EXPECT_TRUE(rig.context().resourcesReady);
}

// The valid-pixel map is the bad-pixel mask, times the hot-spots mask when its file exists.
class ValidPixelMap : public ::testing::TestWithParam<bool> {};

// Builds a second scene from the same scene options as the rig, so the expected map is computed on
// the host independently of the sub-machine.
TEST_P(ValidPixelMap, IsTheProductOfTheMasks) {
  IR_REQUIRE_PRIVATE_MEDIA();
  RigOptions options;
  options.scene.badPixels = 40;
  options.scene.hotSpot.enabled = true;
  // Decides only whether the mask file is there. The scene has its hot spot in both cases, so the
  // missing file alone must account for the difference.
  options.hotSpotsMask = GetParam();
  Rig rig(options);
  const SimScene::Scene scene(options.scene);
  std::vector<std::uint32_t> expected = scene.validPixelMap();
  if (GetParam()) {
    const std::vector<std::uint32_t> hot = scene.hotSpotsMask();
    // A zero in either mask makes the product zero, so a pixel has to be valid in both to stay in
    // the map.
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] *= hot[i];
  }
  std::vector<std::uint32_t> actual(expected.size());
  // The map lives in device memory and cannot be compared directly; 4 is the size of one
  // std::uint32_t. A failed copy ends the test, as `actual` would still hold its initial zeros.
  ASSERT_EQ(
      cudaMemcpy(actual.data(), rig.context().badPxlsMap.get(), actual.size() * 4, cudaMemcpyDeviceToHost),
      cudaSuccess);
  EXPECT_EQ(actual, expected);
  // Without this check, a scene lacking bad pixels would let the comparison pass without showing
  // that the mask was applied.
  EXPECT_NE(std::count(expected.begin(), expected.end(), 0u), 0) << "the scene has bad pixels";
}

INSTANTIATE_TEST_SUITE_P(HotSpotsFile, ValidPixelMap, ::testing::Bool(),
                         [](::testing::TestParamInfo<bool> const& p) {
                           // Becomes part of the test's name, where GoogleTest accepts only
                           // letters, digits and underscores and wants no duplicates.
                           return p.param ? "Present" : "Missing";
                         });

// One way to spoil construction: `arrange` changes the options before the rig is built, and
// `logged` is the error text that must then appear.
struct InitFault {
  char const* name;
  std::function<void(RigOptions&)> arrange;
  char const* logged;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in place
// of the raw bytes of the struct.
void PrintTo(InitFault const& f, std::ostream* out) {
  *out << f.name;
}

class ConstructionFault : public ::testing::TestWithParam<InitFault> {};

// Construction goes on with its resources marked missing: Init reports it as a critical error,
// the data-exchange operations answer false instead of using objects that do not exist.
TEST_P(ConstructionFault, ReachesInitAsACriticalError) {
  IR_REQUIRE_PRIVATE_MEDIA();
  // Must exist before the rig, because the configuration errors are logged while the rig is being
  // constructed.
  LogCapture log;
  RigOptions options;
  GetParam().arrange(options);
  Rig rig(options);
  EXPECT_FALSE(rig.context().resourcesReady);
  EXPECT_GE(log.count(loguru::Verbosity_ERROR, GetParam().logged), 1u);
  rig.host.activate();
  // The journal is waited on before anything is counted; otherwise the zero for irInitDone could
  // merely mean that Init had not run yet.
  ASSERT_TRUE(rig.journal().waitFor("criticalErrorEvent"));
  EXPECT_EQ(rig.journal().count("irInitDone"), 0u);
  // Exactly one message is expected, so an Init that repeated its report would fail here, whereas
  // the cause above may be logged more than once.
  EXPECT_EQ(log.count(loguru::Verbosity_ERROR,
                      "Failed to initialize IR sub-system (internal resources not allocated)."),
            1u);
  EXPECT_FALSE(rig.ir->generateNewHSMask());
  EXPECT_FALSE(rig.ir->maskFileDeleted());
  EXPECT_FALSE(rig.ir->setCenterCoord(100, 100));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ConstructionFault,
    ::testing::Values(
        InitFault{"ShortBadPixelFile",
                  [](RigOptions& o) {
                    // Runs on the directory of prepared files and cuts the bad-pixel mask to 1000
                    // bytes, so the file exists but is too short.
                    o.prepareFiles = [](std::string const& etc) {
                      std::filesystem::resize_file(etc + SimScene::CalibPath::kBadPixelsMask, 1000);
                    };
                  },
                  "Configuration error: OB mask file fault (-2)."},
        InitFault{"NumThresholdFramesOne",
                  [](RigOptions& o) {
                    // The remaining cases leave the files alone and put one unusable value into
                    // the configuration. The expected text names that setting and its value, which
                    // ties the error to the right cause.
                    o.configure = [](Quelda::Config& c) { c.emissionsClassifier.numThresholdFrames = 1; };
                  },
                  "NumThresholdFrames = 1"},
        InitFault{"LELmTMeanPeriodZero",
                  [](RigOptions& o) {
                    o.configure = [](Quelda::Config& c) { c.emissionsClassifier.lelmTMeanPeriod = 0; };
                  },
                  "LELmTMeanPeriod = 0"},
        InitFault{"ZeroSizeROI",
                  [](RigOptions& o) { o.configure = [](Quelda::Config& c) { c.inhibition.roiWidth = 0; }; },
                  "ROIWidth = 0"}),
    [](::testing::TestParamInfo<InitFault> const& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace IRTest
