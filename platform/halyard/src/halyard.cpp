// Stand-in ONVIF service: every call is logged ("ONVIF: ...") and changes a state word that
// tests read; nothing is served on the network.
#include "halyard.h"

#include <atomic>

#include "loguru.hpp"

namespace {

// Turns the calls of the C interface into log lines and atomic updates of shared bits, which
// halyard_state reads back. Starting an alert also raises a counter that stopping leaves alone, so
// counters tell how often and bits tell what is on now.
constexpr unsigned kStarted = 1, kLowAlert = 2, kHighAlert = 4;
std::atomic<unsigned> state{0};
std::atomic<unsigned> lowStarted{0}, highStarted{0};

// Callers pass one mask as 0, so just one of the two steps changes anything. Stopping the service
// from state 7 clears 1, 2 and 4 and leaves 0.
int change(unsigned set, unsigned clear, char const* what) {
  state.fetch_or(set);
  state.fetch_and(~clear);
  LOG_F(INFO, "ONVIF: %s", what);
  return 0;
}

}  // namespace

int onvif_start(const char* configPath) {
  LOG_F(INFO, "ONVIF: service started with \"%s\"", configPath ? configPath : "");
  state.fetch_or(kStarted);
  return 0;
}

int onvif_stop(void) { return change(0, kStarted | kLowAlert | kHighAlert, "service stopped"); }

int startLowThreatOnVifAlert(void) {
  // Counts repeated starts too, although the bit is then already set.
  lowStarted.fetch_add(1);
  return change(kLowAlert, 0, "low-threat alert started");
}

int stopLowThreatOnVifAlert(void) { return change(0, kLowAlert, "low-threat alert stopped"); }

int startHighThreatOnVifAlert(void) {
  highStarted.fetch_add(1);
  return change(kHighAlert, 0, "high-threat alert started");
}

int stopHighThreatOnVifAlert(void) { return change(0, kHighAlert, "high-threat alert stopped"); }

unsigned halyard_state(void) { return state.load(); }

unsigned halyard_alerts_started(int high) { return high ? highStarted.load() : lowStarted.load(); }
