// The IR frame's algorithm steps.
#include "quelda/acquisition/ir/FrameSteps.hpp"

namespace Quelda::IR {

StepResult prepareForDetection(Algo::PreProcess& pre, unsigned const* frame, float* inBand, float* outBand,
                               float (&probeValues)[3]) {
  int status = pre.uploadDLFrame(frame, false);
  if (status != 0) return {status, "Failed to upload IR frame to GPU!"};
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

InhibitionOutcome quantifyAndTest(Algo::Quantification& quantification, Algo::Inhibition& inhibition,
                                  float const* inBandTemp, float const* outBandTemp, SensorData const& sensors,
                                  float* concentration, unsigned* contrastMask, unsigned* validContrastMask) {
  InhibitionOutcome out;
  int status = quantification.process(inBandTemp, outBandTemp, sensors, concentration);
  if (status != 0) {
    out.result = {status, "Error encountered while performing quantification."};
    return out;
  }
  status = inhibition.process(outBandTemp, sensors, contrastMask, validContrastMask, &out.roiTemperature, &out.inhibit,
                              &out.uninhibit);
  if (status != 0) out.result = {status, "Error encountered while testing for inhibition."};
  return out;
}

InhibitionCadence::Decision InhibitionCadence::decide(std::uint32_t testInterval, bool inhibit, bool uninhibit) {
  if (_frames < testInterval) return Decision::none;
  _frames = 0;
  if (_inhibited) {
    if (!uninhibit) return Decision::none;
    _inhibited = false;
    return Decision::uninhibit;
  }
  if (!inhibit) return Decision::none;
  _inhibited = true;
  return Decision::inhibit;
}

}  // namespace Quelda::IR
