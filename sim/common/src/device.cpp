// The line of a simulated serial device: its thread, frame reassembly, frame log and timed replies.
#include "sim_pty/device.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "loguru.hpp"

namespace sim {
namespace {

// A partial frame that does not complete within this time is taken for noise.
constexpr auto kStaleInput = std::chrono::milliseconds(500);

}  // namespace

// One thread per running line polls the pseudo-terminal's master and a wake-up pipe. What it reads
// gathers in `input_`, is cut into frames by the subclass's `frameSize`, logged and handed to
// `handleFrame`, whose `send` calls queue timed chunks in `output_` for the same thread to write.
// `mutex_` guards that data, and `changed_` wakes callers waiting for frames or for an empty
// queue. `lifeMutex_` is taken before `mutex_` and is held while the thread is joined, so a frame
// handler must not call `start`, `stop`, `running`, `unplug` or `plugBack`.
std::string hex(const Bytes& bytes) {
  std::string out;
  // Room for a space, two digits and the terminating zero.
  char b[4];
  for (std::uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%s%02x", out.empty() ? "" : " ", v);
    out += b;
  }
  return out;
}

PtyDevice::PtyDevice(std::string title, std::string logName, std::uint8_t startByte)
    : title_(std::move(title)), logName_(std::move(logName)), startByte_(startByte) {}

PtyDevice::~PtyDevice() {
  stop();
}

bool PtyDevice::start() {
  std::lock_guard<std::mutex> life(lifeMutex_);
  // A joinable thread marks the line as running, even if `run` has already returned after a poll
  // error; `stop` must join it first.
  if (thread_.joinable()) return false;
  startedAt_ = Clock::now();
  return startLine();
}

bool PtyDevice::startLine() {
  if (!pty_.isOpen() || thread_.joinable()) return false;
  // The master must not block: `writeDue` writes with `mutex_` held, and a stuck write would hold
  // up callers and `stopLine`.
  const int flags = ::fcntl(pty_.master(), F_GETFL);
  if (flags < 0 || ::fcntl(pty_.master(), F_SETFL, flags | O_NONBLOCK) != 0) return false;
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  // `stopLine` leaves this true, so it is reset before the thread exists; otherwise `run` would
  // return at once.
  stopping_ = false;
  LOG_F(INFO, "%s on %s", title_.c_str(), pty_.slavePath().c_str());
  thread_ = std::thread([this] { run(); });
  return true;
}

void PtyDevice::stop() {
  std::lock_guard<std::mutex> life(lifeMutex_);
  stopLine();
  unpluggedLink_.clear();
}

bool PtyDevice::running() const {
  std::lock_guard<std::mutex> life(lifeMutex_);
  return thread_.joinable();
}

bool PtyDevice::unplug() {
  std::lock_guard<std::mutex> life(lifeMutex_);
  if (!thread_.joinable()) return false;
  // Saved before `stopLine`, because the link goes with the line.
  unpluggedLink_ = pty_.linkPath();
  stopLine();
  LOG_F(INFO, "%s unplugged", title_.c_str());
  return true;
}

bool PtyDevice::plugBack() {
  std::lock_guard<std::mutex> life(lifeMutex_);
  if (thread_.joinable()) return false;
  if (!pty_.open() || !startLine()) return false;
  if (!unpluggedLink_.empty() && !pty_.link(unpluggedLink_)) return false;
  return true;
}

void PtyDevice::stopLine() {
  if (thread_.joinable()) {
    // The flag is set before the byte is written, so the thread finds it when it wakes. The byte
    // is needed because an idle line polls without a time-out.
    stopping_ = true;
    const char b = 1;
    if (::write(wake_[1], &b, 1) < 0) {
      // The pipe is non-blocking and never full while the thread runs; nothing to do.
    }
    // The thread uses the pipe and the master until it ends, so they are closed only after the
    // join. `mutex_` must be free here, since the thread may need it to finish.
    thread_.join();
  }
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  pty_.close();
  {
    // What was half-received or still to be sent went with the line.
    std::lock_guard<std::mutex> lock(mutex_);
    input_.clear();
    output_.clear();
  }
  changed_.notify_all();
}

void PtyDevice::clearReceivedFrames() {
  std::lock_guard<std::mutex> lock(mutex_);
  received_.clear();
  forgetFrames();
}

std::vector<ReceivedFrame> PtyDevice::frameLog() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

bool PtyDevice::waitForFrames(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

bool PtyDevice::waitUntilSent(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return output_.empty(); });
}

void PtyDevice::run() {
  loguru::set_thread_name((logName_ + " sim").c_str());
  std::uint8_t buf[512];
  while (!stopping_) {
    bool due;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      due = !output_.empty() && output_.front().due <= Clock::now();
    }
    // POLLOUT is requested only when a chunk is due: a master is usually writable, and poll would
    // otherwise return at once and spin.
    pollfd fds[2] = {{pty_.master(), static_cast<short>(POLLIN | (due ? POLLOUT : 0)), 0},
                     {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, pollTimeoutMs()) < 0 && errno != EINTR) {
      LOG_F(ERROR, "%s: poll failed: %s", title_.c_str(), std::strerror(errno));
      break;
    }
    if (stopping_) break;
    if ((fds[1].revents & POLLIN) != 0) {
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    // Input that arrives together with a hang-up is read first; the hang-up is handled once no
    // input is left.
    bool hungUp = (fds[0].revents & (POLLHUP | POLLERR)) != 0 && (fds[0].revents & POLLIN) == 0;
    if ((fds[0].revents & POLLIN) != 0) {
      const ssize_t n = ::read(pty_.master(), buf, sizeof buf);
      if (n > 0) takeInput(buf, static_cast<std::size_t>(n));
      if (n < 0 && errno == EIO) hungUp = true;
    }
    if (hungUp) {
      hangUp();
      continue;
    }
    dropStaleInput();
    writeDue();
  }
}

// Nobody holds the line: forget what was half-received or still to be sent, and wait for the
// next opener.
void PtyDevice::hangUp() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    input_.clear();
    output_.clear();
  }
  changed_.notify_all();
  // Poll keeps reporting the hang-up until the slave is opened again, so this pause keeps the loop
  // from spinning.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// A frame that stalls half-way is noise: its first byte goes, and what follows may make a frame.
void PtyDevice::dropStaleInput() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (input_.empty() || Clock::now() - inputSince_ <= kStaleInput) return;
  LOG_F(WARNING, "%s: dropping stray byte %02x", logName(), input_.front());
  input_.erase(input_.begin());
  // The rest gets a new time limit. With start byte aa, a stalled "aa 01 aa 02" loses its first aa
  // here and 01 in `extractFrames`, and "aa 02" may then wait another 500 ms.
  inputSince_ = Clock::now();
  extractFrames();
}

int PtyDevice::pollTimeoutMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  long long ms = -1;
  const auto now = Clock::now();
  if (!output_.empty() && output_.front().due > now) {
    // The cast rounds down, so one is added: a chunk due in 2.7 ms gives 3, not an early wake-up
    // at 2.
    ms = std::chrono::duration_cast<std::chrono::milliseconds>(output_.front().due - now).count() + 1;
  }
  // A partial frame needs regular wake-ups even on a silent line, so that `dropStaleInput` can see
  // its age.
  if (!input_.empty() && (ms < 0 || ms > 100)) ms = 100;
  return static_cast<int>(ms);
}

void PtyDevice::takeInput(const std::uint8_t* data, std::size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Later bytes do not extend the limit; it runs from the first byte, the last complete frame or
  // the last stale byte dropped.
  if (input_.empty()) inputSince_ = Clock::now();
  input_.insert(input_.end(), data, data + n);
  extractFrames();
}

// Called with the mutex held.
void PtyDevice::extractFrames() {
  for (;;) {
    const auto start = std::find(input_.begin(), input_.end(), startByte_);
    if (start != input_.begin()) {
      LOG_F(WARNING, "%s: dropping %zu stray bytes", logName(),
            static_cast<std::size_t>(start - input_.begin()));
      input_.erase(input_.begin(), start);
    }
    if (input_.empty()) return;
    const std::size_t size = frameSize(input_);
    // Tested before the size comparison, where this largest possible value would pass for a frame
    // still incomplete.
    if (size == kNoFrame) {
      input_.erase(input_.begin());
      continue;
    }
    if (size == 0 || input_.size() < size) return;
    const Bytes frame(input_.begin(), input_.begin() + static_cast<long>(size));
    input_.erase(input_.begin(), input_.begin() + static_cast<long>(size));
    const auto now = Clock::now();
    inputSince_ = now;
    received_.push_back({now, frame});
    // Woken callers need `mutex_`, so they go on only after `handleFrame` has returned and its
    // replies are queued.
    changed_.notify_all();
    LOG_F(INFO, "%s: received %s", logName(), hex(frame).c_str());
    handleFrame(frame, now);
  }
}

// Called with the mutex held.
void PtyDevice::send(const Bytes& bytes, std::chrono::milliseconds delay, std::size_t chunkBytes,
                     std::chrono::milliseconds gap) {
  if (bytes.empty()) return;
  LOG_F(1, "%s: replying %s", logName(), hex(bytes).c_str());
  const auto now = Clock::now();
  // If the last queued chunk is due at 100 ms, a reply made at 50 ms with a delay of 20 goes at
  // 120 ms; with an empty queue it goes at 70 ms.
  auto due = (output_.empty() ? now : std::max(now, output_.back().due)) + delay;
  const std::size_t step = chunkBytes > 0 ? chunkBytes : bytes.size();
  // Ten bytes in chunks of 4 become 4, 4 and 2 bytes, each due one `gap` after the one before.
  for (std::size_t pos = 0; pos < bytes.size(); pos += step) {
    const auto end = bytes.begin() + static_cast<long>(std::min(bytes.size(), pos + step));
    output_.push_back({due, Bytes(bytes.begin() + static_cast<long>(pos), end)});
    due += gap;
  }
}

void PtyDevice::writeDue() {
  std::lock_guard<std::mutex> lock(mutex_);
  while (!output_.empty() && output_.front().due <= Clock::now()) {
    Bytes& bytes = output_.front().bytes;
    const ssize_t n = ::write(pty_.master(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) {
        LOG_F(WARNING, "%s: write failed: %s", logName(), std::strerror(errno));
        output_.clear();
      }
      break;
    }
    // After a partial write the rest stays at the front, still due, so the next poll asks for
    // POLLOUT again.
    bytes.erase(bytes.begin(), bytes.begin() + n);
    if (!bytes.empty()) break;
    output_.pop_front();
  }
  if (output_.empty()) changed_.notify_all();
}

}  // namespace sim
