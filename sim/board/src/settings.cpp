// Board values and misbehaviours as the simulator's command line and control lines give them.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>

#include "board_sim/board.h"
#include "sim_pty/fault_text.h"

namespace sim::board {
namespace {

// Translates between text and the simulator's values through tables: one maps setting keys to a
// setter and a getter on the board state, the others map fault names and fault keys to a
// misbehaviour. Input is parsed into a copy or a local first, and the caller's object is replaced
// only when everything was accepted. Settings go straight to the state, so they can also change
// values that the serial protocol treats as read-only, such as sensor readings and the firmware
// version.
bool realNumber(const std::string& text, float& out) {
  // Without this test an empty text would pass as 0, since strtof then stops right at the
  // terminator.
  if (text.empty()) return false;
  char* end = nullptr;
  const float v = std::strtof(text.c_str(), &end);
  // Anything left after the number is an error, so "3.5x" is refused. Words strtof knows, such as
  // "nan" and "inf", get through, and no range is checked.
  if (*end != '\0') return false;
  out = v;
  return true;
}

std::string real(float v) {
  // Handled apart because the C library may print a NaN with a sign, and the text should read the
  // same for any NaN.
  if (std::isnan(v)) return "nan";
  char b[32];
  // Gives six significant digits: 1013.25 is shown in full, but 1013.256 becomes 1013.26.
  std::snprintf(b, sizeof b, "%g", static_cast<double>(v));
  return b;
}

// Takes six two-digit hex groups with colons between them and leaves the output alone on failure.
bool mac(const std::string& text, std::array<std::uint8_t, 6>& out) {
  // Six groups of two digits and five colons make 17 characters; with the length fixed, the
  // indexing below stays in range.
  if (text.size() != 17) return false;
  std::array<std::uint8_t, 6> bytes{};
  for (std::size_t i = 0; i < 6; ++i) {
    const std::string group = text.substr(3 * i, 2);
    // Both characters are tested because strtoul alone would also take a leading space or sign, as
    // in "+1". The cast is needed since isxdigit is undefined for negative char values.
    if (!std::isxdigit(static_cast<unsigned char>(group[0])) ||
        !std::isxdigit(static_cast<unsigned char>(group[1])))
      return false;
    // Group i starts at 3 * i, so its colon is at 3 * i + 2; the last group has none.
    if (i < 5 && text[3 * i + 2] != ':') return false;
    bytes[i] = static_cast<std::uint8_t>(std::strtoul(group.c_str(), nullptr, 16));
  }
  out = bytes;
  return true;
}

// "a.b.c.d", the four bytes most significant first, or one number.
bool version(const std::string& text, std::uint32_t& out) {
  unsigned long v = 0;
  // Text without a dot is taken as the whole 32-bit word at once.
  if (text.find('.') == std::string::npos) {
    if (!parseNumber(text, 0xffffffffUL, v)) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  }
  std::istringstream in(text);
  std::string part;
  std::uint32_t w = 0;
  int parts = 0;
  while (std::getline(in, part, '.')) {
    // The count is checked first, so a fifth part fails before it could shift the first one out of
    // the word.
    if (++parts > 4 || !parseNumber(part, 0xff, v)) return false;
    w = w << 8 | static_cast<std::uint32_t>(v);
  }
  // Catches texts with too few parts, such as "1.2.3".
  if (parts != 4) return false;
  out = w;
  return true;
}

// The setter returns false for text it cannot take; the getter writes the value in a form meant
// for the same key.
struct Setting {
  const char* key;
  std::function<bool(BoardState&, const std::string&)> set;
  std::function<std::string(const BoardState&)> get;
};

// For the float fields with a name of their own; realNumber writes to the field only on success.
Setting realSetting(const char* key, float BoardState::*member) {
  return {key, [member](BoardState& s, const std::string& v) { return realNumber(v, s.*member); },
          [member](const BoardState& s) { return real(s.*member); }};
}

// The index is a position in BoardState::sensors, which follows kSensorIds, so reordering that
// list means changing the indexes in the table too.
Setting sensorSetting(const char* key, std::size_t index) {
  return {key, [index](BoardState& s, const std::string& v) { return realNumber(v, s.sensors[index]); },
          [index](const BoardState& s) { return real(s.sensors[index]); }};
}

// Takes 0 to 255. The number is parsed into a wider type first so that 256 is refused and does not
// wrap to 0.
Setting byteSetting(const char* key, std::uint8_t BoardState::*member) {
  return {key,
          [member](BoardState& s, const std::string& v) {
            unsigned long n = 0;
            if (!parseNumber(v, 0xff, n)) return false;
            s.*member = static_cast<std::uint8_t>(n);
            return true;
          },
          [member](const BoardState& s) { return std::to_string(s.*member); }};
}

// Built once on first use. The order matters only for describe, which prints the values in it;
// applySetting looks entries up by key.
const std::vector<Setting>& settings() {
  static const std::vector<Setting> table = {
      sensorSetting("rh", 0),
      sensorSetting("pressure", 1),
      sensorSetting("temp1", 2),
      sensorSetting("temp2", 3),
      sensorSetting("temp3", 4),
      sensorSetting("temp4", 5),
      sensorSetting("tamb", 6),
      sensorSetting("wind-speed", 7),
      sensorSetting("wind-dir", 8),
      realSetting("rh-offset", &BoardState::rhZeroOffset),
      realSetting("rh-slope", &BoardState::rhSlope),
      realSetting("tamb-offset", &BoardState::tAmbOffset),
      realSetting("tamb-linear", &BoardState::tAmbLinearGain),
      realSetting("tamb-squared", &BoardState::tAmbSquaredGain),
      realSetting("loop-value", &BoardState::loopValue),
      realSetting("loop-offset", &BoardState::loopOffset),
      realSetting("loop-gain", &BoardState::loopGain),
      byteSetting("warning", &BoardState::warningState),
      byteSetting("led", &BoardState::ledMode),
      byteSetting("product", &BoardState::productType),
      {"firmware", [](BoardState& s, const std::string& v) { return version(v, s.firmwareVersion); },
       [](const BoardState& s) {
         const std::uint32_t w = s.firmwareVersion;
         return std::to_string(w >> 24) + "." + std::to_string(w >> 16 & 0xff) + "." +
                std::to_string(w >> 8 & 0xff) + "." + std::to_string(w & 0xff);
       }},
      {"mac", [](BoardState& s, const std::string& v) { return mac(v, s.mac); },
       [](const BoardState& s) {
         // Room for the 17 characters and the terminator.
         char b[18];
         std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", s.mac[0], s.mac[1], s.mac[2], s.mac[3],
                       s.mac[4], s.mac[5]);
         return std::string(b);
       }},
      {"serial",
       [](BoardState& s, const std::string& v) {
         // Exactly 15 characters are required, so a serial number set here fills its protocol
         // field without padding.
         if (v.size() != kSerialSize) return false;
         s.serialNumber = v;
         return true;
       },
       [](const BoardState& s) { return s.serialNumber; }},
      // Last: the note may hold spaces.
      {"note",
       [](BoardState& s, const std::string& v) {
         // The limit is the size of the note's protocol field. An empty note is accepted here,
         // although a set request must carry at least one byte.
         if (v.size() > kNoteMax) return false;
         s.note = v;
         return true;
       },
       [](const BoardState& s) { return s.note; }},
  };
  return table;
}

// Used in both directions: parseMisbehaviour reads a kind from it and faultName turns a kind back
// into text. A new Fault needs an entry here.
constexpr Named<Fault> kFaults[] = {
    {"silence", Fault::Silence},      {"late", Fault::Late},
    {"noise", Fault::Noise},          {"garbage", Fault::Garbage},
    {"service", Fault::WrongService}, {"checksum", Fault::BadChecksum},
    {"address", Fault::WrongAddress}, {"truncate", Fault::Truncate},
    {"trailing", Fault::Trailing},    {"short", Fault::ShortReply},
};

// The setters narrow the number without a check, so max must fit the field it is written to.
struct FaultKey {
  const char* name;
  unsigned long max;
  std::function<void(Misbehaviour&, unsigned long)> set;
};

// Keys are accepted for any kind of fault, even where spoil does not use them. A count of 0 is
// valid and means no limit.
const std::vector<FaultKey>& faultKeys() {
  static const std::vector<FaultKey> table = {
      {"param", 0xffff, [](Misbehaviour& m, unsigned long v) { m.param = static_cast<int>(v); }},
      {"count", 1000000, [](Misbehaviour& m, unsigned long v) { m.count = static_cast<unsigned>(v); }},
      {"delay", 600000, [](Misbehaviour& m, unsigned long v) { m.delayMs = static_cast<unsigned>(v); }},
      {"bytes", 1000, [](Misbehaviour& m, unsigned long v) { m.bytes = static_cast<unsigned>(v); }},
      {"keep", 1000, [](Misbehaviour& m, unsigned long v) { m.keepBytes = static_cast<unsigned>(v); }},
  };
  return table;
}

}  // namespace

// The state changes only when true is returned; otherwise the error text names the missing '=',
// the bad value or the unknown key.
bool applySetting(BoardState& state, const std::string& assignment, std::string& error) {
  // Splits at the first '=', so the value may hold more of them: "note=a=b" sets the note to
  // "a=b".
  const auto eq = assignment.find('=');
  if (eq == std::string::npos) {
    error = "expected KEY=VALUE, got '" + assignment + "'";
    return false;
  }
  const std::string key = assignment.substr(0, eq);
  const std::string value = assignment.substr(eq + 1);
  for (const auto& s : settings()) {
    if (key != s.key) continue;
    // The setter works on a copy, so the state stays whole whatever a failing setter has done to
    // its argument.
    BoardState changed = state;
    if (!s.set(changed, value)) {
      error = "bad value '" + value + "' for " + key;
      return false;
    }
    state = changed;
    return true;
  }
  error = "unknown value '" + key + "'";
  return false;
}

// Joins the entries with single spaces and none in front. A reader has to take everything after
// "note=" as the note.
std::string describe(const BoardState& state) {
  std::string out;
  for (const auto& s : settings()) out += (out.empty() ? "" : " ") + std::string(s.key) + "=" + s.get(state);
  return out;
}

std::string faultName(Fault fault) {
  return nameOf(kFaults, fault);
}

// Reads the kind first and then the options. For "late,delay=1500" the fault is Late and delayMs
// 1500, while param stays -1 and count 1, so it spoils one request of any parameter.
bool parseMisbehaviour(const std::string& text, Misbehaviour& out, std::string& error) {
  // Starts from the struct's defaults, so keys left out do not carry over values from what the
  // caller passed in.
  Misbehaviour m;
  FaultItems items;
  if (!readFaultText(text, kFaults, m.fault, items, error)) return false;
  for (const auto& [key, value] : items) {
    // Points into the static table, so it stays valid after the search loop ends.
    const FaultKey* found = nullptr;
    for (const auto& k : faultKeys()) {
      if (key == k.name) found = &k;
    }
    if (found == nullptr) {
      error = "unknown key '" + key + "', expected param, count, delay, bytes or keep";
      return false;
    }
    unsigned long v = 0;
    // The limit comes from the key's own entry: "keep=1000" passes, "keep=1001" is refused.
    if (!parseNumber(value, found->max, v)) {
      error = "bad number '" + value + "' for " + key;
      return false;
    }
    found->set(m, v);
  }
  // Reached only when every item was accepted, so a failed parse leaves the caller's object
  // unchanged.
  out = m;
  return true;
}

}  // namespace sim::board
