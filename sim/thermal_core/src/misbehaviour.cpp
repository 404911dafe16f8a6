// Misbehaviour options as the simulator's command line and control input take them.
#include <cerrno>
#include <cstdlib>

#include "thermal_core_sim/thermal_core.h"

namespace sim {
namespace {

struct FaultEntry {
  const char* name;
  Fault fault;
};

constexpr FaultEntry kFaults[] = {
    {"nak", Fault::Nak},
    {"err", Fault::ErrId},
    {"errtext", Fault::ErrText},
    {"ackid", Fault::AckOtherId},
    {"length", Fault::WrongLength},
    {"replyid", Fault::WrongReplyId},
    {"checksum", Fault::BadChecksum},
    {"startbyte", Fault::BadStartByte},
    {"corrupt", Fault::Corrupt},
    {"silence", Fault::Silence},
    {"missingack", Fault::MissingAck},
    {"late", Fault::Late},
    {"split", Fault::Split},
    {"truncate", Fault::Truncate},
};

// Decimal or 0x-prefixed hexadecimal, within [0, max].
bool number(const std::string& text, unsigned long max, unsigned long& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || text[0] == '-' || v > max) return false;
  out = v;
  return true;
}

}  // namespace

std::string faultName(Fault fault) {
  for (const auto& e : kFaults) {
    if (e.fault == fault) return e.name;
  }
  return "?";
}

bool parseMisbehaviour(const std::string& spec, Misbehaviour& out, std::string& error) {
  Misbehaviour m;
  std::size_t pos = spec.find(',');
  const std::string kind = spec.substr(0, pos);
  bool known = false;
  for (const auto& e : kFaults) {
    if (kind == e.name) {
      m.fault = e.fault;
      known = true;
    }
  }
  if (!known) {
    error = "unknown misbehaviour '" + kind + "'";
    return false;
  }
  while (pos != std::string::npos) {
    const std::size_t next = spec.find(',', pos + 1);
    const std::string item =
        spec.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    pos = next;
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos) {
      error = "expected key=value, got '" + item + "'";
      return false;
    }
    const std::string key = item.substr(0, eq);
    const std::string value = item.substr(eq + 1);
    if (key == "text") {
      m.text = value;
      continue;
    }
    unsigned long v = 0;
    const unsigned long max = (key == "cmd" || key == "id") ? 0xff : 600000;
    if (!number(value, max, v)) {
      error = "bad number '" + value + "' for " + key;
      return false;
    }
    if (key == "cmd") {
      m.commandId = static_cast<int>(v);
    } else if (key == "id") {
      m.otherId = static_cast<int>(v);
    } else if (key == "count") {
      m.count = static_cast<unsigned>(v);
    } else if (key == "delay") {
      m.delayMs = static_cast<unsigned>(v);
    } else if (key == "chunk") {
      m.chunkBytes = static_cast<unsigned>(v);
    } else if (key == "gap") {
      m.gapMs = static_cast<unsigned>(v);
    } else if (key == "keep") {
      m.keepBytes = static_cast<unsigned>(v);
    } else {
      error = "unknown key '" + key + "'";
      return false;
    }
  }
  out = m;
  return true;
}

}  // namespace sim
