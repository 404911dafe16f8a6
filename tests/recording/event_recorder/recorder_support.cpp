// Test helpers for the event recorder.
#include "recorder_support.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "libspout/support.hpp"

namespace evrectest {

namespace {

// Draws a frame's number into its picture, streams such frames over loopback, and recovers the
// numbers from recorded MP4 files. Drawing and reading share the block layout below, so a change
// to it affects both. A feeder thread pushes the frames until stop() joins it; inspectMp4 later
// has the file decoded to gray pictures of the same size and reads each one. Beside this path, a
// mutex-guarded log lets a test wait for a callback and fetch the file as the callback found it.
constexpr unsigned kBits = 16;
constexpr unsigned kBlock = kWidth / kBits;  // block width and height
constexpr unsigned char kDark = 16;
constexpr unsigned char kBright = 235;
constexpr unsigned kBitRow = 40;                           // top of the row of bits
// With 20-pixel blocks the bits fill rows 40 to 59 and the complements rows 80 to 99, with 20 rows
// of background between them.
constexpr unsigned kComplementRow = kBitRow + 2 * kBlock;  // top of the row of complements

// Mean luma of the middle half of a block.
int blockLuma(const unsigned char* gray, unsigned bit, unsigned top) {
  int sum = 0, n = 0;
  // Samples only pixels 5 to 14 of the 20 in each direction, so edges blurred by the codec do not
  // shift the mean.
  for (unsigned y = top + kBlock / 4; y < top + kBlock * 3 / 4; ++y) {
    for (unsigned x = bit * kBlock + kBlock / 4; x < bit * kBlock + kBlock * 3 / 4; ++x, ++n) {
      sum += gray[y * kWidth + x];
    }
  }
  return sum / n;
}

// Runs a shell command; its standard output is returned, its error stream appended to `errors`.
bool runTool(const std::string& command, std::string& output, std::string& errors) {
  // Process id and the address of the caller's output string keep the error files of simultaneous
  // runs apart.
  const std::string errorFile = std::filesystem::temp_directory_path() /
                                ("evrec-tool-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(reinterpret_cast<uintptr_t>(&output)) + ".err");
  FILE* pipe = ::popen((command + " 2>" + errorFile).c_str(), "r");
  if (!pipe) return false;
  char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  // pclose waits for the command to end, so the error file is complete when it is read next.
  const int status = ::pclose(pipe);
  errors += readFile(errorFile);
  std::filesystem::remove(errorFile);
  // A command killed by a signal counts as failed, as does a nonzero exit such as the one
  // `timeout` gives on expiry.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// "key=value" lines into the value of `key`, first occurrence.
std::string field(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

}  // namespace

std::vector<char> numberedFrame(unsigned number) {
  // 128 is neutral chroma; the next line overwrites the luma plane, the first 76800 of the 115200
  // bytes.
  std::vector<char> frame(kWidth * kHeight * 3 / 2, static_cast<char>(128));
  std::fill(frame.begin(), frame.begin() + kWidth * kHeight, static_cast<char>(90));
  for (unsigned bit = 0; bit < kBits; ++bit) {
    // Bit 0 is the leftmost block: number 5 gives bright blocks 0 and 2 in the upper row. Only the
    // low 16 bits are drawn, so 65536 reads back as 0.
    const bool set = (number >> bit) & 1u;
    for (unsigned y = 0; y < kBlock; ++y) {
      for (unsigned x = bit * kBlock; x < (bit + 1) * kBlock; ++x) {
        frame[(kBitRow + y) * kWidth + x] = static_cast<char>(set ? kBright : kDark);
        frame[(kComplementRow + y) * kWidth + x] = static_cast<char>(set ? kDark : kBright);
      }
    }
  }
  return frame;
}

int readNumber(const unsigned char* gray) {
  constexpr int kMiddle = (kDark + kBright) / 2;
  int number = 0;
  for (unsigned bit = 0; bit < kBits; ++bit) {
    const bool set = blockLuma(gray, bit, kBitRow) > kMiddle;
    const bool complement = blockLuma(gray, bit, kComplementRow) > kMiddle;
    // The two rows must disagree around the threshold of 125. Plain background of 90 is dark in
    // both, so a picture without blocks gives -1 instead of 0.
    if (set == complement) return -1;
    if (set) number |= 1 << bit;
  }
  return number;
}

NumberedStream::NumberedStream(Pacing pacing, int port) : _port(port ? port : spouttest::freePort()) {
  _spout = std::make_unique<Spout>(_port, SoftwareEncoder, "127.0.0.1");
  _spout->StartAsync(kWidth, kHeight, kWidth * kHeight * 3 / 2, GST_VIDEO_FORMAT_I420, 860000, kFps,
                     Spout::None);
  EXPECT_TRUE(spouttest::waitListening(_port));
  _feeder = std::thread([this, pacing] {
    auto next = Clock::now();
    unsigned number = 0;
    while (_run) {
      // Read once per pass, so a hold() arriving midway cannot separate the push from its pacing
      // below.
      const bool sending = !_held;
      if (sending) {
        std::vector<char> frame = numberedFrame(++number);
        _spout->QueueBuffer(frame.data());
        // Set after the push, so lastPushed() never names a frame not yet queued.
        _pushed = number;
      }
      // Advances from the previous deadline, also while held, so delays do not add up and no burst
      // follows a hold.
      next += std::chrono::nanoseconds(1000000000 / kFps);
      // Frame 1 moves the deadline to 100 ms and skips the sleep; frame 2 follows at once, moves
      // it to 200 ms and sleeps until then.
      if (sending && pacing == Pacing::Pairs && number % 2 == 1) continue;
      std::this_thread::sleep_until(next);
    }
  });
}

NumberedStream::~NumberedStream() {
  stop();
}

std::string NumberedStream::url() const {
  return spouttest::urlOf(_port);
}

void NumberedStream::stop() {
  _run = false;
  // The feeder must end before the server it pushes to is stopped. The joinable() check lets the
  // destructor call this again after an explicit stop.
  if (_feeder.joinable()) _feeder.join();
  if (_spout) _spout->Stop();
}

SilentServer::SilentServer(int port) {
  _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  EXPECT_EQ(::bind(_fd, reinterpret_cast<sockaddr*>(&addr), length), 0);
  // Nothing calls accept(): the kernel completes connections from the backlog, so a client
  // connects and then waits for a reply.
  EXPECT_EQ(::listen(_fd, 4), 0);
  ::getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &length);
  // With port 0 the kernel chooses at bind, so the real port is known only after getsockname.
  _port = ntohs(addr.sin_port);
}

SilentServer::~SilentServer() {
  if (_fd >= 0) ::close(_fd);
}

std::string SilentServer::url() const {
  return spouttest::urlOf(_port);
}

Mp4Report inspectMp4(const std::string& path) {
  Mp4Report report;
  std::string probe;
  const bool probed = runTool(
      "timeout 60 ffprobe -v error -select_streams v:0 -show_entries "
      "format=format_name:stream=codec_name,time_base -of default=noprint_wrappers=1 '" +
          path + "'",
      probe, report.errors);
  report.formatName = field(probe, "format_name");
  report.codecName = field(probe, "codec_name");
  const std::string timeBase = field(probe, "time_base");
  const size_t slash = timeBase.find('/');
  // A missing time base or a zero denominator leaves timeBase at 0; "1/10000" gives 0.0001 seconds
  // per unit.
  if (slash != std::string::npos && std::stod(timeBase.substr(slash + 1)) > 0)
    report.timeBase = std::stod(timeBase.substr(0, slash)) / std::stod(timeBase.substr(slash + 1));

  std::string frames;
  const bool listed = runTool(
      "timeout 60 ffprobe -v error -select_streams v:0 -show_entries frame=key_frame "
      "-of csv=p=0 '" +
          path + "'",
      frames, report.errors);
  std::istringstream lines(frames);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty()) report.keyFrames.push_back(line[0] == '1');
  }

  std::string packets;
  const bool read = runTool(
      "timeout 60 ffprobe -v error -select_streams v:0 -show_entries packet=dts -of csv=p=0 '" + path + "'",
      packets, report.errors);
  std::istringstream packetLines(packets);
  while (std::getline(packetLines, line)) {
    // A packet without a decode time becomes -1, which expectPlayable treats as out of order.
    if (!line.empty()) report.decodeTimes.push_back(line == "N/A" ? -1 : std::stoll(line));
  }

  // Every frame, each once, with the file's own times: with the default time base of one
  // frame period, two frames of a variable-rate stream less than a period apart would share
  // a time, and the raw muxer would report that as an error of the file.
  std::string pictures;
  const bool decoded = runTool("timeout 60 ffmpeg -v error -nostdin -i '" + path +
                                   "' -fps_mode passthrough -enc_time_base -1 -f rawvideo -pix_fmt gray -",
                               pictures, report.errors);
  const size_t pictureBytes = kWidth * kHeight;
  // Raw gray output is one byte per pixel without separators, so each 76800 bytes are one picture;
  // an incomplete tail is ignored.
  for (size_t at = 0; at + pictureBytes <= pictures.size(); at += pictureBytes) {
    report.numbers.push_back(readNumber(reinterpret_cast<const unsigned char*>(pictures.data() + at)));
  }
  report.ok = probed && listed && read && decoded;
  return report;
}

TempDir::TempDir() {
  std::string pattern = ::testing::TempDir() + "evrec-XXXXXX";
  // mkdtemp fills in the pattern in place; on failure the path stays empty and the destructor
  // removes nothing.
  if (::mkdtemp(pattern.data())) _path = pattern;
  EXPECT_FALSE(_path.empty());
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!_path.empty()) std::filesystem::remove_all(_path, ignored);
}

std::vector<std::string> TempDir::entries() const {
  std::vector<std::string> names;
  // Directory order is unspecified, so callers expecting several names must not rely on it.
  for (const auto& entry : std::filesystem::directory_iterator(_path))
    names.push_back(entry.path().filename());
  return names;
}

void FileDoneLog::onFileDone() {
  std::lock_guard<std::mutex> lock(_mutex);
  ++_calls;
  // Taken under the same lock as the count, so whoever sees the new count also gets its snapshot.
  // The callback does not return until the file is read.
  if (!_watched.empty()) _snapshot = readFile(_watched);
}

void FileDoneLog::watch(const std::string& path) {
  std::lock_guard<std::mutex> lock(_mutex);
  _watched = path;
}

unsigned FileDoneLog::calls() {
  std::lock_guard<std::mutex> lock(_mutex);
  return _calls;
}

bool FileDoneLog::waitCalls(unsigned count, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // The count is tested before the deadline, so calls that already came succeed even with a zero
  // timeout. The lock is not held while sleeping, which lets onFileDone in.
  while (calls() < count) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string FileDoneLog::snapshotAtLastCall() {
  std::lock_guard<std::mutex> lock(_mutex);
  return _snapshot;
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened yields an empty string, the same as an empty file.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace evrectest
