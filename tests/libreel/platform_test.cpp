// Platform registry with plug-in list files, and the V4L2 platform's scan of the device folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "reel/video_platform.hpp"
#include "simcam/device_table.hpp"
#include "simcam/seam_adapter.hpp"

namespace {

namespace fs = std::filesystem;

// Plug-ins register once per process, so every test lists libraries of its own
// (TEST_PLUGIN_DIR holds libreel_test_vendor_<letter>.so, each registering "TestVendor<LETTER>").
std::string plugin(char letter) {
  // Each letter belongs to one test: a library that an earlier test has already loaded would spoil
  // the counts of a later one.
  return std::string(TEST_PLUGIN_DIR) + "/libreel_test_vendor_" + letter + ".so";
}

std::vector<std::string> names(const std::vector<std::shared_ptr<KRL::IVideoPlatform>>& platforms) {
  std::vector<std::string> out;
  for (const auto& p : platforms) out.push_back(p->getName());
  return out;
}

size_t occurrences(const std::vector<std::string>& list, const std::string& name) {
  return static_cast<size_t>(std::count(list.begin(), list.end(), name));
}

// The registry is a single object for the whole process, so each test points it at a folder of its
// own and puts the usual folder back afterwards. Platforms that were loaded stay registered across
// tests.
class RegistryTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and the test's name keep parallel programs and the tests of one program out
    // of each other's folders. SetUp still empties the folder first, since process ids come round
    // again.
    folder = fs::temp_directory_path() / ("reel-vendors-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
    KRL::PlatformRegistry::instance().setVendorsFolder(folder.string());
  }
  void TearDown() override {
    KRL::PlatformRegistry::instance().setVendorsFolder(KRL::kVendorsFolder);
    fs::remove_all(folder);
  }
  // The stream closes when the function returns, so the list is complete on disk before the
  // registry reads it.
  void writeList(const std::string& name, const std::vector<std::string>& lines) {
    std::ofstream out(folder / name);
    for (const auto& line : lines) out << line << "\n";
  }
  fs::path folder;
};

TEST_F(RegistryTest, WithoutVendorsFolderOnlyTheBuiltInPlatform) {
  // Names a subfolder that was not created, so the registry has to treat a missing folder as an
  // empty one.
  KRL::PlatformRegistry::instance().setVendorsFolder((folder / "missing").string());
  const auto platforms = KRL::PlatformRegistry::instance().getPlatforms();
  ASSERT_FALSE(platforms.empty());
  EXPECT_EQ(platforms[0]->getName(), "V4L2");
  EXPECT_EQ(platforms[0]->getVendor(), "Stelvo");
  EXPECT_EQ(platforms[0]->getVersion(), "0.1.0-1");
  // Other tests of this program may have loaded their plug-ins already.
  size_t others = 0;
  // Searching backwards from position 0 can match only at the start, so this tests for the prefix.
  // Everything without it is counted, and only the built-in platform may remain.
  for (const auto& name : names(platforms)) others += name.rfind("TestVendor", 0) == 0 ? 0 : 1;
  EXPECT_EQ(others, 1u);
}

TEST_F(RegistryTest, ListFileWithTwoLibrariesLoadsBoth) {
  writeList("two.icd", {plugin('a'), plugin('b')});
  const auto list = names(KRL::PlatformRegistry::instance().getPlatforms());
  EXPECT_EQ(list.front(), "V4L2");
  EXPECT_EQ(occurrences(list, "TestVendorA"), 1u);
  EXPECT_EQ(occurrences(list, "TestVendorB"), 1u);
}

// The name must end in ".icd", and the bare name ".icd" counts too, although std::filesystem sees
// no extension in it. Library E is listed only in files that must be ignored, so its absence
// proves the point. The two bad lines in broken.icd must not keep the others from loading.
TEST_F(RegistryTest, EveryListFileIsReadAndOtherFilesAreIgnored) {
  writeList("first.icd", {plugin('c')});
  writeList(".icd", {plugin('d')});
  writeList("other.txt", {plugin('e')});
  writeList("icd", {plugin('e')});
  writeList("broken.icd", {"/nonexistent/libnothing.so", "not a library"});
  const auto list = names(KRL::PlatformRegistry::instance().getPlatforms());
  EXPECT_EQ(occurrences(list, "TestVendorC"), 1u);
  EXPECT_EQ(occurrences(list, "TestVendorD"), 1u);
  EXPECT_EQ(occurrences(list, "TestVendorE"), 0u);
}

TEST_F(RegistryTest, RepeatedCallsRegisterNothingTwice) {
  writeList("f.icd", {plugin('f')});
  const auto first = names(KRL::PlatformRegistry::instance().getPlatforms());
  const auto second = names(KRL::PlatformRegistry::instance().getPlatforms());
  // Whole lists are compared, so the order has to stay the same as well as the contents.
  EXPECT_EQ(first, second);
  EXPECT_EQ(occurrences(second, "TestVendorF"), 1u);
  EXPECT_EQ(occurrences(second, "V4L2"), 1u);
}

// The first call runs while the folder is empty, so the result may not be kept for later calls.
// The size grows by exactly one, which shows that nothing else was registered on the way.
TEST_F(RegistryTest, ListFileAddedLaterTakesEffectAtTheNextCall) {
  const auto before = names(KRL::PlatformRegistry::instance().getPlatforms());
  EXPECT_EQ(occurrences(before, "TestVendorG"), 0u);
  writeList("late.icd", {plugin('g')});
  const auto after = names(KRL::PlatformRegistry::instance().getPlatforms());
  EXPECT_EQ(occurrences(after, "TestVendorG"), 1u);
  EXPECT_EQ(after.size(), before.size() + 1);
}

std::shared_ptr<KRL::IVideoPlatform> v4l2Platform() {
  for (const auto& p : KRL::PlatformRegistry::instance().getPlatforms()) {
    if (p->getName() == "V4L2") return p;
  }
  return nullptr;
}

// The vendors folder is set to a path that does not exist, so plug-ins installed on the machine do
// not get into these tests.
class V4L2PlatformTest : public ::testing::Test {
protected:
  void SetUp() override { KRL::PlatformRegistry::instance().setVendorsFolder("/nonexistent/simcam/vendors"); }
  void TearDown() override { KRL::PlatformRegistry::instance().setVendorsFolder(KRL::kVendorsFolder); }

  // Returns the camera names in the order of the scan. The seam must already exist when this is
  // called, which is why each test fills the table and then creates the adapter.
  std::vector<std::string> devicesFound() {
    std::vector<std::string> cards;
    for (const auto& device : v4l2Platform()->getDevices()) {
      EXPECT_FALSE(device->isOpen());
      cards.push_back(device->getName());
    }
    return cards;
  }
  SimCam::DeviceTable table;
};

TEST_F(V4L2PlatformTest, FindsBothCamerasClosed) {
  table.addNode("/dev/video0", SimCam::drsCamera());
  table.addNode("/dev/video1", SimCam::see3camCu20Camera());
  table.addNode("/dev/media0", SimCam::drsCamera());  // not a "video" entry
  SimCam::SeamAdapter seam(table);
  EXPECT_EQ(devicesFound(), (std::vector<std::string>{"DRS", "See3CAM_CU20"}));
  EXPECT_EQ(table.openHandles(), 0u);
}

// A link to a listed node is an alias of it and is dropped; a link to a node outside the
// list stays and is opened through the link.
TEST_F(V4L2PlatformTest, LinksToListedNodesAreDropped) {
  // The links cover a relative and an absolute target for a listed node, and a relative target in
  // a subfolder that the scan does not list. Four "video" entries therefore give two devices, with
  // DRS found once.
  table.addNode("/dev/video0", SimCam::drsCamera());
  table.addLink("/dev/video-ir", "video0");
  table.addLink("/dev/video-ir-abs", "/dev/video0");
  table.addNode("/dev/v4l/camera", SimCam::see3camCu20Camera());
  table.addLink("/dev/video-vis", "v4l/camera");
  SimCam::SeamAdapter seam(table);
  EXPECT_EQ(devicesFound(), (std::vector<std::string>{"DRS", "See3CAM_CU20"}));
}

TEST_F(V4L2PlatformTest, UnusableEntriesAreLeftOutSilently) {
  table.addFile("/dev/video-file");
  // The query keeps failing for this node, so it is left out like the plain file and the dangling
  // link. Only /dev/video4 remains.
  table.addNode("/dev/video3", SimCam::drsCamera()).failNext(VIDIOC_QUERYCAP, ENOTTY, 100);
  table.addLink("/dev/video-dangling", "/nonexistent/simcam/node");
  table.addNode("/dev/video4", SimCam::see3camCu20Camera());
  SimCam::SeamAdapter seam(table);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(devicesFound(), (std::vector<std::string>{"See3CAM_CU20"}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(table.openHandles(), 0u);
}

TEST_F(V4L2PlatformTest, EveryCallMakesNewDevices) {
  table.addNode("/dev/video0", SimCam::drsCamera());
  SimCam::SeamAdapter seam(table);
  const auto first = v4l2Platform()->getDevices();
  const auto second = v4l2Platform()->getDevices();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  // The first list is still alive when the second is made, so different addresses really mean
  // different objects and not reused memory.
  EXPECT_NE(first[0].get(), second[0].get());
}

}  // namespace
