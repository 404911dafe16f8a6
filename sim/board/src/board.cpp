// Simulated board controller: the line, frame reassembly, the frame log and misbehaviours.
#include "board_sim/board.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "loguru.hpp"
#include "protocol.h"

namespace sim::board {
namespace {

// A partial frame that does not complete within this time is taken for noise.
constexpr auto kStaleInput = std::chrono::milliseconds(500);
// Longer frames than this are not the board's: their sync byte is taken for noise.
constexpr std::size_t kMaxLength = 1020;

// Line noise never holds the sync byte.
Bytes noise(unsigned n) {
  static const std::uint8_t kPattern[] = {0x00, 0x55, 0x13, 0xff, 0x7e, 0x01, 0x88, 0x80};
  Bytes out;
  for (unsigned i = 0; i < n; ++i) out.push_back(kPattern[i % sizeof kPattern]);
  return out;
}

// How one reply goes on the line after the misbehaviours had their say.
struct Plan {
  std::optional<Reply> reply;
  unsigned delayMs = 0;
  unsigned noiseBefore = 0;
  unsigned trailing = 0;
  int keepBytes = -1;  // -1: the whole frame
  bool badChecksum = false;
  int garbage = -1;  // >= 0: that many noise bytes instead of the frame
};

void spoil(Plan& plan, const Misbehaviour& m) {
  Reply& r = *plan.reply;
  switch (m.fault) {
    case Fault::Silence:
      plan.garbage = 0;
      break;
    case Fault::Late:
      plan.delayMs = m.delayMs;
      break;
    case Fault::Noise:
      plan.noiseBefore = m.bytes;
      break;
    case Fault::Garbage:
      plan.garbage = static_cast<int>(m.bytes);
      break;
    case Fault::WrongService:
      r.service = r.service == kGetResponse ? kSetResponse : kGetResponse;
      break;
    case Fault::BadChecksum:
      plan.badChecksum = true;
      break;
    case Fault::WrongAddress:
      r.address = 2;
      break;
    case Fault::Truncate:
      plan.keepBytes = static_cast<int>(m.keepBytes);
      break;
    case Fault::Trailing:
      plan.trailing = m.bytes;
      break;
    case Fault::ShortReply:
      if (!r.records.empty()) r.records.pop_back();
      break;
  }
}

Bytes bytesOf(const Plan& plan) {
  if (plan.garbage >= 0) return noise(static_cast<unsigned>(plan.garbage));
  Bytes body;
  for (const auto& rec : plan.reply->records) body.insert(body.end(), rec.begin(), rec.end());
  Bytes frame = makeFrame(plan.reply->service, body, plan.reply->address);
  if (plan.badChecksum) ++frame.back();
  if (plan.keepBytes >= 0 && frame.size() > static_cast<std::size_t>(plan.keepBytes))
    frame.resize(plan.keepBytes);
  Bytes out = noise(plan.noiseBefore);
  out.insert(out.end(), frame.begin(), frame.end());
  const Bytes after = noise(plan.trailing);
  out.insert(out.end(), after.begin(), after.end());
  return out;
}

}  // namespace

BoardSimulator::BoardSimulator() = default;

BoardSimulator::~BoardSimulator() {
  stop();
}

bool BoardSimulator::start() {
  if (!pty_.isOpen() || thread_.joinable()) return false;
  const int flags = ::fcntl(pty_.master(), F_GETFL);
  if (flags < 0 || ::fcntl(pty_.master(), F_SETFL, flags | O_NONBLOCK) != 0) return false;
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  stopping_ = false;
  startedAt_ = Clock::now();
  LOG_F(INFO, "board controller simulator on %s", pty_.slavePath().c_str());
  thread_ = std::thread([this] { run(); });
  return true;
}

void BoardSimulator::stop() {
  if (thread_.joinable()) {
    stopping_ = true;
    const char b = 1;
    if (::write(wake_[1], &b, 1) < 0) {
      // The pipe is non-blocking and never full while the thread runs; nothing to do.
    }
    thread_.join();
  }
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  pty_.close();
  changed_.notify_all();
}

void BoardSimulator::misbehave(const Misbehaviour& m) {
  std::lock_guard<std::mutex> lock(mutex_);
  misbehaviours_.push_back(m);
}

void BoardSimulator::clearMisbehaviours() {
  std::lock_guard<std::mutex> lock(mutex_);
  misbehaviours_.clear();
}

BoardState BoardSimulator::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

void BoardSimulator::updateState(const std::function<void(BoardState&)>& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  change(state_);
}

std::vector<ReceivedFrame> BoardSimulator::receivedFrames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

void BoardSimulator::clearReceivedFrames() {
  std::lock_guard<std::mutex> lock(mutex_);
  received_.clear();
  warningStates_.clear();
}

std::vector<std::pair<Clock::time_point, std::uint8_t>> BoardSimulator::warningStates() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return warningStates_;
}

bool BoardSimulator::waitForFrames(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

bool BoardSimulator::waitUntilSent(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return output_.empty(); });
}

void BoardSimulator::run() {
  loguru::set_thread_name("board sim");
  std::uint8_t buf[512];
  while (!stopping_) {
    bool due;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      due = !output_.empty() && output_.front().due <= Clock::now();
    }
    pollfd fds[2] = {{pty_.master(), static_cast<short>(POLLIN | (due ? POLLOUT : 0)), 0},
                     {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, pollTimeoutMs()) < 0 && errno != EINTR) {
      LOG_F(ERROR, "board simulator: poll failed: %s", std::strerror(errno));
      break;
    }
    if (stopping_) break;
    if ((fds[1].revents & POLLIN) != 0) {
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    bool hungUp = (fds[0].revents & (POLLHUP | POLLERR)) != 0 && (fds[0].revents & POLLIN) == 0;
    if ((fds[0].revents & POLLIN) != 0) {
      const ssize_t n = ::read(pty_.master(), buf, sizeof buf);
      if (n > 0) takeInput(buf, static_cast<std::size_t>(n));
      if (n < 0 && errno == EIO) hungUp = true;
    }
    if (hungUp) {
      onHangUp();
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!input_.empty() && Clock::now() - inputSince_ > kStaleInput) {
        LOG_F(WARNING, "board: dropping stray byte %02x", input_.front());
        input_.erase(input_.begin());
        inputSince_ = Clock::now();
        extractFrames();
      }
    }
    writeDue();
  }
}

// Nobody holds the line: forget what was half-received or still to be sent, and wait for the
// next opener.
void BoardSimulator::onHangUp() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    input_.clear();
    output_.clear();
  }
  changed_.notify_all();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

int BoardSimulator::pollTimeoutMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  long long ms = -1;
  const auto now = Clock::now();
  if (!output_.empty() && output_.front().due > now) {
    ms = std::chrono::duration_cast<std::chrono::milliseconds>(output_.front().due - now).count() + 1;
  }
  if (!input_.empty() && (ms < 0 || ms > 100)) ms = 100;
  return static_cast<int>(ms);
}

void BoardSimulator::takeInput(const std::uint8_t* data, std::size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (input_.empty()) inputSince_ = Clock::now();
  input_.insert(input_.end(), data, data + n);
  extractFrames();
}

// Called with the mutex held.
void BoardSimulator::extractFrames() {
  for (;;) {
    const auto sync = std::find(input_.begin(), input_.end(), kSync);
    if (sync != input_.begin()) {
      LOG_F(WARNING, "board: dropping %zu stray bytes", static_cast<std::size_t>(sync - input_.begin()));
      input_.erase(input_.begin(), sync);
    }
    if (input_.size() < 4) return;
    const std::size_t length = static_cast<std::size_t>(input_[2] << 8 | input_[3]);
    if (length < 2 || length > kMaxLength) {
      LOG_F(WARNING, "board: no frame of length %zu, dropping its sync byte", length);
      input_.erase(input_.begin());
      continue;
    }
    if (input_.size() < length + 4) return;
    const Bytes frame(input_.begin(), input_.begin() + static_cast<long>(length + 4));
    input_.erase(input_.begin(), input_.begin() + static_cast<long>(length + 4));
    inputSince_ = Clock::now();
    handleFrame(frame);
  }
}

// Called with the mutex held.
void BoardSimulator::handleFrame(const Bytes& frame) {
  const auto now = Clock::now();
  received_.push_back({now, frame});
  changed_.notify_all();
  LOG_F(INFO, "board: received %s", hex(frame).c_str());
  unsigned sum = 0;
  for (std::uint8_t b : frame) sum += b;
  if ((sum & 0xff) != 0) {
    LOG_F(WARNING, "board: bad checksum, no reply");
    return;
  }
  if (frame[1] != kAddress) {
    LOG_F(WARNING, "board: frame for address %u, no reply", frame[1]);
    return;
  }
  std::string why;
  Plan plan;
  plan.reply = answer(state_, frame, why);
  if (!plan.reply) {
    LOG_F(WARNING, "board: %s, no reply", why.c_str());
    return;
  }
  if (plan.reply->service == kSetResponse) {
    for (const auto& rec : plan.reply->records) {
      if (recordId(rec) == param::kWarningState) warningStates_.emplace_back(now, rec.back());
    }
  }

  const int firstParam = frame.size() >= 9 ? (frame[5] << 8 | frame[6]) : -1;
  for (auto it = misbehaviours_.begin(); it != misbehaviours_.end();) {
    if (it->param >= 0 && it->param != firstParam) {
      ++it;
      continue;
    }
    LOG_F(INFO, "board: misbehaving (%s) on parameter %02x", faultName(it->fault).c_str(), firstParam);
    spoil(plan, *it);
    if (it->count > 0 && --it->count == 0) {
      it = misbehaviours_.erase(it);
    } else {
      ++it;
    }
  }
  const Bytes bytes = bytesOf(plan);
  if (bytes.empty()) return;
  LOG_F(1, "board: replying %s", hex(bytes).c_str());
  // A board answers one request after the other: a new reply never overtakes a late one.
  const auto after = output_.empty() ? now : std::max(now, output_.back().due);
  output_.push_back({after + std::chrono::milliseconds(plan.delayMs), bytes});
}

void BoardSimulator::writeDue() {
  std::lock_guard<std::mutex> lock(mutex_);
  while (!output_.empty() && output_.front().due <= Clock::now()) {
    Bytes& bytes = output_.front().bytes;
    const ssize_t n = ::write(pty_.master(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) {
        LOG_F(WARNING, "board: write failed: %s", std::strerror(errno));
        output_.clear();
      }
      break;
    }
    bytes.erase(bytes.begin(), bytes.begin() + n);
    if (!bytes.empty()) break;
    output_.pop_front();
  }
  if (output_.empty()) changed_.notify_all();
}

}  // namespace sim::board
