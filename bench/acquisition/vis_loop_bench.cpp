// CPU cost of the whole visible loop on the simulated See3CAM_CU20 at 15 frames/s: capture,
// quality estimate, the raw view, three renderings and four stream encodes, each stream
// pulled by a client that receives without decoding. Reported per second of streaming (in
// cores) and per loop iteration, against the 62.5 ms frame period. With argument 1 the safety
// view's only client asks for the stream and never plays it, so that its media stops draining:
// the loop must keep its period all the same.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gst_standins.hpp"
#include "loguru.hpp"
#include "quelda/acquisition/VISSubsystem.hpp"
#include "quelda/core/FileUtils.hpp"
#include "quelda/recording/FlowEstimationLogger.hpp"
#include "quelda/recording/RawRecorder.hpp"
#include "quelda/test/QueldaSM.hpp"
#include "quelda/test/Sandbox.hpp"
#include "reel/v4l2_device.hpp"
#include "simcam/camera.hpp"
#include "simcam/device_table.hpp"
#include "simcam/seam_adapter.hpp"
#include "spout/spout.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Quelda::SM::QueldaSM;
using Quelda::SM::VISSubsystem;

// The streams' ports are fixed: the program runs in namespaces of its own, entered before
// any thread starts.
const bool gNamespaced = [] {
  std::string why;
  // A refusal is printed here and kept in the flag rather than ending the program, so that the
  // benchmark can later skip itself with an error.
  const bool ok = Quelda::test::enterPrivateNamespaces(true, &why);
  if (!ok) std::fprintf(stderr, "private namespaces refused: %s\n", why.c_str());
  return ok;
}();

// Sums the CPU time of the process's threads, so the encoders count and so do the receiving
// clients, which run in the same process. Seconds and nanoseconds are joined into one number: 2 s
// and 500000000 ns give 2.5.
double processCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Receives a stream without decoding it.
struct Client {
  GstElement* pipeline = nullptr;
  // Atomic because GStreamer raises the handoff on a streaming thread while the benchmark thread
  // reads the count.
  std::atomic<unsigned> packets{0};
  explicit Client(int port) {
    // sync=false makes the sink take buffers as they arrive instead of waiting for their
    // timestamps, and signal-handoffs=true is needed for the "handoff" signal that does the
    // counting.
    const std::string launch = "rtspsrc location=rtsp://127.0.0.1:" + std::to_string(port) +
                               "/video protocols=tcp latency=0 ! rtph264depay ! "
                               "fakesink name=sink sync=false signal-handoffs=true";
    pipeline = gst_parse_launch(launch.c_str(), nullptr);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    // The unary plus turns the lambda into a plain function pointer, which a C callback needs; the
    // object comes back through the user data. A Client must therefore stay at one address while
    // connected, which is why the benchmark holds them by unique_ptr.
    g_signal_connect(sink, "handoff", G_CALLBACK(+[](GstElement*, GstBuffer*, GstPad*, gpointer self) {
                       ++static_cast<Client*>(self)->packets;
                     }),
                     this);
    // gst_bin_get_by_name returned a reference of our own; the bin keeps the sink alive after it
    // is dropped.
    gst_object_unref(sink);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
  }
  ~Client() {
    // Going to the NULL state stops the streaming threads, so no handoff can touch packets once
    // the object is gone. It has to come before the last reference is released.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
};

// Asks for a stream's description and never plays it: the media is made and prerolls, then
// holds the frames pushed into it.
struct StalledClient {
  int fd = -1;
  explicit StalledClient(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // When the connection fails no request is sent, and the destructor still closes the
    // descriptor.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    // No SETUP or PLAY follows, and the connection stays open for as long as the object lives. The
    // empty line at the end completes the request.
    const std::string request = "DESCRIBE rtsp://127.0.0.1:" + std::to_string(port) +
                                "/video RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n";
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  }
  ~StalledClient() {
    if (fd >= 0) ::close(fd);
  }
};

void BM_VisLoopPerSecond(benchmark::State& state) {
  const bool stalledView = state.range(0) != 0;
  if (!gNamespaced) {
    state.SkipWithError("no private network namespace for the fixed ports");
    return;
  }
  // The function is entered once per argument, but this set-up must run once per process, hence
  // the static.
  static const bool ready = [] {
    gststandins::usePluginPath();
    Spout::Init();
    return true;
  }();
  (void)ready;

  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char pattern[] = "/tmp/vis-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(pattern);
  // The coefficients are three times the scale from the 960 x 540 picture to the 240 x 160 map: 3
  // * 240 / 960 = 0.75 for columns and 3 * 160 / 540, about 0.889, for rows.
  const float registration[12] = {0, 0.75f, 0, 0, 0, 0, 0, 0, 3.0f * 160.0f / 540.0f, 0, 0, 0};
  // First and last row and column, rows first and ends included: 0 to 539 and 0 to 959.
  const std::uint32_t wholeFrame[4] = {0, 0, 539, 959};
  Quelda::writeBlob((dir / "visreg.bin").string(), sizeof registration, registration);
  Quelda::writeBlob((dir / "innerrect.bin").string(), sizeof wholeFrame, wholeFrame);
  std::filesystem::create_directories(dir / "storage" / "emissions");
  std::filesystem::create_directories(dir / "snapshot");

  {
    // The enclosing block destroys the objects that were given paths under dir before dir is
    // removed.
    Quelda::Config config((dir / "no-such.conf").string());
    config.renderer.visRegFile = (dir / "visreg.bin").string();
    config.renderer.innerRectFile = (dir / "innerrect.bin").string();
    QueldaSM host;
    SimCam::DeviceTable table;
    SimCam::SeamAdapter seam{table};
    // The simulated node must be in the table before a V4L2Device is made for the same path and
    // asked for its formats.
    table.addNode("/dev/video1", SimCam::see3camCu20Camera());
    auto camera = std::make_shared<KRL::V4L2Device>("/dev/video1");
    bool visDeviceOk = false;
    for (KRL::VideoFormat const& f : camera->getSupportedFormats())
      if (f._width == 960 && f._height == 540 && f._intervalDenominator == 15) {
        // The chain stops at the first failure, and fewer than four buffers count as one. The flag
        // then stays false and no other format is tried.
        visDeviceOk =
            camera->open(f) && camera->initBuffers(4, false, nullptr) == 4 && camera->startCapture();
        break;
      }
    const Quelda::FrameConfig visConfig{960, 540, 960, camera->getRequiredBufferSize()};
    auto recorder = std::make_shared<Quelda::RawRecorder>(host.irFrameConfig, visConfig, 0xAA55,
                                                          (dir / "rawrec").string() + "/",
                                                          (dir / "snapshot").string() + "/");
    auto logger =
        std::make_shared<Quelda::FlowEstimationLogger>((dir / "storage" / "emissions").string() + "/");
    host.statusText.set("System OK");
    auto vis = std::make_shared<VISSubsystem>(
        QueldaSM::key(), visDeviceOk, camera, visConfig, host.irFrameConfig, recorder, logger,
        host.obHeatMapImage, host.safetyMap, host.emissionsMap, host.longTermEmissionsMap, host.flowRate,
        host.lastOverallFlow, host.badPixelsOverlay, host.hotSpotsMap, host.viewMapGuards, host.startBITEvent,
        host.operationalEvent, host.criticalErrorEvent, host.emissionsImageEvent, config,
        host.snapshotRequest, host.emissionsImageFlag, (dir / "storage").string() + "/", 10, host.statusFlags,
        host.statusText);
    // Watched before activation and before the start event is fired, so that an early completion
    // is not missed.
    host.watch("visBitDone", vis->bitDoneEvent);
    host.adopt("VIsProcessing", vis);
    host.activate();
    host.fire("startBITEvent");
    // A camera that failed to open skips the wait of up to 15 s.
    if (!visDeviceOk || !host.journal().waitFor("visBitDone", 1, std::chrono::seconds(15))) {
      state.SkipWithError("the camera did not start");
    } else {
      host.fire("operationalEvent");
      // The order matters: the raw view's client must stay at index 1, where the frame count is
      // read below.
      std::vector<std::unique_ptr<Client>> clients;
      for (int port : {VISSubsystem::kAwarenessPort, VISSubsystem::kRawPort, VISSubsystem::kEmissionsPort})
        clients.push_back(std::make_unique<Client>(port));
      std::unique_ptr<StalledClient> stalled;
      if (stalledView)
        stalled = std::make_unique<StalledClient>(VISSubsystem::kSafetyPort);
      else
        clients.push_back(std::make_unique<Client>(VISSubsystem::kSafetyPort));
      // Warm up until every client receives video, then a little longer.
      const auto deadline = Clock::now() + std::chrono::seconds(20);
      // With the stalled view this covers three clients, otherwise four; the stalled one has no
      // packet count.
      auto allReceive = [&] {
        for (auto& c : clients)
          if (c->packets == 0) return false;
        return true;
      };
      // Running out of time is not an error yet: the check after the measurement decides.
      while (!allReceive() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::this_thread::sleep_for(std::chrono::seconds(2));

      double cpu = 0, wall = 0;
      // Packets received during the warm-up are subtracted from the result.
      unsigned packets0 = clients[1]->packets;
      for (auto _ : state) {
        const double cpu0 = processCpuSeconds();
        const auto wall0 = Clock::now();
        // This thread just sleeps while the others stream. The wall time is measured as well,
        // since a sleep may last longer than asked.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        wall += std::chrono::duration<double>(Clock::now() - wall0).count();
        cpu += processCpuSeconds() - cpu0;
      }
      const double frames = static_cast<double>(clients[1]->packets - packets0);
      // For example, 4 s of CPU over 5 s of wall time is 0.8 cores; with 80 raw frames in that
      // time it is 50 ms of CPU per frame and a loop period of 62.5 ms.
      state.counters["cpu_cores"] = cpu / wall;
      state.counters["raw_view_frames_per_s"] = frames / wall;
      state.counters["cpu_ms_per_frame"] = frames > 0 ? cpu * 1000.0 / frames : 0.0;
      state.counters["frame_period_ms"] = 62.5;
      // The raw view gets one frame per pass of the loop.
      state.counters["loop_period_ms"] = frames > 0 ? wall * 1000.0 / frames : 0.0;
      if (!allReceive()) state.SkipWithError("a client received no video");
    }
    // The clients are already gone here. The subsystem is deactivated before the camera it
    // captures from is stopped and closed; a failed start takes this path too.
    host.deactivate();
    camera->stopCapture();
    camera->close();
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// The benchmark thread does little but sleep, so the CPU column has to cover the whole process.
// The fixed count gives five one-second samples per argument.
BENCHMARK(BM_VisLoopPerSecond)
    ->ArgName("stalled_view")
    ->Arg(0)
    ->Arg(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
