// Keeps loguru quiet in a fuzz program that logs through it.
#pragma once

#include "loguru.hpp"

namespace Fuzz {

// Nothing reaches stderr; every line is still formatted (a callback wants it), so the
// formatting is fuzzed too, and then dropped.
inline void silenceLog() {
  loguru::g_stderr_verbosity = loguru::Verbosity_OFF;
  loguru::add_callback(
      "fuzz", [](void*, loguru::Message const&) {}, nullptr, loguru::Verbosity_9);
}

}  // namespace Fuzz
