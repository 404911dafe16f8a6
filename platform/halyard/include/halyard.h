// ONVIF device service of the camera image, as the main program calls it: start, stop and
// the low- and high-threat alerts. This is our stand-in for the module's library: it logs
// each call and keeps the alert state for tests; the results mean nothing to callers.
#pragma once

#include "halyard_export.h"

#ifdef __cplusplus
extern "C" {
#endif

HALYARD_EXPORT int onvif_start(const char* configPath);
HALYARD_EXPORT int onvif_stop(void);
HALYARD_EXPORT int startLowThreatOnVifAlert(void);
HALYARD_EXPORT int stopLowThreatOnVifAlert(void);
HALYARD_EXPORT int startHighThreatOnVifAlert(void);
HALYARD_EXPORT int stopHighThreatOnVifAlert(void);

// Stand-in only: bit 0 service started, bit 1 low-threat alert on, bit 2 high-threat alert
// on; and how many alerts of each kind were started so far.
HALYARD_EXPORT unsigned halyard_state(void);
HALYARD_EXPORT unsigned halyard_alerts_started(int high);

#ifdef __cplusplus
}
#endif
