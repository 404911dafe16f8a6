// The IR frame loop of Routine ("IR processing" thread) and the meteorology record.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "IRStates.hpp"
#include "kernels/cu_multiply.h"
#include "kernels/cu_setval.h"
#include "loguru.hpp"
#include "quelda/acquisition/ir/FrameSteps.hpp"
#include "quelda/algo/CopierUtil.hpp"
#include "quelda/core/FileUtils.hpp"

namespace Quelda::SM::IRSubsysStates {

namespace {

long long wholeSeconds(SteadyClock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 1'000'000'000;
}

}  // namespace

Routine::Routine(Key, std::weak_ptr<IRContext> context)
    : _context(std::move(context)),
      _testInterval(0),
      _lastTestPixel(SteadyClock::now() - std::chrono::seconds(3600)) {
  if (auto c = _context.lock()) _testInterval = c->config.inhibition.testInterval;
}

Routine::~Routine() {
  stop();
}

void Routine::entry() {
  VLOG_F(9, "IR processing sub-system entered normal operation mode.");
  if (auto c = _context.lock()) {
    c->irFrameRate = std::numeric_limits<float>::quiet_NaN();
    // Done events of the last frames before the calibration pair with nothing after it.
    if (c->safetyMapTrigger) c->safetyMapTrigger->reset();
    if (c->emissionsAccTrigger) c->emissionsAccTrigger->reset();
  }
  if (_thread.joinable()) _thread.join();
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _run = true;
  }
  _thread = std::thread(&Routine::loop, this);
}

void Routine::stop() {
  // Never waits for the mutex: a loop whose frames take longer than the frame period finds
  // the next frame waiting and its pacing deadline past, and so keeps the mutex all along.
  // A wake-up that comes between the loop's check and its wait costs one frame period.
  _run = false;
  _wake.notify_all();
  if (_thread.joinable()) _thread.join();
}

void Routine::exit() {
  stop();
  VLOG_F(9, "IR processing sub-system exiting normal operation mode.");
}

void Routine::loop() {
  loguru::set_thread_name("IR processing");
  std::unique_lock<std::mutex> lock(_mutex);
  auto c = _context.lock();
  if (!c) return;
  IRContext& x = *c;
  auto device = x.device.lock();
  auto recorder = x.rawRecorder.lock();
  auto tcomp = x.tcompData.lock();
  auto sensors = x.sensorData.lock();
  auto module = x.somSensorData.lock();
  auto heatMap = x.obHeatMapImage.lock();
  auto hotSpotsMap = x.hotSpotsMap.lock();
  auto viewGuards = x.viewMapGuards.lock();
  const bool complete = x.resourcesReady && device && recorder && tcomp && sensors && module && heatMap &&
                        hotSpotsMap && viewGuards && x.preProcess && x.quantification && x.inhibition &&
                        x.emissionsClassifier;
  if (!complete) {
    _run = false;
    lock.unlock();
    x.critical("Required resources for processing are not available.");
    return;
  }
  Algo::CopierUtil copier(false);
  IR::FrameRateRing rate;
  rate.clear();
  // The frame counter restarts with every entry; the inhibition state is the subsystem's.
  IR::InhibitionCadence cadence(x.inhibited);
  unsigned framesToSkip = 1;  // the first frame after entering is dropped
  std::unique_ptr<unsigned char[]> hostFrame;
  unsigned hostFrameBytes = 0;
  const unsigned mapBytes = x.map.size;

  while (_run) {
    // Calibration due.
    if (wholeSeconds(SteadyClock::now() - x.lastNucTime.load()) >= x.minNUCInterval.count())
      IRContext::fire(x.nucRequest);

    // The newest frame; a camera silent for 10 s stops the loop.
    KRL::FrameBuffer frame;
    const auto t0 = SteadyClock::now();
    bool stopped = false;
    while (!device->acquireFrame(frame)) {
      if (SteadyClock::now() - t0 > kSilentCameraLimit) {
        _run = false;
        lock.unlock();
        x.critical("No IR frame acquired for a over 10 seconds. Something is wrong!");
        return;
      }
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      lock.lock();
      if (!_run) {
        stopped = true;
        break;
      }
    }
    if (stopped) break;
    KRL::FrameBuffer newer;
    while (device->acquireFrame(newer)) {
      device->releaseFrame(frame);
      frame = newer;
      VLOG_F(9, "Dropped IR video frame.");
    }

    // Frame rate.
    float frameRate = x.irFrameRate;
    if (rate.add(frame._timestampUs, frameRate)) x.irFrameRate = frameRate;
    const auto deadline = SteadyClock::now() + x.framePeriod;
    if (framesToSkip > 0) {
      --framesToSkip;
      device->releaseFrame(frame);
      continue;  // the pacing wait returns at once for the dropped frame
    }
    cadence.countFrame();

    // Hot-spots mask reset; while a worker reads the bad-pixels map the request waits a frame.
    if (x.hsMaskResetRequest) {
      auto mask = IRContext::hold({}, &x.guards.badPixels);
      if (mask) {
        (void)cuSetval_u32(x.hotSpotsMask.get(), 1, x.mapPixels, nullptr);
        (void)cuMultiply_u32(x.badPixelsMask.get(), x.hotSpotsMask.get(), x.badPxlsMap.get(), x.mapPixels,
                             nullptr);
        (void)cudaDeviceSynchronize();
        (void)x.emissionsClassifier->reset();
        x.hsMaskResult = true;
        x.hsMaskResetRequest = false;
      }
    }

    // The frame to the host; the driver buffer goes back at once.
    if (!hostFrame) {
      hostFrameBytes = std::max(2 * mapBytes, frame._length);
      hostFrame.reset(new unsigned char[hostFrameBytes]());
      if (frame._length < 2 * mapBytes) LOG_F(WARNING, "Frame length miss-match!");
    }
    const unsigned length = std::min(frame._length, hostFrameBytes);
    std::memcpy(hostFrame.get(), frame._start, length);
    const std::uint64_t captureUs = frame._timestampUs;
    device->releaseFrame(frame);
    KRL::FrameBuffer held{hostFrame.get(), length, captureUs};

    // Snapshot of the raw frame.
    unsigned expected = 1;
    if (x.snapshotRequest.load() == 1) {
      recorder->snapFrameIR(held, *sensors, *tcomp);
      x.snapshotRequest.compare_exchange_strong(expected, 2);
    }

    // Detection preparation, the workers, quantification preparation. While a worker of an
    // earlier frame still reads the detection images, this frame is dropped.
    IR::StepResult step;
    std::uint32_t frameNumber = 0;
    auto images = IRContext::hold({}, &x.guards.detection);
    if (images) {
      step = IR::prepareForDetection(*x.preProcess, reinterpret_cast<unsigned const*>(hostFrame.get()),
                                     x.ibDetectionImage.get(), x.obDetectionImage.get(), x.probeValues);
      if (step) frameNumber = x.detectionImagesReady();
      images.release();
    }
    // The heat and hot-spots maps go to the views' maps, or, while the views copy those, to
    // buffers of the loop's own: the views keep the last frame's.
    unsigned* frameHotSpots = hotSpotsMap.get();
    if (step && frameNumber != 0) {
      IRContext::fire(x.frameReady);
      MapGuard::Hold published = viewGuards->frameMaps.write();
      unsigned char* frameHeatMap = published ? heatMap.get() : x.unpublished.heatMap.get();
      if (!published) frameHotSpots = x.unpublished.hotSpots.get();
      step = IR::prepareForQuantification(*x.preProcess, x.obDetectionImage.get(), frameHeatMap, *tcomp,
                                          x.ibTempMap.get(), x.obTempMap.get(), frameHotSpots);
    }
    if (!step) {
      LOG_F(ERROR, "%s", step.failure);
    } else if (frameNumber != 0) {
      // Hot-spots mask creation: the result is true only once the mask file is written.
      auto badPixels =
          x.hsMaskCreateRequest ? IRContext::hold({}, &x.guards.badPixels) : IRContext::StepHolds{};
      if (x.hsMaskCreateRequest && badPixels) {
        std::vector<unsigned> mask;
        try {
          mask.resize(x.mapPixels);
        } catch (std::bad_alloc const&) {
        }
        if (mask.empty()) {
          LOG_F(WARNING, "Unable to download new hot-spots mask from GPU");
          x.hsMaskResult = false;
        } else {
          (void)x.preProcess->refineHotspotsMask(frameHotSpots, x.hotSpotsMask.get());
          (void)cuMultiply_u32(x.badPixelsMask.get(), x.hotSpotsMask.get(), x.badPxlsMap.get(), x.mapPixels,
                               nullptr);
          (void)cudaMemcpy(mask.data(), x.hotSpotsMask.get(), mapBytes, cudaMemcpyDeviceToHost);
          (void)cudaDeviceSynchronize();
          const bool written = writeBlob(x.config.hotSpotsMaskFile, mapBytes, mask.data()) == 0;
          if (!written) LOG_F(WARNING, "Failed to write new hot-spots mask to file");
          (void)x.emissionsClassifier->reset();
          x.hsMaskResult = written;
        }
        x.hsMaskCreateRequest = false;
      }
      badPixels.release();

      // Temperature maps back to the host while quantification runs. While the meteorology
      // record still copies out the last host map, the out-band map goes to the recorder's
      // buffer alone.
      auto hostCopy = IRContext::hold({}, &x.guards.obTempHostCopy);
      void* outBandHost = hostCopy ? static_cast<void*>(x.obTempHostCopy.get()) : hostFrame.get();
      if (copier.memCopyAsync(outBandHost, x.obTempMap.get(), mapBytes, Algo::CopierUtil::DeviceToHost) != 0)
        LOG_F(ERROR, "Failed to copy out-band temperature map from device to host");
      if (copier.memCopyAsync(hostFrame.get() + mapBytes, x.ibTempMap.get(), mapBytes,
                              Algo::CopierUtil::DeviceToHost) != 0)
        LOG_F(ERROR, "Failed to copy in-band temperature map from device to host");

      // Quantification and the inhibition test; their maps carry this frame's number only
      // once both are written. While a map worker of an earlier frame still reads them, this
      // frame's step is dropped.
      IR::InhibitionOutcome test;
      bool tested = false;
      if (auto maps = IRContext::hold({}, &x.guards.quantified)) {
        tested = true;
        x.stamps.quantified = 0;
        test = IR::quantifyAndTest(*x.quantification, *x.inhibition, x.ibTempMap.get(), x.obTempMap.get(),
                                   *sensors, x.concentrationMap.get(), x.contrastMask.get(),
                                   x.validContrastMask.get());
        if (test.result) x.stamps.quantified = frameNumber;
      }
      if (!tested) {
        // Dropped: the guard counts and logs it.
      } else if (!test.result) {
        LOG_F(ERROR, "%s", test.result.failure);
      } else {
        x.roiTemperature = test.roiTemperature;
        IRContext::fire(x.badPixelsDue);
        const auto steady = SteadyClock::now();
        const auto system = std::chrono::system_clock::now();
        const unsigned interval = x.config.targetPixelSaveInterval;
        if (x.roiRecordingActive && (interval == 0 || wholeSeconds(steady - _lastTestPixel) >= interval)) {
          const TestPxlRecord record =
              makeTestPxlRecord(system, x.config.inhibition.roiCentX, x.config.inhibition.roiCentY,
                                test.roiTemperature, x.probeValues, *sensors, *module, *tcomp);
          if (x.testPixelLog.append(record))
            _lastTestPixel = steady;
          else
            LOG_F(ERROR, "Error encountered while Attempting to write to inhibition ROI log file.");
        }
        switch (cadence.decide(_testInterval, test.inhibit, test.uninhibit)) {
          case IR::InhibitionCadence::Decision::inhibit:
            x.inhibited = true;
            IRContext::fire(x.inhibitEvent);
            break;
          case IR::InhibitionCadence::Decision::uninhibit:
            x.inhibited = false;
            IRContext::fire(x.uninhibitEvent);
            break;
          case IR::InhibitionCadence::Decision::none:
            break;
        }
        IRContext::fire(x.frameProcessed);
      }

      // The recorder's buffer: out-band then in-band temperature map.
      (void)copier.sync();
      if (hostCopy) std::memcpy(hostFrame.get(), x.obTempHostCopy.get(), mapBytes);
      hostCopy.release();
      recorder->queueFrameIR(held, false, *sensors, *tcomp);
      if (auto due = x.meteorologyDue) due->fire();
    }

    // Pacing.
    if (_run) _wake.wait_until(lock, deadline, [this] { return !_run; });
  }
}

// --- Meteorology

Routine::RecordMeteorolog::RecordMeteorolog(std::weak_ptr<IRContext> context)
    : _context(std::move(context)), _maxFolders(0), _mapBytes(0) {
  if (auto c = _context.lock()) {
    _maxFolders = c->config.maxSavedMeteorologyInfo;
    _mapBytes = c->map.size;
  }
}

void Routine::RecordMeteorolog::operator()() const {
  auto c = _context.lock();
  if (!c) return;
  auto sensors = c->sensorData.lock();
  if (!sensors) {
    LOG_F(ERROR, "Unable to obtain sensor data interface.");
    return;
  }
  auto tcomp = c->tcompData.lock();
  if (!tcomp) {
    LOG_F(ERROR, "Unable to obtain TComp data interface.");
    return;
  }
  // The host map is copied out at once: the frame loop rewrites it every frame.
  std::vector<unsigned char> map(_mapBytes);
  {
    auto held = IRContext::hold({&c->guards.obTempHostCopy});
    if (!c->obTempHostCopy || !held) {
      LOG_F(ERROR, "Unable to lock out-band temperature map buffer");
      return;
    }
    std::memcpy(map.data(), c->obTempHostCopy.get(), _mapBytes);
  }
  const std::string root = c->storageRoot + "meteorology/";
  if (createPath(root, 0775) != 0) {
    LOG_F(ERROR, "Failed to create path for new meteorology data!");
    return;
  }
  const std::string name = "Meteorology_" + getTimeStampedFormattedString(false) + "/";
  if (createFolderWithLimitInRootPath(root, name, _maxFolders, 0775) != 0) {
    LOG_F(ERROR, "Failed to create new meteorology recording containing folder!");
    return;
  }
  const MeteorologyRecord record = makeMeteorologyRecord(*sensors, *tcomp);
  {
    std::ofstream met(root + name + "met.bin", std::ios::binary | std::ios::trunc);
    met.write(reinterpret_cast<char const*>(&record), sizeof record);
  }
  (void)writeBlob(root + name + "obTempMap.bin", _mapBytes, map.data());
  VLOG_F(9, "Meteorology data is recorded");
}

}  // namespace Quelda::SM::IRSubsysStates
