// The IR sub-machine's construction: maps, masks, algorithm objects, events, the state tree
// and the transition table; and its data-exchange operations.
#include "quelda/acquisition/ir/IRSubsystem.hpp"

#include <cmath>
#include <thread>

#include "IRStates.hpp"
#include "IRWorkers.hpp"
#include "kernels/cu_multiply.h"
#include "kernels/cu_setval.h"
#include "loguru.hpp"
#include "quelda/core/FileUtils.hpp"

namespace Quelda::SM {

namespace {

// The pointer owns device memory: its deleter calls cudaFree when the last owner goes. A failed
// allocation gives null rather than an exception, and the constructor's readiness check picks that
// up. The argument counts bytes, not elements, and the memory comes uninitialised.
template <class T>
std::shared_ptr<T> deviceMap(unsigned bytes) {
  void* p = nullptr;
  if (cudaMalloc(&p, bytes) != cudaSuccess) return nullptr;
  return std::shared_ptr<T>(static_cast<T*>(p), [](T* q) { (void)cudaFree(q); });
}

// How long a hot-spots mask request waits for the frame loop's answer.
constexpr std::chrono::milliseconds kMaskAnswerWait{250};

}  // namespace

// Beyond the log line, this event is what drives the transitions from Init, BIT and Active to
// Error. The message goes through "%s", so a percent sign inside it is not read as a format.
void IRContext::critical(char const* message) const {
  LOG_F(ERROR, "%s", message);
  fire(criticalErrorEvent);
}

// Gives the new pair of detection images its frame number. Workers copy this stamp to the maps
// they derive from the images, and sameFrame later compares the copies. Both aggregated triggers
// are reset here so that completions left over from the previous frame do not count towards this
// one. The first number is 1 when lastFrame starts at 0, which keeps 0 free to mean "no frame".
std::uint32_t IRContext::detectionImagesReady() {
  const std::uint32_t frame = ++lastFrame;
  stamps.detection = frame;
  if (safetyMapTrigger) safetyMapTrigger->reset();
  if (emissionsAccTrigger) emissionsAccTrigger->reset();
  return frame;
}

// All or nothing: the read holds are taken in list order, then the optional write hold. If one is
// refused, an empty result is returned and the holds gathered so far go with the local object.
// Callers test the result and skip their step for this frame. For example, reads {detection,
// badPixels} with write motionMask fill slots 0, 1 and 2.
IRContext::StepHolds IRContext::hold(std::initializer_list<IR::MapGuard*> reads, IR::MapGuard* write) {
  StepHolds out;
  std::size_t n = 0;
  for (IR::MapGuard* guard : reads) {
    // The capacity is tested before the slot is used, so a list longer than the array is refused
    // instead of written past its end.
    if (n == out._holds.size()) return {};
    out._holds[n] = guard->read();
    // The index moves on only after the hold just stored has been tested.
    if (!out._holds[n++]) return {};
  }
  if (write) {
    // After the loop n equals the number of read holds, so it is also the slot for the write hold,
    // and it needs the same capacity test.
    if (n == out._holds.size()) return {};
    out._holds[n] = write->write();
    if (!out._holds[n]) return {};
  }
  // Set last, so only a complete set is marked as taken.
  out._taken = true;
  return out;
}

// Tells whether maps belong to one frame and may be joined. {7, 7, 7} gives true, {7, 6, 7} gives
// false. The list must not be empty, because its first element is read unconditionally.
bool IRContext::sameFrame(std::initializer_list<std::uint32_t> frames) {
  const std::uint32_t first = *frames.begin();
  // Zero marks a map without a valid frame, such as a quantified copy that failed, so {0, 0} is
  // refused although the numbers agree.
  if (first == 0) return false;
  for (std::uint32_t f : frames)
    if (f != first) return false;
  return true;
}

// The order of construction matters. The valid-pixel map must exist before the algorithm objects
// that share it, the events before the triggers and transitions bound to them, and the states
// before makeTransition looks them up by name. Faults met on the way do not stop construction;
// they are gathered into resourcesReady.
IRSubsystem::IRSubsystem(PassKey<QueldaSM>, std::weak_ptr<KRL::IVideoDevice> device, FrameConfig irRaw,
                         std::weak_ptr<drsCom> drs, std::weak_ptr<RawRecorder> rawRecorder,
                         std::weak_ptr<FlowEstimationLogger> flowLogger, std::weak_ptr<SensorData> sensorData,
                         std::weak_ptr<TCompData> tcompData, std::weak_ptr<SoMSensorData> somSensorData,
                         std::weak_ptr<unsigned char> obHeatMapImage, std::weak_ptr<unsigned> safetyMap,
                         std::weak_ptr<unsigned> emissionsMap, std::weak_ptr<unsigned> longTermEmissionsMap,
                         PublishedFloat& flowRate, PublishedFloat& lastOverallFlow,
                         std::weak_ptr<unsigned> badPixelsOverlay, std::weak_ptr<unsigned> hotSpotsMap,
                         std::weak_ptr<ViewMapGuards> viewMapGuards,
                         EventRef startBITEvent, EventRef operationalEvent, EventRef criticalErrorEvent,
                         EventRef warmupDoneEvent, EventRef lowThreatEvent, EventRef highThreatEvent,
                         EventRef noThreatEvent, EventRef emissionsAlarmEvent,
                         EventRef emissionsAccAlarmEvent, SharedValue<bool>& emissionsAlarmArmed,
                         SharedValue<bool>& emissionsImageFlag, EventRef safetyEndedEvent,
                         EventRef inhibitEvent, EventRef uninhibitEvent, EventRef emissionsImageEvent,
                         Config& config, std::atomic<unsigned>& snapshotRequest,
                         std::chrono::microseconds framePeriod, std::string& storageRoot)
    : _context(std::make_shared<IRContext>(config, snapshotRequest, flowRate, lastOverallFlow,
                                           emissionsAlarmArmed, emissionsImageFlag, storageRoot)) {
  IRContext& c = *_context;
  // What is handed in, and the map geometry: the transposed half frame.
  c.device = std::move(device);
  c.drs = std::move(drs);
  c.rawRecorder = std::move(rawRecorder);
  c.flowLogger = std::move(flowLogger);
  c.sensorData = std::move(sensorData);
  c.tcompData = std::move(tcompData);
  c.somSensorData = std::move(somSensorData);
  c.obHeatMapImage = std::move(obHeatMapImage);
  c.safetyMap = std::move(safetyMap);
  c.emissionsMap = std::move(emissionsMap);
  c.longTermEmissionsMap = std::move(longTermEmissionsMap);
  c.badPixelsOverlay = std::move(badPixelsOverlay);
  c.hotSpotsMap = std::move(hotSpotsMap);
  c.viewMapGuards = std::move(viewMapGuards);
  c.startBITEvent = std::move(startBITEvent);
  c.operationalEvent = std::move(operationalEvent);
  c.criticalErrorEvent = std::move(criticalErrorEvent);
  c.warmupDoneEvent = std::move(warmupDoneEvent);
  c.lowThreatEvent = std::move(lowThreatEvent);
  c.highThreatEvent = std::move(highThreatEvent);
  c.noThreatEvent = std::move(noThreatEvent);
  c.emissionsAlarmEvent = std::move(emissionsAlarmEvent);
  c.emissionsAccAlarmEvent = std::move(emissionsAccAlarmEvent);
  c.safetyEndedEvent = std::move(safetyEndedEvent);
  c.inhibitEvent = std::move(inhibitEvent);
  c.uninhibitEvent = std::move(uninhibitEvent);
  c.emissionsImageEvent = std::move(emissionsImageEvent);
  c.raw = irRaw;
  // The last value is the size in bytes at four bytes per pixel. A raw frame 640 wide and 512 high
  // gives 512 * 320 * 4 = 655360 bytes and 163840 map pixels.
  c.map = FrameConfig{irRaw.height, irRaw.width / 2, irRaw.height, irRaw.height * (irRaw.width / 2) * 4};
  c.mapPixels = c.map.width * c.map.height;
  c.framePeriod = framePeriod;

  // Calibration and meteorology clocks.
  c.minNUCInterval = std::chrono::seconds(config.minNUCInterval);
  // Starting the clock an hour in the past makes the first meteorology sample due at once for any
  // interval up to 3600 seconds.
  c.lastMeteorologyTime = SteadyClock::now() - std::chrono::seconds(3600);

  // Device maps, then the host copy of the out-band temperature map.
  const unsigned bytes = c.map.size;
  c.ibDetectionImage = deviceMap<float>(bytes);
  c.obDetectionImage = deviceMap<float>(bytes);
  c.ibTempMap = deviceMap<float>(bytes);
  c.obTempMap = deviceMap<float>(bytes);
  c.concentrationMap = deviceMap<float>(bytes);
  c.safetyStrength = deviceMap<float>(bytes);
  c.safetyGasMask = deviceMap<unsigned>(bytes);
  c.emissionsStrength = deviceMap<float>(bytes);
  c.emissionsMask = deviceMap<unsigned>(bytes);
  c.validContrastMask = deviceMap<unsigned>(bytes);
  c.contrastMask = deviceMap<unsigned>(bytes);
  // The nothrow form returns null on failure, which the readiness check tests, and the trailing
  // parentheses zero the array. The array deleter is needed because a shared_ptr<float> would
  // otherwise use plain delete on memory from new[].
  c.obTempHostCopy =
      std::shared_ptr<float>(new (std::nothrow) float[c.mapPixels](), std::default_delete<float[]>());
  c.motionMaskMap = deviceMap<unsigned>(bytes);
  c.emissionsConcentration = deviceMap<float>(bytes);
  // The unpublished maps are fallback targets: a map worker writes there when it cannot get the
  // write hold on the published map. The heat map takes one byte per pixel, so its size is
  // mapPixels rather than the four-byte size used for the others.
  c.unpublished.heatMap = deviceMap<unsigned char>(c.mapPixels);
  c.unpublished.hotSpots = deviceMap<unsigned>(bytes);
  c.unpublished.safety = deviceMap<unsigned>(bytes);
  c.unpublished.emissions = deviceMap<unsigned>(bytes);
  c.unpublished.badPixels = deviceMap<unsigned>(bytes);

  // The valid-pixel map: the factory's bad-pixel mask times the optional hot-spots mask.
  // A missing or short bad-pixel file leaves the resources incomplete: the tree is still built
  // so that Init reports the fault as a critical error.
  std::vector<unsigned> host(c.mapPixels);
  // Becomes true only when both masks and their product map exist. The algorithm objects are
  // created, and later dereferenced, under this flag.
  bool masksReady = false;
  c.badPixelsMask = deviceMap<unsigned>(bytes);
  if (c.badPixelsMask) {
    const int status = readBlob(config.badPixelsMapFile, bytes, host.data());
    if (status != 0) {
      LOG_F(ERROR, "Configuration error: OB mask file fault (%d).", status);
      // Dropping the mask makes the next block skip the hot-spots mask and the product, so
      // masksReady stays false.
      c.badPixelsMask.reset();
    } else {
      (void)cudaMemcpy(c.badPixelsMask.get(), host.data(), bytes, cudaMemcpyHostToDevice);
      (void)cudaDeviceSynchronize();
    }
  }
  if (c.badPixelsMask) {
    c.hotSpotsMask = deviceMap<unsigned>(bytes);
    if (c.hotSpotsMask) {
      // The host buffer is reused here; the bad-pixel mask is already on the device.
      const int status = readBlob(config.hotSpotsMaskFile, bytes, host.data());
      if (status == 0) {
        LOG_F(WARNING, "Optional hot-spots mask file used.");
        (void)cudaMemcpy(c.hotSpotsMask.get(), host.data(), bytes, cudaMemcpyHostToDevice);
        (void)cudaDeviceSynchronize();
      } else {
        // With no usable file the mask is filled with ones. One is neutral in the multiplication
        // below, so the valid-pixel map then equals the bad-pixel mask.
        LOG_F(WARNING, "Optional hot-spots mask file doesn't exist, or is faulty (%d). Mask not used.",
              status);
        (void)cuSetval_u32(c.hotSpotsMask.get(), 1, c.mapPixels, nullptr);
      }
    }
    c.badPxlsMap = deviceMap<unsigned>(bytes);
    // The product is taken pixel by pixel: with masks of 0 and 1, a pixel stays valid only where
    // both hold 1.
    if (c.badPxlsMap && c.hotSpotsMask) {
      (void)cuMultiply_u32(c.badPixelsMask.get(), c.hotSpotsMask.get(), c.badPxlsMap.get(), c.mapPixels,
                           nullptr);
      (void)cudaDeviceSynchronize();
      masksReady = true;
    }
  }

  // The algorithm objects, only on a complete valid-pixel map.
  if (masksReady) {
    using namespace Algo;
    // The emissions classifier and the post-processing start from the same distance that the
    // quantification configuration carries. setRange later changes it in all three objects
    // together.
    const float distance = config.quantification.workDistance;
    c.preProcess =
        std::make_shared<PreProcess>(c.raw, c.map, config.preProcess, c.badPxlsMap, c.roiX, c.roiY, false);
    c.safetyDetection = std::make_shared<Detection>(c.map, config.safetyDetection, false);
    c.safetyClassifier = std::make_shared<SafetyClassifier>(c.map, config.safetyClassifier, false);
    c.emissionsDetection = std::make_shared<Detection>(c.map, config.emissionsDetection, false);
    c.emissionsClassifier = std::make_shared<EmissionsClassifier>(c.map, config.emissionsClassifier, distance,
                                                                  c.badPxlsMap, false);
    c.quantification = std::make_shared<Quantification>(c.map, config.quantification, false);
    c.inhibition = std::make_shared<Inhibition>(c.map, config.inhibition, config.renderer, c.badPxlsMap,
                                                c.roiX, c.roiY, false);
    c.postProcess = std::make_shared<PostProcess>(c.map, config.postProcess, distance, false);
    c.motionMask = std::make_shared<MotionMask>(c.map, config.motionMask, c.badPxlsMap, false);
  }

  // Everything made and every object initialised; a refused configuration value is named.
  bool ready = masksReady && c.obTempHostCopy;
  // Casting to void const* lets one loop test maps of different element types. A single null is
  // enough to clear the flag.
  for (void const* p :
       {static_cast<void const*>(c.ibDetectionImage.get()),
        static_cast<void const*>(c.obDetectionImage.get()), static_cast<void const*>(c.ibTempMap.get()),
        static_cast<void const*>(c.obTempMap.get()), static_cast<void const*>(c.concentrationMap.get()),
        static_cast<void const*>(c.safetyStrength.get()), static_cast<void const*>(c.safetyGasMask.get()),
        static_cast<void const*>(c.emissionsStrength.get()), static_cast<void const*>(c.emissionsMask.get()),
        static_cast<void const*>(c.validContrastMask.get()), static_cast<void const*>(c.contrastMask.get()),
        static_cast<void const*>(c.motionMaskMap.get()),
        static_cast<void const*>(c.emissionsConcentration.get()),
        static_cast<void const*>(c.unpublished.heatMap.get()), static_cast<void const*>(c.unpublished.hotSpots.get()),
        static_cast<void const*>(c.unpublished.safety.get()), static_cast<void const*>(c.unpublished.emissions.get()),
        static_cast<void const*>(c.unpublished.badPixels.get())})
    ready = ready && p != nullptr;
  // Without complete masks the algorithm objects are null, so their status may be asked only under
  // this condition.
  if (masksReady) {
    struct Made {
      char const* name;
      bool initialised;
      int status;
    };
    for (Made const& m :
         {Made{"pre-processing", c.preProcess->isInitialized(), c.preProcess->lastError()},
          Made{"safety detection", c.safetyDetection->isInitialized(), c.safetyDetection->lastError()},
          Made{"safety classifier", c.safetyClassifier->isInitialized(), c.safetyClassifier->lastError()},
          Made{"emissions detection", c.emissionsDetection->isInitialized(),
               c.emissionsDetection->lastError()},
          Made{"emissions classifier", c.emissionsClassifier->isInitialized(),
               c.emissionsClassifier->lastError()},
          Made{"quantification", c.quantification->isInitialized(), c.quantification->lastError()},
          Made{"inhibition", c.inhibition->isInitialized(), c.inhibition->lastError()},
          Made{"post-processing", c.postProcess->isInitialized(), c.postProcess->lastError()},
          Made{"motion mask", c.motionMask->isInitialized(), c.motionMask->lastError()}}) {
      // The loop goes on after a fault, so one start logs every object that failed and not just
      // the first.
      if (m.initialised) continue;
      LOG_F(ERROR, "IR %s object not initialised (%d).", m.name, m.status);
      ready = false;
    }
  }
  // Each refused value is logged by itself, and one is enough to keep the resources from being
  // ready.
  for (std::string const& refused : config.refusedValues()) {
    LOG_F(ERROR, "Configuration error: %s", refused.c_str());
    ready = false;
  }
  // The setters that reach an algorithm object test this flag first. It implies that the objects
  // exist, so they need no null checks of their own.
  c.resourcesReady = ready;

  // Events and triggers.
  irInitDone = std::make_shared<TARN::Event>();
  irBitDone = std::make_shared<TARN::Event>();
  // The subsystem and the context share these two events, so either side can reach the same
  // object.
  c.irInitDone = irInitDone;
  c.irBitDone = irBitDone;
  c.nucDone = std::make_shared<TARN::Event>();
  // One firing starts three workers: safety detection, emissions detection and motion mask
  // generation.
  c.frameReady = std::make_shared<TARN::Event>();
  c.safetyDetectionDone = std::make_shared<TARN::Event>();
  c.emissionsDetectionDone = std::make_shared<TARN::Event>();
  c.finalizeEmissions = std::make_shared<TARN::Event>();
  c.badPixelsDue = std::make_shared<TARN::Event>();
  c.nucRequest = std::make_shared<TARN::Event>();
  c.frameProcessed = std::make_shared<TARN::Event>();
  c.motionMaskDone = std::make_shared<TARN::Event>();
  // Safety map generation needs three completions: the processed frame, the motion mask and, added
  // below, the safety detection. The worker still compares the frame stamps afterwards, because
  // the trigger alone does not prove that the maps match.
  c.safetyMapTrigger = std::make_shared<TARN::AggregatedTrigger>(c.frameProcessed, c.motionMaskDone);
  c.safetyMapTrigger->addTrigger(c.safetyDetectionDone);
  // The processed frame is not part of this trigger, since the emissions worker does not pair the
  // valid-contrast mask by frame and can use its last copy.
  c.emissionsAccTrigger =
      std::make_shared<TARN::AggregatedTrigger>(c.emissionsDetectionDone, c.motionMaskDone);
  // The context owns the event that stores this lambda. Capturing a shared pointer would form a
  // cycle and keep the context alive for good, so a plain pointer is used.
  IRContext* raw = &c;
  // The predicate has a side effect: answering true also restarts the interval. An extra
  // evaluation elsewhere would therefore consume a due sample.
  c.meteorologyDue = std::make_shared<TARN::PredicatedEvent>([raw] {
    const auto now = SteadyClock::now();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - raw->lastMeteorologyTime.load());
    // Integer division drops the fraction of a second. With an interval of 10, an elapsed time of
    // 9.9 s counts as 9 and is not due, while 10.0 s counts as 10 and is.
    if (elapsed.count() / 1'000'000'000 < static_cast<long long>(raw->config.meteorologySampleInterval))
      return false;
    raw->lastMeteorologyTime = now;
    return true;
  });

  // The state tree.
  using namespace IRSubsysStates;
  const Key key;
  // A parent must be added before its children: indexing an unknown name would insert a null state
  // and then call attach on it.
  auto add = [this](std::string const& name, std::shared_ptr<TARN::State> state, std::string const& parent) {
    states[name] = state;
    if (!parent.empty()) states[parent]->attach(state);
  };
  add("Root", std::make_shared<TARN::CompositeState>(), "");
  add("Init", std::make_shared<Init>(key, _context), "Root");
  add("BIT", std::make_shared<BIT>(key, _context), "Root");
  add("Active", std::make_shared<Active>(key), "Root");
  add("Warmup", std::make_shared<Warmup>(key, _context), "Active");
  add("NUC", std::make_shared<NUC>(key, _context), "Active");
  add("Routine", std::make_shared<Routine>(key, _context), "Active");
  // The four regions under Routine do their work through self-transitions, whose actions are the
  // detection workers.
  add("Safety", std::make_shared<Region>(key, "On-going detection activated.", "On-going detection paused."),
      "Routine");
  add("Emissions",
      std::make_shared<Region>(key, "On-going emissions detection activated.",
                               "On-going emissions detection paused.", _context),
      "Routine");
  add("BadPixels",
      std::make_shared<Region>(key, "On-going BadPixels overlay computation activated.",
                               "On-going BadPixels overlay computation paused."),
      "Routine");
  add("MotionMask",
      std::make_shared<Region>(key, "On-going motion mask detection activated.",
                               "On-going motion mask detection paused."),
      "Routine");
  add("Error", std::make_shared<TARN::CompositeState>(), "Root");

  // The transitions, in the table's order.
  makeTransition("Init", "BIT", c.startBITEvent, "IR: Init->BIT");
  // The operational path runs from here through Warmup and NUC to Routine. A later nucRequest
  // leads back to NUC, and nucDone returns to Routine.
  makeTransition("BIT", "Active", c.operationalEvent, "IR: BIT->Actv");
  makeTransition("Warmup", "NUC", c.warmupDoneEvent, "IR: Warm->NUC");
  makeTransition("NUC", "Routine", c.nucDone, "IR: NUC->Rout");
  makeTransition("Routine", "NUC", c.nucRequest, "IR: Rout->NUC");
  makeTransition("Routine", "Routine", c.meteorologyDue, "IR: Rout -><-",
                 Routine::RecordMeteorolog(_context));
  // Start of the safety chain: this worker fires safetyDetectionDone, which feeds the aggregated
  // trigger of the next row.
  makeTransition("Safety", "Safety", c.frameReady, "IR: SafeDet -><-", Safety::Detection(_context));
  makeTransition("Safety", "Safety", c.safetyMapTrigger, "IR: SafeMap -><-", Safety::MapGeneration(_context));
  // The emissions chain has three links: detection fires emissionsDetectionDone, accumulation
  // follows once the motion mask is there too, and finalisation runs only when the accumulation
  // worker fires finalizeEmissions.
  makeTransition("Emissions", "Emissions", c.frameReady, "IR: EmDet -><-", Emissions::Detection(_context));
  makeTransition("Emissions", "Emissions", c.emissionsAccTrigger, "IR: EmAcc -><-",
                 Emissions::MapGeneration(_context));
  makeTransition("Emissions", "Emissions", c.finalizeEmissions, "IR: EmMap -><-",
                 Emissions::MapFinalization(_context));
  makeTransition("BadPixels", "BadPixels", c.badPixelsDue, "IR: BadPMap -><-",
                 BadPixels::MapGeneration(_context));
  // Its motionMaskDone event feeds both aggregated triggers, so a frame without a motion mask
  // produces neither a safety map nor an emissions accumulation.
  makeTransition("MotionMask", "MotionMask", c.frameReady, "IR: MtnMap -><-",
                 MotionMask::MotionMaskGen(_context));
  makeTransition("Init", "Error", c.criticalErrorEvent, "IR: Init->Err");
  makeTransition("BIT", "Error", c.criticalErrorEvent, "IR: BIT->Err");
  // The row from Active serves its children too: Warmup, NUC, and Routine with its regions. No row
  // of this table leads out of Error.
  makeTransition("Active", "Error", c.criticalErrorEvent, "IR: Actv->Err");
}

IRSubsystem::~IRSubsystem() {
  // Workers and threads stop before the objects they use go.
  deactivate();
}

// at() throws for an unknown state name, so a misspelt row fails during construction instead of
// binding a null state. The trigger is only held weakly here; the context or the main machine must
// keep it alive.
void IRSubsystem::makeTransition(std::string const& source, std::string const& target,
                                 std::weak_ptr<TARN::Trigger> trigger, std::string const& name,
                                 std::function<void()> action) {
  transitions.push_back(TARN::Transition::makeTransition(states.at(source), states.at(target),
                                                         std::move(trigger), name, std::move(action)));
  // Rows are appended in step with the transitions, so both lists keep the table's order.
  _rows.push_back({name, source, target});
}

// Uses find rather than indexing, which would insert a null entry for a missing name. Without a
// root the caller gets an empty weak pointer.
std::weak_ptr<TARN::State> IRSubsystem::getRootState() {
  const auto it = states.find("Root");
  return it == states.end() ? std::weak_ptr<TARN::State>() : it->second;
}

// Read through waitForNumber because setCenterCoord replaces the value with NaN when the region
// moves.
float IRSubsystem::getTemp() {
  return waitForNumber(_context->roiTemperature);
}

// The readiness test comes first because the inhibition object may be null without it. A non-zero
// status from that object means the coordinates were refused, and the temperature is then left
// alone.
bool IRSubsystem::setCenterCoord(unsigned x, unsigned y) {
  IRContext& c = *_context;
  if (!c.resourcesReady || c.inhibition->updateROICenterWithResCoords(x, y) != 0) return false;
  // The old reading belongs to the old position, so it is replaced by NaN: 21.5 becomes NaN, while
  // an infinite value stays as it is.
  if (!std::isinf(c.roiTemperature.load())) c.roiTemperature = std::numeric_limits<float>::quiet_NaN();
  return true;
}

bool IRSubsystem::setInhibitROIRecordingStatus(unsigned status) {
  IRContext& c = *_context;
  const bool on = status != 0;
  // Asking for the state already in force succeeds without touching the log. Any non-zero status
  // counts as on, so 1 followed by 5 opens the log once.
  if (on == c.roiRecordingActive.load()) return true;
  if (!on) {
    // The flag goes down before the log is closed, so code that checks it afterwards no longer
    // takes recording as active.
    c.roiRecordingActive = false;
    c.testPixelLog.close();
    return true;
  }
  // Recording counts as on only once the log is open, so a failed opening can be retried.
  if (!c.testPixelLog.open()) return false;
  c.roiRecordingActive = true;
  return true;
}

bool IRSubsystem::isInhibitROIRecordingActive() {
  return _context->roiRecordingActive;
}

bool IRSubsystem::setRange(float range) {
  IRContext& c = *_context;
  // NaN, infinities, zero and negative ranges are turned away before any object is changed.
  if (!c.resourcesReady || !std::isfinite(range) || range <= 0.0f) return false;
  // The chain stops at the first object that refuses, so true means that all three took the new
  // range.
  return c.quantification->setRange(range) == 0 && c.postProcess->setRange(range) == 0 &&
         c.emissionsClassifier->setPixelSizeByRange(range) == 0;
}

bool IRSubsystem::setRotVis(bool rotate) {
  IRContext& c = *_context;
  return c.resourcesReady && c.inhibition->calcResToVisMat(rotate) == 0;
}

// The threshold is passed on unchecked; the status returned by the pre-processing decides the
// result.
bool IRSubsystem::setHSThresh(float celsius) {
  IRContext& c = *_context;
  return c.resourcesReady && c.preProcess->setHSThresh(celsius) == 0;
}

bool IRSubsystem::setInhibitTestingStatus(bool on) {
  IRContext& c = *_context;
  return c.resourcesReady && c.inhibition->setInhibitionTesting(on) == 0;
}

bool IRSubsystem::setEmissionsAccDuration(unsigned minutes) {
  IRContext& c = *_context;
  return c.resourcesReady && c.postProcess->setLongTermEmissionsDration(minutes) == 0;
}

bool IRSubsystem::setMovementMaskStatus(bool on) {
  IRContext& c = *_context;
  return c.resourcesReady && c.motionMask->setMovementMasking(on) == 0;
}

bool IRSubsystem::setMotionMaskSensitivity(unsigned sensitivity) {
  IRContext& c = *_context;
  // Only 0 to 3 pass. The test must precede the cast below, which would turn any number into an
  // enumeration value without complaint.
  if (!c.resourcesReady || sensitivity >= 4) return false;
  using Sensitivity = Algo::MotionMask::MotionMaskSensitivity_t;
  return c.motionMask->setMotionMaskSensitivty(static_cast<Sensitivity>(sensitivity)) == 0;
}

// Needs no readiness test, as it changes only the configuration. The emissions accumulation worker
// reads these values on its own thread at each run.
bool IRSubsystem::setFATrigger(unsigned type, float threshold, unsigned duration) {
  Config& config = _context->config;
  switch (type) {
    case 0:
      // Switching off leaves the stored thresholds and duration as they were.
      config.faTrigger = Config::FA_TRIGGER_OFF;
      return true;
    case 1:
      // Threshold and duration are written before the type. The worker loads the type first, so
      // once it sees the new type it also finds the values that go with it.
      config.faMomentaryThresh = threshold;
      config.faDuration = duration;
      config.faTrigger = Config::FA_TRIGGER_MOMENTARY;
      return true;
    case 2:
      // Each alarm type keeps its own threshold, but the duration is shared, so choosing one type
      // overwrites the duration set for the other.
      config.faOverallThresh = threshold;
      config.faDuration = duration;
      config.faTrigger = Config::FA_TRIGGER_OVERALL;
      return true;
    // An unknown type changes nothing.
    default:
      return false;
  }
}

bool IRSubsystem::setSafetyParams(float a, float b, unsigned c, unsigned d) {
  // The context is called x here because c is already a parameter.
  IRContext& x = *_context;
  return x.resourcesReady && x.postProcess->setSafetyParams(a, b, c, d) == 0;
}

float IRSubsystem::getFrameRate() {
  return waitForNumber(_context->irFrameRate);
}

// Fires the same event that normally ends the warm-up, so it takes the Warmup to NUC transition.
// True means that the event was fired, not that the state has changed. The main machine owns the
// event, and false means it is gone.
bool IRSubsystem::warmupOverride() {
  auto event = _context->warmupDoneEvent.lock();
  if (!event) return false;
  event->fire();
  return true;
}

// A handshake with the frame loop through two flags: this call raises a request, sleeps for the
// whole waiting time even if the answer comes sooner, then reads the result. It blocks its caller
// for at least 250 ms.
bool IRSubsystem::maskFileDeleted() {
  IRContext& c = *_context;
  if (!c.resourcesReady) return false;
  // The result is cleared before the request is raised. In the other order a quick answer could be
  // wiped out, and without the clearing an old success would pass for a new one.
  c.hsMaskResult = false;
  c.hsMaskResetRequest = true;
  std::this_thread::sleep_for(kMaskAnswerWait);
  if (c.hsMaskResult) return true;
  LOG_F(WARNING, "Hot-spots mask was not properly reset.");
  return false;
}

// Works like maskFileDeleted with a request flag of its own but the same result flag. The two
// calls must not overlap, or one could read the other's answer.
bool IRSubsystem::generateNewHSMask() {
  IRContext& c = *_context;
  if (!c.resourcesReady) return false;
  c.hsMaskResult = false;
  c.hsMaskCreateRequest = true;
  std::this_thread::sleep_for(kMaskAnswerWait);
  // False covers both a reported failure and an answer that did not come in time; the two cannot
  // be told apart here.
  if (c.hsMaskResult) return true;
  LOG_F(WARNING, "Hot-spots mask was not properly generated.");
  return false;
}

}  // namespace Quelda::SM
