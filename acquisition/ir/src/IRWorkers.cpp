// The detection workers of Routine's regions: each runs its frame steps on its transition's
// thread and fires the events that chain the next worker or tell the main machine.
#include "IRWorkers.hpp"

#include <type_traits>

#include "loguru.hpp"

namespace Quelda::SM::IRSubsysStates {

namespace {

constexpr char kMissing[] = "Required resources for processing are not available.";

// True when every pointer is set.
template <class... P>
bool all(P const&... p) {
  return ((p != nullptr) && ...);
}

// A failed step of a worker whose failures stop the IR side.
bool failed(IRContext const& c, IR::StepResult const& step) {
  if (step) return false;
  c.critical(step.failure);
  return true;
}

// The long-term map's reset after a finalisation; a premature request is no fault.
void resetLongTerm(Algo::PostProcess& post) {
  const int status = post.resetLongTermEmissionsMap();
  if (status == Algo::kNotFinalised)
    VLOG_F(9, "Request to reset long-term emissions map was generated prematurely. Failing silently.");
  else if (status != 0)
    LOG_F(ERROR, "Failed resetting emissions map for new generation.");
}

}  // namespace

// A worker's own copy of the quantified group's maps. The frame loop quantifies the next frame
// while the map workers still run, so they hold the group only while they copy it.
class QuantifiedCopy {
public:
  // Renews the copy (with the concentration map too when asked) unless the frame loop is
  // writing the group; false then, and the last copy stays.
  bool take(IRContext& x, bool withConcentration) {
    const std::size_t bytes = std::size_t{x.mapPixels} * 4;
    if (!allocate(_validContrast, bytes) || (withConcentration && !allocate(_concentration, bytes)))
      return false;
    if (!_stream) {
      cudaStream_t stream = nullptr;
      if (cudaStreamCreate(&stream) != cudaSuccess) return false;
      _stream.reset(stream, [](cudaStream_t q) { (void)cudaStreamDestroy(q); });
    }
    auto held = IRContext::hold({&x.guards.quantified});
    if (!held) return false;
    // On a stream of its own: a copy on the default one would wait for every worker's kernels
    // while the group is held.
    cudaStream_t stream = _stream.get();
    bool copied = cudaMemcpyAsync(_validContrast.get(), x.validContrastMask.get(), bytes,
                                  cudaMemcpyDeviceToDevice, stream) == cudaSuccess;
    if (withConcentration)
      copied = copied && cudaMemcpyAsync(_concentration.get(), x.concentrationMap.get(), bytes,
                                         cudaMemcpyDeviceToDevice, stream) == cudaSuccess;
    copied = cudaStreamSynchronize(stream) == cudaSuccess && copied;
    _frame = copied ? x.stamps.quantified.load() : 0;
    _taken = copied;
    return copied;
  }
  bool taken() const { return _taken; }  // a copy was ever made
  std::uint32_t frame() const { return _frame; }
  unsigned const* validContrast() const { return static_cast<unsigned const*>(_validContrast.get()); }
  float const* concentration() const { return static_cast<float const*>(_concentration.get()); }

private:
  static bool allocate(std::shared_ptr<void>& map, std::size_t bytes) {
    if (map) return true;
    void* p = nullptr;
    if (cudaMalloc(&p, bytes) != cudaSuccess) return false;
    map.reset(p, [](void* q) { (void)cudaFree(q); });
    return true;
  }

  std::shared_ptr<void> _validContrast, _concentration;  // shared: worker function objects are copied
  std::shared_ptr<std::remove_pointer_t<cudaStream_t>> _stream;
  std::uint32_t _frame = 0;
  bool _taken = false;
};

MapWorker::MapWorker(std::weak_ptr<IRContext> context)
    : ContextWorker(std::move(context)), _quantified(std::make_shared<QuantifiedCopy>()) {}

namespace Safety {

void Detection::operator()() const {
  loguru::set_thread_name("Safety classifier");
  auto c = _context.lock();
  if (!c) return;
  IRContext& x = *c;
  if (!all(x.safetyDetection, x.safetyClassifier, x.obDetectionImage, x.ibDetectionImage, x.safetyStrength,
           x.safetyGasMask)) {
    x.critical(kMissing);
    return;
  }
  auto held = IRContext::hold({&x.guards.detection}, &x.guards.safetyMask);
  if (!held) return;
  const std::uint32_t frame = x.stamps.detection;
  bool ready = false;  // the safety side does not wait for its history
  if (failed(x, IR::safetyDetection(*x.safetyDetection, *x.safetyClassifier, x.obDetectionImage.get(),
                                    x.ibDetectionImage.get(), x.safetyStrength.get(), x.safetyGasMask.get(),
                                    ready)))
    return;
  x.stamps.safetyMask = frame;
  held.release();
  IRContext::fire(x.safetyDetectionDone);
}

MapGeneration::MapGeneration(std::weak_ptr<IRContext> context) : MapWorker(std::move(context)) {
  if (auto c = _context.lock()) _cooldown = c->config.safetyCooldownInterval;
}

void MapGeneration::operator()() {
  loguru::set_thread_name("Safety map gen");
  auto c = _context.lock();
  if (!c) return;
  IRContext& x = *c;
  auto map = x.safetyMap.lock();
  auto views = x.viewMapGuards.lock();
  if (!all(x.postProcess, x.validContrastMask, x.motionMaskMap, x.safetyGasMask, x.concentrationMap, map,
           views)) {
    x.critical(kMissing);
    return;
  }
  // Maps of different frames are never joined; the countdown waits for a whole set.
  if (!_quantified->take(x, true)) return;
  auto held = IRContext::hold({&x.guards.safetyMask, &x.guards.motionMask});
  if (!held) return;
  if (!IRContext::sameFrame({x.stamps.safetyMask, x.stamps.motionMask, _quantified->frame()})) return;
  Algo::PostProcess::DetectionLevel level = Algo::PostProcess::DL_NO_DETECTION;
  // While the views copy the safety map, this frame's goes to the worker's own buffer.
  MapGuard::Hold published = views->safetyMap.write();
  if (failed(x, IR::safetyMap(*x.postProcess, _quantified->validContrast(), x.motionMaskMap.get(),
                              x.config.motionMask.enableMovementMask, x.safetyGasMask.get(),
                              _quantified->concentration(),
                              published ? map.get() : x.unpublished.safety.get(), level)))
    return;
  published.release();
  held.release();
  using Event = IR::SafetyCountdown::Event;
  switch (_countdown.next(level, _cooldown)) {
    case Event::lowThreat:
      IRContext::fire(x.lowThreatEvent);
      break;
    case Event::highThreat:
      IRContext::fire(x.highThreatEvent);
      break;
    case Event::noThreat:
      IRContext::fire(x.noThreatEvent);
      break;
    case Event::ended:
      IRContext::fire(x.safetyEndedEvent);
      break;
    case Event::none:
      break;
  }
}

}  // namespace Safety

namespace Emissions {

void Detection::operator()() const {
  loguru::set_thread_name("Emissions detector");
  auto c = _context.lock();
  if (!c) return;
  IRContext& x = *c;
  if (!all(x.emissionsDetection, x.obDetectionImage, x.ibDetectionImage, x.emissionsStrength)) {
    x.critical(kMissing);
    return;
  }
  auto held = IRContext::hold({&x.guards.detection}, &x.guards.emissionsStrength);
  if (!held) return;
  const std::uint32_t frame = x.stamps.detection;
  bool ready = false;
  if (failed(x, IR::emissionsDetection(*x.emissionsDetection, x.obDetectionImage.get(),
                                       x.ibDetectionImage.get(), x.emissionsStrength.get(), ready)))
    return;
  x.emissionsDetectionReady = ready;
  x.stamps.emissionsStrength = frame;
  held.release();
  IRContext::fire(x.emissionsDetectionDone);
}

void MapGeneration::operator()() {
  loguru::set_thread_name("Emissions map gen");
  auto c = _context.lock();
  if (!c) return;
  IRContext& x = *c;
  auto map = x.emissionsMap.lock();
  auto logger = x.flowLogger.lock();
  auto sensors = x.sensorData.lock();
  auto views = x.viewMapGuards.lock();
  if (!all(x.emissionsClassifier, x.postProcess, x.emissionsStrength, x.motionMaskMap, x.emissionsMask,
           x.emissionsConcentration, x.validContrastMask, map, logger, sensors, views)) {
    x.critical(kMissing);
    return;
  }
  auto held = IRContext::hold({&x.guards.emissionsStrength, &x.guards.motionMask, &x.guards.badPixels});
  if (!held) return;
  if (!IRContext::sameFrame({x.stamps.emissionsStrength, x.stamps.motionMask})) return;
  const bool ready = x.emissionsDetectionReady;
  if (!ready) return;
  // The valid-contrast mask is not paired by frame: while the frame loop writes it, the
  // last copy serves.
  (void)_quantified->take(x, false);
  if (!_quantified->taken()) return;
  unsigned const* validContrastMask = _quantified->validContrast();
  const bool maskMotion = x.config.motionMask.enableMovementMask;
  float flowRate = x.flowRate;
  float overallFlow = x.overallFlow;
  const IR::StepResult flow = IR::emissionsFlow(*x.emissionsClassifier, x.emissionsStrength.get(), ready,
                                                x.motionMaskMap.get(), maskMotion, x.emissionsMask.get(),
                                                x.emissionsConcentration.get(), flowRate, overallFlow);
  x.flowRate = flowRate;
  x.overallFlow = overallFlow;
  if (failed(x, flow)) return;
  bool stopped = false;
  // While the views copy the emissions map, this frame's goes to the worker's own buffer.
  MapGuard::Hold published = views->emissionsMap.write();
  const IR::StepResult accumulation = IR::emissionsAccumulation(
      *x.postProcess, validContrastMask, x.motionMaskMap.get(), maskMotion, x.emissionsMask.get(),
      published ? map.get() : x.unpublished.emissions.get(), x.emissionsConcentration.get(), stopped);
  // The maps are read: the next frames' producers may go on while this run logs and alarms.
  published.release();
  held.release();
  const float windSpeed = sensors->windSpeed;
  const float windDirection = sensors->windDirection;
  (void)logger->logEntry(flowRate, overallFlow, windSpeed, windDirection);

  // The alarm type is read once: both decisions of this run use the same one.
  const unsigned faTrigger = x.config.faTrigger.load();
  const IR::AlarmThresholds thresholds{x.config.faMomentaryThresh, x.config.faOverallThresh,
                                       x.config.enableVideoInAccumulationEvents};
  bool armed = x.emissionsAlarmArmed;
  bool pending = x.overallAlarmPending;
  const IR::EmissionsAlarms alarms =
      IR::emissionsAlarms(faTrigger, flowRate, overallFlow, thresholds, armed, pending);
  x.emissionsAlarmArmed = armed;
  x.overallAlarmPending = pending;
  if (alarms.accumulationAlarm) IRContext::fire(x.emissionsAccAlarmEvent);
  if (alarms.alarm) IRContext::fire(x.emissionsAlarmEvent);
  if (failed(x, accumulation)) return;
  const IR::Finalisation finalisation = IR::finalisationRequest(faTrigger, stopped, pending);
  x.overallAlarmPending = pending;
  if (!finalisation.finalize) return;
  x.emissionsImageFlag = finalisation.imageFlag;
  IRContext::fire(x.finalizeEmissions);
}

void MapFinalization::operator()() const {
  auto c = _context.lock();
  if (!c) return;
  IRContext& x = *c;
  auto longTerm = x.longTermEmissionsMap.lock();
  if (!all(x.postProcess, longTerm)) {
    x.critical(kMissing);
    return;
  }
  VLOG_F(9, "Finalizing long-term emissions image");
  x.lastOverallFlow = x.overallFlow.load();
  if (x.postProcess->finalizeEmissionsMap(longTerm.get()) != 0) {
    VLOG_F(9, "Failed finalizing long-term emissions map.");
    IRContext::fire(x.criticalErrorEvent);
    return;
  }
  VLOG_F(9, "Resetting accumulation of long-term emissions image");
  x.overallFlow = 0.0f;
  resetLongTerm(*x.postProcess);
  x.emissionsAlarmArmed = true;
  IRContext::fire(x.emissionsImageEvent);
  VLOG_F(9, "Finished computing long-term emissions map");
}

}  // namespace Emissions

namespace BadPixels {

void MapGeneration::operator()() {
  loguru::set_thread_name("BadPixels map gen");
  auto c = _context.lock();
  if (!c) return;
  IRContext& x = *c;
  auto overlay = x.badPixelsOverlay.lock();
  auto views = x.viewMapGuards.lock();
  if (!all(x.postProcess, x.validContrastMask, overlay, views)) {
    x.critical(kMissing);
    return;
  }
  if (!_quantified->take(x, false)) return;
  // While the views copy the overlay, this frame's goes to the worker's own buffer.
  MapGuard::Hold published = views->badPixelsOverlay.write();
  (void)failed(x, IR::badPixelsOverlay(*x.postProcess, _quantified->validContrast(),
                                       published ? overlay.get() : x.unpublished.badPixels.get()));
}

}  // namespace BadPixels

namespace MotionMask {

void MotionMaskGen::operator()() const {
  loguru::set_thread_name("Motion mask generation");
  auto c = _context.lock();
  if (!c) return;
  IRContext& x = *c;
  // This worker's failures are warnings only: the frame's maps simply wait for the next one.
  if (!all(x.motionMask, x.obDetectionImage, x.motionMaskMap)) {
    LOG_F(WARNING, "%s", kMissing);
    return;
  }
  auto held = IRContext::hold({&x.guards.detection, &x.guards.badPixels}, &x.guards.motionMask);
  if (!held) return;
  const std::uint32_t frame = x.stamps.detection;
  const IR::StepResult step = IR::motionMask(*x.motionMask, x.obDetectionImage.get(), x.motionMaskMap.get());
  if (!step) {
    LOG_F(WARNING, "%s", step.failure);
    return;
  }
  x.stamps.motionMask = frame;
  held.release();
  IRContext::fire(x.motionMaskDone);
}

}  // namespace MotionMask

}  // namespace Quelda::SM::IRSubsysStates
