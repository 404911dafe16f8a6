// CPU cost of RTSP streams through the module's launch description on the software stand-ins:
// 800 x 600 I420 at 15 frames/s, each stream watched by one client, as the main program runs
// its four streams.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gst_standins.hpp"
#include "loguru.hpp"
#include "spout/spout.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned kWidth = 800, kHeight = 600, kFps = 15, kBytes = kWidth * kHeight * 3 / 2;

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

double processCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

// A second of camera-like content: a smooth gradient drifting a little every frame.
std::vector<std::vector<char>> movingFrames() {
  std::vector<std::vector<char>> frames(kFps, std::vector<char>(kBytes, 0));
  for (unsigned f = 0; f < kFps; ++f) {
    char* y = frames[f].data();
    for (unsigned row = 0; row < kHeight; ++row) {
      for (unsigned col = 0; col < kWidth; ++col)
        y[row * kWidth + col] = static_cast<char>((col + row) / 6 + f * 3);
    }
    std::fill(frames[f].begin() + kWidth * kHeight, frames[f].end(), static_cast<char>(128));
  }
  return frames;
}

// Receives the stream without decoding it: the client's share of the cost stays small.
struct Client {
  GstElement* pipeline = nullptr;
  std::atomic<unsigned> packets{0};
  explicit Client(int port) {
    const std::string launch = "rtspsrc location=rtsp://127.0.0.1:" + std::to_string(port) +
                               "/video protocols=tcp latency=0 ! rtph264depay ! "
                               "fakesink name=sink sync=false signal-handoffs=true";
    pipeline = gst_parse_launch(launch.c_str(), nullptr);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    g_signal_connect(sink, "handoff", G_CALLBACK(+[](GstElement*, GstBuffer*, GstPad*, gpointer self) {
                       ++static_cast<Client*>(self)->packets;
                     }),
                     this);
    gst_object_unref(sink);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
  }
  ~Client() {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
};

// One iteration: one second of frames pushed at 15 frames/s into every stream from one
// thread, as the main program's frame thread does. Reports the CPU the process spent per
// second of streaming, in cores.
void BM_StreamsAt800x600(benchmark::State& state) {
  static const bool ready = [] {
    gststandins::usePluginPath();
    Spout::Init();
    return true;
  }();
  (void)ready;
  const auto frames = movingFrames();
  const int count = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<Spout>> spouts;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < count; ++i) {
    const int port = freePort();
    spouts.push_back(std::make_unique<Spout>(port, HardwareEncoder, "127.0.0.1"));
    spouts.back()->StartAsync(kWidth, kHeight, kBytes, GST_VIDEO_FORMAT_I420, 860000, kFps, Spout::None);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    clients.push_back(std::make_unique<Client>(port));
  }
  unsigned tick = 0;
  auto next = Clock::now();
  auto pushSecond = [&] {
    for (unsigned f = 0; f < kFps; ++f, ++tick) {
      for (auto& spout : spouts) spout->QueueBuffer(const_cast<char*>(frames[tick % kFps].data()));
      next += std::chrono::nanoseconds(1000000000 / kFps);
      std::this_thread::sleep_until(next);
    }
  };
  // Warm up until every client receives video.
  for (int second = 0; second < 10; ++second) {
    pushSecond();
    bool all = true;
    for (auto& c : clients) all = all && c->packets > 0;
    if (all) break;
  }
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double cpu0 = processCpuSeconds();
    const auto wall0 = Clock::now();
    pushSecond();
    const double w = std::chrono::duration<double>(Clock::now() - wall0).count();
    cpu += processCpuSeconds() - cpu0;
    wall += w;
    state.SetIterationTime(w);
  }
  state.counters["cpu_cores"] = cpu / wall;
  state.counters["cpu_cores_per_stream"] = cpu / wall / count;
  for (auto& c : clients) {
    if (c->packets == 0) state.SkipWithError("a client received no video");
  }
  clients.clear();
  spouts.clear();
}

BENCHMARK(BM_StreamsAt800x600)->Arg(1)->Arg(4)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
