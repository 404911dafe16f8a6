// The offline IR pipeline: the frame loop's steps and the detection workers' steps (those of
// the live IR subsystem) in the order their events chain them, on one thread.
#include "replay/Pipeline.hpp"

#include <algorithm>
#include <cmath>

#include "gpu/runtime.hpp"
#include "loguru.hpp"
#include "quelda/algo/Detection.hpp"
#include "quelda/algo/EmissionsClassifier.hpp"
#include "quelda/algo/Inhibition.hpp"
#include "quelda/algo/MotionMask.hpp"
#include "quelda/algo/PreProcess.hpp"
#include "quelda/algo/Quantification.hpp"
#include "quelda/algo/SafetyClassifier.hpp"
#include "quelda/acquisition/ir/FrameSteps.hpp"
#include "quelda/core/FileUtils.hpp"

namespace Replay {

using Quelda::Algo::PostProcess;

namespace {

// Builds the detection objects and the device maps they exchange, calibrates them on
// closed-shutter frames, then takes scene frames through them one at a time. The constructor comes
// first, then a successful calibrate(), then process() per frame, with image() reading back what
// the last steps left. The steps communicate through the buffers in Maps, so their order in
// process() is also their data order: band images, detections and motion, temperatures and
// concentration, then the safety and emissions maps. Construction and calibration problems end up
// in _error through fail() and block further work, while a problem within a frame goes into that
// frame's FrameResult and the next frame starts normally.
constexpr char kEtc[] = "/etc/ondralabs/";

// The count is raised to at least one because a zero-byte cudaMalloc yields a null pointer, which
// callers take for a failed allocation. The memory comes back uninitialised. The deleter frees it
// with cudaFree, so the last owner to let go releases the map.
template <class T>
std::shared_ptr<T> deviceMap(unsigned count) {
  T* p = nullptr;
  if (cudaMalloc(&p, std::max(count, 1u) * sizeof(T)) != cudaSuccess) return nullptr;
  return std::shared_ptr<T>(p, [](T* q) { (void)cudaFree(q); });
}

// Signals a failed copy by an empty vector. Callers loop over the returned size rather than over
// `count`, so a failure gives them zero pixels to handle instead of garbage.
template <class T>
std::vector<T> download(T const* device, unsigned count) {
  std::vector<T> host(count);
  if (cudaMemcpy(host.data(), device, count * sizeof(T), cudaMemcpyDeviceToHost) != cudaSuccess) host.clear();
  return host;
}

// Only a leading match is replaced: with root "/tmp/x", "/etc/ondralabs/calib/a" becomes
// "/tmp/x/calib/a". An empty path or one outside that folder is left as it is.
void relocate(std::string& path, std::string const& root) {
  const std::string etc(kEtc);
  if (path.compare(0, etc.size(), etc) == 0) path = root + "/" + path.substr(etc.size());
}

// Logs a failed step; the frame keeps its first failure.
void noteFailure(FrameResult& r, char const* what, int status) {
  LOG_F(ERROR, "%s", what);
  r.processed = false;
  // A frame can fail twice, for example in quantification and then in the emissions map. The
  // second failure is logged and keeps `processed` false, but the text and status stay those of
  // the first.
  if (!r.failure.empty()) return;
  r.failure = what;
  r.status = status;
}

}  // namespace

// No event gives "-" rather than an empty string, so the space-separated output line keeps its
// number of columns. Leaving out a default label lets the compiler warn when an enumerator is
// added without a name.
char const* eventName(SafetyEvent event) {
  switch (event) {
    case SafetyEvent::lowThreat:
      return "low-threat";
    case SafetyEvent::highThreat:
      return "high-threat";
    case SafetyEvent::noThreat:
      return "no-threat-gas";
    case SafetyEvent::ended:
      return "safety-ended";
    case SafetyEvent::none:
      break;
  }
  return "-";
}

char const* levelName(PostProcess::DetectionLevel level) {
  switch (level) {
    case PostProcess::DL_NO_DETECTION:
      return "none";
    case PostProcess::DL_LOW_THREAT:
      return "low";
    case PostProcess::DL_HIGH_THREAT:
      return "high";
    case PostProcess::DL_NO_THREAT:
      return "gas";
  }
  return "?";
}

char const* mapName(MapKind kind) {
  switch (kind) {
    case MapKind::safety:
      return "safety";
    case MapKind::emissions:
      return "emissions";
    case MapKind::motion:
      return "motion";
    case MapKind::validContrast:
      return "valid";
    case MapKind::badPixels:
      return "badpixels";
    case MapKind::heatMap:
      return "heatmap";
    case MapKind::concentration:
      return "concentration";
  }
  return "?";
}

void relocateCalibration(Quelda::Config& config, std::string const& root) {
  // The list holds pointers so that relocate() edits the configuration's own strings. A new
  // calibration path has to be added here, and the call must come before a Pipeline is
  // constructed, since the constructor already reads the mask files and hands the configuration to
  // the algorithm objects.
  for (std::string* path :
       {&config.preProcess.tcompFitCoeffsFile, &config.preProcess.dlToTempFitCoeffsFile,
        &config.preProcess.dlNormalizeCoeffsFile, &config.preProcess.bandsTransformFile,
        &config.quantification.fitGrCoeffsFile, &config.quantification.transAtmoCoeffsFile,
        &config.quantification.curveFitsCoeffsFile, &config.renderer.visRegFile, &config.renderer.innerRectFile,
        &config.badPixelsMapFile, &config.hotSpotsMaskFile, &config.sensorsCalibPath})
    relocate(*path, root);
}

// The device maps the IR subsystem shares between its frame loop and its workers.
struct Pipeline::Maps {
  // Allocates one element per map pixel for each buffer. A failed allocation leaves a null pointer
  // and does not throw, so the owner must ask complete() before using any of them.
  explicit Maps(unsigned n)
      : inBand(deviceMap<float>(n)),
        outBand(deviceMap<float>(n)),
        inTemp(deviceMap<float>(n)),
        outTemp(deviceMap<float>(n)),
        concentration(deviceMap<float>(n)),
        safetyStrength(deviceMap<float>(n)),
        emissionsStrength(deviceMap<float>(n)),
        emissionsConcentration(deviceMap<float>(n)),
        hotSpots(deviceMap<unsigned>(n)),
        contrast(deviceMap<unsigned>(n)),
        validContrast(deviceMap<unsigned>(n)),
        gas(deviceMap<unsigned>(n)),
        emissionsMask(deviceMap<unsigned>(n)),
        motion(deviceMap<unsigned>(n)),
        safety(deviceMap<unsigned>(n)),
        emissions(deviceMap<unsigned>(n)),
        longTerm(deviceMap<unsigned>(n)),
        overlay(deviceMap<unsigned>(n)),
        heatMap(deviceMap<unsigned char>(n)) {}

  // The pointers are cast to a common type so that float, word and byte maps go through one loop.
  // A map added to the struct must be added here too, or its failed allocation would go unnoticed
  // until a step uses it.
  bool complete() const {
    for (void const* p : {static_cast<void const*>(inBand.get()), static_cast<void const*>(outBand.get()),
                          static_cast<void const*>(inTemp.get()), static_cast<void const*>(outTemp.get()),
                          static_cast<void const*>(concentration.get()),
                          static_cast<void const*>(safetyStrength.get()),
                          static_cast<void const*>(emissionsStrength.get()),
                          static_cast<void const*>(emissionsConcentration.get()),
                          static_cast<void const*>(hotSpots.get()), static_cast<void const*>(contrast.get()),
                          static_cast<void const*>(validContrast.get()), static_cast<void const*>(gas.get()),
                          static_cast<void const*>(emissionsMask.get()), static_cast<void const*>(motion.get()),
                          static_cast<void const*>(safety.get()), static_cast<void const*>(emissions.get()),
                          static_cast<void const*>(longTerm.get()), static_cast<void const*>(overlay.get()),
                          static_cast<void const*>(heatMap.get())})
      if (p == nullptr) return false;
    return true;
  }

  // inBand and outBand come out of prepareForDetection() and feed the detectors. inTemp and
  // outTemp are handed from prepareForQuantification() to quantifyAndTest(), which fills the
  // concentration that the safety map reads.
  std::shared_ptr<float> inBand, outBand, inTemp, outTemp, concentration, safetyStrength, emissionsStrength,
      emissionsConcentration;
  // One 32-bit word per pixel. validContrast and motion are read by both the safety and the
  // emissions stage, so they have to be written before either runs. longTerm receives the image
  // when an emissions map is finalised.
  std::shared_ptr<unsigned> hotSpots, contrast, validContrast, gas, emissionsMask, motion, safety, emissions,
      longTerm, overlay;
  std::shared_ptr<unsigned char> heatMap;
};

// Works in stages and returns at the first one that fails, leaving the reason in _error and
// possibly some object pointers null; ready() must therefore be checked before they are used. The
// map geometry swaps the axes and halves the raw width: a 640 x 512 raw frame gives 512 x 320
// maps, so 163840 map pixels for 327680 raw words.
Pipeline::Pipeline(Quelda::Config& config, bool useDefaultStream)
    : _config(config),
      _raw{config.irWidth, config.irHeight, config.irWidth, config.irWidth * config.irHeight * 4},
      _map{config.irHeight, config.irWidth / 2, config.irHeight, config.irHeight * (config.irWidth / 2) * 4},
      _pixels(config.irHeight * (config.irWidth / 2)) {
  _maps = std::make_unique<Maps>(_pixels);
  if (!_maps->complete()) {
    fail("Cannot allocate the pipeline's maps");
    return;
  }
  // The valid-pixel mask: the factory's bad-pixel mask, times the hot-spots mask when there is one.
  std::vector<unsigned> valid(_pixels), hotSpots(_pixels, 1);
  // This mask is mandatory, so a failed read ends construction. The hot-spots mask below is
  // optional.
  const int badStatus = Quelda::readBlob(config.badPixelsMapFile, _pixels * 4, valid.data());
  if (badStatus != 0) {
    fail("Cannot read the bad-pixel mask " + config.badPixelsMapFile + " (" + std::to_string(badStatus) + ")");
    return;
  }
  // A failed read may have filled part of the buffer, so it is set back to ones, the neutral value
  // for the product below.
  if (Quelda::readBlob(config.hotSpotsMaskFile, _pixels * 4, hotSpots.data()) != 0)
    std::fill(hotSpots.begin(), hotSpots.end(), 1u);
  // A pixel stays valid only if both masks keep it: 1 x 1 gives 1, while a zero in either gives 0.
  for (unsigned i = 0; i < _pixels; ++i) valid[i] *= hotSpots[i];
  // Uploaded before the algorithm objects are made, because four of them (pre-processing,
  // emissions classifier, inhibition and motion mask) are given this same buffer.
  _badPxlsMap = deviceMap<unsigned>(_pixels);
  if (!_badPxlsMap ||
      cudaMemcpy(_badPxlsMap.get(), valid.data(), _pixels * 4, cudaMemcpyHostToDevice) != cudaSuccess) {
    fail("Cannot upload the valid-pixel mask");
    return;
  }

  using namespace Quelda::Algo;
  const float distance = config.quantification.workDistance;
  // PreProcess and Inhibition receive the same _roiX and _roiY, so they work from one shared
  // position.
  _pre = std::make_unique<PreProcess>(_raw, _map, config.preProcess, _badPxlsMap, _roiX, _roiY, useDefaultStream);
  _safetyDetection = std::make_unique<Detection>(_map, config.safetyDetection, useDefaultStream);
  _safetyClassifier = std::make_unique<SafetyClassifier>(_map, config.safetyClassifier, useDefaultStream);
  _emissionsDetection = std::make_unique<Detection>(_map, config.emissionsDetection, useDefaultStream);
  _emissionsClassifier = std::make_unique<EmissionsClassifier>(_map, config.emissionsClassifier, distance,
                                                               _badPxlsMap, useDefaultStream);
  _post = std::make_unique<PostProcess>(_map, config.postProcess, distance, useDefaultStream);
  _quantification = std::make_unique<Quantification>(_map, config.quantification, useDefaultStream);
  _inhibition = std::make_unique<Inhibition>(_map, config.inhibition, config.renderer, _badPxlsMap, _roiX, _roiY,
                                             useDefaultStream);
  _motion = std::make_unique<MotionMask>(_map, config.motionMask, _badPxlsMap, useDefaultStream);
  // Collects the state of each object so that one loop can check them all. Everything is
  // constructed before the check, and the first entry in the list that is not initialised is the
  // one reported.
  struct Made {
    char const* name;
    bool initialised;
    int status;
  };
  for (Made const& m : {Made{"PreProcess", _pre->isInitialized(), _pre->lastError()},
                        Made{"safety Detection", _safetyDetection->isInitialized(), _safetyDetection->lastError()},
                        Made{"SafetyClassifier", _safetyClassifier->isInitialized(), _safetyClassifier->lastError()},
                        Made{"emissions Detection", _emissionsDetection->isInitialized(),
                             _emissionsDetection->lastError()},
                        Made{"EmissionsClassifier", _emissionsClassifier->isInitialized(),
                             _emissionsClassifier->lastError()},
                        Made{"PostProcess", _post->isInitialized(), _post->lastError()},
                        Made{"Quantification", _quantification->isInitialized(), _quantification->lastError()},
                        Made{"Inhibition", _inhibition->isInitialized(), _inhibition->lastError()},
                        Made{"MotionMask", _motion->isInitialized(), _motion->lastError()}}) {
    if (!m.initialised) {
      fail(std::string("Cannot construct ") + m.name + " (" + std::to_string(m.status) + ")");
      return;
    }
  }
}

// Defined here and not in the header because unique_ptr needs the complete algorithm types and
// Maps to delete them, and the header only declares most of them. Members are destroyed in reverse
// order of declaration, so the algorithm objects go before the maps, the mask and the ROI values
// they were given.
Pipeline::~Pipeline() = default;

bool Pipeline::ofCameraGeometry(Frame const& frame) const {
  // Widened before multiplying so that the product cannot wrap in 32 bits. Both upload paths get a
  // bare pointer without a length, which makes this the check that keeps them from reading past
  // the vector.
  return frame.raw.size() == static_cast<std::size_t>(_raw.width) * _raw.height;
}

// Returns false so that callers can write `return fail(...)`. The first reason is kept and nothing
// clears it, so after one failure ready() stays false and both calibrate() and process() refuse to
// work.
bool Pipeline::fail(std::string what) {
  if (_error.empty()) _error = std::move(what);
  return false;
}

// Restarts the reference with the first frame's compensation data, feeds the frames in order, and
// resets the detection histories only once the reference is complete. An error midway leaves the
// pipeline not ready.
bool Pipeline::calibrate(std::vector<Frame> const& shutterFrames) {
  if (!ready()) return false;
  if (shutterFrames.empty()) return fail("No closed-shutter frames to calibrate with");
  Quelda::TCompData const& tcomp = shutterFrames.front().tcomp;
  if (_pre->reset(tcomp) != 0) return fail("Cannot start the shutter calibration");
  for (Frame const& f : shutterFrames) {
    if (!ofCameraGeometry(f)) return fail("A closed-shutter frame is not of the camera's geometry");
    // The upload must come first, as processShutter() takes no pixels of its own. The short
    // circuit skips it when the upload failed.
    if (_pre->uploadDLFrame(f.raw.data(), true) != 0 || _pre->processShutter(f.tcomp) != 0)
      return fail("Cannot add a closed-shutter frame");
  }
  if (!_pre->shutterReady())
    return fail("Too few closed-shutter frames: " + std::to_string(shutterFrames.size()) + " of " +
                std::to_string(_config.preProcess.numFramesForDLShutter));
  // What the calibration entry resets, then the emissions region's entry.
  if (_safetyDetection->reset() != 0 || _safetyClassifier->reset() != 0 || _emissionsDetection->reset() != 0 ||
      _emissionsClassifier->reset() != 0 || _motion->reset() != 0 || _post->resetEmissionsMap() != 0)
    return fail("Cannot reset the detection histories");
  // kNotFinalised is accepted, since a reset may find a long-term map that was not finalised
  // beforehand; other non-zero statuses are failures.
  const int longTerm = _post->resetLongTermEmissionsMap();
  if (longTerm != 0 && longTerm != Quelda::Algo::kNotFinalised) return fail("Cannot reset the long-term map");
  _cadence.restart();
  return true;
}

// A failure up to the preparation for quantification, or in the bad-pixel overlay, ends the frame
// at once. A failed motion mask or a failed quantification and inhibition test does not: the steps
// that can do without it still run, and the frame is marked as not processed.
FrameResult Pipeline::process(Frame const& frame) {
  FrameResult r;
  // Numbered before any check, so a rejected frame uses up an index too and the numbering stays in
  // step with the source.
  r.index = _frames++;
  // Set early so that a frame that returns before the cadence's decision still reports the state
  // in force.
  r.inhibited = _cadence.inhibited();
  auto failed = [&r](Quelda::IR::StepResult const& step) {
    noteFailure(r, step.failure, step.status);
    return r;
  };
  if (!ready())
    return failed({Quelda::Algo::kNotReady, "Required resources for processing are not available."});
  Maps& m = *_maps;
  // Counted before the geometry check, so rejected frames also advance the test interval.
  _cadence.countFrame();

  // The upload reads a whole frame of the camera's geometry, whatever a file held.
  if (!ofCameraGeometry(frame))
    return failed({Quelda::Algo::kInvalidArgument, "IR frame is not of the camera's geometry."});
  // The frame loop up to the frame-ready event.
  Quelda::IR::StepResult step =
      Quelda::IR::prepareForDetection(*_pre, frame.raw.data(), m.inBand.get(), m.outBand.get(), _probes);
  if (!step) return failed(step);

  // The three workers the frame-ready event wakes.
  step = Quelda::IR::safetyDetection(*_safetyDetection, *_safetyClassifier, m.outBand.get(), m.inBand.get(),
                                     m.safetyStrength.get(), m.gas.get(), r.safetyReady);
  if (!step) return failed(step);
  step = Quelda::IR::emissionsDetection(*_emissionsDetection, m.outBand.get(), m.inBand.get(),
                                        m.emissionsStrength.get(), r.emissionsReady);
  if (!step) return failed(step);
  // A failure here is only a warning at this point. Quantification and the inhibition test do not
  // use the motion map and go on, but both map stages at the end are skipped.
  const Quelda::IR::StepResult motion = Quelda::IR::motionMask(*_motion, m.outBand.get(), m.motion.get());
  const bool motionDone = static_cast<bool>(motion);
  if (!motionDone) LOG_F(WARNING, "%s", motion.failure);

  // The frame loop goes on.
  step = Quelda::IR::prepareForQuantification(*_pre, m.outBand.get(), m.heatMap.get(), frame.tcomp,
                                              m.inTemp.get(), m.outTemp.get(), m.hotSpots.get());
  if (!step) return failed(step);

  bool frameProcessed = false;
  const Quelda::IR::InhibitionOutcome test = Quelda::IR::quantifyAndTest(
      *_quantification, *_inhibition, m.inTemp.get(), m.outTemp.get(), frame.sensors, m.concentration.get(),
      m.contrast.get(), m.validContrast.get());
  r.roiTemperature = test.roiTemperature;
  r.inhibit = test.inhibit;
  r.uninhibit = test.uninhibit;
  if (!test.result) {
    // No return here: the emissions accumulation below may still run, while the safety map is
    // skipped because frameProcessed stays false.
    failed(test.result);
  } else {
    // The bad-pixel overlay worker runs on this frame's valid contrast mask.
    step = Quelda::IR::badPixelsOverlay(*_post, m.validContrast.get(), m.overlay.get());
    if (!step) return failed(step);
    // A decision every test interval; a frame whose test failed is counted but decides
    // nothing, so the cadence decides at the first successful frame at or past the interval.
    (void)_cadence.decide(_config.inhibition.testInterval, r.inhibit, r.uninhibit);
    r.inhibited = _cadence.inhibited();
    frameProcessed = true;
  }

  // The safety map runs once the frame loop, the motion mask and the safety detector are
  // done; the emissions accumulation once the emissions detector and the motion mask are.
  r.processed = frameProcessed && motionDone;
  if (frameProcessed && motionDone) safetyMap(r);
  if (motionDone) emissionsMap(r);
  // Copied after emissionsMap() so that they hold this frame's values. When that stage is skipped
  // they repeat the last known ones; frames that returned earlier report zero.
  r.flowRate = _flowRate;
  r.overallFlow = _overallFlow;
  return r;
}

// Needs this frame's valid contrast, gas, motion and concentration maps. On failure the level,
// event and pixel count keep their defaults.
void Pipeline::safetyMap(FrameResult& r) {
  Maps& m = *_maps;
  PostProcess::DetectionLevel level = PostProcess::DL_NO_DETECTION;
  const Quelda::IR::StepResult step = Quelda::IR::safetyMap(
      *_post, m.validContrast.get(), m.motion.get(), _config.motionMask.enableMovementMask, m.gas.get(),
      m.concentration.get(), m.safety.get(), level);
  if (!step) {
    noteFailure(r, step.failure, step.status);
    return;
  }
  r.level = level;
  const std::vector<unsigned> map = download(m.safety.get(), _pixels);
  r.gasPixels =
      static_cast<unsigned>(std::count_if(map.begin(), map.end(), [](unsigned v) { return v != 0; }));
  using Event = Quelda::IR::SafetyCountdown::Event;
  // The countdown is stepped here only, so frames whose safety map was skipped or failed are not
  // passed to it.
  switch (_safetyCountdown.next(level, _config.safetyCooldownInterval)) {
    case Event::ended:
      r.event = SafetyEvent::ended;
      break;
    case Event::lowThreat:
      r.event = SafetyEvent::lowThreat;
      break;
    case Event::highThreat:
      r.event = SafetyEvent::highThreat;
      break;
    case Event::noThreat:
      r.event = SafetyEvent::noThreat;
      break;
    case Event::none:
      break;
  }
}

// Returns true also when there was nothing to do, during warm-up or while no finalisation is due.
// process() ignores the value, as a failure already reaches the result through noteFailure().
bool Pipeline::emissionsMap(FrameResult& r) {
  if (!r.emissionsReady) return true;
  Maps& m = *_maps;
  auto failed = [&r](Quelda::IR::StepResult const& step) {
    noteFailure(r, step.failure, step.status);
    return false;
  };
  const bool maskMotion = _config.motionMask.enableMovementMask;
  // The flow rates are members passed by reference, so they persist from frame to frame.
  Quelda::IR::StepResult step = Quelda::IR::emissionsFlow(
      *_emissionsClassifier, m.emissionsStrength.get(), r.emissionsReady, m.motion.get(), maskMotion,
      m.emissionsMask.get(), m.emissionsConcentration.get(), _flowRate, _overallFlow);
  if (!step) return failed(step);
  // The alarms and the finalisation decide on one reading of the alarm type, as live.
  const unsigned faTrigger = _config.faTrigger.load();
  const Quelda::IR::AlarmThresholds thresholds{_config.faMomentaryThresh, _config.faOverallThresh,
                                               _config.enableVideoInAccumulationEvents};
  // Runs before the finalisation request because both work on _overallAlarmPending, and what is
  // decided here has to be visible there.
  const Quelda::IR::EmissionsAlarms alarms = Quelda::IR::emissionsAlarms(
      faTrigger, _flowRate, _overallFlow, thresholds, _alarmArmed, _overallAlarmPending);
  r.emissionsAlarm = alarms.alarm;
  r.accumulationAlarm = alarms.accumulationAlarm;
  bool stopped = false;
  step = Quelda::IR::emissionsAccumulation(*_post, m.validContrast.get(), m.motion.get(), maskMotion,
                                           m.emissionsMask.get(), m.emissions.get(),
                                           m.emissionsConcentration.get(), stopped);
  if (!step) return failed(step);
  const Quelda::IR::Finalisation finalisation =
      Quelda::IR::finalisationRequest(faTrigger, stopped, _overallAlarmPending);
  if (!finalisation.finalize) return true;
  // The long-term image is finalised and a new one begins.
  r.finalised = true;
  r.imageFlag = finalisation.imageFlag;
  // The image must be taken into longTerm before the reset below starts a new one.
  int status = _post->finalizeEmissionsMap(m.longTerm.get());
  if (status != 0) return failed({status, "Failed finalizing long-term emissions map."});
  // process() copies this value afterwards, so the frame that finalises an image reports an
  // overall flow of zero.
  _overallFlow = 0.0f;
  status = _post->resetLongTermEmissionsMap();
  if (status != 0 && status != Quelda::Algo::kNotFinalised)
    return failed({status, "Failed resetting emissions map for new generation."});
  // Armed again only once the old image is finalised and the new one has begun; a failure above
  // leaves the alarm as it was.
  _alarmArmed = true;
  return true;
}

// Needs a pipeline whose maps were allocated. The buffers are not cleared between frames, so after
// a frame that stopped early some maps still show an earlier one. A failed download gives an
// all-zero image of the full size.
std::vector<std::uint8_t> Pipeline::image(MapKind kind) const {
  Maps const& m = *_maps;
  std::vector<std::uint8_t> out(_pixels, 0);
  auto words = [&](unsigned const* map, unsigned scale) {
    const std::vector<unsigned> v = download(map, _pixels);
    // Clamped before narrowing: 300 becomes 255, where a plain cast would wrap to 44. With the
    // safety scale of 127 the levels 0, 1 and 2 give 0, 127 and 254.
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<std::uint8_t>(std::min(v[i] * scale, 255u));
  };
  switch (kind) {
    case MapKind::safety:
      words(m.safety.get(), 127);  // levels 0, 1, 2
      break;
    case MapKind::emissions:
      words(m.emissions.get(), 1);
      break;
    case MapKind::motion:
      words(m.motion.get(), 255);
      break;
    case MapKind::validContrast:
      words(m.validContrast.get(), 255);
      break;
    case MapKind::badPixels:
      words(m.overlay.get(), 1);
      break;
    case MapKind::heatMap: {
      const std::vector<unsigned char> v = download(m.heatMap.get(), _pixels);
      std::copy(v.begin(), v.end(), out.begin());
      break;
    }
    case MapKind::concentration: {
      // LEL·m, clamped to 0..255.
      const std::vector<float> v = download(m.concentration.get(), _pixels);
      // NaN passes through std::clamp and converting it to an integer is undefined, so non-finite
      // values become 0 first. Otherwise -3.2 gives 0, 41.7 gives 41 and 900 gives 255.
      for (std::size_t i = 0; i < v.size(); ++i)
        out[i] = std::isfinite(v[i]) ? static_cast<std::uint8_t>(std::clamp(v[i], 0.0f, 255.0f)) : 0;
      break;
    }
  }
  return out;
}

}  // namespace Replay
