// The main program's configuration: defaults, the configuration file's values and the
// algorithm records, read once and shared by reference with every part of the program.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "quelda/core/AlgoConfig.hpp"
#include "quelda/core/SharedValue.hpp"

struct cfg_t;

namespace Quelda {

// Built from the configuration file over the defaults below. A missing, unreadable or
// malformed file leaves every default in force (logged, never fatal). Members that the Web
// UI or an algorithm object changes while the program runs are shared values, so every
// reader sees the change at once.
class Config {
public:
  enum faTrigger_t : std::uint32_t {
    FA_TRIGGER_OFF = 0,
    FA_TRIGGER_MOMENTARY = 1,  // alarm when the momentary flow estimate exceeds faMomentaryThresh
    FA_TRIGGER_OVERALL = 2,    // alarm when the overall flow estimate exceeds faOverallThresh
  };

  explicit Config(std::string const& path);

  // Copies every default into the members.
  void setDefaults();

  // The parser's error callback: logs the message, cut to 256 characters, at ERROR.
  static void logParseError(cfg_t* cfg, char const* format, va_list args);

  // The check of the command line's "-C": 0 when `path` was read and parsed and no value is
  // refused (each refused value logged at ERROR), -2 otherwise.
  static int check(std::string const& path);

  // Values the IR pipeline's algorithm objects refuse at construction, one line each naming
  // the key ("NumThresholdFrames = 1: ..."); empty when every value is accepted.
  std::vector<std::string> refusedValues() const;

  std::string videoPlatformName;
  std::string irCamSerialPort;
  std::string psocSerialPort;
  std::string configuredStoragePath;
  std::string visDeviceName;
  std::uint32_t visWidth;
  std::uint32_t visHeight;
  std::uint32_t visFpsNumerator;
  std::uint32_t visFpsDenominator;
  std::string irDeviceName;
  std::uint32_t irWidth;
  std::uint32_t irHeight;
  std::uint32_t irFpsNumerator;
  std::uint32_t irFpsDenominator;
  Algo::PreProcessConfig preProcess;
  Algo::DetectionConfig safetyDetection;
  Algo::SafetyClassifierConfig safetyClassifier;
  Algo::DetectionConfig emissionsDetection;
  Algo::EmissionsClassifierConfig emissionsClassifier;
  Algo::QuantificationConfig quantification;
  Algo::InhibitionConfig inhibition;
  Algo::PostProcessConfig postProcess;
  Algo::RendererConfig renderer;
  Algo::MotionMaskConfig motionMask;
  Algo::VISQualityEstimationConfig visQualityEstimation;
  std::uint32_t sensorUpdInterval;       // microseconds
  std::uint32_t maxWarmupTime;           // seconds
  std::uint32_t minNUCInterval;          // seconds
  std::uint32_t minEmissionMapInterval;  // seconds
  std::uint32_t safetyCooldownInterval;
  std::uint32_t maxSavedMeteorologyInfo;
  std::uint32_t maxSavedEvents;
  std::uint32_t maxEventLength;
  std::uint32_t pauseRecordingLength;
  std::uint32_t maxSavedEmissionImages;
  SharedValue<std::uint32_t> alarmDelay;  // seconds; set by the Web UI
  std::string description;
  std::string sensorsCalibPath;
  std::string badPixelsMapFile;
  std::string hotSpotsMaskFile;
  SharedValue<faTrigger_t> faTrigger;  // the emissions alarm, set by the Web UI
  SharedValue<float> faMomentaryThresh;
  SharedValue<float> faOverallThresh;
  SharedValue<std::uint32_t> faDuration;    // seconds
  std::uint32_t meteorologySampleInterval;  // seconds
  bool enableVideoInAccumulationEvents;
  std::uint32_t targetPixelSaveInterval;
  bool loaded;       // construction finished, whatever the outcome
  bool parseFailed;  // the file could not be opened or parsed: defaults in force

  static std::string const _defaultVideoPlatformName;
  static std::string const _defaultIRCamSerialPort;
  static std::string const _defaultPSoCSerialPort;
  static std::string const _defaultStoragePath;
  static std::string const _defaultVISDeviceName;
  static constexpr std::uint32_t _defaultVISWidth = 960;
  static constexpr std::uint32_t _defaultVISHeight = 540;
  static constexpr std::uint32_t _defaultVISFPSNumerator = 1;
  static constexpr std::uint32_t _defaultVISFPSDenominator = 15;
  static std::string const _defaultIRDeviceName;
  static constexpr std::uint32_t _defaultIRWidth = 320;
  static constexpr std::uint32_t _defaultIRHeight = 240;
  static constexpr std::uint32_t _defaultIRFPSNumerator = 1;
  static constexpr std::uint32_t _defaultIRFPSDenominator = 9;
  static Algo::PreProcessConfig const _defaultPreprocCfg;
  static Algo::DetectionConfig const _defaultSafetyDetCfg;
  static Algo::SafetyClassifierConfig const _defaultSafetyClassCfg;
  static Algo::DetectionConfig const _defaultEmissionsDetCfg;
  static Algo::EmissionsClassifierConfig const _defaultEmissionsClassCfg;
  static Algo::QuantificationConfig const _defaultQuantificationCfg;
  static Algo::InhibitionConfig const _defaultInhibitionCfg;
  static Algo::PostProcessConfig const _defaultPostprocCfg;
  static Algo::RendererConfig const _defaultRendererCfg;
  static Algo::MotionMaskConfig const _defaultMotionMaskCfg;
  static Algo::VISQualityEstimationConfig const _defaultVisQalEstCfg;
  static constexpr std::uint32_t _defaultSensorUpdInterval = 2000000;
  static constexpr std::uint32_t _defaultMaxWarmupTime = 1800;
  static constexpr std::uint32_t _defaultMinNUCInterval = 300;
  static constexpr std::uint32_t _defaultMinEmissionMapInterval = 3600;
  static constexpr std::uint32_t _defaultSafetyCooldownInterval = 36;
  static constexpr std::uint32_t _defaultMaxSavedMeteorologyInfo = 2400;
  static constexpr std::uint32_t _defaultMaxSavedEvents = 20;
  static constexpr std::uint32_t _defaultMaxEventLength = 20;
  static constexpr std::uint32_t _defaultPauseRecordingLength = 60;
  static constexpr std::uint32_t _defaultMaxSavedEmissionImages = 2400;
  static constexpr std::uint32_t _defaultAlarmDelay = 4;
  static std::string const _defaultDescription;
  static std::string const _defaultSensorsCalibPath;
  static std::string const _defaultBadPixelsMapFile;
  static std::string const _defaultHotSpotsMaskFile;
  static constexpr faTrigger_t _defaultFATrigger = FA_TRIGGER_OFF;
  static constexpr float _defaultFAMomentaryThresh = 150.0f;
  static constexpr float _defaultFAOverallThresh = 50.0f;
  static constexpr std::uint32_t _defaultFADuration = 5;
  static constexpr std::uint32_t _defaultMeteorologySampleInterval = 3600;
  static constexpr bool _defaultEnableVideoInAccumulationEvents = false;
  static constexpr std::uint32_t _defaultTargetPixelSaveInterval = 5;
};

}  // namespace Quelda
