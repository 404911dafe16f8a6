// The IR frame's algorithm steps in their order, shared by the live frame loop and the
// offline replay so that both call the algorithm objects alike.
#pragma once

#include <cstdint>

#include "quelda/algo/Detection.hpp"
#include "quelda/algo/EmissionsClassifier.hpp"
#include "quelda/algo/Inhibition.hpp"
#include "quelda/algo/MotionMask.hpp"
#include "quelda/algo/PostProcess.hpp"
#include "quelda/algo/PreProcess.hpp"
#include "quelda/algo/Quantification.hpp"
#include "quelda/algo/SafetyClassifier.hpp"
#include "quelda/core/Records.hpp"

namespace Quelda::IR {

// A step's outcome: 0, or the failing call's status with the line the frame loop logs.
struct StepResult {
  int status = 0;
  char const* failure = nullptr;
  explicit operator bool() const { return status == 0; }
};

// Upload and detection preparation (until the frame-ready event).
StepResult prepareForDetection(Algo::PreProcess& pre, unsigned const* frame, float* inBand, float* outBand,
                               float (&probeValues)[3]);

// Heat-map image and temperature maps (after the frame-ready event).
StepResult prepareForQuantification(Algo::PreProcess& pre, float const* outBand, unsigned char* heatMapImage,
                                    TCompData const& tcomp, float* inBandTemp, float* outBandTemp,
                                    unsigned* hotSpotsMap);

// Quantification, then the inhibition test with this frame's proposals.
struct InhibitionOutcome {
  StepResult result;
  float roiTemperature = 0.0f;
  bool inhibit = false;
  bool uninhibit = false;
};
InhibitionOutcome quantifyAndTest(Algo::Quantification& quantification, Algo::Inhibition& inhibition,
                                  float const* inBandTemp, float const* outBandTemp,
                                  SensorData const& sensors, float* concentration, unsigned* contrastMask,
                                  unsigned* validContrastMask);

// The frame rate over the last 90 capture times.
class FrameRateRing {
public:
  static constexpr int kSize = 90;

  void clear() { _head = _tail = -1; }
  // Adds a capture time (microseconds). Once the times held span a positive time, writes the
  // rate in frames per second to `rate` and returns true; otherwise leaves `rate` as it is.
  bool add(std::uint64_t captureUs, float& rate);

private:
  std::uint64_t _times[kSize] = {};
  int _head = -1;
  int _tail = -1;
};

// Inhibition decisions every TestInterval frames. Every accepted frame is counted; a
// decision is taken on the first frame whose test succeeded at or past the interval, so a
// failed frame at the interval only delays the decision.
class InhibitionCadence {
public:
  enum class Decision { none, inhibit, uninhibit };

  InhibitionCadence() = default;
  // Starts counting frames afresh from a known inhibition state.
  explicit InhibitionCadence(bool inhibited) : _inhibited(inhibited) {}

  void restart() { _frames = 0; }
  void countFrame() { ++_frames; }
  // After a successful test with this frame's proposals.
  Decision decide(std::uint32_t testInterval, bool inhibit, bool uninhibit);
  bool inhibited() const { return _inhibited; }
  std::uint32_t frames() const { return _frames; }

private:
  std::uint32_t _frames = 0;
  bool _inhibited = false;
};

// --- The detection workers' steps, each run when its events have fired.

// Safety detection and classification (on frame-ready).
StepResult safetyDetection(Algo::Detection& detection, Algo::SafetyClassifier& classifier,
                           float const* outBand, float const* inBand, float* strength, unsigned* gasMask,
                           bool& ready);

// Emissions detection (on frame-ready); `ready` once its history is full.
StepResult emissionsDetection(Algo::Detection& detection, float const* outBand, float const* inBand,
                              float* strength, bool& ready);

// The motion mask (on frame-ready); a failure is only a warning.
StepResult motionMask(Algo::MotionMask& motion, float const* outBand, unsigned* mask);

// The safety map and its threat level (once the frame, the motion mask and the safety
// detection are done).
StepResult safetyMap(Algo::PostProcess& post, unsigned const* validContrastMask,
                     unsigned const* motionMaskMap, bool maskMotion, unsigned const* gasMask,
                     float const* concentration, unsigned* safetyMap,
                     Algo::PostProcess::DetectionLevel& level);

// Which safety event a map's level calls for; the end of a detection follows `cooldown`
// maps in a row without gas.
class SafetyCountdown {
public:
  enum class Event { none, lowThreat, highThreat, noThreat, ended };
  Event next(Algo::PostProcess::DetectionLevel level, std::uint32_t cooldown);

private:
  std::uint32_t _remaining = 0;
};

// The bad-pixel overlay (after each successful inhibition test).
StepResult badPixelsOverlay(Algo::PostProcess& post, unsigned const* validContrastMask, unsigned* overlay);

// Emissions classification and flow estimation (the first half of the accumulation worker).
StepResult emissionsFlow(Algo::EmissionsClassifier& classifier, float const* strength, bool ready,
                         unsigned const* motionMaskMap, bool maskMotion, unsigned* emissionsMask,
                         float* emissionsConcentration, float& flowRate, float& overallFlow);

// The emissions map and the long-term accumulation (its second half); `stopped` when the
// accumulation period is over.
StepResult emissionsAccumulation(Algo::PostProcess& post, unsigned const* validContrastMask,
                                 unsigned const* motionMaskMap, bool maskMotion,
                                 unsigned const* emissionsMask, unsigned* emissionsMap,
                                 float const* emissionsConcentration, bool& stopped);

// The emissions alarms of one accumulation run. The alarm type is read once per run and
// handed to both decisions, so a change between them cannot leave an overall alarm pending.
struct EmissionsAlarms {
  bool alarm = false;              // the (momentary, or video of an overall) emissions alarm
  bool accumulationAlarm = false;  // the overall-flow alarm
};
struct AlarmThresholds {
  float momentary = 0.0f;
  float overall = 0.0f;
  bool videoInAccumulationEvents = false;
};
// Type 1: momentary flow above its threshold while armed (repeats every run; stays armed).
// Type 2: overall flow above its threshold while armed: disarms and marks the alarm pending.
EmissionsAlarms emissionsAlarms(unsigned faTrigger, float flowRate, float overallFlow,
                                AlarmThresholds const& thresholds, bool& armed, bool& overallPending);

// Whether this run finalises the long-term image, and the image flag it sets.
struct Finalisation {
  bool finalize = false;
  bool imageFlag = false;
};
Finalisation finalisationRequest(unsigned faTrigger, bool stopped, bool& overallPending);

}  // namespace Quelda::IR
