// The configuration file's option tables: the one place that names each key, its section
// and the member it fills. Types follow the members; defaults come from Config's statics.
#include "ConfigOptions.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <type_traits>

namespace Quelda::ConfigOptions {

namespace {

using Algo::DetectionConfig;
using Algo::EmissionsClassifierConfig;
using Algo::InhibitionConfig;
using Algo::MotionMaskConfig;
using Algo::PostProcessConfig;
using Algo::PreProcessConfig;
using Algo::QuantificationConfig;
using Algo::RendererConfig;
using Algo::SafetyClassifierConfig;
using Algo::VISQualityEstimationConfig;

// Picks three things for a key: the Value field it travels in, the parser type it gets in
// parserOption and the getter copySection reads it with. Include and Section carry no value, so
// their options have neither fetch nor store.
enum class Kind { Include, Text, Integer, Real, Boolean, Section };

// One value on its way between a member and the parser.
struct Value {
  // Carries 32-bit unsigned members and the trigger enum alike; long is the type the parser keeps
  // integers in.
  long number = 0;
  double real = 0.0;
  bool boolean = false;
  std::string text;
};

// Strips the SharedValue wrapper, so a SharedValue<float> member is classified as float and
// becomes Kind::Real.
template <typename T>
struct Plain {
  using type = T;
};
template <typename T>
struct Plain<SharedValue<T>> {
  using type = T;
};

template <typename T>
constexpr Kind kindOf() {
  using P = typename Plain<T>::type;
  // bool has to be tested before the integral fallback: std::is_integral_v<bool> is true, so a
  // switch would otherwise become an Integer key.
  if constexpr (std::is_same_v<P, std::string>)
    return Kind::Text;
  else if constexpr (std::is_same_v<P, bool>)
    return Kind::Boolean;
  else if constexpr (std::is_floating_point_v<P>)
    return Kind::Real;
  else {
    // Passing this check is not enough for a new member type: put and take need an overload for it
    // too, and a missing one stops the build.
    static_assert(std::is_integral_v<P> || std::is_enum_v<P>, "unsupported option type");
    return Kind::Integer;
  }
}

// The put overloads are chosen by the member's type, and each fills just the Value field that
// kindOf names for that type. The two must agree, or the parser would be given the zero default of
// another field.
void put(Value& v, std::string const& m) {
  v.text = m;
}
void put(Value& v, bool m) {
  v.boolean = m;
}
void put(Value& v, float m) {
  v.real = m;
}  // widened to double for the parser
void put(Value& v, std::uint32_t m) {
  v.number = static_cast<long>(m);
}
void put(Value& v, Config::faTrigger_t m) {
  v.number = static_cast<long>(m);
}
// Loads the shared value once and passes the plain copy to the matching overload.
template <typename T>
void put(Value& v, SharedValue<T> const& m) {
  put(v, m.load());
}

// Integers narrow to the member's 32-bit width, reals to single precision.
void take(std::string& m, Value const& v) {
  m = v.text;
}
void take(bool& m, Value const& v) {
  m = v.boolean;
}
void take(float& m, Value const& v) {
  m = static_cast<float>(v.real);
}
// Keeps the low 32 bits: -1 in the file arrives as 4294967295.
void take(std::uint32_t& m, Value const& v) {
  m = static_cast<std::uint32_t>(v.number);
}
// faTriggerRule has run by the time a parsed value gets here, so the number is one of the three
// known triggers.
void take(Config::faTrigger_t& m, Value const& v) {
  m = static_cast<Config::faTrigger_t>(static_cast<std::uint32_t>(v.number));
}
// The plain overload fills a local first, so the shared member receives its new value in one
// assignment.
template <typename T>
void take(SharedValue<T>& m, Value const& v) {
  T plain{};
  take(plain, v);
  m = plain;
}

// The member a path of member pointers leads to, from the configuration down.
template <typename Object, typename Member>
constexpr auto& follow(Object& object, Member member) {
  // Returning auto& keeps the constness of the object: a const Config gives a read-only reference
  // for fetchMember, a mutable one gives storeMember something to write to. With one pointer left
  // this overload is the more specialized, which ends the recursion.
  return object.*member;
}
// Takes one step and passes on the rest: &Config::preProcess, then
// &PreProcessConfig::thresholdForSNR, ends at config.preProcess.thresholdForSNR.
template <typename Object, typename Member, typename... Rest>
constexpr auto& follow(Object& object, Member member, Rest... rest) {
  return follow(object.*member, rest...);
}

// The path is part of the template arguments, so each path yields its own function with the same
// plain signature, and an Option can hold it as an ordinary function pointer.
template <auto... Path>
void fetchMember(Config const& c, Value& v) {
  put(v, follow(c, Path...));
}
template <auto... Path>
void storeMember(Config& c, Value const& v) {
  take(follow(c, Path...), v);
}

// Option and Section refer to each other; a pointer to the incomplete type is enough to break the
// circle.
struct Section;

// One row of a table. A row with a value has both fetch and store set, and copySection calls store
// without testing it; rule and alsoStore may stay null.
struct Option {
  char const* key;
  Kind kind;
  // Not owned; the table pointed to has to live as long as this row is used.
  Section const* section = nullptr;                    // Kind::Section
  void (*fetch)(Config const&, Value&) = nullptr;      // the default, from a configuration
  void (*store)(Config&, Value const&) = nullptr;      // a parsed value, into its member
  void (*rule)(Value&) = nullptr;                      // applied before storing
  void (*alsoStore)(Config&, Value const&) = nullptr;  // a second member fed by the key

  // The same value also goes to the member at Path.
  template <auto... Path>
  Option copiedTo() const {
    // Works on a copy, so it can be chained inside a table's initializer. The second member must
    // have the same kind as the first: its take reads the Value field of its own type, which would
    // still be zero if the parser had filled another one.
    Option o = *this;
    o.alsoStore = &storeMember<Path...>;
    return o;
  }
  // There is room for one rule, so a second call replaces the first. The rule edits the Value in
  // place and has to change the field that belongs to the option's kind.
  Option withRule(void (*r)(Value&)) const {
    Option o = *this;
    o.rule = r;
    return o;
  }
};

// The order of options is kept both in the parser table and when values are copied.
struct Section {
  char const* name;
  std::vector<Option> options;
};

// A key whose value goes to the member reached from Config through Path.
template <auto... Path>
Option key(char const* name) {
  using Member = std::remove_reference_t<decltype(follow(std::declval<Config&>(), Path...))>;
  // The kind is deduced from the member, so a table row cannot disagree with the type it fills.
  // The null is the section pointer, which only Kind::Section uses.
  return Option{name, kindOf<Member>(), nullptr, &fetchMember<Path...>, &storeMember<Path...>};
}

// "@include": a file named there is parsed in place.
Option include() {
  // The key is known only in the tables that list this row.
  return Option{"@include", Kind::Include};
}

// Keeps the address of s, so a temporary must not be passed. The name is read at once, which is
// why each child table has to be defined above the table that lists it: constants in one source
// file are initialized from top to bottom.
Option section(Section const& s) {
  return Option{s.name, Kind::Section, &s};
}

// MotionMaskSensitivity: 0 to 3 kept (negative values count as large), anything else 1.
void sensitivityRule(Value& v) {
  // Narrowed the same way as when stored, so the test sees what the member would get: 2 stays 2, 4
  // becomes 1, and -1 turns into 4294967295 and then 1.
  auto const s = static_cast<std::uint32_t>(v.number);
  v.number = s < 4 ? s : 1;
}

// FATrigger: momentary and overall kept, anything else switches the alarm off.
void faTriggerRule(Value& v) {
  // A negative number becomes a large unsigned one here and is judged like other unknown triggers.
  auto const t = static_cast<std::uint32_t>(v.number);
  v.number =
      (t == Config::FA_TRIGGER_MOMENTARY || t == Config::FA_TRIGGER_OVERALL) ? t : Config::FA_TRIGGER_OFF;
}

// Sections group keys as the file shows them, not as the members are laid out: this one writes to
// Config itself and to its preProcess, quantification and renderer parts.
Section const calibration{
    "Calibration",
    {key<&Config::sensorsCalibPath>("SensorsCalibPath"),
     key<&Config::preProcess, &PreProcessConfig::tcompFitCoeffsFile>("TCompFitCoeffsFile"),
     key<&Config::preProcess, &PreProcessConfig::dlToTempFitCoeffsFile>("DLToTempFitCoeffsFile"),
     key<&Config::preProcess, &PreProcessConfig::dlNormalizeCoeffsFile>("DLNormalizeCoeffsFile"),
     key<&Config::preProcess, &PreProcessConfig::bandsTransformFile>("BandsTransformFile"),
     key<&Config::quantification, &QuantificationConfig::fitGrCoeffsFile>("FitGrCoeffsFile"),
     key<&Config::quantification, &QuantificationConfig::transAtmoCoeffsFile>("TransAtmoCoeffsFile"),
     key<&Config::quantification, &QuantificationConfig::curveFitsCoeffsFile>("CurveFitsCoeffsFile"),
     key<&Config::badPixelsMapFile>("BadPixelsMapFile"),
     key<&Config::renderer, &RendererConfig::visRegFile>("VISRegFile"),
     key<&Config::renderer, &RendererConfig::innerRectFile>("InnerRectFile")}};

// Shares key names such as Width with IRCamera; they do not clash because each key is looked up
// within its own section.
Section const visCamera{"VISCamera",
                        {key<&Config::visDeviceName>("DeviceName"), key<&Config::visWidth>("Width"),
                         key<&Config::visHeight>("Height"), key<&Config::visFpsNumerator>("FPSNumerator"),
                         key<&Config::visFpsDenominator>("FPSDenominator")}};

// IFOV fills two members but takes its default from emissionsClassifier alone. When the file
// leaves it out, that default is copied to postProcess as well and replaces the value held there.
Section const irCamera{"IRCamera",
                       {key<&Config::irDeviceName>("DeviceName"), key<&Config::irWidth>("Width"),
                        key<&Config::irHeight>("Height"), key<&Config::irFpsNumerator>("FPSNumerator"),
                        key<&Config::irFpsDenominator>("FPSDenominator"),
                        key<&Config::emissionsClassifier, &EmissionsClassifierConfig::ifov>("IFOV")
                            .copiedTo<&Config::postProcess, &PostProcessConfig::ifov>()}};

// The renderer's two file names are read from Calibration, so Config::renderer is filled from both
// sections.
Section const renderParams{
    "RenderParams",
    {include(), key<&Config::renderer, &RendererConfig::resWidth>("ResWidth"),
     key<&Config::renderer, &RendererConfig::resHeight>("ResHeight"),
     key<&Config::renderer, &RendererConfig::rotateVIS180>("RotateVIS180"),
     key<&Config::renderer, &RendererConfig::enableBlueMaskOverlay>("EnableBlueMaskOverlay"),
     key<&Config::renderer, &RendererConfig::enableHotspotsOverlay>("EnableHotspotsOverlay"),
     key<&Config::renderer, &RendererConfig::showEmissionsOverlay>("ShowEmissionsOverlay")}};

// Other preProcess members are filled from Calibration, HotSpotsDetectParams and the top level.
Section const preProcParams{
    "PreProcParams",
    {key<&Config::preProcess, &PreProcessConfig::numFramesForDLShutter>("NumFramesForDLShutter"),
     key<&Config::preProcess, &PreProcessConfig::thresholdForSNR>("ThresholdForSNR"),
     key<&Config::preProcess, &PreProcessConfig::thresholdFocusRatio>("ThresholdFocusRatio")}};

Section const hotSpotsDetectParams{
    "HotSpotsDetectParams",
    {include(), key<&Config::preProcess, &PreProcessConfig::hotspotThreshTemp>("HotspotThreshTemp")}};

// TSTDPeriod and TMeanPeriod also occur in EmissionsDetectParams and MotionMaskParams. The first
// pointer of the path decides whose period is set, here safetyDetection.
Section const safetyDetectParams{
    "SafetyDetectParams",
    {key<&Config::safetyDetection, &DetectionConfig::tstdPeriod>("TSTDPeriod"),
     key<&Config::safetyDetection, &DetectionConfig::tmeanPeriod>("TMeanPeriod"),
     key<&Config::safetyClassifier, &SafetyClassifierConfig::detectionThreshold>("DetectionThreshold"),
     key<&Config::safetyClassifier, &SafetyClassifierConfig::sigFilterSWin>("SigFilterSWin"),
     key<&Config::safetyClassifier, &SafetyClassifierConfig::sigFilterLWin>("SigFilterLWin"),
     key<&Config::postProcess, &PostProcessConfig::lowDetectionThresh>("LowDetectionThresh"),
     key<&Config::postProcess, &PostProcessConfig::highDetectionThresh>("HighDetectionThresh"),
     key<&Config::postProcess, &PostProcessConfig::lowThreatCloudSizeWidth>("LowThreatCloudSizeWidth"),
     key<&Config::postProcess, &PostProcessConfig::lowThreatCloudSizeHeight>("LowThreatCloudSizeHeight"),
     key<&Config::postProcess, &PostProcessConfig::lowThreatValidThresh>("LowThreatValidThresh"),
     key<&Config::postProcess, &PostProcessConfig::lowThreatDetectionThresh>("LowThreatDetectionThresh"),
     key<&Config::postProcess, &PostProcessConfig::highThreatCloudSizeWidth>("HighThreatCloudSizeWidth"),
     key<&Config::postProcess, &PostProcessConfig::highThreatCloudSizeHeight>("HighThreatCloudSizeHeight"),
     key<&Config::postProcess, &PostProcessConfig::highThreatValidThresh>("HighThreatValidThresh"),
     key<&Config::postProcess, &PostProcessConfig::highThreatDetectionThresh>("HighThreatDetectionThresh")}};

// Uses the same DetectionConfig members as the safety table, but reached through
// emissionsDetection, so the two detectors keep separate periods.
Section const emissionsDetectParams{
    "EmissionsDetectParams",
    {key<&Config::emissionsDetection, &DetectionConfig::tstdPeriod>("TSTDPeriod"),
     key<&Config::emissionsDetection, &DetectionConfig::tmeanPeriod>("TMeanPeriod"),
     key<&Config::emissionsClassifier, &EmissionsClassifierConfig::numThresholdFrames>("NumThresholdFrames"),
     key<&Config::emissionsClassifier, &EmissionsClassifierConfig::minPathConcentration>(
         "MinPathConcentration"),
     key<&Config::emissionsClassifier, &EmissionsClassifierConfig::maxPathConcentration>(
         "MaxPathConcentration"),
     key<&Config::emissionsClassifier, &EmissionsClassifierConfig::lelmTMeanPeriod>("LELmTMeanPeriod"),
     key<&Config::emissionsClassifier, &EmissionsClassifierConfig::lelmToPPMFactor>("LELmToPPMFactor"),
     key<&Config::emissionsClassifier, &EmissionsClassifierConfig::ppmAccumulationPeriod>(
         "PPMAccumulationPeriod"),
     key<&Config::emissionsClassifier, &EmissionsClassifierConfig::moleToLiterFactor>("MoleToLiterFactor"),
     key<&Config::emissionsClassifier, &EmissionsClassifierConfig::factorOfDeviation>("FactorOfDeviation"),
     key<&Config::postProcess, &PostProcessConfig::emissionsTSumPeriod>("EmissionsTSumPeriod"),
     key<&Config::postProcess, &PostProcessConfig::emissionsLowClampThresh>("EmissionsLowClampThresh"),
     key<&Config::postProcess, &PostProcessConfig::emissionsHighClampThresh>("EmissionsHighClampThresh")}};

// The work distance belongs to the same quantification part but is a top-level key.
Section const quantifyParams{
    "QuantifyParams",
    {include(), key<&Config::quantification, &QuantificationConfig::emsAir>("EMSAir"),
     key<&Config::quantification, &QuantificationConfig::emsBackground>("EMSBackground")}};

// The region's centre and the switch for the test are top-level keys; the size, thresholds and
// timing are here.
Section const inhibitParams{"InhibitParams",
                            {include(), key<&Config::inhibition, &InhibitionConfig::roiWidth>("ROIWidth"),
                             key<&Config::inhibition, &InhibitionConfig::roiHeight>("ROIHeight"),
                             key<&Config::inhibition, &InhibitionConfig::testMethod>("TestMethod"),
                             key<&Config::inhibition, &InhibitionConfig::testInterval>("TestInterval"),
                             key<&Config::inhibition, &InhibitionConfig::roiThresh>("ROIThresh"),
                             key<&Config::inhibition, &InhibitionConfig::lowThreshTAmb>("LowThreshTAmb"),
                             key<&Config::inhibition, &InhibitionConfig::highThreshTAmb>("HighThreshTAmb"),
                             key<&Config::inhibition, &InhibitionConfig::midOpTemp>("MidOpTemp"),
                             key<&Config::inhibition, &InhibitionConfig::maxDiffOpTemp>("MaxDiffOpTemp")}};

// EnableMovementMask and MotionMaskSensitivity, which fill the same motionMask part, are top-level
// keys.
Section const motionMaskParams{
    "MotionMaskParams",
    {key<&Config::motionMask, &MotionMaskConfig::motionThreshold>("MotionThreshold"),
     key<&Config::motionMask, &MotionMaskConfig::tstdPeriod>("TSTDPeriod"),
     key<&Config::motionMask, &MotionMaskConfig::tmeanPeriod>("TMeanPeriod"),
     key<&Config::motionMask, &MotionMaskConfig::sigFilterSWin>("SigFilterSWin"),
     key<&Config::motionMask, &MotionMaskConfig::sigFilterLWin>("SigFilterLWin"),
     key<&Config::motionMask, &MotionMaskConfig::motionThresholdLow>("MotionThresholdLow"),
     key<&Config::motionMask, &MotionMaskConfig::motionThresholdNormal>("MotionThresholdNormal"),
     key<&Config::motionMask, &MotionMaskConfig::motionThresholdHigh>("MotionThresholdHigh"),
     key<&Config::motionMask, &MotionMaskConfig::motionThresholdVeryHigh>("MotionThresholdVeryHigh")}};

// The trigger's default goes through the rule too, since copySection does not tell a default from
// a value in the file.
Section const emissionsAlarmParams{
    "EmissionsAlarmParams",
    {include(), key<&Config::faTrigger>("FATrigger").withRule(&faTriggerRule),
     key<&Config::faMomentaryThresh>("FAMomentaryThresh"), key<&Config::faOverallThresh>("FAOverallThresh"),
     key<&Config::faDuration>("FADuration")}};

Section const hotSpotsMasking{"HotSpotsMasking",
                              {include(), key<&Config::hotSpotsMaskFile>("HotSpotsMaskFile")}};

Section const visQualityEstimationParams{
    "VISQualityEstimationParams",
    {key<&Config::visQualityEstimation, &VISQualityEstimationConfig::medianDiscriminationThresh>(
         "MedianDiscriminationThresh"),
     key<&Config::visQualityEstimation, &VISQualityEstimationConfig::medianValidationThresh>(
         "MedianValidationThresh"),
     key<&Config::visQualityEstimation, &VISQualityEstimationConfig::stdevDiscriminationThresh>(
         "STDevDiscriminationThresh"),
     key<&Config::visQualityEstimation, &VISQualityEstimationConfig::stdevValidationThresh>(
         "STDevValidationThresh"),
     key<&Config::visQualityEstimation, &VISQualityEstimationConfig::brightImageThresh>("BrightImageThresh"),
     key<&Config::visQualityEstimation, &VISQualityEstimationConfig::darkImageThresh>("DarkImageThresh"),
     key<&Config::visQualityEstimation, &VISQualityEstimationConfig::saturationMargin>("SaturationMargin"),
     key<&Config::visQualityEstimation, &VISQualityEstimationConfig::estimationInterval>(
         "EstimationInterval")}};

// The file's top level, in table order; values are copied in this order too.
Section const topLevel{
    "",
    {include(),
     key<&Config::videoPlatformName>("VideoPlatformName"),
     key<&Config::irCamSerialPort>("IRCamSerialPort"),
     key<&Config::psocSerialPort>("PSoCSerialPort"),
     key<&Config::configuredStoragePath>("StoragePath"),
     key<&Config::sensorUpdInterval>("SensorUpdInterval"),
     key<&Config::maxSavedMeteorologyInfo>("MaxSavedMeteorologyInfo"),
     key<&Config::maxSavedEmissionImages>("MaxSavedEmissionImages"),
     key<&Config::alarmDelay>("AlarmDelay"),
     key<&Config::quantification, &QuantificationConfig::workDistance>("WorkDistance"),
     key<&Config::inhibition, &InhibitionConfig::roiCentX>("ROICentX"),
     key<&Config::inhibition, &InhibitionConfig::roiCentY>("ROICentY"),
     key<&Config::inhibition, &InhibitionConfig::enableInhibitTest>("EnableInhibitTest"),
     key<&Config::postProcess, &PostProcessConfig::emissionsMaxAccDuration>("EmissionsMaxAccDuration"),
     key<&Config::motionMask, &MotionMaskConfig::enableMovementMask>("EnableMovementMask"),
     key<&Config::motionMask, &MotionMaskConfig::sensitivity>("MotionMaskSensitivity")
         .withRule(&sensitivityRule),
     key<&Config::postProcess, &PostProcessConfig::warningDetectionThresh>("WarningDetectionThresh"),
     key<&Config::postProcess, &PostProcessConfig::alarmDetectionMultiplier>("AlarmDetectionMultiplier"),
     key<&Config::postProcess, &PostProcessConfig::warningCloudDiameter>("WarningCloudDiameter"),
     key<&Config::postProcess, &PostProcessConfig::alarmCloudDiameter>("AlarmCloudDiameter"),
     section(calibration),
     section(visCamera),
     section(irCamera),
     section(renderParams),
     section(preProcParams),
     section(hotSpotsDetectParams),
     section(safetyDetectParams),
     section(emissionsDetectParams),
     section(quantifyParams),
     section(inhibitParams),
     section(motionMaskParams),
     section(emissionsAlarmParams),
     section(hotSpotsMasking),
     section(visQualityEstimationParams),
     key<&Config::description>("Description"),
     key<&Config::maxWarmupTime>("MaxWarmupTime"),
     key<&Config::minNUCInterval>("MinNUCInterval"),
     key<&Config::minEmissionMapInterval>("MinEmissionMapInterval"),
     key<&Config::safetyCooldownInterval>("SafetyCooldownInterval"),
     key<&Config::maxSavedEvents>("MaxSavedEvents"),
     key<&Config::maxEventLength>("MaxEventLength"),
     key<&Config::pauseRecordingLength>("PauseRecordingLength"),
     key<&Config::preProcess, &PreProcessConfig::enableIRFrameStatsLogging>("EnableIRFrameStatsLogging"),
     key<&Config::meteorologySampleInterval>("MeteorologySampleInterval"),
     key<&Config::enableVideoInAccumulationEvents>("EnableVideoInAccumulationEvents"),
     key<&Config::targetPixelSaveInterval>("TargetPixelSaveInterval")}};

// "@include": only a regular file is handed to the parser's own include. Its scanner ends
// the whole process on a folder and never finishes reading a device such as /dev/zero.
int includeRegularFile(cfg_t* cfg, cfg_opt_t* opt, int argc, char const** argv) {
  // Other argument counts skip the check and go on to cfg_include, which reports them itself.
  if (cfg != nullptr && argv != nullptr && argc == 1 && argv[0] != nullptr) {
    // The filesystem test takes a path literally, so a leading "~" has to be expanded first. The
    // result is allocated by the parser library and is freed below.
    char* const expanded = cfg_tilde_expand(argv[0]);
    std::error_code ignored;
    // With an error code the test does not throw through the C parser; a missing file simply gives
    // false. Links are followed, so a link to a regular file passes.
    bool const regular = expanded != nullptr && std::filesystem::is_regular_file(expanded, ignored);
    std::free(expanded);
    if (!regular) {
      cfg_error(cfg, "cannot include '%s': not a regular file", argv[0]);
      // A nonzero result makes the parser give up on the whole file.
      return 1;
    }
  }
  return cfg_include(cfg, opt, argc, argv);
}

// A plain option (no list, no title, no multiple sections) for the parser.
cfg_opt_t parserOption(Option const& option, Value const& def, std::deque<std::string>& texts) {
  // Zeroing leaves the fields not set below, such as callbacks and nested options, null.
  cfg_opt_t o{};
  o.name = option.key;
  o.flags = CFGF_NONE;
  switch (option.kind) {
    case Kind::Include:
      o.type = CFGT_FUNC;
      o.func = &includeRegularFile;
      break;
    case Kind::Text:
      o.type = CFGT_STR;
      // The parser entry holds only a pointer, and def dies with the caller's loop step, so the
      // text is copied into the deque. A deque does not move its elements when it grows at the
      // end; a vector would, and short strings keep their characters inside the moved object.
      o.def.string = texts.emplace_back(def.text).c_str();
      break;
    case Kind::Integer:
      o.type = CFGT_INT;
      o.def.number = def.number;
      break;
    case Kind::Real:
      o.type = CFGT_FLOAT;
      o.def.fpnumber = def.real;
      break;
    case Kind::Boolean:
      o.type = CFGT_BOOL;
      o.def.boolean = def.boolean ? cfg_true : cfg_false;
      break;
    case Kind::Section:
      // The nested table is attached by buildSection. Without the multi flag the parser creates
      // the section even when the file omits it, which copySection relies on.
      o.type = CFGT_SEC;
      break;
  }
  return o;
}

// Works depth first: a child's table is stored before its parent's, so the root ends up last. The
// top level lists 14 sections, giving 15 tables with the root at index 14, where
// ParserTables::root() finds it.
cfg_opt_t* buildSection(Section const& section, Config const& defaults,
                        std::deque<std::vector<cfg_opt_t>>& sections, std::deque<std::string>& texts) {
  std::vector<cfg_opt_t> options;
  for (Option const& option : section.options) {
    Value def;
    // Includes and sections have nothing to fetch; their def stays zero and parserOption does not
    // read it.
    if (option.fetch) option.fetch(defaults, def);
    cfg_opt_t o = parserOption(option, def, texts);
    if (option.kind == Kind::Section) o.subopts = buildSection(*option.section, defaults, sections, texts);
    options.push_back(o);
  }
  // The parser gets no length and stops at an entry without a name, so this one has to be last.
  cfg_opt_t end{};
  end.type = CFGT_NONE;
  options.push_back(end);
  // Moving the vector keeps its buffer, and later additions to the deque leave it in place, so the
  // returned pointer stays valid as long as the deque does.
  return sections.emplace_back(std::move(options)).data();
}

// Walks the same tables as buildSection, so each key asked for exists in the parsed file. Keys
// missing from the file are stored as well, with the default the parser holds, so the previous
// content of each listed member is overwritten.
void copySection(Section const& section, cfg_t* parsed, Config& config) {
  for (Option const& option : section.options) {
    Value v;
    switch (option.kind) {
      case Kind::Include:
        // Continues the loop, not just the switch: an include has no store function to call below.
        continue;
      case Kind::Section:
        copySection(*option.section, cfg_getsec(parsed, option.key), config);
        continue;
      case Kind::Text:
        // The text is copied, so config does not depend on the parser context afterwards. Each
        // text key was given a non-null default, which the assignment needs.
        v.text = cfg_getstr(parsed, option.key);
        break;
      case Kind::Integer:
        v.number = cfg_getint(parsed, option.key);
        break;
      case Kind::Real:
        v.real = cfg_getfloat(parsed, option.key);
        break;
      case Kind::Boolean:
        v.boolean = cfg_getbool(parsed, option.key) == cfg_true;
        break;
    }
    // Has to precede both stores, so that the member and its copy receive the same corrected
    // value.
    if (option.rule) option.rule(v);
    option.store(config, v);
    if (option.alsoStore) option.alsoStore(config, v);
  }
}

}  // namespace

// The returned root pointer can be dropped because root() takes the last table. The defaults are
// read only here, with their texts copied, so that Config need not outlive the tables.
ParserTables::ParserTables(Config const& defaults) {
  buildSection(topLevel, defaults, _sections, _texts);
}

// The context must come from ParserTables, whose tables mirror topLevel; the lookups rely on
// finding the same keys and types.
void copyParsedValues(cfg_t* parsed, Config& config) {
  copySection(topLevel, parsed, config);
}

}  // namespace Quelda::ConfigOptions
