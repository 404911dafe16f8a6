// rawQuelda's IR sub-machine: its tree, the set-up, the frame loop and the NUC run.
#include "rawquelda/IRSubsystem.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "loguru.hpp"

namespace TVX::SM {

using Clock = std::chrono::steady_clock;

namespace IRSubsysStates {

Init::Init(PassKey<IRSubsystem>&, bool const& ready, FrameConfig const& frameConfig,
           std::weak_ptr<KRL::IVideoDevice> videoDevice, std::weak_ptr<drsCom> core, std::weak_ptr<Spout> spout,
           std::chrono::microseconds& loopPeriod, std::weak_ptr<TARN::Event> initDone,
           std::weak_ptr<TARN::Event> error)
    : resourcesReady(ready),
      config(frameConfig),
      device(std::move(videoDevice)),
      drs(std::move(core)),
      stream(std::move(spout)),
      period(loopPeriod),
      initDoneEvent(std::move(initDone)),
      errorEvent(std::move(error)) {}

bool Init::fail(char const* message, int code) {
  LOG_F(ERROR, message, code);
  fire(errorEvent);
  return false;
}

void Init::entry() {
  LOG_F(9, "Init::entry()");
  LOG_SCOPE_F(INFO, "IR sub-system initialization");
  if (!resourcesReady) {
    fail("Failed to initialize IR sub-system (internal resources not allocated).", 0);
    return;
  }
  auto core = drs.lock();
  if (!core) {
    fail("Failed to initialize IR sub-system (camera controller unavailable).", 0);
    return;
  }
  int rc = core->shutterSet(false);
  if (rc != 0) {
    fail("Failed to open DRS shutter (%d)", rc);
    return;
  }
  rc = core->autoCalibrationToggle(false);
  if (rc != 0) {
    fail("Failed to disable automatic calibration (%d)", rc);
    return;
  }
  DRS::tCompStatRsp::rspFields tcomp{};
  rc = core->tCompStat(tcomp);
  if (rc != 0) {
    fail("Failed to acquire TComp information. (%d)", rc);
    return;
  }
  if (tcomp.status != kTCompActive) {
    rc = core->tcompSet(true);
    if (rc != 0) {
      fail("Failed to enable TComp (%d)", rc);
      return;
    }
  }
  rc = core->autoCalibrationActivityControl(false);
  if (rc != 0) {
    fail("Failed to disable automatic calibration activity control (%d)", rc);
    return;
  }
  unsigned short outputFormat = 0;
  rc = core->getNonVolatileParam(7, outputFormat);
  if (rc != 0) {
    fail("Failed to check IR camera's output format configuration. (%d)", rc);
    return;
  }
  if (outputFormat != 7) {
    LOG_F(INFO, "Setting IR Camera to 14-bit output with 1 latency frame.");
    rc = core->setNonVolatileParam(7, 7);
    if (rc != 0) {
      fail("Failed to set IR camera's output format configuration. (%d)", rc);
      return;
    }
  }
  auto spout = stream.lock();
  if (!spout) {
    fail("Failed to initialize IR sub-system (RTSP server unavailable).", 0);
    return;
  }
  if (!device.lock()) {
    fail("Failed to initialize IR sub-system (device unavailable).", 0);
    return;
  }
  spout->StartAsync(config.width, config.height, config.width * config.height, GST_VIDEO_FORMAT_GRAY8,
                    IRSubsystem::kStreamBitrate, IRSubsystem::kStreamFps, Spout::None);
  LOG_F(INFO, "Acquired input frames resolution: %dx%d @ %dfps.", static_cast<int>(config.width),
        static_cast<int>(config.height), static_cast<int>(IRSubsystem::kStreamFps));
  period = std::chrono::microseconds(100000);
  LOG_F(INFO, "IR sub-system initialization completed.");
  fire(initDoneEvent);
}

void Init::exit() {
  LOG_F(9, "Init::exit()");
}

Video::Video(PassKey<IRSubsystem>&, std::weak_ptr<KRL::IVideoDevice> videoDevice, std::weak_ptr<Spout> spout,
             std::weak_ptr<Algo::HeatMap> map, std::weak_ptr<RawRecorder> recorder,
             FrameConfig const& frameConfig, std::weak_ptr<SensorData> sensors,
             std::weak_ptr<TCompData> tcomp, std::chrono::microseconds& loopPeriod,
             std::atomic<unsigned>& snapshot, NucControl& nucControl, std::weak_ptr<TARN::Event> nucDone,
             std::weak_ptr<TARN::Event> error)
    : LoopState("Video", "IR processing", "IR processing sub-system"),
      device(std::move(videoDevice)),
      stream(std::move(spout)),
      heatMap(std::move(map)),
      rawRecorder(std::move(recorder)),
      config(frameConfig),
      sensorData(std::move(sensors)),
      tCompData(std::move(tcomp)),
      period(loopPeriod),
      snapshotFlag(snapshot),
      nuc(nucControl),
      nucDoneEvent(std::move(nucDone)),
      errorEvent(std::move(error)) {}

Video::~Video() {
  stopLoop();
}

void Video::loop() {
  auto error = errorEvent.lock();
  auto camera = device.lock();
  auto spout = stream.lock();
  auto map = heatMap.lock();
  auto recorder = rawRecorder.lock();
  auto sensors = sensorData.lock();
  auto tcomp = tCompData.lock();
  if (!error || !camera || !spout || !map || !recorder || !sensors || !tcomp) {
    LOG_F(ERROR, "Required resources for processing are not available.");
    fire(errorEvent);
    return;
  }
  std::vector<unsigned> copy;  // whole 32-bit words, as the heat map reads them
  unsigned copyBytes = 0;
  std::vector<unsigned char> grey;
  auto lastFrame = Clock::now();
  while (worker.running()) {
    NewestFrame next;
    if (!takeNewestFrame(*camera, worker, "IR", errorEvent, lastFrame, next)) break;
    KRL::FrameBuffer frame = next.frame;
    if (copy.empty()) {
      copyBytes = std::max(config.size, frame._length);
      copy.assign((copyBytes + 3) / 4, 0u);
      grey.assign(static_cast<size_t>(config.width) * config.height, 0);
      if (frame._length < config.size) LOG_F(WARNING, "Frame length miss-match!");
    }
    // A frame longer than the buffer (sized by the first frame) is cut to it.
    unsigned const length = std::min(frame._length, copyBytes);
    std::memcpy(copy.data(), frame._start, length);
    KRL::FrameBuffer held{copy.data(), length, frame._timestampUs};
    camera->releaseFrame(frame);

    map->process(copy.data(), grey.data());

    if (snapshotFlag.load() == 1) {
      recorder->snapFrameIR(held, *sensors, *tcomp);
      unsigned expected = 1;
      // Only a request still pending moves on; one the screen has given up on stays cancelled.
      snapshotFlag.compare_exchange_strong(expected, 2);
    }

    // nucActive is read first: the NUC state sets the counters before it raises the flag.
    bool const nucRun = nuc.nucActive.load();
    unsigned skip = nuc.skipFrames.load();
    if (skip > 0) {
      LOG_F(INFO, "Skipping frame for recording");
      nuc.skipFrames.compare_exchange_strong(skip, skip - 1);
    } else if (nucRun) {
      unsigned left = nuc.nucFrames.load();
      if (left > 0) {
        recorder->queueFrameIR(held, true, *sensors, *tcomp);
        if (nuc.nucFrames.compare_exchange_strong(left, left - 1) && left == 1) fire(nucDoneEvent);
      }
      // After the last NUC frame the shutter is still closed until the NUC state has left:
      // nothing is recorded until it has opened it.
    } else {
      recorder->queueFrameIR(held, false, *sensors, *tcomp);
    }

    spout->QueueBuffer(reinterpret_cast<char*>(grey.data()));

    if (next.waited) worker.waitUntil(next.lastMiss + period);
  }
  LOG_F(9, "IR main loop terminated.");
}

NUC::NUC(PassKey<IRSubsystem>&, std::weak_ptr<drsCom> core, std::weak_ptr<Algo::HeatMap> map, NucControl& control,
         std::weak_ptr<TARN::Event> error)
    : drs(std::move(core)), heatMap(std::move(map)), nuc(control), errorEvent(std::move(error)) {}

void NUC::entry() {
  LOG_F(9, "NUC::entry()");
  LOG_F(9, "IR processing sub-system entered NUC state!");
  auto core = drs.lock();
  if (!core) {
    LOG_F(ERROR, "Required resources for processing are not available.");
    fire(errorEvent);
    return;
  }
  if (core->shutterSet(true) != 0) {
    LOG_F(ERROR, "Shutter failed to close.");
    fire(errorEvent);
    return;
  }
  if (core->fieldCalibration(drsCom::FIELD_CALIB_SHUTTER) != 0) {
    LOG_F(ERROR, "Field calibration failed.");
    fire(errorEvent);
    return;
  }
  nuc.skipFrames = IRSubsystem::kSkippedFrames;
  nuc.nucFrames = IRSubsystem::kNucFrames;
  nuc.nucActive = true;
}

void NUC::exit() {
  auto core = drs.lock();
  auto map = heatMap.lock();
  if (!core || !map) {
    LOG_F(ERROR, "Required resources for processing are not available.");
    fire(errorEvent);
  } else if (core->shutterSet(false) != 0) {
    LOG_F(ERROR, "Shutter failed to open.");
    fire(errorEvent);
  } else {
    map->reset();
    nuc.skipFrames = IRSubsystem::kSkippedFrames;
    nuc.nucFrames = 0;
    // Lowered last: the loop records again only after the skipped frames of an open shutter.
    nuc.nucActive = false;
    LOG_F(9, "IR processing sub-system exited NUC state!");
  }
  LOG_F(9, "NUC::exit()");
}

}  // namespace IRSubsysStates

IRSubsystem::IRSubsystem(PassKey<RAWQueldaSM>&, std::weak_ptr<KRL::IVideoDevice> videoDevice, FrameConfig config,
                         std::weak_ptr<drsCom> drs, std::weak_ptr<RawRecorder> rawRecorder,
                         std::weak_ptr<SensorData> sensorData, std::weak_ptr<TCompData> tCompData,
                         std::atomic<unsigned>& snapshotFlag, std::weak_ptr<TARN::Event> startEvent,
                         std::weak_ptr<TARN::Event> errorEvent)
    : frameConfig(config), device(std::move(videoDevice)) {
  PassKey<IRSubsystem> key;
  initDoneEvent = std::make_shared<TARN::Event>();
  nucRequestEvent = std::make_shared<TARN::Event>();
  nucDoneEvent = std::make_shared<TARN::Event>();
  heatMap = std::make_shared<Algo::HeatMap>(frameConfig, false);
  stream = std::make_shared<Spout>(kStreamPort, HardwareEncoder);
  resourcesReady = stream && heatMap->isInitialized();

  using namespace IRSubsysStates;
  place("Root", nullptr, std::make_shared<TARN::CompositeState>());
  place("Init", "Root",
        std::make_shared<Init>(key, resourcesReady, frameConfig, device, drs, stream, period, initDoneEvent,
                               errorEvent));
  place("Active", "Root", std::make_shared<TARN::OrthogonalState>());
  place("Video", "Active",
        std::make_shared<Video>(key, device, stream, heatMap, rawRecorder, frameConfig, sensorData, tCompData,
                                period, snapshotFlag, nuc, nucDoneEvent, errorEvent));
  place("DRS", "Active", std::make_shared<TARN::CompositeState>());
  place("Routine", "DRS", std::make_shared<TARN::CompositeState>());
  place("NUC", "DRS", std::make_shared<NUC>(key, drs, heatMap, nuc, errorEvent));
  place("Error", "Root", std::make_shared<TARN::CompositeState>());

  link("Init", "Active", startEvent, "IR: Init->Actv");
  link("Init", "Error", errorEvent, "IR: Init->Err");
  link("Active", "Error", errorEvent, "IR: Actv->Err");
  link("Routine", "NUC", nucRequestEvent, "IR: Rtn->NUC");
  link("NUC", "Routine", nucDoneEvent, "IR: NUC->Rtn");
}

IRSubsystem::~IRSubsystem() {
  if (stream) stream->Stop();
}

}  // namespace TVX::SM
