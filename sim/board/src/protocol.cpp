// The board's parameters and how it answers get and set requests.
#include "protocol.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>

namespace sim::board {
namespace {

// Answers a request by looking up each record's parameter id in one static table, whose entries
// say how a value is read from the board state and, where allowed, written to it. A get turns the
// values into records as it walks the body. A set first checks its whole body and collects the
// writes, then applies them, so a refused request leaves the state as it was. The byte helpers
// here build the same records and frames, with multi-byte numbers most significant byte first. The
// caller checks checksum and address beforehand.
float floatFrom(const Bytes& v) {
  // The bytes are widened before shifting, since a byte of 0x80 or more shifted by 24 as an int
  // would reach the sign bit. Four bytes must be present; the size check in answer sees to that.
  const std::uint32_t w = static_cast<std::uint32_t>(v[0]) << 24 | static_cast<std::uint32_t>(v[1]) << 16 |
                          static_cast<std::uint32_t>(v[2]) << 8 | v[3];
  float f;
  std::memcpy(&f, &w, sizeof f);
  return f;
}

// One parameter: the size a request names, how its value reads, and how a set writes it.
struct Param {
  // The lookup key, which has to be unique in the table because find returns the first match.
  std::uint16_t id;
  // A get has to name exactly this size, even where the value sent back is shorter.
  std::uint16_t size;
  std::function<Bytes(const BoardState&)> read;
  std::function<void(BoardState&, const Bytes&)> write;  // empty: read-only
  // Sizes a set request may carry; by default exactly `size`.
  std::function<bool(std::size_t)> setSize;
};

// The pointer to member lets one pair of lambdas serve any float field. The null setSize means
// that a set must carry exactly four bytes.
Param floatParam(std::uint16_t id, float BoardState::*member) {
  return {id, 4, [member](const BoardState& s) { return floatBytes(s.*member); },
          [member](BoardState& s, const Bytes& v) { s.*member = floatFrom(v); }, nullptr};
}

// The write reads v[0] unchecked, relying on answer having accepted only a size of 1.
Param byteParam(std::uint16_t id, std::uint8_t BoardState::*member) {
  return {id, 1, [member](const BoardState& s) { return Bytes{s.*member}; },
          [member](BoardState& s, const Bytes& v) { s.*member = v[0]; }, nullptr};
}

// Built on first use and constant from then on, so the pointers that find hands out stay valid.
const std::vector<Param>& params() {
  static const std::vector<Param> table = [] {
    std::vector<Param> t;
    // The index ties kSensorIds to BoardState::sensors, so both must keep the same order: i = 1 is
    // kPressure and reads sensors[1]. The first null makes the readings read-only on the line.
    for (std::size_t i = 0; i < kSensorIds.size(); ++i) {
      t.push_back({kSensorIds[i], 4, [i](const BoardState& s) { return floatBytes(s.sensors[i]); }, nullptr,
                   nullptr});
    }
    t.push_back(floatParam(param::kRhZeroOffset, &BoardState::rhZeroOffset));
    t.push_back(floatParam(param::kRhSlope, &BoardState::rhSlope));
    t.push_back(floatParam(param::kTAmbOffset, &BoardState::tAmbOffset));
    t.push_back(floatParam(param::kTAmbLinearGain, &BoardState::tAmbLinearGain));
    t.push_back(floatParam(param::kTAmbSquaredGain, &BoardState::tAmbSquaredGain));
    t.push_back(floatParam(param::kLoopValue, &BoardState::loopValue));
    t.push_back(floatParam(param::kLoopOffset, &BoardState::loopOffset));
    t.push_back(floatParam(param::kLoopGain, &BoardState::loopGain));
    t.push_back(byteParam(param::kLed, &BoardState::ledMode));
    t.push_back(byteParam(param::kWarningState, &BoardState::warningState));
    t.push_back(byteParam(param::kProductType, &BoardState::productType));
    // Read-only on the line: a set request naming it is refused as a whole.
    t.push_back({param::kFirmwareVersion, 4, [](const BoardState& s) { return wordBytes(s.firmwareVersion); },
                 nullptr, nullptr});
    // The address travels as one six-byte big-endian field: its last byte first.
    t.push_back(
        {param::kMacAddress, 6, [](const BoardState& s) { return Bytes(s.mac.rbegin(), s.mac.rend()); },
         [](BoardState& s, const Bytes& v) { std::copy(v.rbegin(), v.rend(), s.mac.begin()); }, nullptr});
    t.push_back({param::kSerialNumber, kSerialSize,
                 [](const BoardState& s) {
                   Bytes v(s.serialNumber.begin(), s.serialNumber.end());
                   // A shorter serial number is padded with zero bytes and a longer one cut, so
                   // the reply has the fixed size the request named.
                   v.resize(kSerialSize, 0);
                   return v;
                 },
                 [](BoardState& s, const Bytes& v) { s.serialNumber.assign(v.begin(), v.end()); }, nullptr});
    // A get asks for the whole 200-byte field; the reply carries the note's own length.
    t.push_back({param::kNote, kNoteMax,
                 [](const BoardState& s) { return Bytes(s.note.begin(), s.note.end()); },
                 [](BoardState& s, const Bytes& v) { s.note.assign(v.begin(), v.end()); },
                 [](std::size_t n) { return n >= 1 && n <= kNoteMax; }});
    return t;
  }();
  return table;
}

// Returns null for an unknown id, which callers must check before using the entry.
const Param* find(std::uint16_t id) {
  for (const auto& p : params()) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// At least two hex digits, more when needed: 0x11 gives "11". A 16-bit id needs four at most, so
// the buffer is large enough.
std::string idText(std::uint16_t id) {
  char b[8];
  std::snprintf(b, sizeof b, "%02x", id);
  return b;
}

// Reads two bytes without a bounds check; the caller makes sure that at + 1 is inside the body.
std::uint16_t word16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

}  // namespace

// The size field is taken from the value itself: id 0xC1 with the single byte 7 becomes 00 c1 00
// 01 07. A value must stay below 65536 bytes to fit that field.
Bytes record(std::uint16_t id, const Bytes& value) {
  Bytes r = query(id, static_cast<std::uint16_t>(value.size()));
  r.insert(r.end(), value.begin(), value.end());
  return r;
}

Bytes query(std::uint16_t id, std::uint16_t size) {
  return {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id),
          static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
}

// Copies the bit pattern instead of converting the number, so NaN survives the trip; 1.0f becomes
// 3f 80 00 00.
Bytes floatBytes(float value) {
  std::uint32_t w;
  std::memcpy(&w, &value, sizeof w);
  return wordBytes(w);
}

Bytes wordBytes(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// For service 8 and body 00 11 00 04 the length is 4 + 2 = 6, the bytes before the checksum add up
// to 0xce, and the checksum is 0x32. The result is aa 01 00 06 08 00 11 00 04 32.
Bytes makeFrame(std::uint8_t service, const Bytes& body, std::uint8_t address) {
  const std::size_t length = body.size() + 2;  // service and checksum
  // Sized at once: appending to a vector made from an initialiser list makes GCC 12 at -O3 warn
  // of a copy out of bounds that cannot happen.
  Bytes frame(5 + body.size());
  frame[0] = kSync;
  frame[1] = address;
  frame[2] = static_cast<std::uint8_t>(length >> 8);
  frame[3] = static_cast<std::uint8_t>(length);
  frame[4] = service;
  std::copy(body.begin(), body.end(), frame.begin() + 5);
  unsigned sum = 0;
  for (std::uint8_t b : frame) sum += b;
  // Unsigned subtraction wraps, so the low byte is exactly what brings the total to 0 mod 256.
  frame.push_back(static_cast<std::uint8_t>(0u - sum));
  return frame;
}

// Reads words separated by white space and stops quietly at the first one that is not hex,
// returning the bytes so far. A word above ff keeps only its low eight bits.
Bytes fromHex(const std::string& text) {
  std::istringstream in(text);
  Bytes out;
  unsigned v;
  while (in >> std::hex >> v) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

std::optional<Reply> answer(BoardState& state, const Bytes& frame, std::string& why) {
  // The frame must have at least six bytes; frameSize ensures this by refusing a length below 2.
  const std::uint8_t service = frame[4];
  const Bytes body(frame.begin() + 5, frame.end() - 1);
  Reply reply;
  if (service == kGetRequest) {
    reply.service = kGetResponse;
    // A get record is only id and size, four bytes, so any other multiple means a cut record.
    if (body.empty() || body.size() % 4 != 0) {
      why = "get request with " + std::to_string(body.size()) + " record bytes";
      return std::nullopt;
    }
    for (std::size_t at = 0; at < body.size(); at += 4) {
      const std::uint16_t id = word16(body, at);
      const Param* p = find(id);
      // One unknown id or wrong size refuses the whole request, and records already gathered are
      // dropped.
      if (p == nullptr || word16(body, at + 2) != p->size) {
        why = "cannot answer parameter " + idText(id) + " of size " + std::to_string(word16(body, at + 2));
        return std::nullopt;
      }
      // The record's size comes from the value read, so a five-character note is answered with
      // size 5 although the request named 200.
      reply.records.push_back(record(id, p->read(state)));
    }
    return reply;
  }
  if (service == kSetRequest) {
    reply.service = kSetResponse;
    // Holds the checked writes back until the whole body has been parsed; writing straight away
    // would leave a half-applied request when a later record is bad.
    std::vector<std::pair<const Param*, Bytes>> writes;
    for (std::size_t at = 0; at < body.size();) {
      // Has to come before the header is read, and it also keeps the subtraction of 4 further down
      // from wrapping below zero.
      if (body.size() - at < 4) {
        why = "set request with a cut record";
        return std::nullopt;
      }
      const std::uint16_t id = word16(body, at);
      const std::size_t size = word16(body, at + 2);
      const Param* p = find(id);
      const bool sizeOk = p != nullptr && (p->setSize ? p->setSize(size) : size == p->size);
      // Refuses an unknown id, a read-only parameter, a size the parameter does not take, and a
      // value running past the end of the body.
      if (p == nullptr || !p->write || !sizeOk || body.size() - at - 4 < size) {
        why = "cannot set parameter " + idText(id) + " of size " + std::to_string(size);
        return std::nullopt;
      }
      writes.emplace_back(p, Bytes(body.begin() + static_cast<long>(at + 4),
                                   body.begin() + static_cast<long>(at + 4 + size)));
      // Steps over the header and the value: a float record at 0 puts the next one at 8.
      at += 4 + size;
    }
    if (writes.empty()) {
      why = "set request without records";
      return std::nullopt;
    }
    // All records are applied, or none.
    for (const auto& [p, value] : writes) {
      // Writes run in request order, so if an id occurs twice the later value stays, while the
      // reply lists both.
      p->write(state, value);
      reply.records.push_back(record(p->id, value));
    }
    return reply;
  }
  why = "unknown service " + idText(service);
  return std::nullopt;
}

}  // namespace sim::board
