// Frame buffers under the address sanitizer: a driver whose buffers are longer than one UYVY
// frame (the loop copies one frame, and hands every buffer back once), and mock-up frames,
// which the main machine counts in pixels while UYVY takes two bytes a pixel.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "jpeg_decode.hpp"
#include "vis_rig.hpp"

namespace vistest {
namespace {

// A 960 x 540 UYVY camera at 15 frames/s whose four buffers are twice a frame long; the
// frame is flat luma kLuma, the padding 0xEE.
class PaddedCamera : public KRL::IVideoDevice {
public:
  static constexpr unsigned kFrameBytes = 960 * 540 * 2;
  static constexpr int kLuma = 100;

  PaddedCamera() : _buffers(4, std::vector<unsigned char>(2 * kFrameBytes, 0xEE)) {
    for (auto& b : _buffers)
      for (unsigned i = 0; i < kFrameBytes; i += 2) {
        b[i] = 128;
        b[i + 1] = kLuma;
      }
  }
  bool open() override { return true; }
  bool open(KRL::VideoFormat const&) override { return true; }
  void close() override {}
  bool isOpen() const override { return true; }
  unsigned initBuffers(unsigned, bool, void**) override { return 4; }
  bool deinitBuffers() override { return true; }
  bool startCapture() override { return true; }
  bool startCaptureWithCallback(void (*)(KRL::FrameBuffer&)) override { return false; }
  bool stopCapture() override { return true; }
  // A frame every 66 ms in a free buffer.
  bool acquireFrame(KRL::FrameBuffer& out) override {
    std::lock_guard<std::mutex> lock(_mutex);
    const auto now = std::chrono::steady_clock::now();
    if (now < _next || _held.size() == _buffers.size()) return false;
    _next = now + std::chrono::microseconds(66667);
    for (std::size_t i = 0; i < _buffers.size(); ++i) {
      if (_held.count(i)) continue;
      _held.insert(i);
      ++_acquired;
      out._start = _buffers[i].data();
      out._length = static_cast<std::uint32_t>(_buffers[i].size());
      out._timestampUs = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count());
      return true;
    }
    return false;
  }
  bool releaseFrame(KRL::FrameBuffer& fb) override {
    std::lock_guard<std::mutex> lock(_mutex);
    for (std::size_t i = 0; i < _buffers.size(); ++i) {
      if (fb._start != _buffers[i].data()) continue;
      if (_held.erase(i) == 0) ++_badReleases;
      return true;
    }
    ++_badReleases;
    return false;
  }
  std::string getName() const override { return "See3CAM_CU20"; }
  std::string getDriverName() const override { return "padded"; }
  std::vector<KRL::VideoFormat> getSupportedFormats() const override { return {getCurrentVideoFormat()}; }
  KRL::VideoFormat getCurrentVideoFormat() const override { return {0x59565955, 960, 540, 1, 15}; }
  unsigned getRequiredBufferSize() const override { return 2 * kFrameBytes; }

  unsigned acquired() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _acquired;
  }
  unsigned badReleases() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _badReleases;
  }
  std::size_t held() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _held.size();
  }

private:
  std::mutex _mutex;
  std::vector<std::vector<unsigned char>> _buffers;
  std::set<std::size_t> _held;
  std::chrono::steady_clock::time_point _next{};
  unsigned _acquired = 0, _badReleases = 0;
};

TEST(VisDriverBuffers, LongerThanAFrameAreCopiedOnlyAsFarAsTheFrame) {
  VIS_REQUIRE_NAMESPACE();
  auto camera = std::make_shared<PaddedCamera>();
  RigOptions options;
  options.device = camera;
  VisRig rig(options);
  ASSERT_TRUE(rig.toActive());
  rig.host.snapshotRequest = 2;
  ASSERT_TRUE(eventually([&] { return rig.host.snapshotRequest.load() == 0; }, 30000ms));
  std::vector<std::string> snaps;
  ASSERT_TRUE(eventually([&] { return !(snaps = VisRig::files(rig.snapshots, ".jpg")).empty(); }, 30000ms));
  recording_tests::DecodedImage image;
  ASSERT_TRUE(eventually([&] { return (image = recording_tests::decodeJpeg(snaps[0])).ok; }));
  for (unsigned y : {0u, 270u, 539u})
    for (unsigned x : {0u, 480u, 959u})
      EXPECT_NEAR(image.at(x, y, 0), PaddedCamera::kLuma, 6) << x << "," << y;

  rig.host.deactivate();
  EXPECT_GT(camera->acquired(), 1u);
  EXPECT_EQ(camera->held(), 0u);
  EXPECT_EQ(camera->badReleases(), 0u);
}

// Without a camera every buffer of the loop holds a whole UYVY frame: the snapshot is the
// mock-up of the heat map from top to bottom (dark left half, bright right half).
TEST(VisDriverBuffers, MockUpFramesFillWholeUyvyBuffers) {
  VIS_REQUIRE_NAMESPACE();
  RigOptions options;
  options.camera = RigOptions::Camera::None;
  VisRig rig(options);
  ASSERT_EQ(rig.visFrameConfig.size, 960u * 540u);
  rig.fillMap<unsigned char>(rig.host.obHeatMapImage, [&](unsigned x, unsigned) {
    return static_cast<unsigned char>(x < rig.host.mapConfig.width / 2 ? 60 : 200);
  });
  ASSERT_TRUE(rig.toActive());
  rig.host.snapshotRequest = 2;
  ASSERT_TRUE(eventually([&] { return rig.host.snapshotRequest.load() == 0; }, 30000ms));
  std::vector<std::string> snaps;
  ASSERT_TRUE(eventually([&] { return !(snaps = VisRig::files(rig.snapshots, ".jpg")).empty(); }, 30000ms));
  recording_tests::DecodedImage image;
  ASSERT_TRUE(eventually([&] { return (image = recording_tests::decodeJpeg(snaps[0])).ok; }));
  ASSERT_EQ(image.width, 960u);
  ASSERT_EQ(image.height, 540u);
  for (unsigned y : {10u, 270u, 530u})
    for (unsigned x : {100u, 860u}) EXPECT_NEAR(image.at(x, y, 0), x < 480 ? 60 : 200, 10) << x << "," << y;
}

}  // namespace
}  // namespace vistest
