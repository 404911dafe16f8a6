// Configuration records of the detection pipeline's algorithm classes, filled from the
// configuration file and handed to their constructors.
//
// Each algorithm class names its record as a member type (PreProcess::PreProcessConfig is
// Quelda::Algo::PreProcessConfig), so the records can live here, apart from the GPU code.
#pragma once

#include <cstdint>
#include <string>

#include "quelda/core/SharedValue.hpp"

namespace Quelda::Algo {

struct PreProcessConfig {
  std::uint32_t numFramesForDLShutter{};
  float hotspotThreshTemp{};
  float thresholdForSNR{};
  float thresholdFocusRatio{};
  bool enableIRFrameStatsLogging{};
  std::uint32_t probeX{};  // not read from the file
  std::uint32_t probeY{};  // not read from the file
  std::string tcompFitCoeffsFile;
  std::string dlToTempFitCoeffsFile;
  std::string dlNormalizeCoeffsFile;
  std::string bandsTransformFile;
};

// Two instances: safety and emissions detection.
struct DetectionConfig {
  std::uint32_t tstdPeriod{};
  std::uint32_t tmeanPeriod{};
};

struct SafetyClassifierConfig {
  float detectionThreshold{};
  std::uint32_t sigFilterSWin{};
  std::uint32_t sigFilterLWin{};
};

struct EmissionsClassifierConfig {
  std::uint32_t numThresholdFrames{};
  float minPathConcentration{};
  float maxPathConcentration{};
  std::uint32_t lelmTMeanPeriod{};
  float lelmToPPMFactor{};
  std::uint32_t ppmAccumulationPeriod{};
  float moleToLiterFactor{};
  float factorOfDeviation{};
  float ifov{};
};

struct QuantificationConfig {
  float emsAir{};
  float emsBackground{};
  float workDistance{};  // metres
  std::string fitGrCoeffsFile;
  std::string transAtmoCoeffsFile;
  std::string curveFitsCoeffsFile;
};

// The inhibition object keeps a reference to this record and moves the ROI centre and the
// test switch from the Web-UI thread while the frame thread reads them: those are shared.
struct InhibitionConfig {
  SharedValue<bool> enableInhibitTest;
  std::uint32_t roiWidth{};
  std::uint32_t roiHeight{};
  SharedValue<std::uint32_t> roiCentX;  // result-frame coordinates
  SharedValue<std::uint32_t> roiCentY;
  std::uint32_t testInterval{};  // frames between decisions
  float roiThresh{};
  float lowThreshTAmb{};
  float highThreshTAmb{};
  float midOpTemp{};
  float maxDiffOpTemp{};
  std::string testMethod;  // "DistOfMean" or "Precentile"
};

struct PostProcessConfig {
  float ifov{};
  float warningDetectionThresh{};
  float alarmDetectionMultiplier{};
  std::uint32_t warningCloudDiameter{};
  float lowThreatValidThresh{};
  float lowThreatDetectionThresh{};
  std::uint32_t alarmCloudDiameter{};
  float highThreatValidThresh{};
  float highThreatDetectionThresh{};
  std::uint32_t emissionsTSumPeriod{};
  float emissionsLowClampThresh{};
  float emissionsHighClampThresh{};
  std::uint32_t emissionsMaxAccDuration{};  // minutes
  float lowDetectionThresh{};
  float highDetectionThresh{};
  std::uint32_t lowThreatCloudSizeWidth{};
  std::uint32_t lowThreatCloudSizeHeight{};
  std::uint32_t highThreatCloudSizeWidth{};
  std::uint32_t highThreatCloudSizeHeight{};
};

struct RendererConfig {
  std::uint32_t resWidth{};
  std::uint32_t resHeight{};
  std::string visRegFile;
  std::string innerRectFile;
  bool rotateVIS180{};
  bool enableBlueMaskOverlay{};
  bool enableHotspotsOverlay{};
  bool showEmissionsOverlay{};
};

// The motion-mask object keeps a reference to this record and writes the switch, the
// sensitivity and the active threshold from the Web-UI thread: those are shared.
struct MotionMaskConfig {
  SharedValue<bool> enableMovementMask;
  SharedValue<float> motionThreshold;  // threshold of the current sensitivity
  std::uint32_t tstdPeriod{};
  std::uint32_t tmeanPeriod{};
  std::uint32_t sigFilterSWin{};
  std::uint32_t sigFilterLWin{};
  float motionThresholdLow{};  // sensitivities 0 to 3
  float motionThresholdNormal{};
  float motionThresholdHigh{};
  float motionThresholdVeryHigh{};
  SharedValue<std::uint32_t> sensitivity;  // 0 to 3
};

struct VISQualityEstimationConfig {
  std::uint32_t medianDiscriminationThresh{};
  std::uint32_t medianValidationThresh{};
  std::uint32_t stdevDiscriminationThresh{};
  std::uint32_t stdevValidationThresh{};
  std::uint32_t brightImageThresh{};
  std::uint32_t darkImageThresh{};
  std::uint32_t saturationMargin{};
  std::uint32_t estimationInterval{};
};

static_assert(sizeof(DetectionConfig) == 8, "DetectionConfig is two words");
static_assert(sizeof(SafetyClassifierConfig) == 12, "SafetyClassifierConfig is three words");
static_assert(sizeof(EmissionsClassifierConfig) == 36, "EmissionsClassifierConfig is nine words");
static_assert(sizeof(PostProcessConfig) == 19 * 4, "PostProcessConfig is nineteen words");
static_assert(sizeof(MotionMaskConfig) == 44, "MotionMaskConfig is eleven words");
static_assert(sizeof(VISQualityEstimationConfig) == 32, "VISQualityEstimationConfig is eight words");

}  // namespace Quelda::Algo
