// The configuration's built-in defaults: every value the program uses when the file does
// not set it.
#include "quelda/core/Config.hpp"

namespace Quelda {

namespace {

// The IR camera's instantaneous field of view feeds two records.
constexpr float kDefaultIFOV = 0.005f;

}  // namespace

// Holds the fallback settings as constants, one per plain setting and one per algorithm record,
// and copies them into a Config object through setDefaults(). The Config constructor calls that
// before it parses the file, so a file that sets few options, or fails to parse, still leaves
// usable values. These objects are built during static initialization, in the order written here.
// A Config with static storage in another source file could be constructed before them and copy
// strings that do not exist yet, so create one only after main has started.
std::string const Config::_defaultVideoPlatformName = "V4L2";
std::string const Config::_defaultIRCamSerialPort = "/dev/ttyTHS2";
std::string const Config::_defaultPSoCSerialPort = "/dev/ttyTHS0";
std::string const Config::_defaultStoragePath = "/tmp";  // "Detect" asks for the SD card
std::string const Config::_defaultVISDeviceName = "See3CAM_CU20";
std::string const Config::_defaultIRDeviceName = "DRS";
std::string const Config::_defaultDescription = "Default Quelda Parameters 39 norm";
std::string const Config::_defaultSensorsCalibPath = "/etc/ondralabs/calib/sensors_calib.bin";
std::string const Config::_defaultBadPixelsMapFile = "/etc/ondralabs/calib/black_mask.bin";
std::string const Config::_defaultHotSpotsMaskFile = "/etc/ondralabs/optional/hot_spots_mask.bin";

// Built by a lambda that runs once, which lets the record be const although its fields are
// assigned one by one. Naming each field keeps the values right if the struct's order changes, but
// a field added to the struct gets no value from here until a line is added. The file entries are
// paths only; nothing is opened at this point.
Algo::PreProcessConfig const Config::_defaultPreprocCfg = [] {
  Algo::PreProcessConfig c;
  c.numFramesForDLShutter = 18;
  c.hotspotThreshTemp = 100.0f;
  c.thresholdForSNR = 6.0f;
  c.thresholdFocusRatio = 1.2f;
  c.enableIRFrameStatsLogging = false;
  c.probeX = 120;
  c.probeY = 10;
  c.tcompFitCoeffsFile = "/etc/ondralabs/calib/matrix_tcomp_fit.bin";
  c.dlToTempFitCoeffsFile = "/etc/ondralabs/calib/matrix_surface_fit.bin";
  c.dlNormalizeCoeffsFile = "/etc/ondralabs/calib/fit_temp.bin";
  c.bandsTransformFile = "/etc/ondralabs/calib/reg_mat.bin";
  return c;
}();

Algo::DetectionConfig const Config::_defaultSafetyDetCfg = {16, 16};

// Filled by position: the values follow the declaration order of the struct's fields, so
// reordering those fields would silently move a number to another setting wherever the types still
// convert.
Algo::SafetyClassifierConfig const Config::_defaultSafetyClassCfg = {2.5f, 9, 15};

Algo::DetectionConfig const Config::_defaultEmissionsDetCfg = {24, 24};

Algo::EmissionsClassifierConfig const Config::_defaultEmissionsClassCfg = [] {
  Algo::EmissionsClassifierConfig c;
  // Config::check refuses 1 here because a deviation needs at least two frames. It also refuses 0
  // for `lelmTMeanPeriod` and `ppmAccumulationPeriod`, so a changed default must stay clear of
  // those values or every file that omits the option fails the check.
  c.numThresholdFrames = 60;
  c.minPathConcentration = 20.0f;
  c.maxPathConcentration = 2560.0f;
  c.lelmTMeanPeriod = 10;
  c.lelmToPPMFactor = 500.0f;
  c.ppmAccumulationPeriod = 9;
  c.moleToLiterFactor = 7.7e-05f;
  c.factorOfDeviation = 4.5f;
  c.ifov = kDefaultIFOV;
  return c;
}();

Algo::QuantificationConfig const Config::_defaultQuantificationCfg = [] {
  Algo::QuantificationConfig c;
  c.emsAir = 1.0f;
  c.emsBackground = 1.0f;
  c.workDistance = 20.0f;
  c.fitGrCoeffsFile = "/etc/ondralabs/calib/exp_fit.bin";
  c.transAtmoCoeffsFile = "/etc/ondralabs/calib/atmo_para.bin";
  c.curveFitsCoeffsFile = "/etc/ondralabs/calib/fit_planck.bin";
  return c;
}();

Algo::InhibitionConfig const Config::_defaultInhibitionCfg = [] {
  Algo::InhibitionConfig c;
  c.enableInhibitTest = true;
  // Width and height must stay at 1 or more, since Config::check refuses an ROI without pixels.
  c.roiWidth = 3;
  c.roiHeight = 3;
  c.roiCentX = 120;
  c.roiCentY = 80;
  c.testInterval = 20;
  c.roiThresh = 0.23f;
  c.lowThreshTAmb = 2.0f;
  c.highThreshTAmb = 2.5f;
  c.midOpTemp = 30.0f;
  c.maxDiffOpTemp = 150.0f;
  c.testMethod = "DistOfMean";
  return c;
}();

Algo::PostProcessConfig const Config::_defaultPostprocCfg = [] {
  Algo::PostProcessConfig c;
  c.ifov = kDefaultIFOV;
  // Two sets of limits agree by value only: 50 times the multiplier 2 gives 100, the same pair as
  // `lowDetectionThresh` and `highDetectionThresh` below, and the diameters 400 and 250 equal the
  // cloud widths and heights. Nothing here derives one set from the other, so an edit to one does
  // not carry over.
  c.warningDetectionThresh = 50.0f;
  c.alarmDetectionMultiplier = 2.0f;
  c.warningCloudDiameter = 400;
  c.lowThreatValidThresh = 0.3f;
  c.lowThreatDetectionThresh = 0.3f;
  c.alarmCloudDiameter = 250;
  c.highThreatValidThresh = 0.3f;
  c.highThreatDetectionThresh = 0.3f;
  c.emissionsTSumPeriod = 40;
  c.emissionsLowClampThresh = 0.3f;
  c.emissionsHighClampThresh = 0.7f;
  c.emissionsMaxAccDuration = 60;
  c.lowDetectionThresh = 50.0f;
  c.highDetectionThresh = 100.0f;
  c.lowThreatCloudSizeWidth = 400;
  c.lowThreatCloudSizeHeight = 400;
  c.highThreatCloudSizeWidth = 250;
  c.highThreatCloudSizeHeight = 250;
  return c;
}();

Algo::RendererConfig const Config::_defaultRendererCfg = [] {
  Algo::RendererConfig c;
  c.resWidth = 800;
  c.resHeight = 600;
  c.visRegFile = "/etc/ondralabs/calib/Reg_mat_vis.bin";
  c.innerRectFile = "/etc/ondralabs/calib/inner_rectangle_points.bin";
  c.rotateVIS180 = false;
  c.enableBlueMaskOverlay = false;
  c.enableHotspotsOverlay = false;
  c.showEmissionsOverlay = false;
  return c;
}();

Algo::MotionMaskConfig const Config::_defaultMotionMaskCfg = [] {
  Algo::MotionMaskConfig c;
  c.enableMovementMask = true;
  // The same number as `motionThresholdNormal`, but written separately, so changing one leaves the
  // other as it was. The four named levels fall from 2.5 to 0.1 as the sensitivity in their names
  // rises.
  c.motionThreshold = 1.5f;
  c.tstdPeriod = 16;
  c.tmeanPeriod = 3;
  c.sigFilterSWin = 7;
  c.sigFilterLWin = 11;
  c.motionThresholdLow = 2.5f;
  c.motionThresholdNormal = 1.5f;
  c.motionThresholdHigh = 0.8f;
  c.motionThresholdVeryHigh = 0.1f;
  c.sensitivity = 1;
  return c;
}();

// Eight values matched to fields by position alone; check the struct's declaration order before
// inserting or moving one.
Algo::VISQualityEstimationConfig const Config::_defaultVisQalEstCfg = {25, 29, 11, 15, 65, 65, 20, 900};

// Must run before the parser tables are made and the parsed values copied, or it would overwrite
// what the file set. Records are assigned whole, so later changes to a Config's members leave the
// shared constants intact. A new setting needs its own line here to have a fallback when the file
// is missing or broken.
void Config::setDefaults() {
  videoPlatformName = _defaultVideoPlatformName;
  irCamSerialPort = _defaultIRCamSerialPort;
  psocSerialPort = _defaultPSoCSerialPort;
  configuredStoragePath = _defaultStoragePath;
  visDeviceName = _defaultVISDeviceName;
  visWidth = _defaultVISWidth;
  visHeight = _defaultVISHeight;
  visFpsNumerator = _defaultVISFPSNumerator;
  visFpsDenominator = _defaultVISFPSDenominator;
  irDeviceName = _defaultIRDeviceName;
  irWidth = _defaultIRWidth;
  irHeight = _defaultIRHeight;
  irFpsNumerator = _defaultIRFPSNumerator;
  irFpsDenominator = _defaultIRFPSDenominator;
  preProcess = _defaultPreprocCfg;
  safetyDetection = _defaultSafetyDetCfg;
  safetyClassifier = _defaultSafetyClassCfg;
  emissionsDetection = _defaultEmissionsDetCfg;
  emissionsClassifier = _defaultEmissionsClassCfg;
  quantification = _defaultQuantificationCfg;
  inhibition = _defaultInhibitionCfg;
  postProcess = _defaultPostprocCfg;
  renderer = _defaultRendererCfg;
  motionMask = _defaultMotionMaskCfg;
  visQualityEstimation = _defaultVisQalEstCfg;
  sensorUpdInterval = _defaultSensorUpdInterval;
  maxWarmupTime = _defaultMaxWarmupTime;
  minNUCInterval = _defaultMinNUCInterval;
  minEmissionMapInterval = _defaultMinEmissionMapInterval;
  safetyCooldownInterval = _defaultSafetyCooldownInterval;
  maxSavedMeteorologyInfo = _defaultMaxSavedMeteorologyInfo;
  maxSavedEvents = _defaultMaxSavedEvents;
  maxEventLength = _defaultMaxEventLength;
  pauseRecordingLength = _defaultPauseRecordingLength;
  maxSavedEmissionImages = _defaultMaxSavedEmissionImages;
  alarmDelay = _defaultAlarmDelay;
  description = _defaultDescription;
  sensorsCalibPath = _defaultSensorsCalibPath;
  badPixelsMapFile = _defaultBadPixelsMapFile;
  hotSpotsMaskFile = _defaultHotSpotsMaskFile;
  faTrigger = _defaultFATrigger;
  faMomentaryThresh = _defaultFAMomentaryThresh;
  faOverallThresh = _defaultFAOverallThresh;
  faDuration = _defaultFADuration;
  meteorologySampleInterval = _defaultMeteorologySampleInterval;
  enableVideoInAccumulationEvents = _defaultEnableVideoInAccumulationEvents;
  targetPixelSaveInterval = _defaultTargetPixelSaveInterval;
}

}  // namespace Quelda
