// A visible-camera sub-machine on its real peers for the tests: the test host's events and
// maps, the simulated "See3CAM_CU20" through libreel, the raw recorder, the flow log and
// calibration files in a folder of its own; helpers for RTSP pictures and waiting.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quelda/acquisition/VISSubsystem.hpp"
#include "quelda/core/Config.hpp"
#include "quelda/recording/FlowEstimationLogger.hpp"
#include "quelda/recording/RawRecorder.hpp"
#include "quelda/test/QueldaSM.hpp"
#include "reel/v4l2_device.hpp"
#include "simcam/device_table.hpp"
#include "simcam/seam_adapter.hpp"
#include "support.hpp"

namespace vistest {

using namespace std::chrono_literals;
using Quelda::SM::QueldaSM;
using Quelda::SM::VISSubsystem;

// True when the test program runs in its private namespaces (the streams' ports are fixed).
bool namespaced();
#define VIS_REQUIRE_NAMESPACE()                                                   \
  do {                                                                            \
    if (!::vistest::namespaced()) GTEST_SKIP() << "no private network namespace"; \
  } while (0)

// Waits in 5 ms steps until `condition` holds; false after `timeout`.
bool eventually(std::function<bool()> const& condition, std::chrono::milliseconds timeout = 10000ms);

// Luma of frame `sequence` of the luma-coded camera source: consecutive frames differ by 24.
int lumaOfFrame(std::uint64_t sequence);

struct RigOptions {
  enum class Camera { None, Pattern, Luma, Silent };
  Camera camera = Camera::Pattern;
  std::uint32_t numerator = 1, denominator = 15;  // the camera's format, or the configuration's
  // A capture device of the test's own in place of the simulated camera (opened, capturing).
  std::shared_ptr<KRL::IVideoDevice> device;
  unsigned maxEmissionImages = 5;
};

class VisRig {
public:
  explicit VisRig(RigOptions options = {});
  ~VisRig();

  // Enters "Init" (streams start); true once the initialisation-done event fired.
  bool activate();
  // From "Init" through "BIT" into "Active" (true once entered); `beforeActive` runs
  // between the two.
  bool toActive(std::function<void()> const& beforeActive = {});

  // Fills a device map of the map geometry from a function of its column and row.
  template <typename T>
  void fillMap(std::shared_ptr<T> const& map, std::function<T(unsigned, unsigned)> const& value);

  // Number of buffer dequeue requests the camera has received.
  std::size_t dequeues() const;
  // Files of `dir` whose name ends in `suffix`, sorted.
  static std::vector<std::string> files(std::string const& dir, std::string const& suffix);

  RigOptions const options;
  std::filesystem::path const dir;
  std::string const storage, snapshots, recordings;
  Quelda::Config config;
  QueldaSM host;
  bool visDeviceOk = false;
  Quelda::FrameConfig visFrameConfig{};
  SimCam::DeviceTable table;
  SimCam::SeamAdapter seam{table};
  SimCam::VideoNode* node = nullptr;
  std::shared_ptr<KRL::IVideoDevice> camera;
  std::shared_ptr<Quelda::RawRecorder> recorder;
  std::shared_ptr<Quelda::FlowEstimationLogger> flowLogger;
  std::shared_ptr<VISSubsystem> vis;
};

// Decoded-picture checks: chroma at a pixel of an I420 picture, and colour classes.
struct Yuv {
  int y, u, v;
};
Yuv yuvAt(spouttest::Picture const& p, int x, int y);
inline bool isGrey(Yuv c) {
  return std::abs(c.u - 128) < 12 && std::abs(c.v - 128) < 12;
}
inline bool isRed(Yuv c) {
  return c.v > 190 && c.u < 135;
}
inline bool isGreen(Yuv c) {
  return c.u >= 0 && c.u < 100 && c.v >= 0 && c.v < 100;
}
// Pixels of the class in the rectangle [x0, x1) x [y0, y1).
int countIn(spouttest::Picture const& p, int x0, int y0, int x1, int y1, bool (*cls)(Yuv));

// A client's newest picture once it has `count` more pictures than now.
spouttest::Picture nextPicture(spouttest::RtspClient& client, std::size_t count = 3);

}  // namespace vistest

#include "gpu/runtime.hpp"

namespace vistest {

template <typename T>
void VisRig::fillMap(std::shared_ptr<T> const& map, std::function<T(unsigned, unsigned)> const& value) {
  const Quelda::FrameConfig& m = host.mapConfig;
  std::vector<T> pixels(std::size_t{m.width} * m.height);
  for (unsigned y = 0; y < m.height; ++y)
    for (unsigned x = 0; x < m.width; ++x) pixels[std::size_t{y} * m.width + x] = value(x, y);
  ASSERT_EQ(cudaMemcpy(map.get(), pixels.data(), pixels.size() * sizeof(T), cudaMemcpyHostToDevice),
            cudaSuccess);
}

}  // namespace vistest
