// Launcher of the threat test of the safety map: does any window hold enough valid pixels
// and a large enough share of detections?
#pragma once

#include "gpu/runtime.hpp"
#include "kernels/kernels_export.h"

// Answers of cuEstimateThreat. A failed runtime call gives cuThreatFailed, never an answer:
// the caller reports it as a GPU failure instead of reading it as no threat.
enum cuThreatResult : unsigned char { cuThreatNone = 0, cuThreatFound = 1, cuThreatFailed = 0xFF };

extern "C" {
// cuThreatFound when some i < n has float(counts[i]) / float(area) >= minFraction and
// float(subCounts[i]) / float(counts[i]) >= minRatio, else cuThreatNone; cuThreatFailed when
// a copy, the launch or the synchronisation failed. Blocks until `stream` has drained. Uses
// one device flag: one caller at a time.
KERNELS_EXPORT unsigned char cuEstimateThreat(const unsigned* counts, const unsigned* subCounts, unsigned n,
                                              unsigned area, float minFraction, float minRatio,
                                              cudaStream_t stream);
}
