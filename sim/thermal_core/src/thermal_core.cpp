// Simulated thermal camera core: frame sizes, command answers, state and misbehaviours.
#include "thermal_core_sim/thermal_core.h"

#include <algorithm>

#include "loguru.hpp"

namespace sim {
namespace {

// Answers the frames of the serial protocol and keeps the core's state up to date. frameSize tells
// where a frame ends, handleFrame checks its sum, answer changes the state and builds the reply
// frames, and schedule lets spoil alter them before they are joined and sent. Misbehaviours act on
// the finished reply, so a spoiled command has still taken effect in the state.
std::uint8_t checksumOf(const std::uint8_t* bytes, std::size_t n) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += bytes[i];
  return static_cast<std::uint8_t>(0u - sum);
}

// Overwrites the last byte, so the frame must already have room for the checksum. An ACK for 0x81
// is 01 02 02 00 81, which sums to 0x86 and gets 0x7A.
void fixChecksum(Bytes& frame) {
  frame.back() = checksumOf(frame.data(), frame.size() - 1);
}

// High byte first, the order in which `answer` reads parameter words: 0x1234 becomes 12 34.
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

// Edits the plan in place, so a fault applied after Silence finds no frames. The empty() checks
// are there for that case.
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
          // The cast wraps the default: command 0xFF would be acknowledged as 0x00.
          f = reply(rsp::kAck, static_cast<std::uint8_t>(m.otherId >= 0 ? m.otherId : commandId + 1));
        }
      }
      break;
    case Fault::WrongLength:
      if (frames.empty()) break;
      if (frames[0][2] > 0) {
        // Parameters start at index 3, so the last one is at 2 + N: index 4 for N = 2. The erase
        // has to come before N is lowered.
        frames[0].erase(frames[0].begin() + 2 + frames[0][2]);
        --frames[0][2];
      } else {
        // Without a parameter to remove, the length is made wrong the other way, by adding a zero
        // byte.
        frames[0].insert(frames[0].begin() + 3, 0);
        frames[0][2] = 1;
      }
      fixChecksum(frames[0]);
      break;
    case Fault::WrongReplyId:
      if (frames.empty()) break;
      // On a reply that is just an ACK, 0x02 becomes 0x03, so the client sees a NAK.
      ++frames[0][1];
      fixChecksum(frames[0]);
      break;
    case Fault::BadChecksum:
      // The one change to the contents that must not be followed by fixChecksum.
      if (!frames.empty()) ++frames[0].back();
      break;
    case Fault::BadStartByte:
      if (!frames.empty()) frames[0][0] = 0x55;
      break;
    case Fault::Corrupt:
      if (frames.empty() || frames[0][2] == 0) break;
      // Flips one bit. In a bare ACK this is the high byte of the command word, so 00 81 becomes
      // 20 81.
      frames[0][3] ^= 0x20;
      fixChecksum(frames[0]);
      break;
    case Fault::Silence:
      frames.clear();
      break;
    case Fault::MissingAck:
      // `answer` puts the ACK last, so dropping the last frame removes it. A command answered by
      // one frame alone then gets no reply.
      if (!frames.empty()) frames.pop_back();
      break;
    case Fault::Late:
      plan.delayMs = m.delayMs;
      break;
    case Fault::Split:
      // A chunk size of 0 means "all at once" in the plan, so a requested 0 is raised to 1 to keep
      // the reply split.
      plan.chunkBytes = std::max(1u, m.chunkBytes);
      plan.gapMs = m.gapMs;
      break;
    case Fault::Truncate:
      plan.keepBytes = static_cast<int>(m.keepBytes);
      break;
  }
}

}  // namespace

// Builds a frame of N + 4 bytes, the size frameSize expects. N is a single byte, so `params` may
// hold at most 255 bytes.
Bytes makeFrame(std::uint8_t id, const Bytes& params) {
  // Sized at once: appending to a vector made from an initialiser list makes GCC 12 at -O3 warn
  // of a copy out of bounds that cannot happen.
  Bytes frame(3 + params.size());
  frame[0] = 0x01;
  frame[1] = id;
  frame[2] = static_cast<std::uint8_t>(params.size());
  std::copy(params.begin(), params.end(), frame.begin() + 3);
  frame.push_back(0);
  fixChecksum(frame);
  return frame;
}

ThermalCoreSimulator::ThermalCoreSimulator() : Simulator("thermal core simulator", "thermal core", 0x01) {}

bool ThermalCoreSimulator::shareShutter(const std::string& path, std::string& error) {
  auto word = std::make_unique<ShutterWord>(path);
  if (!word->valid()) {
    error = word->error();
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Writes the present position before the word is put to use, so a shutter that is already closed
  // shows at once and not only after the next shutter command.
  word->set(state_.shutterClosed);
  shutterWord_ = std::move(word);
  return true;
}

ThermalCoreSimulator::~ThermalCoreSimulator() {
  // Has to happen here: by the time the base destructor runs, shutterWord_ is gone and virtual
  // calls no longer reach this class's frameSize and handleFrame.
  stop();
}

std::vector<Bytes> ThermalCoreSimulator::receivedFrames() const {
  std::vector<Bytes> frames;
  for (auto& f : frameLog()) frames.push_back(std::move(f.bytes));
  return frames;
}

// {0x01, id, N, parameters, checksum}
std::size_t ThermalCoreSimulator::frameSize(const Bytes& input) const {
  // N is the third byte, so the size stays 0 until three bytes are in. N = 2 gives 6.
  return input.size() < 3 ? 0 : input[2] + 4u;
}

// Called with the mutex held.
void ThermalCoreSimulator::handleFrame(const Bytes& frame, Clock::time_point) {
  const std::uint8_t id = frame[1];
  // The sum includes the checksum byte, so an intact frame gives 0. A damaged one never reaches
  // `answer` and changes no state.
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
  // Reads the k-th parameter word without a bounds check; callers test the count with `words`
  // first.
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
    // The shared word follows the state here, and only once shareShutter has installed one.
    if (id == cmd::kShutter && shutterWord_) shutterWord_->set(s.shutterClosed);
    return {ack};
  }
  if (const auto value = kWords.find(id); value != kWords.end()) {
    if (!words(1)) return malformed();
    s.*(value->second) = w(0);
    return {ack};
  }
  switch (id) {
    case cmd::kGetVersion: {
      // Leaving the switch by break leads to malformed() at the end. The count is tested before
      // the state is touched, so a refused command changes nothing.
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
      // Sends back the parameters alone, without the three header bytes and the checksum.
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
      // A first word of 1 empties the list; the other two words must still be present but are
      // ignored. With another value, every entry equal to the given pair goes, duplicates from
      // repeated adds included, and a pair not listed is still acknowledged.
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
      // Uses find because operator[] would insert an entry, and a mere read would then show up in
      // the state.
      const auto it = s.nonVolatile.find(w(0));
      return {makeFrame(rsp::kNvParam, word(it == s.nonVolatile.end() ? 0 : it->second)), ack};
    }
    case cmd::kNvSet:
      if (!words(2)) break;
      s.nonVolatile[w(0)] = w(1);
      return {ack};
    default:
      // An unknown id gets NAK, while a known id with the wrong parameter count gets ERR.
      LOG_F(WARNING, "thermal core: unknown command %02x, answering NAK", id);
      return {reply(rsp::kNak, id)};
  }
  return malformed();
}

// Called with the mutex held: applies the queued misbehaviours and queues the bytes.
void ThermalCoreSimulator::schedule(std::uint8_t commandId, std::vector<Bytes> frames) {
  Plan plan;
  plan.frames = std::move(frames);
  misbehaveOn([commandId](const Misbehaviour& m) { return m.commandId < 0 || m.commandId == commandId; },
              [&](const Misbehaviour& m) {
                LOG_F(INFO, "thermal core: misbehaving (%s) on command %02x", faultName(m.fault).c_str(),
                      commandId);
                spoil(plan, m, commandId);
              });
  Bytes bytes;
  for (const auto& f : plan.frames) bytes.insert(bytes.end(), f.begin(), f.end());
  // Cuts the joined bytes, not single frames: keepBytes = 2 leaves 01 02 of a lone ACK, and a
  // longer limit may end inside a later frame.
  if (plan.keepBytes >= 0 && bytes.size() > static_cast<std::size_t>(plan.keepBytes))
    bytes.resize(plan.keepBytes);
  send(bytes, std::chrono::milliseconds(plan.delayMs), plan.chunkBytes,
       std::chrono::milliseconds(plan.gapMs));
}

}  // namespace sim
