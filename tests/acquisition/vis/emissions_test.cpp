// The emissions picture: written only when the IR side asks for it, the flow log finalised
// beside it, and the folder kept to the configured number of each.
#include <gtest/gtest.h>

#include <thread>

#include "jpeg_decode.hpp"
#include "vis_rig.hpp"

namespace vistest {
namespace {

using Camera = RigOptions::Camera;

std::string nameOf(std::string const& path) {
  return std::filesystem::path(path).filename().string();
}

// The time stamp in "emissions_<stamp>.jpg" or "flow_estimation_<stamp>.log".
std::string stampOf(std::string const& path) {
  const std::string name = nameOf(path);
  const std::size_t from = name.rfind("emissions_", 0) == 0 ? 10 : 16;
  return name.substr(from, name.rfind('.') - from);
}

// One emissions event: a flow log in progress, the event, and the finalised log.
void emissionsEvent(VisRig& rig, unsigned n) {
  ASSERT_EQ(rig.flowLogger->logEntry(1.0f * n, 2.0f * n, 3.0f, 90.0f), 0);
  ASSERT_EQ(VisRig::files(rig.storage + "emissions/", ".log.tmp").size(), 1u);
  rig.host.fire("emissionsImageEvent");
  ASSERT_TRUE(eventually([&] { return VisRig::files(rig.storage + "emissions/", ".log.tmp").empty(); }))
      << "event " << n;
}

class EmissionsImage : public ::testing::TestWithParam<bool> {};

TEST_P(EmissionsImage, IsWrittenOnlyWithTheFlagAndTheLogIsFinalisedBesideIt) {
  VIS_REQUIRE_NAMESPACE();
  const bool flag = GetParam();
  RigOptions options;
  options.camera = Camera::None;
  VisRig rig(options);
  rig.host.emissionsImageFlag = flag;
  rig.host.lastOverallFlow = 42.0f;
  ASSERT_TRUE(rig.toActive());

  emissionsEvent(rig, 1);
  const std::string folder = rig.storage + "emissions/";
  const auto logs = VisRig::files(folder, ".log");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(nameOf(logs[0]).rfind("flow_estimation_", 0), 0u);
  if (!flag) {
    EXPECT_TRUE(VisRig::files(folder, ".jpg").empty());
    return;
  }
  ASSERT_TRUE(eventually([&] { return VisRig::files(folder, ".jpg").size() == 1; }));
  const std::string jpeg = VisRig::files(folder, ".jpg")[0];
  EXPECT_EQ(stampOf(jpeg), stampOf(logs[0]));
  recording_tests::DecodedImage image;
  ASSERT_TRUE(eventually([&] { return (image = recording_tests::decodeJpeg(jpeg)).ok; }));
  EXPECT_EQ(image.width, 800u);
  EXPECT_EQ(image.height, 600u);
}

INSTANTIATE_TEST_SUITE_P(Flag, EmissionsImage, ::testing::Bool(),
                         [](auto const& param) { return param.param ? "Set" : "Clear"; });

// With room for two, three events leave the two newest pictures and logs: the limit counts
// the pair about to be written.
TEST(EmissionsFiles, KeepTheConfiguredNumber) {
  VIS_REQUIRE_NAMESPACE();
  RigOptions options;
  options.camera = Camera::None;
  options.maxEmissionImages = 2;
  VisRig rig(options);
  rig.host.emissionsImageFlag = true;
  ASSERT_TRUE(rig.toActive());
  const std::string folder = rig.storage + "emissions/";
  for (unsigned n = 1; n <= 3; ++n) {
    emissionsEvent(rig, n);
    ASSERT_TRUE(eventually([&] { return VisRig::files(folder, ".jpg").size() == std::min(n, 2u); }));
    std::this_thread::sleep_for(1100ms);  // file names are stamped to the second
    EXPECT_LE(VisRig::files(folder, ".jpg").size(), 2u);
    EXPECT_LE(VisRig::files(folder, ".log").size(), 2u);
  }
  const auto jpegs = VisRig::files(folder, ".jpg"), logs = VisRig::files(folder, ".log");
  ASSERT_EQ(jpegs.size(), 2u);
  ASSERT_EQ(logs.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(stampOf(jpegs[i]), stampOf(logs[i]));
}

}  // namespace
}  // namespace vistest
