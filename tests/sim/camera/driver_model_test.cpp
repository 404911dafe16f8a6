// The V4L2 driver model: test patterns, pacing, readiness, blocking dequeue, ownership, format
// negotiation, mapping checks and the environment settings of the preloadable library.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "simcam/device_table.hpp"
#include "simcam/environment.hpp"

namespace {

using SimCam::DeviceTable;
using SimCam::VideoNode;

// Exercises the driver model inside the test process: a DeviceTable takes the open, ioctl, mmap
// and close calls that a program would make on real nodes. A Client sets up and queues buffers,
// the test usually produces frames itself through deliverFrames, and the Client dequeues them and
// looks at the data. Failures are told as by the kernel, with -1 or MAP_FAILED and errno. Two
// parameterised suites follow: one for requests that must fail without touching the caller's
// struct, one for building a table from settings.
constexpr auto kCapture = V4L2_BUF_TYPE_VIDEO_CAPTURE;

// A client of one node speaking raw V4L2 through the table.
class Client {
public:
  // Non-blocking unless told otherwise, so a dequeue with nothing ready returns EAGAIN at once
  // instead of hanging the test.
  Client(DeviceTable& table, const std::string& path, int flags = O_RDWR | O_NONBLOCK)
      : _table(table), _fd(table.open(path, flags)) {}
  ~Client() {
    // The mappings go before the descriptor. Both calls use the table, which therefore has to
    // outlive the client.
    for (auto& [start, length] : _maps) _table.munmap(start, length);
    if (_fd != -1) _table.close(_fd);
  }
  int fd() const { return _fd; }
  int ioctl(unsigned long request, void* arg) { return _table.ioctl(_fd, request, arg); }

  // REQBUFS, QUERYBUF + mmap, QBUF every buffer, STREAMON; the number of buffers mapped.
  unsigned start(unsigned count) {
    v4l2_requestbuffers req{};
    req.count = count;
    req.type = kCapture;
    req.memory = V4L2_MEMORY_MMAP;
    if (ioctl(VIDIOC_REQBUFS, &req) != 0) return 0;
    // REQBUFS writes back the number of buffers really granted, so the loop runs to req.count and
    // not to the number asked for.
    for (unsigned i = 0; i < req.count; ++i) {
      v4l2_buffer buf = mmapBuffer(i);
      if (ioctl(VIDIOC_QUERYBUF, &buf) != 0) return 0;
      // QUERYBUF has filled in the length and the offset; in V4L2 the offset is the token that
      // tells mmap which buffer is meant.
      void* start = _table.mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, _fd, buf.m.offset);
      if (start == MAP_FAILED) return 0;
      // Added in index order, so position i holds buffer i. data() relies on that, which holds as
      // long as a client is started once.
      _maps.emplace_back(start, buf.length);
      if (ioctl(VIDIOC_QBUF, &buf) != 0) return 0;
    }
    int type = kCapture;
    return ioctl(VIDIOC_STREAMON, &type) == 0 ? req.count : 0;
  }
  static v4l2_buffer mmapBuffer(unsigned index) {
    v4l2_buffer buf{};
    buf.type = kCapture;
    buf.memory = V4L2_MEMORY_MMAP;
    buf.index = index;
    return buf;
  }
  // 0 with the buffer, or the errno of a failed DQBUF.
  int dequeue(v4l2_buffer& buf) {
    // The index is a result of DQBUF, not a choice. After a failure the struct still holds index 0
    // from here, since a failed request writes nothing back.
    buf = mmapBuffer(0);
    return ioctl(VIDIOC_DQBUF, &buf) == 0 ? 0 : errno;
  }
  bool queue(unsigned index) {
    v4l2_buffer buf = mmapBuffer(index);
    return ioctl(VIDIOC_QBUF, &buf) == 0;
  }
  // Uses at(), so an index that was never mapped throws instead of reading stray memory.
  const uint8_t* data(unsigned index) const { return static_cast<const uint8_t*>(_maps.at(index).first); }

private:
  DeviceTable& _table;
  int _fd;
  std::vector<std::pair<void*, size_t>> _maps;
};

class DriverModel : public ::testing::Test {
protected:
  DriverModel() {
    drs = &table.addNode("/dev/video0", SimCam::drsCamera());
    visible = &table.addNode("/dev/video1", SimCam::see3camCu20Camera());
    // A rate of 0 stops the cameras from producing frames by themselves; frames then come from
    // deliverFrames alone and the tests can count on exact numbers.
    drs->setFrameRate(0);
    visible->setFrameRate(0);
  }
  DeviceTable table;
  VideoNode* drs;
  VideoNode* visible;
};

TEST_F(DriverModel, DrsFramesHoldFourteenBitValuesAndCountFrames) {
  Client client(table, "/dev/video0");
  ASSERT_EQ(client.start(4), 4u);
  ASSERT_EQ(drs->deliverFrames(3), 3u);
  for (uint32_t frame = 0; frame < 3; ++frame) {
    v4l2_buffer buf{};
    ASSERT_EQ(client.dequeue(buf), 0);
    // 320 by 240 pixels with one 32-bit word each, 307200 bytes.
    EXPECT_EQ(buf.bytesused, 320u * 240u * 4u);
    EXPECT_EQ(buf.sequence, frame);
    const auto* words = reinterpret_cast<const uint32_t*>(client.data(buf.index));
    // The first word of a frame is its counter rather than a pixel, and here it agrees with the
    // buffer's sequence number.
    EXPECT_EQ(words[0], frame) << "frame counter";
    uint32_t highest = 0;
    for (size_t i = 0; i < 320 * 240; ++i) highest = std::max(highest, words[i]);
    // The pattern reaches its greatest value in each frame, and that value stays below 0x3FFF, the
    // largest number 14 bits can hold.
    EXPECT_EQ(highest, SimCam::TestPattern::kMaxValue);
    EXPECT_LT(highest, 0x3FFFu);
  }
}

TEST_F(DriverModel, UyvyFramesShowColourBarsAndAMovingStripe) {
  Client client(table, "/dev/video1");
  ASSERT_EQ(client.start(2), 2u);
  ASSERT_EQ(visible->deliverFrames(2), 2u);
  v4l2_buffer first{};
  v4l2_buffer second{};
  ASSERT_EQ(client.dequeue(first), 0);
  ASSERT_EQ(client.dequeue(second), 0);
  // UYVY takes two bytes per pixel, so row 100 of the 960-pixel image begins at byte 192000.
  const uint8_t* row = client.data(first.index) + 100 * 960 * 2;  // a row in the middle
  const unsigned barWidth = 960 / 8;
  // Bar 0 is left out because the stripe stands at its left edge in frame 0.
  for (unsigned bar = 1; bar < 8; ++bar) {
    // Two neighbouring pixels share four bytes: U, Y, V, Y. For bar 1 the middle is pixel 120 + 60
    // = 180, in pair 90, at byte 360. The division must come before the multiplication so that the
    // result falls on the start of a pair.
    const uint8_t* pair = row + (bar * barWidth + barWidth / 2) / 2 * 4;
    EXPECT_EQ(pair[1], SimCam::uyvyBars()[bar].y) << bar;
    EXPECT_EQ(pair[0], SimCam::uyvyBars()[bar].u) << bar;
    EXPECT_EQ(pair[2], SimCam::uyvyBars()[bar].v) << bar;
  }
  EXPECT_EQ(row[1], SimCam::kStripeLuma) << "stripe at column 0 in frame 0";
  EXPECT_NE(client.data(second.index)[1], SimCam::kStripeLuma) << "stripe moved on in frame 1";
}

TEST_F(DriverModel, SlotsWithoutAQueuedBufferAreDropped) {
  Client client(table, "/dev/video0");
  ASSERT_EQ(client.start(2), 2u);
  // Five frame slots meet two queued buffers: two are filled and the other three are dropped.
  EXPECT_EQ(drs->deliverFrames(5), 2u);
  EXPECT_EQ(drs->framesDropped(), 3u);
  v4l2_buffer buf{};
  ASSERT_EQ(client.dequeue(buf), 0);
  ASSERT_EQ(client.dequeue(buf), 0);
  EXPECT_EQ(client.dequeue(buf), EAGAIN);
  // The failed dequeue above left index 0 in buf. Buffer 0 was dequeued before, so it may be
  // queued again.
  ASSERT_TRUE(client.queue(buf.index));
  ASSERT_EQ(drs->deliverFrames(1), 1u);
  ASSERT_EQ(client.dequeue(buf), 0);
  // Slots 0 to 4 are past, two delivered and three dropped, so the next frame is number 5. A
  // client can tell lost frames by such a gap.
  EXPECT_EQ(buf.sequence, 5u) << "the sequence counts dropped slots";
}

TEST_F(DriverModel, StalledOrSilentCameraDeliversNothing) {
  drs->stallAfter(2);
  // From here on the member points to a third node whose source gives no frames; /dev/video1 stays
  // in the table unused.
  visible =
      &table.addNode("/dev/video2", SimCam::see3camCu20Camera(), std::make_unique<SimCam::SilentSource>());
  visible->setFrameRate(0);
  Client stalled(table, "/dev/video0");
  Client silent(table, "/dev/video2");
  ASSERT_EQ(stalled.start(4), 4u);
  ASSERT_EQ(silent.start(4), 4u);
  // Four buffers are queued, so the count of 2 comes from the stall and not from a lack of
  // buffers.
  EXPECT_EQ(drs->deliverFrames(4), 2u);
  EXPECT_EQ(visible->deliverFrames(4), 0u);
  // A stall is no error to the client: the stream stays on and just no frame comes.
  EXPECT_TRUE(drs->streaming());
}

// A camera stalls while the stall file lists its node and streams on once it is taken off.
TEST_F(DriverModel, StallFileStallsTheListedNodeUntilItIsTakenOff) {
  const std::string path = ::testing::TempDir() + "simcam-stall-" + std::to_string(::getpid());
  auto file = std::make_shared<SimCam::StallFile>(path);
  // The file does not exist yet. It is looked at again as frames are due, so the test can create,
  // change and remove it while the camera streams.
  drs->stallWhileListed(file, "video0");
  Client client(table, "/dev/video0");
  // Nothing is queued again in this test, so the buffers must last for all four frames delivered:
  // 1 + 2 + 1.
  ASSERT_EQ(client.start(8), 8u);
  EXPECT_EQ(drs->deliverFrames(1), 1u) << "no file lists nothing";
  { std::ofstream(path) << "video1 video0\n"; }
  // The stream that wrote the list was closed at the end of its statement, so the names are in the
  // file by now. The node is found although it is not the first name.
  EXPECT_EQ(drs->deliverFrames(2), 0u);
  EXPECT_EQ(drs->framesDropped(), 0u) << "a stalled camera has no slots to drop";
  { std::ofstream(path) << "video1\n"; }
  EXPECT_EQ(drs->deliverFrames(2), 2u);
  ::unlink(path.c_str());
  EXPECT_EQ(drs->deliverFrames(1), 1u);
}

TEST_F(DriverModel, FramesArriveAtTheSetRateWithRisingTimestamps) {
  drs->setFrameRate(100);
  Client client(table, "/dev/video0");
  ASSERT_EQ(client.start(4), 4u);
  std::vector<timeval> stamps;
  // Keeps the test from running forever if frames stop coming; at 100 frames a second the five
  // wanted take about 50 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (stamps.size() < 5 && std::chrono::steady_clock::now() < deadline) {
    v4l2_buffer buf{};
    if (client.dequeue(buf) != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    stamps.push_back(buf.timestamp);
    // Gives the buffer back, since five frames are wanted and there are four buffers.
    ASSERT_TRUE(client.queue(buf.index));
  }
  ASSERT_EQ(stamps.size(), 5u);
  for (size_t i = 1; i < stamps.size(); ++i) {
    // Strictly rising: two frames with the same timestamp would fail.
    EXPECT_TRUE(timercmp(&stamps[i - 1], &stamps[i], <)) << i;
  }
}

// The node's descriptor works with poll as a real node's does.
TEST_F(DriverModel, DescriptorIsReadableWhileAFilledBufferWaits) {
  Client client(table, "/dev/video0");
  ASSERT_EQ(client.start(4), 4u);
  auto readable = [&] {
    // A timeout of 0 asks for the state of this moment without waiting.
    pollfd p{client.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
  };
  EXPECT_FALSE(readable());
  ASSERT_EQ(drs->deliverFrames(2), 2u);
  EXPECT_TRUE(readable());
  v4l2_buffer buf{};
  ASSERT_EQ(client.dequeue(buf), 0);
  // Two frames were filled and one is taken. The descriptor must stay readable until the last
  // filled buffer is gone, or a client that takes one frame per poll would miss the second.
  EXPECT_TRUE(readable());
  ASSERT_EQ(client.dequeue(buf), 0);
  EXPECT_FALSE(readable());
}

TEST_F(DriverModel, BlockingDequeueWaitsForAFrameOrTheEndOfStreaming) {
  // Opened without O_NONBLOCK, so a dequeue waits.
  Client client(table, "/dev/video0", O_RDWR);
  ASSERT_EQ(client.start(4), 4u);
  std::thread producer([&] {
    // Gives the main thread time to get into its dequeue first. Should the frame come earlier, the
    // dequeue still succeeds, so the delay cannot make the test fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    drs->deliverFrames(1);
  });
  v4l2_buffer buf{};
  EXPECT_EQ(client.dequeue(buf), 0);
  producer.join();

  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int type = kCapture;
    client.ioctl(VIDIOC_STREAMOFF, &type);
  });
  // No frame is waiting now, so what ends this call is STREAMOFF from the other thread, and it
  // ends with EINVAL. A reader blocked in a dequeue can be released this way.
  EXPECT_EQ(client.dequeue(buf), EINVAL);
  stopper.join();
}

TEST_F(DriverModel, BuffersBelongToOneHandleUntilItCloses) {
  // Held by pointer so that the handle can be closed in the middle of the test.
  auto owner = std::make_unique<Client>(table, "/dev/video0");
  Client other(table, "/dev/video0");
  ASSERT_EQ(owner->start(4), 4u);
  v4l2_requestbuffers req{};
  req.count = 2;
  req.type = kCapture;
  req.memory = V4L2_MEMORY_MMAP;
  // Opening the node twice is allowed; the conflict begins when the second handle wants buffers or
  // another format while the first owns buffers.
  EXPECT_EQ(other.ioctl(VIDIOC_REQBUFS, &req), -1);
  EXPECT_EQ(errno, EBUSY);
  v4l2_format format{};
  format.type = kCapture;
  EXPECT_EQ(other.ioctl(VIDIOC_S_FMT, &format), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(other.ioctl(VIDIOC_G_FMT, &format), 0) << "reading the format is allowed";
  // Closing the owner stops the stream and frees the buffers, without a STREAMOFF or a request for
  // zero buffers.
  owner.reset();
  EXPECT_FALSE(drs->streaming());
  EXPECT_EQ(other.start(2), 2u);
}

TEST_F(DriverModel, FormatAndIntervalSnapToWhatTheCameraOffers) {
  Client client(table, "/dev/video1");
  v4l2_format format{};
  format.type = kCapture;
  format.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;  // not offered: the camera's own format instead
  // No offered size is 1900 by 1000. The request still succeeds and the struct comes back with
  // 1920 by 1080, so a client has to read the result instead of trusting what it asked for.
  format.fmt.pix.width = 1900;
  format.fmt.pix.height = 1000;
  ASSERT_EQ(client.ioctl(VIDIOC_S_FMT, &format), 0);
  EXPECT_EQ(format.fmt.pix.pixelformat, static_cast<uint32_t>(V4L2_PIX_FMT_UYVY));
  EXPECT_EQ(format.fmt.pix.width, 1920u);
  EXPECT_EQ(format.fmt.pix.height, 1080u);
  // Two bytes per pixel: 4147200 bytes. The size follows the format that was chosen, not the one
  // requested.
  EXPECT_EQ(format.fmt.pix.sizeimage, 1920u * 1080u * 2u);

  v4l2_streamparm parm{};
  parm.type = kCapture;
  ASSERT_EQ(client.ioctl(VIDIOC_G_PARM, &parm), 0);
  EXPECT_EQ(parm.parm.capture.timeperframe.denominator, 30u) << "1080p runs at 1/30 s only";

  format.fmt.pix.width = 960;
  format.fmt.pix.height = 540;
  ASSERT_EQ(client.ioctl(VIDIOC_S_FMT, &format), 0);
  // 1/14 s is not offered at 960 by 540, so the interval becomes 1/15 s and the call succeeds.
  parm.parm.capture.timeperframe = {1, 14};
  ASSERT_EQ(client.ioctl(VIDIOC_S_PARM, &parm), 0);
  EXPECT_EQ(parm.parm.capture.timeperframe.denominator, 15u);
}

TEST_F(DriverModel, MappingsMustBeSharedAndAtABufferOffset) {
  Client client(table, "/dev/video0");
  v4l2_requestbuffers req{};
  req.count = 2;
  req.type = kCapture;
  req.memory = V4L2_MEMORY_MMAP;
  ASSERT_EQ(client.ioctl(VIDIOC_REQBUFS, &req), 0);
  v4l2_buffer buf = Client::mmapBuffer(1);
  ASSERT_EQ(client.ioctl(VIDIOC_QUERYBUF, &buf), 0);
  const int prot = PROT_READ | PROT_WRITE;
  // A private mapping would give the client its own copy of pages it writes to, cut off from the
  // frames, so it is refused.
  EXPECT_EQ(table.mmap(nullptr, buf.length, prot, MAP_PRIVATE, client.fd(), buf.m.offset), MAP_FAILED);
  // 4096 further on is still a page boundary, but not the start of a buffer.
  EXPECT_EQ(table.mmap(nullptr, buf.length, prot, MAP_SHARED, client.fd(), buf.m.offset + 4096), MAP_FAILED);
  void* mapping = table.mmap(nullptr, buf.length, prot, MAP_SHARED, client.fd(), buf.m.offset);
  ASSERT_NE(mapping, MAP_FAILED);
  // Counts one, so the two refused attempts left no mapping behind.
  EXPECT_EQ(table.liveMappings(), 1u);
  EXPECT_EQ(table.munmap(mapping, buf.length), 0);
  EXPECT_EQ(table.liveMappings(), 0u);
}

TEST_F(DriverModel, RequestLogKeepsEveryRequest) {
  Client client(table, "/dev/video0");
  // Affects the next request of this kind only; the second QUERYCAP below succeeds.
  drs->failNext(VIDIOC_QUERYCAP, ENOTTY);
  v4l2_capability cap{};
  EXPECT_EQ(client.ioctl(VIDIOC_QUERYCAP, &cap), -1);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(client.ioctl(VIDIOC_QUERYCAP, &cap), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(cap.card), "DRS");
  // The log holds the failed request as well as the successful one, in the order they were made.
  EXPECT_EQ(drs->requests(), (std::vector<unsigned long>{VIDIOC_QUERYCAP, VIDIOC_QUERYCAP}));
}

// A failed request leaves the caller's struct as it was: the kernel copies a request's
// struct back only when the request succeeds, whatever the driver did meanwhile. Clients
// that read a failed request's struct (libreel after an EIO dequeue) must not be tested
// against a model that fills it in.
struct FailedRequest {
  const char* name;
  unsigned long request;
  int error;
  // Brings the node and its streaming client to the state in which the request fails.
  std::function<void(VideoNode&, Client&)> prepare;
  // Sets the fields the request is judged by in a struct that is otherwise a fill pattern.
  std::function<void(void*)> fill;
  // What the failed request did to the driver, if anything.
  std::function<void(VideoNode&, Client&)> check;
};

// Found by GoogleTest through the type's namespace; without it a failing case would be printed as
// raw bytes.
void PrintTo(const FailedRequest& c, std::ostream* out) {
  *out << c.name;
}

class FailedRequests : public DriverModel, public ::testing::WithParamInterface<FailedRequest> {};

TEST_P(FailedRequests, LeaveTheCallersStructAlone) {
  const FailedRequest& c = GetParam();
  Client client(table, "/dev/video0");
  // Each case therefore starts with four buffers, 0 to 3, all queued on a running stream.
  ASSERT_EQ(client.start(4), 4u);
  // prepare and check are empty in most cases, and calling an empty std::function would throw.
  if (c.prepare) c.prepare(*drs, client);
  // The request number itself carries the size of its struct, so one test body serves every
  // request. The pattern 0xA5 makes a stray write visible, even one of zeros.
  std::vector<unsigned char> arg(_IOC_SIZE(c.request), 0xA5);
  c.fill(arg.data());
  // Copied after fill, so the comparison covers the fields set there as well as the untouched
  // pattern.
  const std::vector<unsigned char> before = arg;
  EXPECT_EQ(client.ioctl(c.request, arg.data()), -1);
  EXPECT_EQ(errno, c.error);
  EXPECT_TRUE(arg == before) << "the struct was written";
  if (c.check) c.check(*drs, client);
}

// Sets just the three fields that identify a buffer; the rest of the struct keeps the fill
// pattern.
void captureBuffer(void* arg, unsigned index) {
  auto* buf = static_cast<v4l2_buffer*>(arg);
  buf->type = kCapture;
  buf->memory = V4L2_MEMORY_MMAP;
  buf->index = index;
}

// The errors follow from the starting state: buffer 1 is already queued, index 9 lies beyond the
// four buffers, and neither the format nor the buffers may change while the stream holds them.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailedRequests,
    ::testing::Values(
        FailedRequest{"DequeueWithNothingReady",
                      VIDIOC_DQBUF,
                      EAGAIN,
                      {},
                      [](void* arg) { captureBuffer(arg, 0); },
                      {}},
        // The error takes the filled buffer off the queue without naming it; the driver's
        // flags still tell which one it was, and it can be queued again.
        FailedRequest{"DequeueWithIoError", VIDIOC_DQBUF, EIO,
                      [](VideoNode& node, Client&) {
                        // A filled buffer must be waiting, because the injected error is meant to
                        // take one off the queue.
                        ASSERT_EQ(node.deliverFrames(1), 1u);
                        node.failNext(VIDIOC_DQBUF, EIO);
                      },
                      [](void* arg) { captureBuffer(arg, 7); },
                      [](VideoNode& node, Client& client) {
                        std::vector<unsigned> taken;
                        for (unsigned i = 0; i < 4; ++i) {
                          v4l2_buffer buf = Client::mmapBuffer(i);
                          ASSERT_EQ(client.ioctl(VIDIOC_QUERYBUF, &buf), 0);
                          // Neither queued nor done means that the buffer is in the client's
                          // hands. That is how a client finds the one a failed dequeue took, as
                          // the struct does not name it.
                          if ((buf.flags & (V4L2_BUF_FLAG_QUEUED | V4L2_BUF_FLAG_DONE)) == 0) {
                            EXPECT_NE(buf.flags & V4L2_BUF_FLAG_ERROR, 0u);
                            taken.push_back(i);
                          }
                        }
                        // Buffer 0 was queued first and so filled first. The 7 passed in the
                        // request plays no part.
                        ASSERT_EQ(taken, std::vector<unsigned>{0});
                        EXPECT_TRUE(client.queue(0));
                        // The three buffers still queued and buffer 0 make four, so the error has
                        // cost the stream no buffer.
                        EXPECT_EQ(node.deliverFrames(4), 4u);
                      }},
        FailedRequest{
            "QueueOfAQueuedBuffer", VIDIOC_QBUF, EINVAL, {}, [](void* arg) { captureBuffer(arg, 1); }, {}},
        FailedRequest{"QueryOfAMissingBuffer",
                      VIDIOC_QUERYBUF,
                      EINVAL,
                      {},
                      [](void* arg) { captureBuffer(arg, 9); },
                      {}},
        FailedRequest{"FormatPastTheList",
                      VIDIOC_ENUM_FMT,
                      EINVAL,
                      {},
                      [](void* arg) {
                        auto* desc = static_cast<v4l2_fmtdesc*>(arg);
                        desc->type = kCapture;
                        desc->index = 99;
                      },
                      {}},
        FailedRequest{"FormatWhileBuffersExist",
                      VIDIOC_S_FMT,
                      EBUSY,
                      {},
                      [](void* arg) { static_cast<v4l2_format*>(arg)->type = kCapture; },
                      {}},
        FailedRequest{"BuffersWhileStreaming",
                      VIDIOC_REQBUFS,
                      EBUSY,
                      {},
                      [](void* arg) {
                        auto* req = static_cast<v4l2_requestbuffers*>(arg);
                        req->count = 2;
                        req->type = kCapture;
                        req->memory = V4L2_MEMORY_MMAP;
                      },
                      {}},
        FailedRequest{"InjectedFailure",
                      VIDIOC_G_FMT,
                      EIO,
                      [](VideoNode& node, Client&) { node.failNext(VIDIOC_G_FMT, EIO); },
                      [](void* arg) { static_cast<v4l2_format*>(arg)->type = kCapture; },
                      {}}),
    [](const ::testing::TestParamInfo<FailedRequest>& param) { return std::string(param.param.name); });

struct SettingsCase {
  const char* name;
  SimCam::Settings settings;
  // Empty for refused settings: the test expects the table to serve nothing then.
  std::vector<std::string> nodes;  // served entries when accepted
  bool accepted;
};

void PrintTo(const SettingsCase& c, std::ostream* out) {
  *out << c.name;
}

std::string settingsCaseName(const ::testing::TestParamInfo<SettingsCase>& param) {
  return param.param.name;
}

class EnvironmentSettings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(EnvironmentSettings, AcceptedSettingsServeTheirNodesOnly) {
  DeviceTable table;
  // The returned text is both verdict and reason: empty means that the settings were accepted.
  const std::string error = SimCam::configure(table, GetParam().settings);
  EXPECT_EQ(error.empty(), GetParam().accepted) << error;
  // Settings are taken whole or not at all. With "video0=DRS,video0=See3CAM_CU20" the first entry
  // is good by itself, yet no node may be served.
  EXPECT_EQ(table.list("/dev"), GetParam().nodes);
  for (const auto& name : GetParam().nodes) ASSERT_NE(table.node("/dev/" + name), nullptr);
}

SimCam::Settings devices(const char* list) {
  SimCam::Settings s;
  s.devices = list;
  return s;
}

// Takes the settings by value and changes one field, chosen by a pointer to member, so a case can
// start from the defaults with {} and name just what differs.
SimCam::Settings with(SimCam::Settings s, std::string SimCam::Settings::*field, const char* value) {
  s.*field = value;
  return s;
}

// An empty device list is accepted and serves nothing, unlike the default settings, which serve
// video0 and video1. Names that would lead out of /dev or are no video node are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnvironmentSettings,
    ::testing::Values(
        SettingsCase{"Default", SimCam::Settings{}, {"video0", "video1"}, true},
        SettingsCase{"OtherNames", devices("video5=See3CAM_CU20,video7=DRS"), {"video5", "video7"}, true},
        SettingsCase{"Empty", devices(""), {}, true},
        SettingsCase{"UnknownCamera", devices("video0=Other"), {}, false},
        SettingsCase{"MissingEquals", devices("video0"), {}, false},
        SettingsCase{"NotAVideoName", devices("null=DRS"), {}, false},
        SettingsCase{"PathOutsideDev", devices("video0/../../etc/passwd=DRS"), {}, false},
        SettingsCase{"SameNodeTwice", devices("video0=DRS,video0=See3CAM_CU20"), {}, false},
        SettingsCase{"UnknownSource", with({}, &SimCam::Settings::source, "noise"), {}, false},
        SettingsCase{
            "SilentSource", with({}, &SimCam::Settings::source, "silent"), {"video0", "video1"}, true},
        SettingsCase{"RateNotANumber", with({}, &SimCam::Settings::fps, "fast"), {}, false},
        SettingsCase{"StallNotANumber", with({}, &SimCam::Settings::stallAfter, "-3"), {}, false}),
    settingsCaseName);

}  // namespace
