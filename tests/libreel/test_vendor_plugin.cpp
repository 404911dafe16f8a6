// A tiny video-platform plug-in for the registry tests: one static platform named after the build.
#include "reel/video_platform.hpp"

namespace {

class TestVendorPlatform : public KRL::IVideoPlatform {
public:
  TestVendorPlatform() : IVideoPlatform(TEST_VENDOR_NAME, "Test Vendor", "9.9.9") {}
  std::vector<std::shared_ptr<KRL::IVideoDevice>> getDevices() override { return {}; }
};

TestVendorPlatform platform;

}  // namespace
