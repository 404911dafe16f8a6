// Misbehaviour options as the simulator's command line and control input take them.
#include "sim_pty/fault_text.h"
#include "thermal_core_sim/thermal_core.h"

namespace sim {
namespace {

// Turns the text of a fault option into a Misbehaviour and a fault kind back into its name. One
// table serves both directions, so a kind added here can be parsed and logged alike.
constexpr Named<Fault> kFaults[] = {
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

}  // namespace

std::string faultName(Fault fault) {
  return nameOf(kFaults, fault);
}

// Fills a local copy and assigns `out` only at the end, so a bad item leaves the caller's value
// untouched. Keys not given keep the struct's defaults: "late,delay=1500" sets the kind and
// delayMs, while count stays 1.
bool parseMisbehaviour(const std::string& text, Misbehaviour& out, std::string& error) {
  Misbehaviour m;
  FaultItems items;
  if (!readFaultText(text, kFaults, m.fault, items, error)) return false;
  for (const auto& [key, value] : items) {
    // Handled before the number parsing because its value is free text.
    if (key == "text") {
      m.text = value;
      continue;
    }
    unsigned long v = 0;
    // Ids must fit the protocol's single id byte. The other limit keeps the casts below free of
    // loss.
    const unsigned long max = (key == "cmd" || key == "id") ? 0xff : 600000;
    if (!parseNumber(value, max, v)) {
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
