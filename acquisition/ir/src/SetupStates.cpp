// The IR states outside the frame loop: core set-up, built-in test, warm-up and the
// shutter calibration.
#include <cstring>
#include <vector>

#include "IRStates.hpp"
#include "loguru.hpp"

namespace Quelda::SM::IRSubsysStates {

namespace {

// Waits for a frame, polling every 1 ms, until one comes, `limit` passes (false) or `keepGoing`
// turns false (false). Then keeps only the newest frame, logging each one dropped.
template <class KeepGoing>
bool newestFrame(KRL::IVideoDevice& device, KRL::FrameBuffer& frame, std::chrono::nanoseconds limit,
                 char const* droppedLine, KeepGoing keepGoing) {
  const auto t0 = SteadyClock::now();
  while (!device.acquireFrame(frame)) {
    // The limit is tested only after a failed acquire, so at least one attempt is made even with a
    // limit of zero. On false no frame is held, and the caller has nothing to release.
    if (SteadyClock::now() - t0 > limit || !keepGoing()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  KRL::FrameBuffer newer;
  while (device.acquireFrame(newer)) {
    // The older buffer goes back before the newer one replaces it, so exactly one is held on
    // return and the caller must release it. With three frames waiting, two are released and
    // logged and the third is kept.
    device.releaseFrame(frame);
    frame = newer;
    VLOG_F(9, "%s", droppedLine);
  }
  return true;
}

}  // namespace

// Runs the camera commands in sequence and gives up at the first one that returns non-zero, so
// irInitDone fires only when all of them succeeded.
void Init::entry() {
  LOG_SCOPE_F(INFO, "IR sub-system initialization");
  auto c = _context.lock();
  if (!c) return;
  if (!c->resourcesReady)
    return c->critical("Failed to initialize IR sub-system (internal resources not allocated).");
  auto drs = c->drs.lock();
  if (!drs) return c->critical("Failed to initialize IR sub-system (camera controller unavailable).");
  char line[160];
  // Formats the code into the local buffer, cut to 159 characters if longer, and raises the
  // critical error. It returns void so that a step can report and leave in one statement.
  auto failed = [&](char const* format, int code) {
    std::snprintf(line, sizeof line, format, code);
    c->critical(line);
  };
  int code = drs->shutterSet(false);
  if (code != 0) return failed("Failed to open DRS shutter (%d)", code);
  if ((code = drs->autoCalibrationToggle(false)) != 0)
    return failed("Failed to disable automatic calibration (%d)", code);
  DRS::tCompStatRsp::rspFields status{};
  if ((code = drs->tCompStat(status)) != 0) return failed("Failed to acquire TComp information. (%d)", code);
  // The status is tested first, so the enable command is sent only when compensation is not
  // active. Otherwise code keeps the 0 of the query and the step counts as passed.
  if (status.status != kTCompActive && (code = drs->tcompSet(true)) != 0)
    return failed("Failed to enable TComp (%d)", code);
  if ((code = drs->autoCalibrationActivityControl(false)) != 0)
    return failed("Failed to disable automatic calibration activity control (%d)", code);
  unsigned short format = 0;
  if ((code = drs->getNonVolatileParam(7, format)) != 0)
    return failed("Failed to check IR camera's output format configuration. (%d)", code);
  // The parameter is read first, so a camera that already holds the value gets no non-volatile
  // write.
  if (format != 7) {
    LOG_F(INFO, "Setting IR Camera to 14-bit output with 1 latency frame.");
    if ((code = drs->setNonVolatileParam(7, 7)) != 0)
      return failed("Failed to set IR camera's output format configuration. (%d)", code);
  }
  LOG_F(INFO, "IR sub-system initialization completed.");
  IRContext::fire(c->irInitDone);
}

// Passes when five frames in a row can be obtained; their content is not looked at. The controller
// is only checked for presence. The wait runs on the calling thread and cannot be cut short.
void BIT::entry() {
  auto c = _context.lock();
  if (!c) return;
  if (!c->drs.lock()) return c->critical("DRS controller unavailable during BIT.");
  auto device = c->device.lock();
  if (!device) return c->critical("IR video device unavailable during BIT.");
  for (int i = 0; i < 5; ++i) {
    KRL::FrameBuffer frame;
    // Each round has its own limit of just under 2 s, so frames 1.5 s apart still pass, after
    // about 7.5 s in total.
    if (!newestFrame(*device, frame, std::chrono::nanoseconds(1'999'999'999), "Dropped IR frame during BIT.",
                     [] { return true; }))
      return c->critical("No IR frame acquired for over 2 seconds. Exiting.");
    device->releaseFrame(frame);
  }
  LOG_F(INFO, "IR video device tests passed.");
  IRContext::fire(c->irBitDone);
}

void Active::entry() {
  VLOG_F(9, "IR processing sub-system started!");
}
void Active::exit() {
  VLOG_F(9, "IR processing sub-system stopped!");
}

void Region::entry() {
  VLOG_F(9, "%s", _activated);
  auto c = _emissions.lock();
  // Without a live context that has a post-processor, entering the region does no more than log.
  if (!c || !c->postProcess) return;
  const int status = c->postProcess->resetLongTermEmissionsMap();
  // A long-term map that is not finalised yet is an expected case here, so it is logged as verbose
  // and not as an error.
  if (status == Algo::kNotFinalised)
    VLOG_F(9, "Request to reset long-term emissions map was generated prematurely. Failing silently.");
  else if (status != 0)
    LOG_F(ERROR, "Failed resetting emissions map for new generation.");
}
void Region::exit() {
  VLOG_F(9, "%s", _paused);
}

// --- Warmup

Warmup::Warmup(Key, std::weak_ptr<IRContext> context) : _context(std::move(context)), _maxWarmupTime(0) {
  if (auto c = _context.lock()) _maxWarmupTime = std::chrono::seconds(c->config.maxWarmupTime);
}

Warmup::~Warmup() {
  stop();
}

void Warmup::entry() {
  VLOG_F(9, "IR processing sub-system entered warm-up stage.");
  if (auto c = _context.lock()) c->roiTemperature = std::numeric_limits<float>::infinity();
  // A timer that ran out by itself leaves a finished but still joinable thread, and assigning to a
  // joinable std::thread would end the program.
  if (_thread.joinable()) _thread.join();
  {
    // The flag is set before the thread starts; otherwise the timer could find it false and return
    // without firing.
    std::lock_guard<std::mutex> lock(_mutex);
    _run = true;
  }
  _thread = std::thread(&Warmup::timer, this);
}

void Warmup::timer() {
  std::unique_lock<std::mutex> lock(_mutex);
  const auto deadline = SteadyClock::now() + _maxWarmupTime;
  while (_run) {
    if (SteadyClock::now() >= deadline) {
      _run = false;
      // Fired without the lock: the transition it starts runs this state's exit, which takes it.
      lock.unlock();
      if (auto c = _context.lock()) IRContext::fire(c->warmupDoneEvent);
      return;
    }
    // This wait has no predicate: after a notification, a timeout or a spurious wake-up the loop
    // tests both the flag and the deadline again.
    _wake.wait_until(lock, deadline);
  }
}

// The timer clears the run flag itself when it fires, so the thread is joined whenever it
// is joinable, not only while the flag is set.
void Warmup::stop() {
  {
    // Clearing the flag under the mutex keeps the change from falling between the timer's check
    // and its wait, where the notification would be lost.
    std::lock_guard<std::mutex> lock(_mutex);
    _run = false;
  }
  _wake.notify_all();
  // Joined with the mutex free, because the timer must take it again to leave its wait.
  if (_thread.joinable()) _thread.join();
}

void Warmup::exit() {
  stop();
  auto c = _context.lock();
  if (c) {
    // The ROI temperature is infinity during warm-up and NaN from here until the frame loop stores
    // a measured one.
    c->roiTemperature = std::numeric_limits<float>::quiet_NaN();
    if (auto recorder = c->rawRecorder.lock()) recorder->irWarmupDone = true;
  }
  VLOG_F(9, "IR processing sub-system completed warm-up stage.");
}

// --- NUC

NUC::NUC(Key, std::weak_ptr<IRContext> context) : _context(std::move(context)), _framesForShutter(18) {
  // The initial 18 stays in use only when the context is already gone.
  if (auto c = _context.lock()) _framesForShutter = c->config.preProcess.numFramesForDLShutter;
}

NUC::~NUC() {
  stop();
}

void NUC::stop() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _run = false;
  }
  _wake.notify_all();
  if (_thread.joinable()) _thread.join();
}

// Prepares the camera and the processing objects on the calling thread, then leaves frame
// collection to calibrate(). Any failure returns before the new thread is started.
void NUC::entry() {
  VLOG_F(9, "IR processing sub-system entered calibration mode.");
  auto c = _context.lock();
  if (!c) return;
  auto device = c->device.lock();
  auto drs = c->drs.lock();
  if (!device || !drs)
    return c->critical("IR video device or controller is invalid when attempting calibration.");
  // Capture is halted while the shutter closes and the field calibration runs, and must be running
  // again before calibrate() waits for frames.
  if (!device->stopCapture()) return c->critical("Unable to stop video capture for calibration.");
  if (drs->shutterSet(true) != 0) return c->critical("Unable to close shutter for calibration.");
  if (drs->fieldCalibration(drsCom::FIELD_CALIB_SHUTTER) != 0)
    return c->critical("Unable to perform field calibration.");
  if (!device->startCapture()) return c->critical("Unable to restart video capture for calibration.");
  auto tcomp = c->tcompData.lock();
  // Everything is checked before the first reset, so a missing object leaves none of them reset.
  if (!tcomp || !c->preProcess || !c->safetyDetection || !c->safetyClassifier || !c->emissionsDetection ||
      !c->emissionsClassifier || !c->postProcess || !c->motionMask)
    return c->critical("Unable to reset calibration data.");
  VLOG_F(9, "Starting calibration process...");
  // Each object takes its own lock, so a worker run still in progress finishes before its reset.
  (void)c->preProcess->reset(*tcomp);
  (void)c->safetyDetection->reset();
  (void)c->safetyClassifier->reset();
  (void)c->emissionsDetection->reset();
  (void)c->emissionsClassifier->reset();
  (void)c->postProcess->resetEmissionsMap();
  (void)c->motionMask->reset();
  // Routine's loop measures the minimum calibration interval from this moment, before the shutter
  // frames are collected, not from nucDone.
  c->lastNucTime = SteadyClock::now();
  // The thread object is reused at every calibration: the previous run is joined first.
  stop();
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _run = true;
  }
  _thread = std::thread(&NUC::calibrate, this);
}

void NUC::calibrate() {
  loguru::set_thread_name("IR calibration");
  std::unique_lock<std::mutex> lock(_mutex);
  // Negative counts are frames released unused. With 18 shutter frames the loop takes 20: two at
  // -2 and -1, then 18 processed at 0 to 17.
  int counter = -2;
  auto c = _context.lock();
  if (!c) return;
  auto device = c->device.lock();
  auto pre = c->preProcess;
  auto tcomp = c->tcompData.lock();
  if (!device || !pre || !tcomp) {
    _run = false;
    lock.unlock();
    c->critical("Required resources for calibration are not available.");
    return;
  }
  VLOG_F(9, "Starting to collect calibration data.");
  std::vector<unsigned char> buffer;
  while (_run) {
    // The cast keeps the comparison signed; as an unsigned value -2 would be huge and end the
    // collection at once.
    if (counter >= static_cast<int>(_framesForShutter)) {
      VLOG_F(9, "Finished collecting calibration data.");
      _run = false;
      // Released before the event, since exit() calls stop(), which takes this mutex.
      lock.unlock();
      IRContext::fire(c->nucDone);
      return;
    }
    // The wait for a frame is bounded and gives way to the exit, so a silent camera
    // can neither keep the calibration nor the state's exit waiting.
    KRL::FrameBuffer frame;
    bool stopped = false;
    // The mutex is free during the wait so that stop() can clear the flag; the callback takes it
    // briefly at each empty poll to look.
    lock.unlock();
    const bool got = newestFrame(*device, frame, kSilentCameraLimit, "Dropped IR video frame.", [&] {
      std::lock_guard<std::mutex> relock(_mutex);
      stopped = !_run;
      return !stopped;
    });
    lock.lock();
    if (!got) {
      // A requested stop ends the thread quietly; only a camera that stayed silent past the limit
      // raises the critical error.
      if (stopped || !_run) return;
      _run = false;
      lock.unlock();
      c->critical("No IR frame acquired during calibration for over 10 seconds.");
      return;
    }
    const auto deadline = SteadyClock::now() + c->framePeriod;
    if (counter >= 0) {
      // The buffer only grows and is reused. Copying lets the driver's buffer go back before the
      // upload and processing.
      if (buffer.size() < frame._length) buffer.resize(frame._length);
      std::memcpy(buffer.data(), frame._start, frame._length);
      device->releaseFrame(frame);
      (void)pre->uploadDLFrame(reinterpret_cast<unsigned const*>(buffer.data()), true);
      (void)pre->processShutter(*tcomp);
    } else {
      device->releaseFrame(frame);
    }
    ++counter;
    // Catches a stop that came while the frame was being obtained; that frame has been handled by
    // now.
    if (!_run) return;
    // No pacing wait follows the last frame, so nucDone is fired without a further frame period.
    if (counter < static_cast<int>(_framesForShutter))
      _wake.wait_until(lock, deadline, [this] { return !_run; });
  }
}

void NUC::exit() {
  // The thread must be gone before capture stops, as it takes frames from the same device. Capture
  // is then halted while the shutter opens, as in entry().
  stop();
  auto c = _context.lock();
  if (!c) return;
  auto device = c->device.lock();
  auto drs = c->drs.lock();
  if (!device || !drs)
    return c->critical("IR video device or controller is invalid when attempting calibration.");
  if (!device->stopCapture()) return c->critical("Unable to stop video capture after calibration.");
  if (drs->shutterSet(false) != 0) return c->critical("Unable to open shutter after calibration.");
  if (!device->startCapture()) return c->critical("Unable to restart video capture after calibration.");
  VLOG_F(9, "IR processing sub-system finished calibration.");
}

}  // namespace Quelda::SM::IRSubsysStates
