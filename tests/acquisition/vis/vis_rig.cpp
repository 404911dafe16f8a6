// The visible-camera test rig: private namespaces for the fixed ports, the simulated camera
// through libreel, calibration files, the host's maps, and picture helpers.
#include "vis_rig.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "quelda/core/FileUtils.hpp"
#include "quelda/test/Sandbox.hpp"
#include "simcam/camera.hpp"
#include "simcam/frame_source.hpp"

namespace vistest {
namespace {

bool gNamespaced = false;

// Streams serve fixed ports: every test program runs in namespaces of its own, entered
// before GStreamer starts any thread.
class VisEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    std::string why;
    // Refusal is not fatal here: the reason goes to stderr, GStreamer is still initialised, and
    // namespaced() reports false from then on.
    gNamespaced = Quelda::test::enterPrivateNamespaces(true, &why);
    if (!gNamespaced) std::fprintf(stderr, "private namespaces refused: %s\n", why.c_str());
    spouttest::initGStreamer();
  }
};

// The variable exists for its initialiser, which registers the environment before main() runs the
// tests. GoogleTest takes ownership of the object, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new VisEnvironment);

// Flat frames whose luma tells which frame of the camera they are.
class LumaSource : public SimCam::FrameSource {
public:
  bool render(SimCam::FrameLayout const& layout, std::uint64_t sequence, std::uint8_t* dst) override {
    const auto y = static_cast<std::uint8_t>(lumaOfFrame(sequence));
    for (std::uint32_t row = 0; row < layout.height; ++row) {
      // Rows start at multiples of bytesPerLine, which may exceed width * 2; any padding at the
      // end of a row is left unwritten.
      std::uint8_t* p = dst + std::size_t{row} * layout.bytesPerLine;
      // Each step writes one four-byte UYVY group, two pixels wide. Chroma 128 is neutral, so the
      // frame is plain grey and only its luma carries the frame number.
      for (std::uint32_t x = 0; x < layout.width; x += 2, p += 4) {
        p[0] = 128;
        p[1] = y;
        p[2] = 128;
        p[3] = y;
      }
    }
    return true;
  }
};

std::filesystem::path makeDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vis-test-XXXXXX").string();
  // mkdtemp replaces the X's inside the string itself, so it needs a writable buffer; on failure
  // it returns null and the path comes back empty.
  char* made = ::mkdtemp(pattern.data());
  return made ? std::filesystem::path(made) : std::filesystem::path();
}

// Traced for the picture's centre: u = 480 gives 0.75 * 480 = 360, three times column 120, and v =
// 270 gives 240, three times row 80. A failed ASSERT leaves only this function; the constructor
// carries on.
void writeCalibration(std::filesystem::path const& dir) {
  // Visible 960 x 540 onto the 240 x 160 map: column = u / 4, row = v * 160 / 540, each
  // stored three times over.
  const float registration[12] = {0, 3.0f * 240.0f / 960.0f, 0, 0, 0, 0, 0,
                                  0, 3.0f * 160.0f / 540.0f, 0, 0, 0};
  const std::uint32_t wholeFrame[4] = {0, 0, 539, 959};  // top, left, bottom, right
  ASSERT_EQ(Quelda::writeBlob((dir / "visreg.bin").string(), sizeof registration, registration), 0);
  ASSERT_EQ(Quelda::writeBlob((dir / "innerrect.bin").string(), sizeof wholeFrame, wholeFrame), 0);
}

}  // namespace

bool namespaced() {
  return gNamespaced;
}

// The condition is tested before the deadline, so it runs at least once even with a zero timeout.
// The deadline is checked only between calls, so a slow condition can overrun it.
bool eventually(std::function<bool()> const& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Luma runs from 16 to 208 in steps of 24, so neighbouring frames are easy to tell apart after
// JPEG loss. Frame 10 gives 16 + 24 * 1 = 40; frames nine apart look the same.
int lumaOfFrame(std::uint64_t sequence) {
  return 16 + 24 * static_cast<int>(sequence % 9);
}

VisRig::VisRig(RigOptions opts)
    : options(opts),
      dir(makeDir()),
      storage((dir / "storage").string() + "/"),
      snapshots((dir / "snapshot").string() + "/"),
      recordings((dir / "rawrec").string() + "/"),
      config((dir / "no-such.conf").string()) {
  std::filesystem::create_directories(snapshots);
  std::filesystem::create_directories(storage + "emissions/");
  writeCalibration(dir);
  config.renderer.visRegFile = (dir / "visreg.bin").string();
  config.renderer.innerRectFile = (dir / "innerrect.bin").string();
  config.visFpsNumerator = opts.numerator;
  config.visFpsDenominator = opts.denominator;

  // As the main machine does: the camera opened in the configured format, 4 buffers,
  // capturing; without one, mock-up frames counted in pixels.
  visFrameConfig = {config.visWidth, config.visHeight, config.visWidth, config.visWidth * config.visHeight};
  // A device handed in by the test is used as it is: the rig neither opens it nor starts its
  // capture, yet the destructor stops and closes it.
  if (opts.device) {
    camera = opts.device;
    visDeviceOk = true;
    visFrameConfig.size = camera->getRequiredBufferSize();
  } else if (opts.camera != RigOptions::Camera::None) {
    std::unique_ptr<SimCam::FrameSource> source;
    if (opts.camera == RigOptions::Camera::Luma) source = std::make_unique<LumaSource>();
    if (opts.camera == RigOptions::Camera::Silent) source = std::make_unique<SimCam::SilentSource>();
    // The node has to be in the table before the V4L2Device below is made for the same path. For
    // Camera::Pattern the source passed on is null.
    node = &table.addNode("/dev/video1", SimCam::see3camCu20Camera(), std::move(source));
    auto device = std::make_shared<KRL::V4L2Device>("/dev/video1");
    for (KRL::VideoFormat const& f : device->getSupportedFormats()) {
      // Size and frame interval must both match exactly, and the first match is taken. With no
      // match nothing is opened and the check after the loop reports it.
      if (f._width == config.visWidth && f._height == config.visHeight &&
          f._intervalNumerator == opts.numerator && f._intervalDenominator == opts.denominator) {
        visDeviceOk = device->open(f) && device->initBuffers(4, false, nullptr) == 4;
        break;
      }
    }
    // EXPECT, because GoogleTest's ASSERT macros cannot be used in a constructor; after a failure
    // construction goes on and the test is marked failed.
    EXPECT_TRUE(visDeviceOk);
    visFrameConfig.size = device->getRequiredBufferSize();
    EXPECT_TRUE(device->startCapture());
    camera = device;
  }

  // Built only now because visFrameConfig.size has just been changed from pixels to the camera's
  // buffer size in bytes.
  recorder = std::make_shared<Quelda::RawRecorder>(host.irFrameConfig, visFrameConfig, 0xAA55, recordings,
                                                   snapshots);
  flowLogger = std::make_shared<Quelda::FlowEstimationLogger>(storage + "emissions/");
  vis = std::make_shared<VISSubsystem>(
      QueldaSM::key(), visDeviceOk, camera, visFrameConfig, host.irFrameConfig, recorder, flowLogger,
      host.obHeatMapImage, host.safetyMap, host.emissionsMap, host.longTermEmissionsMap, host.flowRate,
      host.lastOverallFlow, host.badPixelsOverlay, host.hotSpotsMap, host.viewMapGuards, host.startBITEvent,
      host.operationalEvent, host.criticalErrorEvent, host.emissionsImageEvent, config, host.snapshotRequest,
      host.emissionsImageFlag, storage, opts.maxEmissionImages, host.statusFlags, host.statusText);
  // activate() and toActive() wait for these two names in the journal, so they must be spelled the
  // same there.
  host.watch("visInitDone", vis->initDoneEvent);
  host.watch("visBitDone", vis->bitDoneEvent);
  host.adopt("VIsProcessing", vis);
}

VisRig::~VisRig() {
  // Leaving the active state comes first, so that the loop has ended before the camera under it is
  // stopped and closed.
  host.deactivate();
  if (camera) {
    camera->stopCapture();
    camera->close();
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

bool VisRig::activate() {
  host.activate();
  return host.journal().waitFor("visInitDone");
}

bool VisRig::toActive(std::function<void()> const& beforeActive) {
  if (!activate()) return false;
  host.fire("startBITEvent");
  if (!host.journal().waitFor("visBitDone", 1, 15000ms)) return false;
  // The hook runs after the camera test has passed and before the loop is started, so a test can
  // change the camera, for example stop its free-running frames, without failing the camera test.
  if (beforeActive) beforeActive();
  // The transition runs on its own thread: "Active" is entered once its entry has logged.
  spouttest::LogCapture log;
  // The capture above has to exist before this event is fired, or the start message could be
  // logged unseen and the wait would time out.
  host.fire("operationalEvent");
  return eventually([&] { return log.contains(9, "VIS processing sub-system started!"); });
}

// Counts every dequeue request in the node's record, so callers compare with an earlier count.
// Without a simulated node the result is 0.
std::size_t VisRig::dequeues() const {
  if (!node) return 0;
  const auto requests = node->requests();
  return static_cast<std::size_t>(std::count(requests.begin(), requests.end(), VIDIOC_DQBUF));
}

std::vector<std::string> VisRig::files(std::string const& folder, std::string const& suffix) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a folder that cannot be opened yields an empty list instead of an
  // exception.
  for (auto const& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    // The suffix must end the name, so ".log" does not pick up an unfinished ".log.tmp".
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(entry.path().string());
  }
  // Directory order is unspecified; sorting puts time-stamped names in time order, which lets
  // tests pair pictures and logs by index.
  std::sort(out.begin(), out.end());
  return out;
}

Yuv yuvAt(spouttest::Picture const& p, int x, int y) {
  // Outside the picture (or none received): -1, which no colour class accepts.
  const auto at = [&](std::vector<uint8_t> const& plane, int stride, int xx, int yy) {
    const auto i = static_cast<std::size_t>(yy * stride + xx);
    return xx < 0 || yy < 0 || i >= plane.size() ? -1 : static_cast<int>(plane[i]);
  };
  // Chroma planes have half the resolution both ways: pixel (401, 301) reads luma there and chroma
  // at (200, 150).
  return {at(p.y, p.yStride, x, y), at(p.u, p.uvStride, x / 2, y / 2), at(p.v, p.uvStride, x / 2, y / 2)};
}

// The right and bottom edges are excluded: a box from (20, 20) to (320, 46) covers 300 * 26 = 7800
// pixels.
int countIn(spouttest::Picture const& p, int x0, int y0, int x1, int y1, bool (*cls)(Yuv)) {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) n += cls(yuvAt(p, x, y)) ? 1 : 0;
  return n;
}

spouttest::Picture nextPicture(spouttest::RtspClient& client, std::size_t count) {
  // Waits for pictures beyond those already received, so an older one does not satisfy it. On a
  // timeout the failure is recorded and the last picture is still returned.
  EXPECT_TRUE(client.waitPictures(client.pictureCount() + count, 15000ms));
  return client.lastPicture();
}

}  // namespace vistest
