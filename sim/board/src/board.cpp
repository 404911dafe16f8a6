// Simulated board controller: frame sizes, the warning-state log and misbehaviours on the shared line.
#include "board_sim/board.h"

#include "loguru.hpp"
#include "protocol.h"

namespace sim::board {
namespace {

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

BoardSimulator::BoardSimulator() : Simulator("board controller simulator", "board", kSync) {}

BoardSimulator::~BoardSimulator() {
  stop();
}

std::vector<std::pair<Clock::time_point, std::uint8_t>> BoardSimulator::warningStates() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return warningStates_;
}

// {0xAA, address, 16-bit length, service, body, checksum}; the length counts service to checksum.
std::size_t BoardSimulator::frameSize(const Bytes& input) const {
  if (input.size() < 4) return 0;
  const std::size_t length = static_cast<std::size_t>(input[2] << 8 | input[3]);
  if (length < 2 || length > kMaxLength) {
    LOG_F(WARNING, "board: no frame of length %zu, dropping its sync byte", length);
    return kNoFrame;
  }
  return length + 4;
}

// Called with the mutex held.
void BoardSimulator::handleFrame(const Bytes& frame, Clock::time_point at) {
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
      if (recordId(rec) == param::kWarningState) warningStates_.emplace_back(at, rec.back());
    }
  }

  const int firstParam = frame.size() >= 9 ? (frame[5] << 8 | frame[6]) : -1;
  misbehaveOn([firstParam](const Misbehaviour& m) { return m.param < 0 || m.param == firstParam; },
              [&](const Misbehaviour& m) {
                LOG_F(INFO, "board: misbehaving (%s) on parameter %02x", faultName(m.fault).c_str(),
                      firstParam);
                spoil(plan, m);
              });
  send(bytesOf(plan), std::chrono::milliseconds(plan.delayMs));
}

}  // namespace sim::board
