// The IR frame's algorithm steps.
#include "quelda/acquisition/ir/FrameSteps.hpp"

namespace Quelda::IR {

// The steps in this file run their algorithm calls in order and stop at the first nonzero status,
// so later calls never see the output of a failed one. Failure texts are string literals, so the
// pointer in the result stays valid after return.
StepResult prepareForDetection(Algo::PreProcess& pre, unsigned const* frame, float* inBand, float* outBand,
                               float (&probeValues)[3]) {
  int status = pre.uploadDLFrame(frame, false);
  if (status != 0) return {status, "Failed to upload IR frame to GPU!"};
  // Takes no frame argument: it works on what uploadDLFrame left in the same object, so the upload
  // must come first.
  status = pre.prepForDetection(inBand, outBand, probeValues[0], probeValues[1], probeValues[2]);
  if (status != 0) return {status, "Error encountered while preparing for classification."};
  return {};
}

StepResult prepareForQuantification(Algo::PreProcess& pre, float const* outBand, unsigned char* heatMapImage,
                                    TCompData const& tcomp, float* inBandTemp, float* outBandTemp,
                                    unsigned* hotSpotsMap) {
  (void)pre.makeOBHeatMapImage(outBand, heatMapImage);  // a missing image spoils no result
  const int status = pre.prepForQuantification(tcomp, inBandTemp, outBandTemp, hotSpotsMap);
  if (status != 0) return {status, "Error encountered while preparing for quantification."};
  return {};
}

// On a quantification failure the inhibition test is not run and the outcome keeps its defaults:
// temperature 0 and both proposals false. Callers must check `result` before they use the
// temperature, as 0 there is not a measurement.
InhibitionOutcome quantifyAndTest(Algo::Quantification& quantification, Algo::Inhibition& inhibition,
                                  float const* inBandTemp, float const* outBandTemp,
                                  SensorData const& sensors, float* concentration, unsigned* contrastMask,
                                  unsigned* validContrastMask) {
  InhibitionOutcome out;
  int status = quantification.process(inBandTemp, outBandTemp, sensors, concentration);
  if (status != 0) {
    out.result = {status, "Error encountered while performing quantification."};
    return out;
  }
  status = inhibition.process(outBandTemp, sensors, contrastMask, validContrastMask, &out.roiTemperature,
                              &out.inhibit, &out.uninhibit);
  if (status != 0) out.result = {status, "Error encountered while testing for inhibition."};
  return out;
}

bool FrameRateRing::add(std::uint64_t captureUs, float& rate) {
  // Both indices are -1 while the ring is empty; the first stamp goes to slot 0.
  _tail = _tail < 0 ? 0 : (_tail + 1) % kSize;
  // A full ring drops its oldest stamp: the 91st add wraps the tail to 0, meets the head there and
  // moves it to 1. This test must precede the next line, or the first add would push the head on
  // to a slot not yet written.
  if (_head == _tail) _head = (_head + 1) % kSize;
  if (_head < 0) _head = 0;
  _times[_tail] = captureUs;
  // Subtracted as integers before the conversion, since a float cannot hold large microsecond
  // counts exactly.
  const float span = static_cast<float>(_times[_tail] - _times[_head]);
  if (span <= 0.0f) return false;  // one stamp, or stamps that do not advance: no rate yet
  // Counts intervals, one fewer than the stamps: with the tail at 0 and the head at 1, (0 - 1 +
  // 90) % 90 = 89. It cannot be 0 here, because head and tail on one slot give a zero span. Ten
  // stamps 111111 us apart give a span of 999999 over 9 intervals, about 9 frames per second.
  const int n = (_tail - _head + kSize) % kSize;
  rate = 1'000'000.0f / (span / static_cast<float>(n));
  return true;
}

// Proposals are not remembered between calls. With an interval of 10, a proposal on frame 9 that
// is gone on frame 10 yields none.
InhibitionCadence::Decision InhibitionCadence::decide(std::uint32_t testInterval, bool inhibit,
                                                      bool uninhibit) {
  if (_frames < testInterval) return Decision::none;
  // Restarted even when no change follows, so the next decision is a full interval away.
  _frames = 0;
  // Only the proposal opposite to the current state counts, so inhibit and uninhibit are reported
  // strictly in turn.
  if (_inhibited) {
    if (!uninhibit) return Decision::none;
    _inhibited = false;
    return Decision::uninhibit;
  }
  if (!inhibit) return Decision::none;
  _inhibited = true;
  return Decision::inhibit;
}

StepResult safetyDetection(Algo::Detection& detection, Algo::SafetyClassifier& classifier,
                           float const* outBand, float const* inBand, float* strength, unsigned* gasMask,
                           bool& ready) {
  int status = detection.process(outBand, inBand, strength, ready);
  if (status != 0) return {status, "Detection process failed in Safety mode."};
  // Runs whatever `ready` says; the flag is only handed to the caller.
  status = classifier.process(strength, gasMask);
  if (status != 0) return {status, "Classification process failed in Safety mode."};
  return {};
}

// Stops at the strength map; its classification follows separately in emissionsFlow.
StepResult emissionsDetection(Algo::Detection& detection, float const* outBand, float const* inBand,
                              float* strength, bool& ready) {
  const int status = detection.process(outBand, inBand, strength, ready);
  if (status != 0) return {status, "Detection process failed in Emissions mode."};
  return {};
}

StepResult motionMask(Algo::MotionMask& motion, float const* outBand, unsigned* mask) {
  // The mask's readiness is dropped here, so a success does not tell the caller whether the mask
  // was ready.
  bool ready = false;
  const int status = motion.process(outBand, mask, ready);
  if (status != 0) return {status, "Motion Mask generation process failed."};
  return {};
}

StepResult safetyMap(Algo::PostProcess& post, unsigned const* validContrastMask,
                     unsigned const* motionMaskMap, bool maskMotion, unsigned const* gasMask,
                     float const* concentration, unsigned* safetyMapOut,
                     Algo::PostProcess::DetectionLevel& level) {
  // Preset so that a call failing before it writes the level does not leave the caller's previous
  // threat in place.
  level = Algo::PostProcess::DL_NO_DETECTION;
  const int status = post.genSafetyDetectionMap(validContrastMask, motionMaskMap, maskMotion, gasMask,
                                                concentration, safetyMapOut, &level);
  if (status != 0) return {status, "Detection process failed in Safety mode."};
  return {};
}

SafetyCountdown::Event SafetyCountdown::next(Algo::PostProcess::DetectionLevel level,
                                             std::uint32_t cooldown) {
  switch (level) {
    case Algo::PostProcess::DL_NO_DETECTION:
      // With a cooldown of 3, three empty maps after gas give none, none, ended, and further ones
      // give none. The test for a positive count keeps the unsigned counter from wrapping and
      // `ended` from repeating.
      if (_remaining > 0 && --_remaining == 0) return Event::ended;
      return Event::none;
    case Algo::PostProcess::DL_LOW_THREAT:
      _remaining = cooldown;
      return Event::lowThreat;
    case Algo::PostProcess::DL_HIGH_THREAT:
      _remaining = cooldown;
      return Event::highThreat;
    // Every other level still counts as gas, so it restarts the cooldown although it is no threat.
    default:
      _remaining = cooldown;
      return Event::noThreat;
  }
}

StepResult badPixelsOverlay(Algo::PostProcess& post, unsigned const* validContrastMask, unsigned* overlay) {
  const int status = post.genBadPixelsOverlayMap(validContrastMask, overlay);
  if (status != 0) return {status, "BadPixels overlay generation process failed."};
  return {};
}

StepResult emissionsFlow(Algo::EmissionsClassifier& classifier, float const* strength, bool ready,
                         unsigned const* motionMaskMap, bool maskMotion, unsigned* emissionsMask,
                         float* emissionsConcentration, float& flowRate, float& overallFlow) {
  int status = classifier.process(strength, true, emissionsMask);
  if (status != 0) return {status, "Classification process failed in Emissions mode."};
  // `ready` does not gate this step but is passed on to the quantification. After a classification
  // failure this point is not reached, and both flow values stay as the caller had them.
  status = classifier.quantifyEmissions(strength, ready, motionMaskMap, maskMotion, emissionsConcentration,
                                        flowRate, overallFlow);
  if (status != 0) return {status, "Flow estimation process failed in Emissions mode."};
  return {};
}

StepResult emissionsAccumulation(Algo::PostProcess& post, unsigned const* validContrastMask,
                                 unsigned const* motionMaskMap, bool maskMotion,
                                 unsigned const* emissionsMask, unsigned* emissionsMap,
                                 float const* emissionsConcentration, bool& stopped) {
  int status = post.genEmissionsDetectionMap(validContrastMask, motionMaskMap, maskMotion, emissionsMask,
                                             emissionsMap);
  if (status != 0) return {status, "Detection process failed in Emissions mode."};
  // Reached only once the map has succeeded; on a map failure `stopped` keeps the caller's value
  // and the frame is not accumulated.
  stopped = false;
  status = post.accumulateLELmMaps(emissionsConcentration, &stopped);
  if (status != 0) return {status, "Accumulation process failed in Emissions mode."};
  return {};
}

// Both comparisons are strict, so a flow equal to its threshold raises nothing, and neither does
// NaN.
EmissionsAlarms emissionsAlarms(unsigned faTrigger, float flowRate, float overallFlow,
                                AlarmThresholds const& thresholds, bool& armed, bool& overallPending) {
  EmissionsAlarms out;
  if (faTrigger == 1) {
    out.alarm = armed && flowRate > thresholds.momentary;
  } else if (faTrigger == 2 && armed && overallFlow > thresholds.overall) {
    out.accumulationAlarm = true;
    out.alarm = thresholds.videoInAccumulationEvents;
    // Disarming makes this alarm fire once: later runs fail the `armed` test until something
    // outside this function arms it again. The pending mark stays set for finalisationRequest to
    // consume.
    armed = false;
    overallPending = true;
  }
  return out;
}

// Called after emissionsAlarms with the same flag, it finalises for an overall alarm in that very
// run, without waiting for the accumulation period to end.
Finalisation finalisationRequest(unsigned faTrigger, bool stopped, bool& overallPending) {
  Finalisation out;
  switch (faTrigger) {
    case 0:
      if (stopped) {
        // Drops a mark left from a time when the type was 2, so it cannot trigger a second
        // finalisation later.
        overallPending = false;
        out = {true, true};
      }
      break;
    case 1:
      if (!overallPending && stopped) out = {true, false};
      break;
    case 2:
      // Tested before `stopped`: if the alarm and the end of the period coincide, there is one
      // finalisation and it carries the image flag. The end of the period alone finalises with the
      // flag false.
      if (overallPending) {
        overallPending = false;
        out = {true, true};
      } else if (stopped) {
        out = {true, false};
      }
      break;
    default:
      break;
  }
  return out;
}

}  // namespace Quelda::IR
