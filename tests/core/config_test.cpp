// Configuration: every key's default and member, the value rules, "@include", malformed
// files that leave the defaults in force, and the parser's messages in the log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "loguru.hpp"
#include "named_case.hpp"
#include "quelda/core/Config.hpp"

namespace {

using core_tests::caseName;

using Quelda::Config;

// The text() overloads turn each member type used in the key table into a string, so a single
// getter signature and a single string comparison serve strings, flags, numbers and the trigger
// enum alike. The static type of the member picks the overload.
std::string text(std::string const& s) {
  return s;
}
// Spells a flag as the table's files do, so a value such as "false" serves both as file content
// and as expected text.
std::string text(bool b) {
  return b ? "true" : "false";
}
std::string text(float f) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.7g", static_cast<double>(f));
  return buffer;
}
std::string text(std::uint32_t u) {
  return std::to_string(u);
}
// The file gives the trigger as an integer, so the enum is compared by its number: 2 prints as
// "2".
std::string text(Config::faTrigger_t t) {
  return std::to_string(static_cast<unsigned>(t));
}
// Reads the held value once with load() and hands it to the overload for its type. Overloads for
// built-in types have to be declared above this template, because the nested call does not find
// ones declared later.
template <typename T>
std::string text(Quelda::SharedValue<T> const& v) {
  return text(v.load());
}

using Getter = std::string (*)(Config const&);
// A lambda without captures converts to the plain function pointer Getter. The argument may be a
// nested path such as quantification.workDistance, since it is pasted after "c.".
#define MEMBER(expr) [](Config const& c) { return text(c.expr); }

// One key of the file: where it lives, the member(s) it fills, its default and a value to set.
struct Key {
  char const* section;  // "" at the top level
  char const* key;
  // Reads the member(s) from a finished Config as text; the IFOV row joins two members with a
  // comma.
  Getter get;
  // Written just as text() prints it, so strings stand without quotes and numbers in %.7g form.
  char const* def;
  // Has to differ from the default, or the per-key test could not tell a key that was read from
  // one that was ignored.
  char const* value;               // as written in the file
  // Needed where one key fills two members: IFOV is written as 0.004 but read back as
  // "0.004,0.004".
  char const* expected = nullptr;  // what the member then holds, when not `value` unquoted

  // The section is part of the id because key names repeat: TSTDPeriod occurs in three sections
  // and Width in both cameras. Top-level keys are just the bare name.
  std::string id() const { return *section ? std::string(section) + "/" + key : std::string(key); }
  // An explicit expected text wins. Otherwise one pair of surrounding quotes is cut off: "Other"
  // with its quotes is 7 characters, and substr(1, 5) leaves the 5 between them. Escapes inside
  // the quotes are not decoded, so table values should not use them.
  std::string expectedAfterSet() const {
    if (expected) return expected;
    std::string v = value;
    if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
    return v;
  }
};

// The expected defaults are written here independently of the program's own tables.
std::vector<Key> const kKeys = {
    {"", "VideoPlatformName", MEMBER(videoPlatformName), "V4L2", "\"Other\""},
    {"", "IRCamSerialPort", MEMBER(irCamSerialPort), "/dev/ttyTHS2", "\"/dev/ttyS5\""},
    {"", "PSoCSerialPort", MEMBER(psocSerialPort), "/dev/ttyTHS0", "\"/dev/ttyS6\""},
    {"", "StoragePath", MEMBER(configuredStoragePath), "/tmp", "\"Detect\""},
    {"", "SensorUpdInterval", MEMBER(sensorUpdInterval), "2000000", "500000"},
    {"", "MaxSavedMeteorologyInfo", MEMBER(maxSavedMeteorologyInfo), "2400", "12"},
    {"", "MaxSavedEmissionImages", MEMBER(maxSavedEmissionImages), "2400", "13"},
    {"", "AlarmDelay", MEMBER(alarmDelay), "4", "10"},
    {"", "WorkDistance", MEMBER(quantification.workDistance), "20", "35.5"},
    {"", "ROICentX", MEMBER(inhibition.roiCentX), "120", "300"},
    {"", "ROICentY", MEMBER(inhibition.roiCentY), "80", "200"},
    {"", "EnableInhibitTest", MEMBER(inhibition.enableInhibitTest), "true", "false"},
    {"", "EmissionsMaxAccDuration", MEMBER(postProcess.emissionsMaxAccDuration), "60", "90"},
    {"", "EnableMovementMask", MEMBER(motionMask.enableMovementMask), "true", "false"},
    {"", "MotionMaskSensitivity", MEMBER(motionMask.sensitivity), "1", "2"},
    {"", "WarningDetectionThresh", MEMBER(postProcess.warningDetectionThresh), "50", "55.5"},
    {"", "AlarmDetectionMultiplier", MEMBER(postProcess.alarmDetectionMultiplier), "2", "3.5"},
    {"", "WarningCloudDiameter", MEMBER(postProcess.warningCloudDiameter), "400", "410"},
    {"", "AlarmCloudDiameter", MEMBER(postProcess.alarmCloudDiameter), "250", "260"},
    {"", "Description", MEMBER(description), "Default Quelda Parameters 39 norm", "\"Site 7\""},
    {"", "MaxWarmupTime", MEMBER(maxWarmupTime), "1800", "600"},
    {"", "MinNUCInterval", MEMBER(minNUCInterval), "300", "301"},
    {"", "MinEmissionMapInterval", MEMBER(minEmissionMapInterval), "3600", "1200"},
    {"", "SafetyCooldownInterval", MEMBER(safetyCooldownInterval), "36", "37"},
    {"", "MaxSavedEvents", MEMBER(maxSavedEvents), "20", "21"},
    {"", "MaxEventLength", MEMBER(maxEventLength), "20", "22"},
    {"", "PauseRecordingLength", MEMBER(pauseRecordingLength), "60", "61"},
    {"", "EnableIRFrameStatsLogging", MEMBER(preProcess.enableIRFrameStatsLogging), "false", "true"},
    {"", "MeteorologySampleInterval", MEMBER(meteorologySampleInterval), "3600", "60"},
    {"", "EnableVideoInAccumulationEvents", MEMBER(enableVideoInAccumulationEvents), "false", "true"},
    {"", "TargetPixelSaveInterval", MEMBER(targetPixelSaveInterval), "5", "0"},
    {"Calibration", "SensorsCalibPath", MEMBER(sensorsCalibPath), "/etc/ondralabs/calib/sensors_calib.bin",
     "\"/c/s.bin\""},
    {"Calibration", "TCompFitCoeffsFile", MEMBER(preProcess.tcompFitCoeffsFile),
     "/etc/ondralabs/calib/matrix_tcomp_fit.bin", "\"/c/t.bin\""},
    {"Calibration", "DLToTempFitCoeffsFile", MEMBER(preProcess.dlToTempFitCoeffsFile),
     "/etc/ondralabs/calib/matrix_surface_fit.bin", "\"/c/d.bin\""},
    {"Calibration", "DLNormalizeCoeffsFile", MEMBER(preProcess.dlNormalizeCoeffsFile),
     "/etc/ondralabs/calib/fit_temp.bin", "\"/c/n.bin\""},
    {"Calibration", "BandsTransformFile", MEMBER(preProcess.bandsTransformFile),
     "/etc/ondralabs/calib/reg_mat.bin", "\"/c/b.bin\""},
    {"Calibration", "FitGrCoeffsFile", MEMBER(quantification.fitGrCoeffsFile),
     "/etc/ondralabs/calib/exp_fit.bin", "\"/c/f.bin\""},
    {"Calibration", "TransAtmoCoeffsFile", MEMBER(quantification.transAtmoCoeffsFile),
     "/etc/ondralabs/calib/atmo_para.bin", "\"/c/a.bin\""},
    {"Calibration", "CurveFitsCoeffsFile", MEMBER(quantification.curveFitsCoeffsFile),
     "/etc/ondralabs/calib/fit_planck.bin", "\"/c/p.bin\""},
    {"Calibration", "BadPixelsMapFile", MEMBER(badPixelsMapFile), "/etc/ondralabs/calib/black_mask.bin",
     "\"/c/m.bin\""},
    {"Calibration", "VISRegFile", MEMBER(renderer.visRegFile), "/etc/ondralabs/calib/Reg_mat_vis.bin",
     "\"/c/v.bin\""},
    {"Calibration", "InnerRectFile", MEMBER(renderer.innerRectFile),
     "/etc/ondralabs/calib/inner_rectangle_points.bin", "\"/c/i.bin\""},
    {"VISCamera", "DeviceName", MEMBER(visDeviceName), "See3CAM_CU20", "\"OtherCam\""},
    {"VISCamera", "Width", MEMBER(visWidth), "960", "1280"},
    {"VISCamera", "Height", MEMBER(visHeight), "540", "720"},
    {"VISCamera", "FPSNumerator", MEMBER(visFpsNumerator), "1", "2"},
    {"VISCamera", "FPSDenominator", MEMBER(visFpsDenominator), "15", "30"},
    {"IRCamera", "DeviceName", MEMBER(irDeviceName), "DRS", "\"Core2\""},
    {"IRCamera", "Width", MEMBER(irWidth), "320", "640"},
    {"IRCamera", "Height", MEMBER(irHeight), "240", "480"},
    {"IRCamera", "FPSNumerator", MEMBER(irFpsNumerator), "1", "3"},
    {"IRCamera", "FPSDenominator", MEMBER(irFpsDenominator), "9", "27"},
    // The field of view feeds the emissions classifier and the post-processing alike.
    {"IRCamera", "IFOV",
     [](Config const& c) { return text(c.emissionsClassifier.ifov) + "," + text(c.postProcess.ifov); },
     "0.005,0.005", "0.004", "0.004,0.004"},
    {"RenderParams", "ResWidth", MEMBER(renderer.resWidth), "800", "1024"},
    {"RenderParams", "ResHeight", MEMBER(renderer.resHeight), "600", "768"},
    {"RenderParams", "RotateVIS180", MEMBER(renderer.rotateVIS180), "false", "true"},
    {"RenderParams", "EnableBlueMaskOverlay", MEMBER(renderer.enableBlueMaskOverlay), "false", "true"},
    {"RenderParams", "EnableHotspotsOverlay", MEMBER(renderer.enableHotspotsOverlay), "false", "true"},
    {"RenderParams", "ShowEmissionsOverlay", MEMBER(renderer.showEmissionsOverlay), "false", "true"},
    {"PreProcParams", "NumFramesForDLShutter", MEMBER(preProcess.numFramesForDLShutter), "18", "24"},
    {"PreProcParams", "ThresholdForSNR", MEMBER(preProcess.thresholdForSNR), "6", "6.5"},
    {"PreProcParams", "ThresholdFocusRatio", MEMBER(preProcess.thresholdFocusRatio), "1.2", "1.3"},
    {"HotSpotsDetectParams", "HotspotThreshTemp", MEMBER(preProcess.hotspotThreshTemp), "100", "120.5"},
    {"SafetyDetectParams", "TSTDPeriod", MEMBER(safetyDetection.tstdPeriod), "16", "17"},
    {"SafetyDetectParams", "TMeanPeriod", MEMBER(safetyDetection.tmeanPeriod), "16", "18"},
    {"SafetyDetectParams", "DetectionThreshold", MEMBER(safetyClassifier.detectionThreshold), "2.5", "2.75"},
    {"SafetyDetectParams", "SigFilterSWin", MEMBER(safetyClassifier.sigFilterSWin), "9", "5"},
    {"SafetyDetectParams", "SigFilterLWin", MEMBER(safetyClassifier.sigFilterLWin), "15", "13"},
    {"SafetyDetectParams", "LowDetectionThresh", MEMBER(postProcess.lowDetectionThresh), "50", "51"},
    {"SafetyDetectParams", "HighDetectionThresh", MEMBER(postProcess.highDetectionThresh), "100", "101"},
    {"SafetyDetectParams", "LowThreatCloudSizeWidth", MEMBER(postProcess.lowThreatCloudSizeWidth), "400",
     "401"},
    {"SafetyDetectParams", "LowThreatCloudSizeHeight", MEMBER(postProcess.lowThreatCloudSizeHeight), "400",
     "402"},
    {"SafetyDetectParams", "LowThreatValidThresh", MEMBER(postProcess.lowThreatValidThresh), "0.3", "0.31"},
    {"SafetyDetectParams", "LowThreatDetectionThresh", MEMBER(postProcess.lowThreatDetectionThresh), "0.3",
     "0.32"},
    {"SafetyDetectParams", "HighThreatCloudSizeWidth", MEMBER(postProcess.highThreatCloudSizeWidth), "250",
     "251"},
    {"SafetyDetectParams", "HighThreatCloudSizeHeight", MEMBER(postProcess.highThreatCloudSizeHeight), "250",
     "252"},
    {"SafetyDetectParams", "HighThreatValidThresh", MEMBER(postProcess.highThreatValidThresh), "0.3", "0.33"},
    {"SafetyDetectParams", "HighThreatDetectionThresh", MEMBER(postProcess.highThreatDetectionThresh), "0.3",
     "0.34"},
    {"EmissionsDetectParams", "TSTDPeriod", MEMBER(emissionsDetection.tstdPeriod), "24", "25"},
    {"EmissionsDetectParams", "TMeanPeriod", MEMBER(emissionsDetection.tmeanPeriod), "24", "26"},
    {"EmissionsDetectParams", "NumThresholdFrames", MEMBER(emissionsClassifier.numThresholdFrames), "60",
     "61"},
    {"EmissionsDetectParams", "MinPathConcentration", MEMBER(emissionsClassifier.minPathConcentration), "20",
     "21"},
    {"EmissionsDetectParams", "MaxPathConcentration", MEMBER(emissionsClassifier.maxPathConcentration),
     "2560", "2048"},
    {"EmissionsDetectParams", "LELmTMeanPeriod", MEMBER(emissionsClassifier.lelmTMeanPeriod), "10", "11"},
    {"EmissionsDetectParams", "LELmToPPMFactor", MEMBER(emissionsClassifier.lelmToPPMFactor), "500", "501"},
    {"EmissionsDetectParams", "PPMAccumulationPeriod", MEMBER(emissionsClassifier.ppmAccumulationPeriod), "9",
     "10"},
    {"EmissionsDetectParams", "MoleToLiterFactor", MEMBER(emissionsClassifier.moleToLiterFactor), "7.7e-05",
     "8e-05"},
    {"EmissionsDetectParams", "FactorOfDeviation", MEMBER(emissionsClassifier.factorOfDeviation), "4.5",
     "4.25"},
    {"EmissionsDetectParams", "EmissionsTSumPeriod", MEMBER(postProcess.emissionsTSumPeriod), "40", "41"},
    {"EmissionsDetectParams", "EmissionsLowClampThresh", MEMBER(postProcess.emissionsLowClampThresh), "0.3",
     "0.25"},
    {"EmissionsDetectParams", "EmissionsHighClampThresh", MEMBER(postProcess.emissionsHighClampThresh), "0.7",
     "0.75"},
    {"QuantifyParams", "EMSAir", MEMBER(quantification.emsAir), "1", "0.9"},
    {"QuantifyParams", "EMSBackground", MEMBER(quantification.emsBackground), "1", "0.95"},
    {"InhibitParams", "ROIWidth", MEMBER(inhibition.roiWidth), "3", "5"},
    {"InhibitParams", "ROIHeight", MEMBER(inhibition.roiHeight), "3", "7"},
    {"InhibitParams", "TestMethod", MEMBER(inhibition.testMethod), "DistOfMean", "\"Precentile\""},
    {"InhibitParams", "TestInterval", MEMBER(inhibition.testInterval), "20", "21"},
    {"InhibitParams", "ROIThresh", MEMBER(inhibition.roiThresh), "0.23", "0.24"},
    {"InhibitParams", "LowThreshTAmb", MEMBER(inhibition.lowThreshTAmb), "2", "2.25"},
    {"InhibitParams", "HighThreshTAmb", MEMBER(inhibition.highThreshTAmb), "2.5", "2.75"},
    {"InhibitParams", "MidOpTemp", MEMBER(inhibition.midOpTemp), "30", "31"},
    {"InhibitParams", "MaxDiffOpTemp", MEMBER(inhibition.maxDiffOpTemp), "150", "151"},
    {"MotionMaskParams", "MotionThreshold", MEMBER(motionMask.motionThreshold), "1.5", "1.75"},
    {"MotionMaskParams", "TSTDPeriod", MEMBER(motionMask.tstdPeriod), "16", "19"},
    {"MotionMaskParams", "TMeanPeriod", MEMBER(motionMask.tmeanPeriod), "3", "4"},
    {"MotionMaskParams", "SigFilterSWin", MEMBER(motionMask.sigFilterSWin), "7", "8"},
    {"MotionMaskParams", "SigFilterLWin", MEMBER(motionMask.sigFilterLWin), "11", "12"},
    {"MotionMaskParams", "MotionThresholdLow", MEMBER(motionMask.motionThresholdLow), "2.5", "3"},
    {"MotionMaskParams", "MotionThresholdNormal", MEMBER(motionMask.motionThresholdNormal), "1.5", "1.25"},
    {"MotionMaskParams", "MotionThresholdHigh", MEMBER(motionMask.motionThresholdHigh), "0.8", "0.7"},
    {"MotionMaskParams", "MotionThresholdVeryHigh", MEMBER(motionMask.motionThresholdVeryHigh), "0.1", "0.2"},
    {"EmissionsAlarmParams", "FATrigger", MEMBER(faTrigger), "0", "2"},
    {"EmissionsAlarmParams", "FAMomentaryThresh", MEMBER(faMomentaryThresh), "150", "160"},
    {"EmissionsAlarmParams", "FAOverallThresh", MEMBER(faOverallThresh), "50", "60"},
    {"EmissionsAlarmParams", "FADuration", MEMBER(faDuration), "5", "6"},
    {"HotSpotsMasking", "HotSpotsMaskFile", MEMBER(hotSpotsMaskFile),
     "/etc/ondralabs/optional/hot_spots_mask.bin", "\"/o/h.bin\""},
    {"VISQualityEstimationParams", "MedianDiscriminationThresh",
     MEMBER(visQualityEstimation.medianDiscriminationThresh), "25", "26"},
    {"VISQualityEstimationParams", "MedianValidationThresh",
     MEMBER(visQualityEstimation.medianValidationThresh), "29", "30"},
    {"VISQualityEstimationParams", "STDevDiscriminationThresh",
     MEMBER(visQualityEstimation.stdevDiscriminationThresh), "11", "12"},
    {"VISQualityEstimationParams", "STDevValidationThresh",
     MEMBER(visQualityEstimation.stdevValidationThresh), "15", "16"},
    {"VISQualityEstimationParams", "BrightImageThresh", MEMBER(visQualityEstimation.brightImageThresh), "65",
     "66"},
    {"VISQualityEstimationParams", "DarkImageThresh", MEMBER(visQualityEstimation.darkImageThresh), "65",
     "64"},
    {"VISQualityEstimationParams", "SaturationMargin", MEMBER(visQualityEstimation.saturationMargin), "20",
     "21"},
    {"VISQualityEstimationParams", "EstimationInterval", MEMBER(visQualityEstimation.estimationInterval),
     "900", "901"},
};

// GoogleTest finds this by argument-dependent lookup and names a failing row by its id rather than
// dumping the bytes of the struct.
void PrintTo(Key const& k, std::ostream* os) {
  *os << k.id();
}

// Log lines captured while a configuration is built.
struct LogCapture {
  // Registers this object's address as the callback's user data, so the object must stay where it
  // is while registered. Verbosity 9 lets everything from errors down to detailed messages
  // through. The id is fixed, so keep one capture alive at a time.
  LogCapture() { loguru::add_callback("config-test", &LogCapture::record, this, 9); }
  // The destructor body runs before the members are destroyed, so the callback is unregistered
  // while the mutex and the lines still exist.
  ~LogCapture() { loguru::remove_callback("config-test"); }
  // A copy would not be registered itself, yet its destructor would remove the original's
  // callback.
  LogCapture(LogCapture const&) = delete;
  LogCapture& operator=(LogCapture const&) = delete;

  // Static because loguru takes a plain function pointer; the instance comes back through the user
  // data given at registration.
  static void record(void* self, loguru::Message const& m) {
    auto* capture = static_cast<LogCapture*>(self);
    // Serialises appends in case several threads log. at() and has() read without this lock, so
    // call them when nothing is logging any more, as the tests do after the constructor has
    // returned.
    std::lock_guard<std::mutex> lock(capture->mutex);
    // Stores the bare message without loguru's preamble of time and place, which is what allows
    // comparison with exact texts. The string copy outlives the logger's own buffer.
    capture->lines.emplace_back(m.verbosity, m.message);
  }
  // Matches the verbosity exactly, not "this severe or worse": a query for warnings leaves errors
  // out. The order of arrival is kept, and callers compare against it.
  std::vector<std::string> at(int verbosity) const {
    std::vector<std::string> result;
    for (auto const& [v, message] : lines)
      if (v == verbosity) result.push_back(message);
    return result;
  }
  // Compares whole lines at whatever verbosity; a partial text does not match.
  bool has(std::string const& message) const {
    for (auto const& line : lines)
      if (line.second == message) return true;
    return false;
  }

  std::mutex mutex;
  std::vector<std::pair<int, std::string>> lines;
};

// Gives each test a temporary folder of its own, a way to put files there, and a check of all
// table keys against their defaults. The parameterized suites below derive from it.
class ConfigFiles : public ::testing::Test {
protected:
  void SetUp() override {
    // Many cases provoke errors on purpose, so the console is silenced. Registered callbacks still
    // receive the messages, because loguru keeps a separate verbosity for them.
    loguru::g_stderr_verbosity = loguru::Verbosity_OFF;
    // A writable array, since mkdtemp replaces the X characters in place with the name it chose.
    char pattern[] = "/tmp/core-config-XXXXXX";
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test writes to paths
    // built from an empty folder name.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Writes `content` with every "{dir}" replaced by the test's folder; returns the path.
  std::string write(std::string const& name, std::string content) {
    // The folder's name is known only at run time, so include lines carry a placeholder. Each
    // round replaces the 5 characters of "{dir}" and searches again from the start; this ends
    // because the folder name does not itself contain the placeholder.
    for (auto at = content.find("{dir}"); at != std::string::npos; at = content.find("{dir}"))
      content.replace(at, 5, dir);
    std::string const path = dir + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed on for parsing.
    std::ofstream(path) << content;
    return path;
  }

  // Every key holds its default except those in `changed` (id, expected text).
  static void expectMembers(Config const& c,
                            std::vector<std::pair<std::string, std::string>> const& changed) {
    // Goes through the whole table each time, so a value that lands in the wrong member shows up
    // as a second mismatch besides the missing one.
    for (Key const& k : kKeys) {
      std::string expected = k.def;
      // The last entry with a matching id wins. An id that matches no row has no effect, so spell
      // it as Key::id() does, for example "VISCamera/Width".
      for (auto const& [id, value] : changed)
        if (id == k.id()) expected = value;
      // A non-fatal check, so one run lists all wrong members, each with its id.
      EXPECT_EQ(k.get(c), expected) << k.id();
    }
    // Not keys of the file: fixed.
    EXPECT_EQ(c.preProcess.probeX, 120u);
    EXPECT_EQ(c.preProcess.probeY, 10u);
  }

  // Absolute and without a trailing slash; write() and the tests add the separator.
  std::string dir;
};

// --- Every key: a file that sets only that key changes only its member(s). ---

class EveryKey : public ConfigFiles, public ::testing::WithParamInterface<Key> {};

TEST_P(EveryKey, SettingItChangesOnlyItsMember) {
  Key const& k = GetParam();
  // Builds the smallest file that sets the key: "AlarmDelay = 10" at the top level.
  std::string line = std::string(k.key) + " = " + k.value + "\n";
  // For a key in a section the same line is wrapped, giving "VISCamera {", "  Width = 1280" and
  // "}" on three lines.
  if (*k.section) line = std::string(k.section) + " {\n  " + line + "}\n";
  // Has to exist before the Config, because the constructor does the parsing and logs while doing
  // so.
  LogCapture log;
  Config const c(write("one.conf", line));
  EXPECT_TRUE(c.loaded);
  EXPECT_FALSE(c.parseFailed);
  // Falling back to the defaults is announced by warnings, so an empty list confirms that the file
  // was accepted.
  EXPECT_TRUE(log.at(loguru::Verbosity_WARNING).empty());
  expectMembers(c, {{k.id(), k.expectedAfterSet()}});
}

// The id cannot serve as the test name, because GoogleTest accepts only letters, digits and
// underscores and the id may hold a slash. The names become "VISCamera_Width" or "Top_AlarmDelay".
INSTANTIATE_TEST_SUITE_P(Keys, EveryKey, ::testing::ValuesIn(kKeys), [](auto const& param) {
  return std::string(*param.param.section ? param.param.section : "Top") + "_" + param.param.key;
});

TEST(ConfigKeys, TableCoversEveryKeyOnce) {
  // 124 keys in all; a duplicate id would hide a key from the per-key test.
  std::vector<std::string> ids;
  // Sorting puts equal ids next to each other, so adjacent_find reaching the end means there are
  // no duplicates.
  for (Key const& k : kKeys) ids.push_back(k.id());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  // Adding or removing a row requires changing this number too.
  EXPECT_EQ(ids.size(), 124u);
}

// --- Whole files: missing, empty, partial, malformed, included, and the value rules. ---

struct ParseCase {
  char const* name;
  // An empty list stands for a file that does not exist. Further files are written alongside the
  // first so that it can include them.
  std::vector<std::pair<std::string, std::string>> files;  // name, content; the first is parsed
  // Also decides what Config::check has to return for the same path: -2 when true, 0 when false.
  bool parseFailed;
  // Compared as a whole list, so an extra warning fails the case just as a missing one does.
  std::vector<std::string> warnings;  // every WARNING line, in order
  // An empty string is found in whatever line there is, so it demands some ERROR line without
  // fixing its wording; nullptr demands that there be none. A missing file uses nullptr: it is
  // reported by warnings alone.
  char const* error;                  // part of an ERROR line, or nullptr when none is logged
  // Members not listed must hold their defaults. For a file that fails to parse the list is empty,
  // which proves that keys read before the error were rolled back as well.
  std::vector<std::pair<std::string, std::string>> changed;  // key id, expected member text
};
PRINT_CASE_BY_NAME(ParseCase)

std::vector<std::string> const kUnreadable = {"Unable to open configuration file!",
                                              "Reverting to default configuration..."};
// The first line tells a file that was opened but rejected from one that could not be opened; the
// second is the same in both lists.
std::vector<std::string> const kMalformed = {"Encountered errors while parsing configuration file!",
                                             "Reverting to default configuration..."};

// Values out of range do not fail the parse. A sensitivity from 0 to 3 is kept, while 4 and -1
// give the default 1; a trigger of 5 or -1 gives the default 0. 4294967297 is 2^32 + 1, so its low
// 32 bits leave 1, and 1e-50 lies below the smallest single-precision number and becomes 0.
std::vector<ParseCase> const kParseCases = {
    {"NoFile", {}, true, kUnreadable, nullptr, {}},
    {"EmptyFile", {{"main.conf", ""}}, false, {}, nullptr, {}},
    {"CommentsOnly", {{"main.conf", "# nothing set here\n\n"}}, false, {}, nullptr, {}},
    {"OnlyAlarmDelay", {{"main.conf", "AlarmDelay = 10\n"}}, false, {}, nullptr, {{"AlarmDelay", "10"}}},
    {"FewKeys",
     {{"main.conf",
       "AlarmDelay = 10\nVISCamera {\n  Width = 1280\n}\nDescription = \"site 7\"\n"
       "SafetyDetectParams { LowThreatValidThresh = 0.5 }\n"}},
     false,
     {},
     nullptr,
     {{"AlarmDelay", "10"},
      {"VISCamera/Width", "1280"},
      {"Description", "site 7"},
      {"SafetyDetectParams/LowThreatValidThresh", "0.5"}}},
    // One wrong key spoils the whole file, the correctly spelt keys included.
    {"MisspeltKey", {{"main.conf", "AlarmDelay = 10\nAlarmDelai = 3\n"}}, true, kMalformed, "AlarmDelai", {}},
    {"MisspeltKeyInSection",
     {{"main.conf", "AlarmDelay = 10\nSafetyDetectParams { TSTDPerod = 3 }\n"}},
     true,
     kMalformed,
     "TSTDPerod",
     {}},
    {"KeyInWrongSection", {{"main.conf", "VISCamera { IFOV = 0.004 }\n"}}, true, kMalformed, "IFOV", {}},
    {"UnknownSection", {{"main.conf", "Extras { A = 1 }\n"}}, true, kMalformed, "Extras", {}},
    {"SyntaxError",
     {{"main.conf", "AlarmDelay = 10\nVISCamera { Width = = 1280 }\n"}},
     true,
     kMalformed,
     "",
     {}},
    {"WrongType", {{"main.conf", "AlarmDelay = soon\n"}}, true, kMalformed, "AlarmDelay", {}},
    {"IncludeAtTopLevel",
     {{"main.conf", "@include(\"{dir}/extra.conf\")\nAlarmDelay = 9\n"},
      {"extra.conf", "MaxSavedEvents = 33\n"}},
     false,
     {},
     nullptr,
     {{"AlarmDelay", "9"}, {"MaxSavedEvents", "33"}}},
    {"IncludeInSection",
     {{"main.conf", "InhibitParams {\n  @include(\"{dir}/inhibit.conf\")\n}\n"},
      {"inhibit.conf", "ROIWidth = 5\nTestMethod = \"Precentile\"\n"}},
     false,
     {},
     nullptr,
     {{"InhibitParams/ROIWidth", "5"}, {"InhibitParams/TestMethod", "Precentile"}}},
    {"IncludeWhereNotOffered",
     {{"main.conf", "VISCamera { @include(\"{dir}/vis.conf\") }\n"}, {"vis.conf", "Width = 1280\n"}},
     true,
     kMalformed,
     "@include",
     {}},
    {"IncludeOfMissingFile", {{"main.conf", "@include(\"{dir}/missing.conf\")\n"}}, true, kMalformed, "", {}},
    // The parser's scanner would end the process on a folder and read a device forever.
    {"IncludeOfFolder", {{"main.conf", "@include(\"{dir}\")\nAlarmDelay = 9\n"}}, true, kMalformed, "not a regular file", {}},
    {"IncludeOfDevice", {{"main.conf", "@include(\"/dev/zero\")\n"}}, true, kMalformed, "not a regular file", {}},
    {"IncludedFileMalformed",
     {{"main.conf", "AlarmDelay = 9\n@include(\"{dir}/extra.conf\")\n"},
      {"extra.conf", "MaxSavedEvnts = 33\n"}},
     true,
     kMalformed,
     "MaxSavedEvnts",
     {}},
    {"SensitivityKept",
     {{"main.conf", "MotionMaskSensitivity = 3\n"}},
     false,
     {},
     nullptr,
     {{"MotionMaskSensitivity", "3"}}},
    {"SensitivityZeroKept",
     {{"main.conf", "MotionMaskSensitivity = 0\n"}},
     false,
     {},
     nullptr,
     {{"MotionMaskSensitivity", "0"}}},
    {"SensitivityTooLarge",
     {{"main.conf", "MotionMaskSensitivity = 4\n"}},
     false,
     {},
     nullptr,
     {{"MotionMaskSensitivity", "1"}}},
    {"SensitivityNegative",
     {{"main.conf", "MotionMaskSensitivity = -1\n"}},
     false,
     {},
     nullptr,
     {{"MotionMaskSensitivity", "1"}}},
    {"FATriggerMomentary",
     {{"main.conf", "EmissionsAlarmParams { FATrigger = 1 }\n"}},
     false,
     {},
     nullptr,
     {{"EmissionsAlarmParams/FATrigger", "1"}}},
    {"FATriggerOverall",
     {{"main.conf", "EmissionsAlarmParams { FATrigger = 2 }\n"}},
     false,
     {},
     nullptr,
     {{"EmissionsAlarmParams/FATrigger", "2"}}},
    {"FATriggerUnknown", {{"main.conf", "EmissionsAlarmParams { FATrigger = 5 }\n"}}, false, {}, nullptr, {}},
    {"FATriggerNegative",
     {{"main.conf", "EmissionsAlarmParams { FATrigger = -1 }\n"}},
     false,
     {},
     nullptr,
     {}},
    {"IFOVFeedsBothRecords",
     {{"main.conf", "IRCamera { IFOV = 0.004 }\n"}},
     false,
     {},
     nullptr,
     {{"IRCamera/IFOV", "0.004,0.004"}}},
    {"IntegerNarrowedTo32Bits",
     {{"main.conf", "AlarmDelay = 4294967297\n"}},
     false,
     {},
     nullptr,
     {{"AlarmDelay", "1"}}},
    {"RealNarrowedToSinglePrecision",
     {{"main.conf", "WorkDistance = 1e-50\n"}},
     false,
     {},
     nullptr,
     {{"WorkDistance", "0"}}},
    {"BooleanWords",
     {{"main.conf",
       "EnableInhibitTest = no\nEnableMovementMask = off\n"
       "RenderParams {\n  RotateVIS180 = yes\n  EnableBlueMaskOverlay = on\n}\n"}},
     false,
     {},
     nullptr,
     {{"EnableInhibitTest", "false"},
      {"EnableMovementMask", "false"},
      {"RenderParams/RotateVIS180", "true"},
      {"RenderParams/EnableBlueMaskOverlay", "true"}}},
};

class ParseFile : public ConfigFiles, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(ParseFile, LeavesDefaultsOrTheFilesValues) {
  ParseCase const& p = GetParam();
  // Stays in force when the case lists no files, so the constructor is given a path where nothing
  // exists.
  std::string path = dir + "/absent.conf";
  // All files are written before parsing starts, as the first may include the others; only the
  // first one's path is kept.
  for (std::size_t i = 0; i < p.files.size(); ++i) {
    std::string const written = write(p.files[i].first, p.files[i].second);
    if (i == 0) path = written;
  }

  LogCapture log;
  Config const c(path);
  EXPECT_TRUE(c.loaded);
  EXPECT_EQ(c.parseFailed, p.parseFailed);
  // Checked before Config::check runs further down, since the capture is still registered then and
  // would collect that call's messages too.
  EXPECT_EQ(log.at(loguru::Verbosity_WARNING), p.warnings);
  auto const errors = log.at(loguru::Verbosity_ERROR);
  if (p.error == nullptr) {
    // The streamed part is evaluated only when the check fails, that is when errors is not empty,
    // so front() has an element to return.
    EXPECT_TRUE(errors.empty()) << errors.front();
  } else {
    // One matching line is enough; the parser may log others around it.
    bool found = false;
    for (auto const& e : errors) found = found || e.find(p.error) != std::string::npos;
    EXPECT_TRUE(found) << "no ERROR line mentions '" << p.error << "'";
  }
  expectMembers(c, p.changed);
  // The command line's check reports the same parse.
  EXPECT_EQ(Config::check(path), p.parseFailed ? -2 : 0);
}

INSTANTIATE_TEST_SUITE_P(Files, ParseFile, ::testing::ValuesIn(kParseCases), caseName);

// The parser's scanner would end the process on a folder; it counts as an unreadable file.
TEST_F(ConfigFiles, FolderInPlaceOfTheFileLeavesTheDefaults) {
  // The folder bears the name of the configuration file itself, so the path exists but cannot be
  // read as a file.
  std::filesystem::create_directory(dir + "/quelda.conf");
  LogCapture log;
  Config const c(dir + "/quelda.conf");
  EXPECT_TRUE(c.loaded);
  EXPECT_TRUE(c.parseFailed);
  // The same two warnings as for a missing file, not those for a malformed one.
  EXPECT_EQ(log.at(loguru::Verbosity_WARNING), kUnreadable);
  expectMembers(c, {});
}

TEST_F(ConfigFiles, SetDefaultsRestoresEveryMember) {
  // Starts from changed values of several kinds: a top-level integer, the key that fills two
  // members, and a string inside a section.
  Config c(write("main.conf",
                 "AlarmDelay = 10\nIRCamera { IFOV = 0.004 }\nInhibitParams { TestMethod = \"x\" }\n"));
  // Set in code rather than by the file, to show that setDefaults() also undoes changes made after
  // loading.
  c.motionMask.sensitivity = 3;
  c.setDefaults();
  expectMembers(c, {});
}

TEST_F(ConfigFiles, SuccessfulParseLogsTheFileAndTheMotionThresholds) {
  LogCapture log;
  // Sets one of the four thresholds, so the two logged lines differ in their first number alone:
  // 3.00 as loaded against 2.50 as default.
  std::string const path = write("main.conf", "MotionMaskParams { MotionThresholdLow = 3 }\n");
  Config const c(path);
  EXPECT_TRUE(log.has("Using configuration file: " + path));
  EXPECT_TRUE(log.has("successfully parsed configuration file!"));
  EXPECT_TRUE(log.has("thresh values: 3.00, 1.50, 0.80, 0.10"));
  // has() compares whole lines, so this text must match the logged one letter for letter, its
  // spelling included.
  EXPECT_TRUE(log.has("defaul thresh values: 2.50, 1.50, 0.80, 0.10"));
}

TEST_F(ConfigFiles, ParserMessagesAreCutTo256Characters) {
  LogCapture log;
  // An unknown key of 400 letters makes the parser's complaint, which quotes the key, longer than
  // the limit.
  Config const c(write("main.conf", std::string(400, 'K') + " = 1\n"));
  auto const errors = log.at(loguru::Verbosity_ERROR);
  // Fatal, because front() below needs at least one line.
  ASSERT_FALSE(errors.empty());
  // 256 characters with the terminating null leave 255 for the text.
  for (auto const& e : errors) EXPECT_LE(e.size(), 255u);
  // The start of the message survives the cut, so the log still shows which key was meant.
  EXPECT_NE(errors.front().find("KKKK"), std::string::npos);
}

}  // namespace

namespace {

// A file that parses but may hold values the check turns down. An empty key list marks content
// that the check must accept.
struct RefusedCase {
  char const* name;
  std::string content;
  // In the order in which the check reports them, as the test pairs lines and keys by position.
  std::vector<std::string> keys;  // each named by an ERROR line of the check
};

class RefusedValues : public ConfigFiles, public ::testing::WithParamInterface<RefusedCase> {};

// Values the IR pipeline refuses parse, but the check fails and names every refused key.
TEST_P(RefusedValues, FailTheCheckNamingTheirKeys) {
  RefusedCase const& p = GetParam();
  std::string const path = write("main.conf", p.content);
  // Built before the capture starts, so its messages are not counted. It shows that the refusal
  // comes from the check and not from the parser.
  EXPECT_FALSE(Config(path).parseFailed);
  LogCapture log;
  // Refused values give the same -2 as a file that cannot be parsed; the ERROR lines tell the two
  // apart.
  EXPECT_EQ(Config::check(path), p.keys.empty() ? 0 : -2);
  std::vector<std::string> refused;
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. Other ERROR lines are left out of the count.
  for (auto const& e : log.at(loguru::Verbosity_ERROR))
    if (e.rfind("Configuration error: ", 0) == 0) refused.push_back(e);
  // Fatal, because the loop below indexes refused by the positions of p.keys.
  ASSERT_EQ(refused.size(), p.keys.size());
  // Appending " = " ties the match to the end of the key's name, so a longer name that merely
  // begins with the key does not count.
  for (std::size_t i = 0; i < p.keys.size(); ++i)
    EXPECT_NE(refused[i].find(p.keys[i] + " = "), std::string::npos) << refused[i];
}

// Marks the boundary for NumThresholdFrames: 1 is refused and 2 accepted. The zero-size region has
// two bad keys and expects two lines, so the check must carry on after the first refusal.
INSTANTIATE_TEST_SUITE_P(
    Files, RefusedValues,
    ::testing::Values(
        RefusedCase{"NumThresholdFramesOne", "EmissionsDetectParams { NumThresholdFrames = 1 }\n",
                    {"NumThresholdFrames"}},
        RefusedCase{"LELmTMeanPeriodZero", "EmissionsDetectParams { LELmTMeanPeriod = 0 }\n", {"LELmTMeanPeriod"}},
        RefusedCase{"ZeroSizeROI", "InhibitParams {\n  ROIWidth = 0\n  ROIHeight = 0\n}\n", {"ROIWidth", "ROIHeight"}},
        RefusedCase{"NumThresholdFramesTwoAccepted", "EmissionsDetectParams { NumThresholdFrames = 2 }\n", {}}),
    [](::testing::TestParamInfo<RefusedCase> const& p) { return std::string(p.param.name); });

}  // namespace
