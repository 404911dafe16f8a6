// Simulated thermal camera core: frame reassembly, command answers, state and misbehaviours.
#include "thermal_core_sim/thermal_core.h"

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

using Clock = std::chrono::steady_clock;

// A partial frame that does not complete within this time is taken for noise.
constexpr auto kStaleInput = std::chrono::milliseconds(500);

std::uint8_t checksumOf(const std::uint8_t* bytes, std::size_t n) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += bytes[i];
  return static_cast<std::uint8_t>(0u - sum);
}

void fixChecksum(Bytes& frame) {
  frame.back() = checksumOf(frame.data(), frame.size() - 1);
}

std::string hex(const Bytes& bytes) {
  std::string out;
  char b[4];
  for (std::uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%s%02x", out.empty() ? "" : " ", v);
    out += b;
  }
  return out;
}

Bytes word(std::uint16_t w) {
  return {static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w & 0xff)};
}

Bytes reply(std::uint8_t type, std::uint8_t commandId) {
  return makeFrame(type, word(commandId));
}

// How the reply of one command goes on the line after the misbehaviours had their say.
struct Plan {
  std::vector<Bytes> frames;
  unsigned delayMs = 0;
  unsigned chunkBytes = 0;  // 0: all at once
  unsigned gapMs = 0;
  int keepBytes = -1;  // -1: all
};

void spoil(Plan& plan, const Misbehaviour& m, std::uint8_t commandId) {
  auto& frames = plan.frames;
  switch (m.fault) {
    case Fault::Nak:
      frames = {reply(rsp::kNak, commandId)};
      break;
    case Fault::ErrId:
      frames = {reply(rsp::kErr, commandId)};
      break;
    case Fault::ErrText: {
      Bytes text(m.text.begin(), m.text.end());
      text.push_back(0);
      frames = {makeFrame(rsp::kErr, text)};
      break;
    }
    case Fault::AckOtherId:
      for (auto& f : frames) {
        if (f[1] == rsp::kAck) {
          f = reply(rsp::kAck, static_cast<std::uint8_t>(m.otherId >= 0 ? m.otherId : commandId + 1));
        }
      }
      break;
    case Fault::WrongLength:
      if (frames.empty()) break;
      if (frames[0][2] > 0) {
        frames[0].erase(frames[0].begin() + 2 + frames[0][2]);
        --frames[0][2];
      } else {
        frames[0].insert(frames[0].begin() + 3, 0);
        frames[0][2] = 1;
      }
      fixChecksum(frames[0]);
      break;
    case Fault::WrongReplyId:
      if (frames.empty()) break;
      ++frames[0][1];
      fixChecksum(frames[0]);
      break;
    case Fault::BadChecksum:
      if (!frames.empty()) ++frames[0].back();
      break;
    case Fault::BadStartByte:
      if (!frames.empty()) frames[0][0] = 0x55;
      break;
    case Fault::Corrupt:
      if (frames.empty() || frames[0][2] == 0) break;
      frames[0][3] ^= 0x20;
      fixChecksum(frames[0]);
      break;
    case Fault::Silence:
      frames.clear();
      break;
    case Fault::MissingAck:
      if (!frames.empty()) frames.pop_back();
      break;
    case Fault::Late:
      plan.delayMs = m.delayMs;
      break;
    case Fault::Split:
      plan.chunkBytes = std::max(1u, m.chunkBytes);
      plan.gapMs = m.gapMs;
      break;
    case Fault::Truncate:
      plan.keepBytes = static_cast<int>(m.keepBytes);
      break;
  }
}

}  // namespace

Bytes makeFrame(std::uint8_t id, const Bytes& params) {
  Bytes frame{0x01, id, static_cast<std::uint8_t>(params.size())};
  frame.insert(frame.end(), params.begin(), params.end());
  frame.push_back(0);
  fixChecksum(frame);
  return frame;
}

ThermalCoreSimulator::ThermalCoreSimulator() = default;

ThermalCoreSimulator::~ThermalCoreSimulator() {
  stop();
}

bool ThermalCoreSimulator::start() {
  if (!pty_.isOpen() || thread_.joinable()) return false;
  const int flags = ::fcntl(pty_.master(), F_GETFL);
  if (flags < 0 || ::fcntl(pty_.master(), F_SETFL, flags | O_NONBLOCK) != 0) return false;
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  stopping_ = false;
  LOG_F(INFO, "thermal core simulator on %s", pty_.slavePath().c_str());
  thread_ = std::thread([this] { run(); });
  return true;
}

void ThermalCoreSimulator::stop() {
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

void ThermalCoreSimulator::misbehave(const Misbehaviour& m) {
  std::lock_guard<std::mutex> lock(mutex_);
  misbehaviours_.push_back(m);
}

void ThermalCoreSimulator::clearMisbehaviours() {
  std::lock_guard<std::mutex> lock(mutex_);
  misbehaviours_.clear();
}

CoreState ThermalCoreSimulator::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

void ThermalCoreSimulator::updateState(const std::function<void(CoreState&)>& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  change(state_);
}

std::vector<Bytes> ThermalCoreSimulator::receivedFrames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

void ThermalCoreSimulator::clearReceivedFrames() {
  std::lock_guard<std::mutex> lock(mutex_);
  received_.clear();
}

bool ThermalCoreSimulator::waitForFrames(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

bool ThermalCoreSimulator::waitUntilSent(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return output_.empty(); });
}

void ThermalCoreSimulator::run() {
  loguru::set_thread_name("thermal core sim");
  std::uint8_t buf[512];
  while (!stopping_) {
    bool writable;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      writable = !output_.empty() && output_.front().due <= Clock::now();
    }
    pollfd fds[2] = {{pty_.master(), static_cast<short>(POLLIN | (writable ? POLLOUT : 0)), 0},
                     {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, pollTimeoutMs()) < 0 && errno != EINTR) {
      LOG_F(ERROR, "thermal core simulator: poll failed: %s", std::strerror(errno));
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
      if (n > 0) {
        takeInput(buf, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EIO) {
        hungUp = true;
      }
    }
    if (hungUp) {
      // Nobody holds the line: forget what was half-received or still to be sent, and wait
      // for the next opener.
      {
        std::lock_guard<std::mutex> lock(mutex_);
        input_.clear();
        output_.clear();
      }
      changed_.notify_all();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!input_.empty() && Clock::now() - inputSince_ > kStaleInput) {
        LOG_F(WARNING, "thermal core: dropping stray byte %02x", input_.front());
        input_.erase(input_.begin());
        inputSince_ = Clock::now();
        extractFrames();
      }
    }
    writeDue();
  }
}

int ThermalCoreSimulator::pollTimeoutMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  long long ms = -1;
  const auto now = Clock::now();
  if (!output_.empty() && output_.front().due > now) {
    ms = std::chrono::duration_cast<std::chrono::milliseconds>(output_.front().due - now).count() + 1;
  }
  if (!input_.empty() && (ms < 0 || ms > 100)) ms = 100;
  return static_cast<int>(ms);
}

void ThermalCoreSimulator::takeInput(const std::uint8_t* data, std::size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (input_.empty()) inputSince_ = Clock::now();
  input_.insert(input_.end(), data, data + n);
  extractFrames();
}

// Called with the mutex held.
void ThermalCoreSimulator::extractFrames() {
  for (;;) {
    const auto start = std::find(input_.begin(), input_.end(), 0x01);
    if (start != input_.begin()) {
      LOG_F(WARNING, "thermal core: dropping %zu stray bytes",
            static_cast<std::size_t>(start - input_.begin()));
      input_.erase(input_.begin(), start);
    }
    if (input_.size() < 3) return;
    const std::size_t size = input_[2] + 4u;
    if (input_.size() < size) return;
    const Bytes frame(input_.begin(), input_.begin() + static_cast<long>(size));
    input_.erase(input_.begin(), input_.begin() + static_cast<long>(size));
    inputSince_ = Clock::now();
    handleFrame(frame);
  }
}

// Called with the mutex held.
void ThermalCoreSimulator::handleFrame(const Bytes& frame) {
  received_.push_back(frame);
  changed_.notify_all();
  LOG_F(INFO, "thermal core: received %s", hex(frame).c_str());
  const std::uint8_t id = frame[1];
  if (checksumOf(frame.data(), frame.size()) != 0) {
    LOG_F(WARNING, "thermal core: bad checksum in command %02x, answering NAK", id);
    schedule(id, {reply(rsp::kNak, id)});
    return;
  }
  schedule(id, answer(frame));
}

// Called with the mutex held: the reply frames of one well-formed command, state updated.
std::vector<Bytes> ThermalCoreSimulator::answer(const Bytes& frame) {
  const std::uint8_t id = frame[1];
  const std::size_t n = frame[2];
  const Bytes ack = reply(rsp::kAck, id);
  auto w = [&](std::size_t k) {
    return static_cast<std::uint16_t>(frame[3 + 2 * k] << 8 | frame[4 + 2 * k]);
  };
  auto words = [&](std::size_t count) { return n == 2 * count; };
  CoreState& s = state_;
  auto malformed = [&]() -> std::vector<Bytes> {
    LOG_F(WARNING, "thermal core: command %02x with %zu parameter bytes, answering ERR", id, n);
    return {reply(rsp::kErr, id)};
  };
  // Commands that set one flag or one word of the state.
  static const std::map<std::uint8_t, bool CoreState::*> kFlags = {
      {cmd::kTcomp, &CoreState::tcompOn},
      {cmd::kShutter, &CoreState::shutterClosed},
      {cmd::kAutoCalibToggle, &CoreState::autoCalibOn},
      {cmd::kAutoCalibActivity, &CoreState::autoCalibActive},
  };
  static const std::map<std::uint8_t, std::uint16_t CoreState::*> kWords = {
      {cmd::kAgcGain, &CoreState::agcGain},
      {cmd::kAgcLevel, &CoreState::agcLevel},
      {cmd::kTestPattern, &CoreState::testPattern},
      {cmd::kVideoSource, &CoreState::videoSource},
  };
  if (const auto flag = kFlags.find(id); flag != kFlags.end()) {
    if (!words(1)) return malformed();
    s.*(flag->second) = w(0) != 0;
    return {ack};
  }
  if (const auto value = kWords.find(id); value != kWords.end()) {
    if (!words(1)) return malformed();
    s.*(value->second) = w(0);
    return {ack};
  }
  switch (id) {
    case cmd::kGetVersion: {
      if (n != 0) break;
      std::vector<Bytes> frames;
      for (const auto& piece : s.versionPieces) {
        Bytes text(piece.begin(), piece.end());
        text.push_back(0);
        frames.push_back(makeFrame(rsp::kVersionPiece, text));
      }
      frames.push_back(ack);
      return frames;
    }
    case cmd::kEcho:
      if (n == 0) break;
      return {makeFrame(rsp::kEcho, Bytes(frame.begin() + 3, frame.end() - 1)), ack};
    case cmd::kSysStat: {
      if (n != 0) break;
      Bytes p(s.sysBytes.begin(), s.sysBytes.end());
      for (auto v : s.sysWords) {
        const Bytes b = word(v);
        p.insert(p.end(), b.begin(), b.end());
      }
      return {makeFrame(rsp::kSysStat, p), ack};
    }
    case cmd::kTCompStat: {
      if (n != 0) break;
      Bytes p{s.tcompByte0, static_cast<std::uint8_t>(s.tcompOn ? 31 : 0)};
      for (auto v : s.tcompWords) {
        const Bytes b = word(v);
        p.insert(p.end(), b.begin(), b.end());
      }
      return {makeFrame(rsp::kTCompStat, p), ack};
    }
    case cmd::kDpmAdd:
      if (!words(2)) break;
      s.defectivePixels.emplace_back(w(0), w(1));
      return {ack};
    case cmd::kDpmRemove: {
      if (!words(3)) break;
      if (w(0) == 1) {
        s.defectivePixels.clear();
      } else {
        auto& px = s.defectivePixels;
        px.erase(std::remove(px.begin(), px.end(), std::make_pair(w(1), w(2))), px.end());
      }
      return {ack};
    }
    case cmd::kFieldCalib:
      if (!words(1)) break;
      s.fieldCalibKind = w(0);
      ++s.fieldCalibrations;
      return {ack};
    case cmd::kNvGet: {
      if (!words(1)) break;
      const auto it = s.nonVolatile.find(w(0));
      return {makeFrame(rsp::kNvParam, word(it == s.nonVolatile.end() ? 0 : it->second)), ack};
    }
    case cmd::kNvSet:
      if (!words(2)) break;
      s.nonVolatile[w(0)] = w(1);
      return {ack};
    default:
      LOG_F(WARNING, "thermal core: unknown command %02x, answering NAK", id);
      return {reply(rsp::kNak, id)};
  }
  return malformed();
}

// Called with the mutex held: applies the queued misbehaviours and queues the bytes.
void ThermalCoreSimulator::schedule(std::uint8_t commandId, std::vector<Bytes> frames) {
  Plan plan;
  plan.frames = std::move(frames);
  for (auto it = misbehaviours_.begin(); it != misbehaviours_.end();) {
    if (it->commandId >= 0 && it->commandId != commandId) {
      ++it;
      continue;
    }
    LOG_F(INFO, "thermal core: misbehaving (%s) on command %02x", faultName(it->fault).c_str(), commandId);
    spoil(plan, *it, commandId);
    if (it->count > 0 && --it->count == 0) {
      it = misbehaviours_.erase(it);
    } else {
      ++it;
    }
  }
  Bytes bytes;
  for (const auto& f : plan.frames) bytes.insert(bytes.end(), f.begin(), f.end());
  if (plan.keepBytes >= 0 && bytes.size() > static_cast<std::size_t>(plan.keepBytes))
    bytes.resize(plan.keepBytes);
  if (bytes.empty()) return;
  LOG_F(1, "thermal core: replying %s", hex(bytes).c_str());
  // A core answers one command after the other: a new reply never overtakes a late one.
  auto due = std::max(Clock::now(), output_.empty() ? Clock::now() : output_.back().due) +
             std::chrono::milliseconds(plan.delayMs);
  const std::size_t step = plan.chunkBytes > 0 ? plan.chunkBytes : bytes.size();
  for (std::size_t pos = 0; pos < bytes.size(); pos += step) {
    const auto end = bytes.begin() + static_cast<long>(std::min(bytes.size(), pos + step));
    output_.push_back({due, Bytes(bytes.begin() + static_cast<long>(pos), end)});
    due += std::chrono::milliseconds(plan.gapMs);
  }
}

void ThermalCoreSimulator::writeDue() {
  std::lock_guard<std::mutex> lock(mutex_);
  while (!output_.empty() && output_.front().due <= Clock::now()) {
    Bytes& bytes = output_.front().bytes;
    const ssize_t n = ::write(pty_.master(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) {
        LOG_F(WARNING, "thermal core: write failed: %s", std::strerror(errno));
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

}  // namespace sim
