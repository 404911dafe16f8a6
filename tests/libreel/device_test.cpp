// V4L2 capture device against the simulated driver: probing, formats, buffers, pull and push capture.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "reel/v4l2_device.hpp"
#include "simcam/device_table.hpp"
#include "simcam/seam_adapter.hpp"

namespace {

using SimCam::DeviceTable;
using SimCam::VideoNode;

// Both paths exist in the simulated table only. The fixture registers one camera under each, so a
// test picks its camera by choosing the path it gives to the device.
const char* const kDrs = "/dev/video0";
const char* const kVisible = "/dev/video1";

// GoogleTest appends the returned text to the test's name, so each case name must be unique within
// its suite and hold only letters, digits and underscores.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

// The signed result of std::count is converted so that it compares with unsigned literals such as
// 1u without a sign mismatch.
size_t count(const std::vector<unsigned long>& requests, unsigned long request) {
  return static_cast<size_t>(std::count(requests.begin(), requests.end(), request));
}

// Registers two simulated cameras and puts the seam in place before a test body runs. Devices are
// locals of the test bodies, so they are destroyed, and close their handles, while the seam and
// the table still exist.
class V4L2DeviceTest : public ::testing::Test {
protected:
  V4L2DeviceTest() {
    // addNode returns a reference whose address is kept for the whole test, so adding the second
    // node must leave the first one where it is.
    drs = &table.addNode(kDrs, SimCam::drsCamera());
    visible = &table.addNode(kVisible, SimCam::see3camCu20Camera());
    // Frames arrive only when a test delivers them.
    drs->setFrameRate(0);
    visible->setFrameRate(0);
  }

  // An open DRS device with `buffers` mapped driver buffers, capturing.
  std::unique_ptr<KRL::V4L2Device> capturingDrs(unsigned buffers = 4) {
    // The checks are EXPECT_ and not ASSERT_ because a fatal assertion returns without a value,
    // which does not compile in a function that returns a pointer. After a failure the device is
    // still handed back.
    auto device = std::make_unique<KRL::V4L2Device>(kDrs);
    EXPECT_TRUE(device->open());
    EXPECT_EQ(device->initBuffers(buffers, false, nullptr), buffers);
    EXPECT_TRUE(device->startCapture());
    return device;
  }

  DeviceTable table;
  // Declared after the table it is built from: members are constructed in this order and destroyed
  // in reverse, so the seam goes away first.
  SimCam::SeamAdapter seam{table};
  VideoNode* drs = nullptr;
  VideoNode* visible = nullptr;
};

// The name, driver and format are read while the node is briefly open in the constructor and stay
// available afterwards. The interval is expected as 0/0 and the buffer size as 0, because no
// format has been set up on an open device.
TEST_F(V4L2DeviceTest, ConstructionProbesNodeAndLeavesItClosed) {
  KRL::V4L2Device device(kDrs);
  EXPECT_FALSE(device.isOpen());
  EXPECT_EQ(table.openHandles(), 0u);
  EXPECT_EQ(device.getName(), "DRS");
  EXPECT_EQ(device.getDriverName(), "simcam");
  const KRL::VideoFormat current = device.getCurrentVideoFormat();
  EXPECT_EQ(current._pixelFormat, SimCam::kDrsPixelFormat);
  EXPECT_EQ(current._width, 320u);
  EXPECT_EQ(current._height, 240u);
  EXPECT_EQ(current._intervalNumerator, 0u);
  EXPECT_EQ(current._intervalDenominator, 0u);
  EXPECT_EQ(device.getRequiredBufferSize(), 0u);
}

// One way for a node to be refused: setUp puts the unusable entry into the table, and message is
// the exact text the exception must carry.
struct RefusedNode {
  const char* name;
  std::function<void(DeviceTable&)> setUp;
  const char* message;
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const RefusedNode& c, std::ostream* out) {
  *out << c.name;
}

class RefusedNodeTest : public ::testing::TestWithParam<RefusedNode> {};

// A refused node throws its refusal text and leaves no descriptor behind.
TEST_P(RefusedNodeTest, ThrowsWithoutLeavingADescriptor) {
  DeviceTable table;
  SimCam::SeamAdapter seam(table);
  GetParam().setUp(table);
  // A plain try block is used because the text of the exception is compared, which EXPECT_THROW
  // cannot do. FAIL() returns from the test, so the handle check below is reached only after a
  // refusal.
  try {
    // The path must be the one that every case's setUp registers.
    KRL::V4L2Device device("/dev/video9");
    FAIL() << "constructed";
  } catch (const KRL::KRLException& e) {
    EXPECT_STREQ(e.what(), GetParam().message);
  }
  EXPECT_EQ(table.openHandles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, RefusedNodeTest,
    ::testing::Values(
        RefusedNode{"Missing",
                    [](DeviceTable& entries) { entries.addLink("/dev/video9", "/nonexistent/simcam/node"); },
                    "Device path is invalid."},
        RefusedNode{"NotCharacterDevice", [](DeviceTable& entries) { entries.addFile("/dev/video9"); },
                    "Device path is invalid."},
        RefusedNode{
            "QueryCapFails",
            [](DeviceTable& entries) {
              // The count of 100 is far above what one probe needs, so a repeated query would be
              // refused as well and could not make the node look valid.
              entries.addNode("/dev/video9", SimCam::drsCamera()).failNext(VIDIOC_QUERYCAP, ENOTTY, 100);
            },
            "Device is not a valid v4L2 device."}),
    caseName<RefusedNode>);

// A real character device that is not a V4L2 node, through the C library's calls.
TEST(V4L2DeviceRealNode, DevNullIsRefusedWithoutLeavingADescriptor) {
  // Iterating the folder opens a descriptor of its own, which is listed too. It is included in
  // both counts, so it cancels out in the comparison.
  auto openDescriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  const auto before = openDescriptors();
  EXPECT_THROW(KRL::V4L2Device("/dev/null"), KRL::KRLException);
  EXPECT_EQ(openDescriptors(), before);
}

TEST(V4L2DeviceRealNode, RegularFileIsNotADevicePath) {
  // The process id keeps test programs that run at the same time from sharing, and deleting, one
  // file.
  const auto path = std::filesystem::temp_directory_path() / ("reel-plain-" + std::to_string(::getpid()));
  // The stream is a temporary, destroyed at the end of this statement, so the file is written and
  // closed before the device looks at it.
  std::ofstream(path) << "x";
  try {
    KRL::V4L2Device device(path.string());
    FAIL() << "constructed";
  } catch (const KRL::KRLException& e) {
    EXPECT_STREQ(e.what(), "Device path is invalid.");
  }
  std::filesystem::remove(path);
}

// The camera is held as a function, so its description is built when the case runs. The expected
// entries are in the order in which the driver lists them.
struct FormatCase {
  const char* name;
  std::function<SimCam::CameraDescription()> camera;
  std::vector<KRL::VideoFormat> expected;
};

void PrintTo(const FormatCase& c, std::ostream* out) {
  *out << c.name;
}

class SupportedFormatsTest : public ::testing::TestWithParam<FormatCase> {};

// Each combination of pixel format, frame size and interval is one entry. The size check is fatal
// because the loop indexes the expected list with the same i.
TEST_P(SupportedFormatsTest, ListsDiscreteEntriesInDriverOrder) {
  DeviceTable table;
  SimCam::SeamAdapter seam(table);
  table.addNode("/dev/video0", GetParam().camera());
  KRL::V4L2Device device("/dev/video0");
  const auto formats = device.getSupportedFormats();
  ASSERT_EQ(formats.size(), GetParam().expected.size());
  for (size_t i = 0; i < formats.size(); ++i) {
    const auto& want = GetParam().expected[i];
    EXPECT_EQ(formats[i]._pixelFormat, want._pixelFormat) << i;
    EXPECT_EQ(formats[i]._width, want._width) << i;
    EXPECT_EQ(formats[i]._height, want._height) << i;
    EXPECT_EQ(formats[i]._intervalNumerator, want._intervalNumerator) << i;
    EXPECT_EQ(formats[i]._intervalDenominator, want._intervalDenominator) << i;
  }
}

// Replaces the discrete sizes of the first format by a range. The current size lies on its grid:
// 640 = 160 + 30 * 16 and 480 = 120 + 45 * 8.
SimCam::CameraDescription stepwiseSizesCamera() {
  SimCam::CameraDescription camera = SimCam::see3camCu20Camera();
  camera.card = "Stepwise";
  auto& format = camera.formats[0];
  format.stepwiseSizes = true;
  format.stepwise = {160, 1920, 16, 120, 1080, 8};
  format.stepwiseSizeIntervals = {{1, 30}};
  camera.width = 640;
  camera.height = 480;
  return camera;
}

// The sizes stay discrete and only their intervals become ranges, so the listing finds sizes but
// no interval to pair them with.
SimCam::CameraDescription stepwiseIntervalsCamera() {
  SimCam::CameraDescription camera = SimCam::see3camCu20Camera();
  for (auto& size : camera.formats[0].sizes) size.stepwiseIntervals = true;
  return camera;
}

// The second format is appended, so its single entry must come after the three UYVY ones. This
// shows that the listing goes on past the first format and keeps the order.
SimCam::CameraDescription twoFormatCamera() {
  SimCam::CameraDescription camera = SimCam::see3camCu20Camera();
  SimCam::PixelFormat grey;
  grey.fourcc = V4L2_PIX_FMT_GREY;
  grey.description = "Grey";
  grey.bitsPerPixel = 8;
  grey.sizes = {{640, 480, {{1, 60}}, false}};
  camera.formats.push_back(grey);
  return camera;
}

// For example, the See3CamCu20 case has 960x540 with two intervals and 1920x1080 with one, which
// makes three entries.
INSTANTIATE_TEST_SUITE_P(
    Cameras, SupportedFormatsTest,
    ::testing::Values(
        FormatCase{"Drs", SimCam::drsCamera, {{SimCam::kDrsPixelFormat, 320, 240, 1, 9}}},
        FormatCase{"See3CamCu20",
                   SimCam::see3camCu20Camera,
                   {{V4L2_PIX_FMT_UYVY, 960, 540, 1, 15},
                    {V4L2_PIX_FMT_UYVY, 960, 540, 1, 30},
                    {V4L2_PIX_FMT_UYVY, 1920, 1080, 1, 30}}},
        FormatCase{"TwoPixelFormats",
                   twoFormatCamera,
                   {{V4L2_PIX_FMT_UYVY, 960, 540, 1, 15},
                    {V4L2_PIX_FMT_UYVY, 960, 540, 1, 30},
                    {V4L2_PIX_FMT_UYVY, 1920, 1080, 1, 30},
                    {V4L2_PIX_FMT_GREY, 640, 480, 1, 60}}},
        // Stepwise ranges contribute nothing; the current format stands in with 0/0.
        FormatCase{"StepwiseSizesOnly", stepwiseSizesCamera, {{V4L2_PIX_FMT_UYVY, 640, 480, 0, 0}}},
        FormatCase{"StepwiseIntervalsOnly", stepwiseIntervalsCamera, {{V4L2_PIX_FMT_UYVY, 960, 540, 0, 0}}}),
    caseName<FormatCase>);

// The wanted size differs from the camera's initial 960x540, so the result cannot come from an
// unchanged format. UYVY takes two bytes per pixel, hence 1920 * 1080 * 2 = 4147200 bytes.
TEST_F(V4L2DeviceTest, OpenWithFormatSetsFormatAndInterval) {
  KRL::V4L2Device device(kVisible);
  const KRL::VideoFormat wanted{V4L2_PIX_FMT_UYVY, 1920, 1080, 1, 30};
  ASSERT_TRUE(device.open(wanted));
  EXPECT_EQ(device.getRequiredBufferSize(), 1920u * 1080u * 2u);
  const auto current = device.getCurrentVideoFormat();
  EXPECT_EQ(current._width, 1920u);
  EXPECT_EQ(current._intervalDenominator, 30u);
  const auto requests = visible->requests();
  EXPECT_EQ(count(requests, VIDIOC_S_FMT), 1u);
  EXPECT_EQ(count(requests, VIDIOC_S_PARM), 1u);
}

// Format and interval are requested once: an interrupted S_FMT is not repeated.
TEST_F(V4L2DeviceTest, OpenWithFormatFailsAndClosesWhenSetFormatFails) {
  KRL::V4L2Device device(kVisible);
  // The fault is armed for a single request. If S_FMT were repeated after EINTR, the second
  // attempt would go through and open would return true. The same device serves both passes, so
  // the second one starts from what a failed open leaves.
  for (int error : {EINVAL, EINTR}) {
    visible->failNext(VIDIOC_S_FMT, error);
    EXPECT_FALSE(device.open({V4L2_PIX_FMT_UYVY, 960, 540, 1, 15})) << error;
    EXPECT_FALSE(device.isOpen());
    EXPECT_EQ(table.openHandles(), 0u);
  }
}

TEST_F(V4L2DeviceTest, ReopeningAnOpenDeviceLeavesNoDescriptorBehind) {
  KRL::V4L2Device device(kDrs);
  ASSERT_TRUE(device.open());
  // The second open succeeds as well, yet only one handle may remain: either the first is closed
  // or it is kept in use.
  ASSERT_TRUE(device.open());
  EXPECT_EQ(table.openHandles(), 1u);
  device.close();
  EXPECT_EQ(table.openHandles(), 0u);
}

// One call of initBuffers: the state before it, the fault or limit set in the driver, the
// arguments, and the expected count and messages. The text is compared as a whole, so an
// additional line on stderr fails the case too.
struct BufferCase {
  const char* name;
  bool open;
  unsigned grantAtMost;
  unsigned long failRequest;  // 0: none
  unsigned failTimes;
  unsigned requested;
  bool useHostPtrs;
  unsigned expected;
  const char* stderrText;
};

void PrintTo(const BufferCase& c, std::ostream* out) {
  *out << c.name;
}

// The fixture already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class InitBuffersTest : public V4L2DeviceTest, public ::testing::WithParamInterface<BufferCase> {};

TEST_P(InitBuffersTest, ReturnsHeldCountAndReportsFaults) {
  const BufferCase& c = GetParam();
  drs->setGrantLimits(1, c.grantAtMost);
  KRL::V4L2Device device(kDrs);
  // Each block holds one full frame, 320 * 240 * 4 = 307200 bytes. Eight blocks are more than the
  // four that any case requests.
  std::vector<std::vector<uint8_t>> memory(8, std::vector<uint8_t>(320 * 240 * 4));
  void* pointers[8];
  for (int i = 0; i < 8; ++i) pointers[i] = memory[i].data();
  if (c.open) {
    ASSERT_TRUE(device.open());
    // Buffers from before must be gone even when the call then fails.
    ASSERT_EQ(device.initBuffers(2, false, nullptr), 2u);
  }
  // Armed only after the first initBuffers, so that the fault hits the call under test and not its
  // preparation.
  if (c.failRequest != 0) drs->failNext(c.failRequest, EINVAL, c.failTimes);

  ::testing::internal::CaptureStderr();
  const unsigned held = device.initBuffers(c.requested, c.useHostPtrs, c.useHostPtrs ? pointers : nullptr);
  const std::string text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(held, c.expected);
  EXPECT_EQ(text, c.stderrText);
  // Zero held buffers must also mean that no mapping of the earlier two is left and that capture
  // cannot start. The closed case is left out because it had no earlier buffers.
  if (c.expected == 0 && c.open) {
    EXPECT_EQ(table.liveMappings(), 0u);
    EXPECT_FALSE(device.startCapture()) << "no buffers are held";
  }
  device.close();
  EXPECT_EQ(table.liveMappings(), 0u);
}

// The return value is what the driver granted and not what was asked for: with four requested and
// a ceiling of three, three are held, for mapped buffers and host pointers alike.
INSTANTIATE_TEST_SUITE_P(
    Cases, InitBuffersTest,
    ::testing::Values(BufferCase{"FourMapped", true, 32, 0, 0, 4, false, 4, ""},
                      BufferCase{"DriverGrantsThreeOfFour", true, 3, 0, 0, 4, false, 3, ""},
                      BufferCase{"ZeroRequested", true, 32, 0, 0, 0, false, 0, "numBuffReq == 0\n"},
                      BufferCase{"Closed", false, 32, 0, 0, 4, false, 0, "!isOpen()\n"},
                      // Both the release of the earlier buffers and the new request are refused.
                      BufferCase{"RequestRefused", true, 32, VIDIOC_REQBUFS, 2, 4, false, 0,
                                 "-1 == ioctl(m_fd, VIDIOC_REQBUFS, &req)\n"
                                 "-1 == xioctl(_fd, VIDIOC_REQBUFS, &req)\n"},
                      BufferCase{"QueryRefused", true, 32, VIDIOC_QUERYBUF, 1, 4, false, 0,
                                 "-1 == xioctl(_fd, VIDIOC_QUERYBUF, &rbf)\n"},
                      BufferCase{"HostPointers", true, 32, 0, 0, 4, true, 4, ""},
                      BufferCase{"HostPointersDriverGrantsThree", true, 3, 0, 0, 4, true, 3, ""}),
    caseName<BufferCase>);

TEST_F(V4L2DeviceTest, HostPointersWithoutPointersAreRefused) {
  KRL::V4L2Device device(kDrs);
  ASSERT_TRUE(device.open());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(device.initBuffers(4, true, nullptr), 0u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "useHostPtrs && (hostPtrs == nullptr)\n");
}

// The driver may grant more buffers than asked for; only the caller's pointers are used.
TEST_F(V4L2DeviceTest, HostPointersAreCappedAtTheRequestedCount) {
  // With a lower limit of six, the request for four is raised to six, so the device is granted two
  // buffers for which it has no pointer.
  drs->setGrantLimits(6, 32);
  KRL::V4L2Device device(kDrs);
  ASSERT_TRUE(device.open());
  const unsigned size = 320 * 240 * 4;
  std::vector<std::vector<uint8_t>> memory(4, std::vector<uint8_t>(size));
  std::unique_ptr<void*[]> pointers(new void*[4]);  // exactly four: reading a fifth is caught by ASan
  for (int i = 0; i < 4; ++i) pointers[i] = memory[i].data();
  ASSERT_EQ(device.initBuffers(4, true, pointers.get()), 4u);
  ASSERT_TRUE(device.startCapture());
  // Five frames are offered but only four find a queued buffer. A result of five would mean that a
  // buffer beyond the caller's four had been queued.
  ASSERT_EQ(drs->deliverFrames(5), 4u);
  for (int i = 0; i < 4; ++i) {
    KRL::FrameBuffer frame;
    ASSERT_TRUE(device.acquireFrame(frame));
    // Buffers are filled in the order in which they were queued, so frame i must lie in the
    // caller's block i and carry the counter value i in its first word.
    EXPECT_EQ(frame._start, pointers[i]);
    EXPECT_EQ(frame._length, size);
    EXPECT_EQ(static_cast<uint32_t*>(frame._start)[0], static_cast<uint32_t>(i)) << "frame counter";
    EXPECT_TRUE(device.releaseFrame(frame));
  }
}

// Comparing the driver's request count before and after shows that the device refuses from its own
// state, without asking the driver. This holds before the first start and after a stop, and a
// second stop succeeds without a request.
TEST_F(V4L2DeviceTest, AcquireOutsideCaptureMakesNoRequest) {
  KRL::V4L2Device device(kDrs);
  ASSERT_TRUE(device.open());
  ASSERT_EQ(device.initBuffers(4, false, nullptr), 4u);
  KRL::FrameBuffer frame;
  size_t before = drs->requestCount();
  EXPECT_FALSE(device.acquireFrame(frame));
  EXPECT_EQ(drs->requestCount(), before);

  ASSERT_TRUE(device.startCapture());
  ASSERT_TRUE(device.stopCapture());
  before = drs->requestCount();
  EXPECT_FALSE(device.acquireFrame(frame));
  EXPECT_TRUE(device.stopCapture()) << "second stop";
  EXPECT_EQ(drs->requestCount(), before);
}

// The frame rate is 0 and nothing is delivered, so a blocking dequeue would wait here without end.
// The limit of one second only separates waiting from returning at once on a slow machine.
TEST_F(V4L2DeviceTest, AcquireReturnsAtOnceWithoutAFrame) {
  auto device = capturingDrs();
  KRL::FrameBuffer frame;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(device->acquireFrame(frame));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// Successive acquisitions hand out distinct buffers with rising time stamps, also when
// several frames wait and are taken back to back: the steady clock alone, read at each
// dequeue in microseconds, often gives two such dequeues the same stamp.
struct BufferMode {
  const char* name;
  bool hostPointers;
};

class BackToBackTest : public V4L2DeviceTest, public ::testing::WithParamInterface<BufferMode> {};

// Runs 50 rounds of four frames, 200 dequeues in all. Every round holds all four frames before it
// gives any back, so no buffer can be handed out twice without being noticed.
TEST_P(BackToBackTest, WaitingFramesGetDistinctBuffersAndRisingTimestamps) {
  constexpr unsigned kBuffers = 4;
  constexpr size_t kBytes = 320u * 240u * 4u;
  std::vector<std::vector<uint8_t>> memory(kBuffers, std::vector<uint8_t>(kBytes));
  void* pointers[kBuffers];
  for (unsigned i = 0; i < kBuffers; ++i) pointers[i] = memory[i].data();

  KRL::V4L2Device device(kDrs);
  ASSERT_TRUE(device.open());
  // The pointers are passed in both modes. With mapped buffers the flag is false and the device
  // must work from the driver's mappings.
  ASSERT_EQ(device.initBuffers(kBuffers, GetParam().hostPointers, pointers), kBuffers);
  ASSERT_TRUE(device.startCapture());
  uint64_t lastTimestamp = 0;
  unsigned repeated = 0;
  for (int round = 0; round < 50; ++round) {
    ASSERT_EQ(drs->deliverFrames(kBuffers), kBuffers) << round;
    KRL::FrameBuffer frames[kBuffers];
    for (auto& frame : frames) ASSERT_TRUE(device.acquireFrame(frame)) << round;
    for (unsigned i = 0; i < kBuffers; ++i) {
      EXPECT_EQ(frames[i]._length, kBytes);
      for (unsigned j = 0; j < i; ++j) EXPECT_NE(frames[i]._start, frames[j]._start) << round;
      // The last stamp is carried over from round to round, so the rise is checked across rounds
      // as well. Repeats are counted and reported once at the end instead of failing up to 200
      // times.
      if (frames[i]._timestampUs <= lastTimestamp) ++repeated;
      lastTimestamp = frames[i]._timestampUs;
    }
    for (auto& frame : frames) ASSERT_TRUE(device.releaseFrame(frame)) << round;
  }
  EXPECT_EQ(repeated, 0u) << "time stamps that did not rise over the one before";
  // Still the steady clock in microseconds: a stamp moved on to rise stays within a
  // millisecond of it.
  const auto nowUs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                               std::chrono::steady_clock::now().time_since_epoch())
                                               .count());
  EXPECT_LE(lastTimestamp, nowUs + 1000u);
  // The ten seconds are added on the left instead of subtracted on the right: the values are
  // unsigned, and a clock that reads less than ten seconds would wrap around.
  EXPECT_GT(lastTimestamp + 10'000'000u, nowUs);
  EXPECT_EQ(drs->framesDropped(), 0u);
}

// Shared by the two suites that run with both buffer modes. It is declared auto because the type
// that Values returns is left open by GoogleTest.
const auto kBufferModes =
    ::testing::Values(BufferMode{"MappedBuffers", false}, BufferMode{"HostPointers", true});

INSTANTIATE_TEST_SUITE_P(BufferModes, BackToBackTest, kBufferModes, caseName<BufferMode>);

// The frame points at a local variable, so its address matches no buffer of the device and the
// release has nothing to queue.
TEST_F(V4L2DeviceTest, ReleaseOfAForeignBufferFails) {
  auto device = capturingDrs();
  uint32_t other = 0;
  KRL::FrameBuffer foreign{&other, sizeof(other), 0};
  EXPECT_FALSE(device->releaseFrame(foreign));
}

// Interrupted requests are repeated, so a signal does not lose a frame.
TEST_F(V4L2DeviceTest, InterruptedRequestsAreRepeated) {
  // Armed before the device exists, so it interrupts the buffer request inside capturingDrs. The
  // QBUF fault below is armed after capture has started, so it hits the release of the frame and
  // not the first queueing. With three interruptions, the fourth dequeue delivers the frame.
  drs->failNext(VIDIOC_REQBUFS, EINTR, 2);
  auto device = capturingDrs();
  drs->failNext(VIDIOC_DQBUF, EINTR, 3);
  drs->failNext(VIDIOC_QBUF, EINTR, 1);
  ASSERT_EQ(drs->deliverFrames(1), 1u);
  KRL::FrameBuffer frame;
  ASSERT_TRUE(device->acquireFrame(frame));
  EXPECT_TRUE(device->releaseFrame(frame));
}

// A dequeue that fails with EIO may take a queued buffer without saying which (the driver
// writes nothing back on an error). The frame the caller holds must stay its own: not queued
// behind its back, never overwritten, released once. The taken buffer must come back, or
// more errors than buffers would leave none.
class IoErrorTest : public V4L2DeviceTest, public ::testing::WithParamInterface<BufferMode> {};

TEST_P(IoErrorTest, TakenBufferComesBackAndTheHeldFrameStaysHeld) {
  constexpr unsigned kBuffers = 4;
  constexpr size_t kBytes = 320u * 240u * 4u;
  std::vector<std::vector<uint8_t>> memory(kBuffers, std::vector<uint8_t>(kBytes));
  void* pointers[kBuffers];
  for (unsigned i = 0; i < kBuffers; ++i) pointers[i] = memory[i].data();
  KRL::V4L2Device device(kDrs);
  ASSERT_TRUE(device.open());
  ASSERT_EQ(device.initBuffers(kBuffers, GetParam().hostPointers, pointers), kBuffers);
  ASSERT_TRUE(device.startCapture());

  ASSERT_EQ(drs->deliverFrames(1), 1u);
  KRL::FrameBuffer held;
  ASSERT_TRUE(device.acquireFrame(held));
  // The counter in the first word identifies the frame. It is compared again at the end to show
  // that no later frame was written into the held buffer.
  const uint32_t heldFrame = static_cast<const uint32_t*>(held._start)[0];

  // One of the four buffers is held, so three are queued. If each error kept the buffer it took,
  // passes 0 to 2 would use them up and the delivery in pass 3 would return 0.
  for (int i = 0; i < 6; ++i) {
    drs->failNext(VIDIOC_DQBUF, EIO);
    ASSERT_EQ(drs->deliverFrames(1), 1u) << "error " << i << ": no buffer left queued";
    KRL::FrameBuffer frame;
    EXPECT_FALSE(device.acquireFrame(frame));
  }
  // The three other buffers still cycle; the held one is neither handed out nor filled.
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(drs->deliverFrames(kBuffers - 1), kBuffers - 1) << round;
    KRL::FrameBuffer frames[kBuffers - 1];
    for (auto& frame : frames) {
      ASSERT_TRUE(device.acquireFrame(frame)) << round;
      EXPECT_NE(frame._start, held._start) << round;
    }
    for (auto& frame : frames) ASSERT_TRUE(device.releaseFrame(frame)) << round;
  }
  EXPECT_EQ(static_cast<const uint32_t*>(held._start)[0], heldFrame) << "the held frame was overwritten";
  EXPECT_TRUE(device.releaseFrame(held));
  EXPECT_FALSE(device.releaseFrame(held)) << "a frame goes back once";

  // With the held frame released, all four buffers must be queued again, so four frames fit and
  // none is dropped.
  ASSERT_EQ(drs->deliverFrames(kBuffers), kBuffers);
  EXPECT_EQ(drs->framesDropped(), 0u);
}

INSTANTIATE_TEST_SUITE_P(BufferModes, IoErrorTest, kBufferModes, caseName<BufferMode>);

// A video node is not inherited by the programs the process starts.
TEST_F(V4L2DeviceTest, NodesAreOpenedCloseOnExec) {
  // Notes the flags of each open and then forwards the call. It is created while the fixture's
  // seam is in place, and the test relies on the device's calls reaching this newer one.
  struct RecordingSeam : SimCam::SeamAdapter {
    using SeamAdapter::SeamAdapter;
    int open(const char* path, int flags) override {
      seenFlags.push_back(flags);
      return SeamAdapter::open(path, flags);
    }
    std::vector<int> seenFlags;
  } recording(table);
  KRL::V4L2Device device(kVisible);
  ASSERT_TRUE(device.open());
  device.close();
  ASSERT_TRUE(device.open({V4L2_PIX_FMT_UYVY, 960, 540, 1, 15}));
  device.close();
  // Three opens are expected: the probe in the constructor, the plain open and the open with a
  // format.
  ASSERT_EQ(recording.seenFlags.size(), 3u);
  for (int flags : recording.seenFlags) {
    // The access mode is a field of values and not a single bit, so it has to be cut out with
    // O_ACCMODE before it is compared.
    EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
    EXPECT_NE(flags & O_NONBLOCK, 0);
    EXPECT_NE(flags & O_CLOEXEC, 0);
  }
}

TEST_F(V4L2DeviceTest, RequiredBufferSizeIsZeroAfterClose) {
  KRL::V4L2Device device(kVisible);
  ASSERT_TRUE(device.open());
  EXPECT_EQ(device.getRequiredBufferSize(), 960u * 540u * 2u);
  device.close();
  EXPECT_EQ(device.getRequiredBufferSize(), 0u);
}

// Start/stop cycles as the programs run them; clean-up faults show as leftover handles or mappings.
TEST_F(V4L2DeviceTest, StartStopCyclesReleaseEverything) {
  // One device object goes through all three cycles, so each open, including the change of format,
  // must work on what the previous close left behind.
  KRL::V4L2Device device(kVisible);
  for (int cycle = 0; cycle < 3; ++cycle) {
    ASSERT_TRUE(device.open({V4L2_PIX_FMT_UYVY, 960, 540, 1, 15})) << cycle;
    ASSERT_EQ(device.initBuffers(4, false, nullptr), 4u);
    ASSERT_TRUE(device.startCapture());
    // Two frames are delivered and only one is taken, so the stop has to cope with a filled buffer
    // that nobody dequeued.
    ASSERT_EQ(visible->deliverFrames(2), 2u);
    KRL::FrameBuffer frame;
    ASSERT_TRUE(device.acquireFrame(frame));
    EXPECT_TRUE(device.releaseFrame(frame));
    EXPECT_TRUE(device.stopCapture());
    device.close();
    EXPECT_EQ(table.openHandles(), 0u);
    EXPECT_EQ(table.liveMappings(), 0u);
    EXPECT_FALSE(visible->streaming());
  }
}

// Filled by the callback while the test reads it from its own thread, so access during a capture
// needs the mutex.
struct Pushed {
  std::mutex mutex;
  std::vector<uint64_t> timestamps;
  std::vector<void*> starts;
};
// The callback receives nothing but the frame, so it finds its store through this global. It is
// set only while a PushCaptureTest runs, and onFrame does not check it, so a capture must have
// ended before TearDown.
Pushed* pushed = nullptr;

// The frame is not released here. Tests pass more than four frames through four buffers, which
// works only because the device queues the buffer again after the callback.
void onFrame(KRL::FrameBuffer& frame) {
  std::lock_guard<std::mutex> lock(pushed->mutex);
  pushed->timestamps.push_back(frame._timestampUs);
  pushed->starts.push_back(frame._start);
}

class PushCaptureTest : public V4L2DeviceTest {
protected:
  void SetUp() override { pushed = &frames; }
  void TearDown() override { pushed = nullptr; }

  size_t received() {
    std::lock_guard<std::mutex> lock(frames.mutex);
    return frames.timestamps.size();
  }
  // Polls every millisecond and gives up after ten seconds, so a capture that delivers nothing
  // fails the test instead of hanging it. The final comparison looks once more, for a frame that
  // came in during the last sleep.
  bool waitFor(size_t wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (received() < wanted && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return received() >= wanted;
  }
  Pushed frames;
};

TEST_F(PushCaptureTest, CallbackGetsFramesWithDriverTimestamps) {
  KRL::V4L2Device device(kDrs);
  ASSERT_TRUE(device.open());
  ASSERT_EQ(device.initBuffers(4, false, nullptr), 4u);
  // A null callback is refused, and the refusal must leave the device ready, because the next line
  // starts the capture for real.
  EXPECT_FALSE(device.startCaptureWithCallback(nullptr));
  ASSERT_TRUE(device.startCaptureWithCallback(onFrame));
  for (int i = 0; i < 6; ++i) {
    // Each frame is awaited before the next is delivered, so a buffer is free each time and
    // exactly six stamps are collected.
    drs->deliverFrames(1);
    ASSERT_TRUE(waitFor(i + 1)) << i;
  }
  EXPECT_TRUE(device.stopCapture());
  std::lock_guard<std::mutex> lock(frames.mutex);
  ASSERT_EQ(frames.timestamps.size(), 6u);
  const uint64_t nowUs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                   std::chrono::steady_clock::now().time_since_epoch())
                                                   .count());
  // Equal neighbours are accepted here, unlike in the pull test, where every stamp has to rise
  // over the one before.
  for (size_t i = 1; i < frames.timestamps.size(); ++i)
    EXPECT_GE(frames.timestamps[i], frames.timestamps[i - 1]);
  EXPECT_LE(frames.timestamps.back(), nowUs);  // the driver stamps with the monotonic clock
  EXPECT_GT(frames.timestamps.front(), 0u);
}

// An EIO dequeue comes with no frame, so nothing is handed on for it, but the buffer it took
// goes back to the driver: more errors than buffers still leave the capture running.
TEST_F(PushCaptureTest, IoErrorsSkipAFrameAndLoseNoBuffer) {
  KRL::V4L2Device device(kDrs);
  ASSERT_TRUE(device.open());
  ASSERT_EQ(device.initBuffers(4, false, nullptr), 4u);
  ASSERT_TRUE(device.startCaptureWithCallback(onFrame));
  // Each pass delivers two frames: the dequeue that fails costs one and the other reaches the
  // callback. Twelve frames and six errors therefore give exactly six calls.
  for (int i = 0; i < 6; ++i) {
    drs->failNext(VIDIOC_DQBUF, EIO);
    ASSERT_EQ(drs->deliverFrames(1), 1u) << i;
    ASSERT_EQ(drs->deliverFrames(1), 1u) << i;
    ASSERT_TRUE(waitFor(i + 1)) << i;
  }
  EXPECT_TRUE(device.stopCapture());
  EXPECT_EQ(received(), 6u);
  EXPECT_EQ(drs->framesDropped(), 0u);
}

// The capture thread must end although no frame arrives any more.
TEST_F(PushCaptureTest, StopEndsCaptureWhileNoFrameArrives) {
  KRL::V4L2Device device(kDrs);
  ASSERT_TRUE(device.open());
  ASSERT_EQ(device.initBuffers(4, false, nullptr), 4u);
  ASSERT_TRUE(device.startCaptureWithCallback(onFrame));
  // Gives the capture thread time to begin waiting for a frame, so the stop meets it in that wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(device.stopCapture());
  EXPECT_FALSE(drs->streaming());
  EXPECT_EQ(received(), 0u);
  // A new push capture may start after the stop.
  ASSERT_TRUE(device.startCaptureWithCallback(onFrame));
  drs->deliverFrames(1);
  EXPECT_TRUE(waitFor(1));
  EXPECT_TRUE(device.stopCapture());
}

// Destroying a device while its push capture runs must not end the process.
TEST_F(PushCaptureTest, DestructionStopsARunningCapture) {
  {
    // The inner scope ends with the capture still running, so the destructor does the stopping
    // while the table is still there to be checked for leftovers.
    KRL::V4L2Device device(kDrs);
    ASSERT_TRUE(device.open());
    ASSERT_EQ(device.initBuffers(4, false, nullptr), 4u);
    ASSERT_TRUE(device.startCaptureWithCallback(onFrame));
  }
  EXPECT_EQ(table.openHandles(), 0u);
  EXPECT_EQ(table.liveMappings(), 0u);
}

TEST_F(PushCaptureTest, FramesFlowAtTheCameraRate) {
  // Here the simulated camera produces the frames itself. At 200 frames per second ten frames take
  // about 50 ms, so the ten seconds in waitFor leave ample room.
  drs->setFrameRate(200);
  KRL::V4L2Device device(kDrs);
  ASSERT_TRUE(device.open());
  ASSERT_EQ(device.initBuffers(4, false, nullptr), 4u);
  ASSERT_TRUE(device.startCaptureWithCallback(onFrame));
  EXPECT_TRUE(waitFor(10));
  EXPECT_TRUE(device.stopCapture());
}

}  // namespace
