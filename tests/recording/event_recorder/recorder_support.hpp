// Test helpers for the event recorder: an RTSP stream whose frames carry their number, and
// MP4 files read back with ffprobe and ffmpeg.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "spout/spout.hpp"

namespace evrectest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned kWidth = 320;
constexpr unsigned kHeight = 240;
// Frames per second of the test streams; the encoder sends a key frame every second.
constexpr unsigned kFps = 10;

// I420 frame whose luma carries `number` as two rows of 16 blocks: the bits, then their
// complement, so that a damaged picture reads as no number at all.
std::vector<char> numberedFrame(unsigned number);
// The number drawn into a GRAY8 picture of kWidth x kHeight, or -1 when it cannot be read.
int readNumber(const unsigned char* gray);

// When the feeder pushes its frames.
enum class Pacing {
  Even,   // one every 1/kFps
  Pairs,  // two at once every 2/kFps, as a frame thread catching up after a stall
};

// An RTSP stream on a loopback port (a free one unless `port` is given), fed from its own
// thread with numbered frames at kFps on average. It uses the software description, whose
// encoder is set up before the stream starts to send a key frame every second.
class NumberedStream {
public:
  explicit NumberedStream(Pacing pacing = Pacing::Even, int port = 0);
  ~NumberedStream();
  std::string url() const;
  // Number of the frame pushed last (0 before the first).
  unsigned lastPushed() const { return _pushed; }
  // While held, the feeder sends nothing: the stream stalls, and resumes with the next number.
  void hold(bool held) { _held = held; }
  // Ends the feeder and the server; clients see the server go away.
  void stop();

private:
  int _port;
  std::unique_ptr<Spout> _spout;
  std::atomic<bool> _run{true};
  std::atomic<bool> _held{false};
  std::atomic<unsigned> _pushed{0};
  std::thread _feeder;
};

// A TCP port on loopback (a free one unless `port` is given) that accepts connections and
// never answers: an RTSP server that hangs.
class SilentServer {
public:
  explicit SilentServer(int port = 0);
  ~SilentServer();
  std::string url() const;

private:
  int _fd = -1;
  int _port = 0;
};

// What ffprobe and ffmpeg read from an MP4 file.
struct Mp4Report {
  std::string formatName;              // ffprobe's format_name, "mov,mp4,m4a,3gp,3g2,mj2" for MP4
  std::string codecName;               // of the first video stream
  std::vector<bool> keyFrames;         // per decoded frame, in presentation order
  std::vector<long long> decodeTimes;  // per packet, in file order, in the track's time units
  double timeBase = 0;                 // seconds per time unit of the track
  std::vector<int> numbers;            // per decoded frame, -1 where unreadable
  std::string errors;                  // what the tools printed on their error stream
  bool ok = false;                     // every tool run exited with 0
};
Mp4Report inspectMp4(const std::string& path);

// A fresh folder under the build's temporary space, removed with its content.
class TempDir {
public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return _path; }
  std::vector<std::string> entries() const;

private:
  std::string _path;
};

// Counts onFileDone calls; `sizeAtCall` remembers the size of `watched` at each call.
class FileDoneLog {
public:
  void onFileDone();
  void watch(const std::string& path);
  unsigned calls();
  // Waits until at least `count` calls have come, at most `timeout`.
  bool waitCalls(unsigned count, std::chrono::milliseconds timeout = 20000ms);
  // Copy of the watched file as it was at the last call.
  std::string snapshotAtLastCall();

private:
  std::mutex _mutex;
  unsigned _calls = 0;
  std::string _watched;
  std::string _snapshot;
};

std::string readFile(const std::string& path);

}  // namespace evrectest
