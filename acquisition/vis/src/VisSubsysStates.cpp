// The visible-camera states: set-up of the streams, the camera test, the "VIS processing"
// loop (capture or mock-up, quality, raw stream, three renderings) and the emissions picture.
#include "VisSubsysStates.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <iomanip>
#include <sstream>

#include "loguru.hpp"
#include "quelda/acquisition/Rot180Uyvy.hpp"
#include "quelda/algo/Renderer.hpp"
#include "quelda/algo/VISQualityEstimation.hpp"
#include "quelda/core/FileUtils.hpp"
#include "quelda/recording/FlowEstimationLogger.hpp"
#include "quelda/recording/RawRecorder.hpp"
#include "spout/spout.hpp"

namespace Quelda::SM::VisSubsysStates {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Stands in for the camera's own format when the camera is by-passed, as the mock-up frames are in
// this format too.
constexpr std::uint32_t kUyvy = 0x59565955;  // 'U' 'Y' 'V' 'Y'
constexpr auto kPollStep = 1ms;
// Just under two seconds, measured afresh for each pass of the camera test.
constexpr auto kBitFrameWait = std::chrono::nanoseconds(1999999999);
// Just under ten seconds without a frame, after which the loop gives the camera up.
constexpr auto kStallWait = std::chrono::nanoseconds(9999999999);
constexpr unsigned kBitPasses = 5;

const float4 kGreen = make_float4(0.0f, 255.0f, 0.0f, 255.0f);
const float4 kRed = make_float4(255.0f, 0.0f, 0.0f, 255.0f);
const float4 kWhite = make_float4(255.0f, 255.0f, 255.0f, 255.0f);
const float4 kTransparent = make_float4(0.0f, 0.0f, 0.0f, 0.0f);

// An event whose owner has gone is skipped without a word.
void fire(std::weak_ptr<TARN::Event> const& event) {
  if (auto e = event.lock()) e->fire();
}

// Fixed notation keeps both decimals even for round values: 3.14159 becomes "3.14" and 2 becomes
// "2.00".
std::string twoDecimals(float value) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(2) << value;
  return text.str();
}

// Stamps the mock-up frames, which have no capture time of their own. The steady clock does not
// jump when the system time is set.
std::uint64_t steadyMicroseconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

// Returns null if either the allocation or the clearing fails. The pointer owns the memory before
// the clearing, so a failure there frees it. The zeros matter because a view may be drawn before
// the first copy of its map succeeds.
template <class T>
std::shared_ptr<T> zeroedDeviceMap(std::size_t bytes) {
  void* p = nullptr;
  if (cudaMalloc(&p, bytes) != cudaSuccess) return nullptr;
  std::shared_ptr<T> map(static_cast<T*>(p), [](T* q) { (void)cudaFree(q); });
  if (cudaMemset(p, 0, bytes) != cudaSuccess) return nullptr;
  return map;
}

// The views' own copies of the IR maps they draw. Each writer's group is copied whole while
// its guard lets the views read it; while the writer writes, the views keep the group's last
// copy. A hold lasts only its copy, made on a stream of the views' own so that it waits for
// no IR work; nobody waits for a guard.
class ViewMapCopies {
public:
  // The heat map has one byte per cell and the other maps four: 512x320 cells take 163840 and
  // 655360 bytes. Failures leave null members instead of throwing, so ready() must be asked before
  // the object is used.
  ViewMapCopies(FrameConfig const& map, std::shared_ptr<ViewMapGuards> guards)
      : _guards(std::move(guards)),
        _heatBytes(static_cast<std::size_t>(map.width) * map.height),
        _mapBytes(map.size) {
    // The handle is set back to null on failure, so that neither ready() nor the destructor takes
    // it for a stream.
    if (cudaStreamCreateWithFlags(&_stream, cudaStreamNonBlocking) != cudaSuccess) _stream = nullptr;
    heatMap = zeroedDeviceMap<unsigned char>(_heatBytes);
    for (auto* own : {&safetyMap, &emissionsMap, &badPixelsOverlay, &hotSpotsMap})
      *own = zeroedDeviceMap<unsigned>(_mapBytes);
  }
  ~ViewMapCopies() {
    if (_stream) (void)cudaStreamDestroy(_stream);
  }
  // A copy would share the raw stream handle, and both destructors would then destroy it.
  ViewMapCopies(ViewMapCopies const&) = delete;
  ViewMapCopies& operator=(ViewMapCopies const&) = delete;

  // refresh() dereferences the guards and uses the stream unchecked, so it may be called only when
  // this is true.
  bool ready() const {
    return _guards && _stream && heatMap && safetyMap && emissionsMap && badPixelsOverlay && hotSpotsMap;
  }

  // Copies every group whose writer is not writing it.
  void refresh(unsigned char const* sharedHeatMap, unsigned const* sharedSafetyMap,
               unsigned const* sharedEmissionsMap, unsigned const* sharedBadPixelsOverlay,
               unsigned const* sharedHotSpotsMap) {
    // The heat map and the hot spots share a guard and so come from the same writing. The other
    // maps have guards of their own and may be one or more frames older or newer than these.
    copy(_guards->frameMaps,
         {{heatMap.get(), sharedHeatMap, _heatBytes}, {hotSpotsMap.get(), sharedHotSpotsMap, _mapBytes}});
    copy(_guards->safetyMap, {{safetyMap.get(), sharedSafetyMap, _mapBytes}});
    copy(_guards->emissionsMap, {{emissionsMap.get(), sharedEmissionsMap, _mapBytes}});
    copy(_guards->badPixelsOverlay, {{badPixelsOverlay.get(), sharedBadPixelsOverlay, _mapBytes}});
  }

  // Allocated once and never replaced, so the loop may keep the raw pointers in its layer arrays
  // while refresh() changes the contents.
  std::shared_ptr<unsigned char> heatMap;
  std::shared_ptr<unsigned> safetyMap, emissionsMap, badPixelsOverlay, hotSpotsMap;

private:
  struct Copy {
    void* to;
    void const* from;
    std::size_t bytes;
  };
  void copy(MapGuard& guard, std::initializer_list<Copy> copies) {
    // An empty hold means the writer is busy. Returning at once keeps the previous copies, and the
    // view shows slightly old data instead of waiting.
    MapGuard::Hold hold = guard.read();
    if (!hold) return;
    bool failed = false;
    // These calls only queue the copies on the stream. A failed one does not stop the rest, and
    // the synchronization below is what completes them before the hold is released.
    for (Copy const& c : copies)
      failed |= cudaMemcpyAsync(c.to, c.from, c.bytes, cudaMemcpyDeviceToDevice, _stream) != cudaSuccess;
    // Waited for even after a failed copy: the writer may write once the hold goes.
    failed |= cudaStreamSynchronize(_stream) != cudaSuccess;
    if (failed) LOG_F(ERROR, "Failed copying IR maps for the views");
  }

  std::shared_ptr<ViewMapGuards> _guards;
  std::size_t const _heatBytes, _mapBytes;
  cudaStream_t _stream = nullptr;
};

}  // namespace

// Each failure fires the critical error event and returns, so initDoneEvent is fired only when
// every step succeeded. The streams start before the renderer is checked; after a failure there,
// the sub-system's destructor stops them.
void Init::entry() {
  LOG_SCOPE_F(INFO, "VIS sub-system initialization");
  VISSubsystem& vis = _vis;
  // Checked before anything else, because after a failed allocation the members used below may be
  // null.
  if (!vis._resourcesReady) {
    LOG_F(ERROR, "Failed to initialize VIS sub-system (internal resources not allocated).");
    fire(vis._criticalErrorEvent);
    return;
  }
  LOG_F(INFO, "Input frames resolution: %dx%d.", static_cast<int>(vis._visFrameConfig.width),
        static_cast<int>(vis._visFrameConfig.height));
  LOG_F(INFO, "Safety broadcast frame resolution: %dx%d.", static_cast<int>(vis._resultConfig.width),
        static_cast<int>(vis._resultConfig.height));
  if (!vis._awarenessStream || !vis._rawStream || !vis._safetyStream || !vis._emissionsStream) {
    LOG_F(ERROR, "Failed to initialize VIS sub-system (RTSP server unavailable).");
    fire(vis._criticalErrorEvent);
    return;
  }

  // The configured rate applies only when the camera is by-passed; a usable camera overrides it
  // with its own format and interval.
  std::uint32_t fourcc = kUyvy, numerator = vis._config.visFpsNumerator,
                denominator = vis._config.visFpsDenominator;
  if (vis._visDeviceOk) {
    auto camera = vis._visDevice.lock();
    if (!camera) {
      LOG_F(ERROR, "Failed to initialize VIS sub-system (device unavailable).");
      fire(vis._criticalErrorEvent);
      return;
    }
    const KRL::VideoFormat format = camera->getCurrentVideoFormat();
    fourcc = format._pixelFormat;
    numerator = format._intervalNumerator;
    denominator = format._intervalDenominator;
  }
  vis._fourcc = fourcc;

  const FrameConfig& v = vis._visUyvy;
  // The raw view sends frames in the camera's own format and size, while the three rendered views
  // below are I420 in the result geometry.
  vis._rawStream->StartAsync(v.width, v.height, v.size, vis._rawStream->FourccToVideoFormat(fourcc),
                             VISSubsystem::kBitrate, denominator, Spout::None);
  const FrameConfig& r = vis._resultConfig;
  // I420 has one full brightness plane and two quarter-size colour planes, 1.5 bytes per pixel:
  // 1280x720 takes 1382400 bytes. The loop sizes its render buffer by the same formula, and the
  // two must stay equal.
  const auto i420Bytes = static_cast<std::uint32_t>(r.width * r.height * 1.5);
  for (auto const& stream : {vis._awarenessStream, vis._safetyStream, vis._emissionsStream})
    stream->StartAsync(r.width, r.height, i420Bytes, GST_VIDEO_FORMAT_I420, VISSubsystem::kBitrate,
                       denominator, Spout::None);
  LOG_F(INFO, "RTSP server broadcasts on ports %d (safety), and %d (awareness).", VISSubsystem::kSafetyPort,
        VISSubsystem::kAwarenessPort);

  vis._framePeriodUs = VISSubsystem::framePeriodUs(numerator, denominator);

  if (!vis._renderer || !vis._renderer->isInitialized()) {
    LOG_F(ERROR, "Failed to initialize VIS sub-system (renderer).");
    fire(vis._criticalErrorEvent);
    return;
  }
  const Algo::RendererConfig& rc = vis._config.renderer;
  // Sets the starting state of the awareness layers; the Web UI's setters change the same flags
  // later, and the loop reads them for each frame.
  vis._layerEnabled[VISSubsystem::kBlueMask] = rc.enableBlueMaskOverlay;
  vis._layerEnabled[VISSubsystem::kHotSpots] = rc.enableHotspotsOverlay;
  vis._layerEnabled[VISSubsystem::kEmissions] = rc.showEmissionsOverlay;
  vis._layerEnabled[VISSubsystem::kSafety] = !rc.showEmissionsOverlay;
  LOG_F(INFO, "VIS sub-system initialization completed.");
  // Fired last, so whoever waits for it finds the streams started and the period and layer flags
  // set.
  vis.initDoneEvent->fire();
}

// A by-passed or silent camera is not critical, because Active can draw mock-up frames from the
// heat map. Both cases therefore still end with bitDoneEvent, and only a camera object that has
// gone fires the critical error.
void BIT::entry() {
  VISSubsystem& vis = _vis;
  // Besides choosing mock-up frames, this sets a status bit, and any set bit turns the status text
  // of the views red.
  auto failed = [&vis] {
    vis._cameraUsable = false;
    vis._statusFlags.fetch_or(kStatusIrVideoUsed);
  };
  if (!vis._visDeviceOk) {
    failed();
    LOG_F(INFO, "VIS video device will be by-passed completely.");
    vis.bitDoneEvent->fire();
    return;
  }
  auto camera = vis._visDevice.lock();
  if (!camera) {
    LOG_F(ERROR, "VIS video device unavailable during BIT.");
    fire(vis._criticalErrorEvent);
    return;
  }
  bool passed = true;
  // Every pass has to deliver a frame within its own time limit, and the first that does not ends
  // the test. The limit starts anew each time, so five slow passes can take nearly ten seconds.
  for (unsigned pass = 0; pass < kBitPasses && passed; ++pass) {
    const auto start = Clock::now();
    KRL::FrameBuffer frame;
    while (!camera->acquireFrame(frame)) {
      if (Clock::now() - start > kBitFrameWait) {
        passed = false;
        break;
      }
      std::this_thread::sleep_for(kPollStep);
    }
    if (!passed) break;
    KRL::FrameBuffer newer;
    // Empties the camera's queue and holds one buffer at a time. With frames A, B and C waiting, A
    // and B are released here and C after the loop, so each acquired buffer goes back to the
    // driver once.
    while (camera->acquireFrame(newer)) {
      camera->releaseFrame(frame);
      VLOG_F(9, "Dropped VIS frame during BIT.");
      frame = newer;
    }
    camera->releaseFrame(frame);
  }
  if (passed) {
    vis._cameraUsable = true;
    LOG_F(INFO, "VIS video device tests passed.");
  } else {
    LOG_F(ERROR, "No VIS frame acquired for over 2 seconds. Exiting.");
    failed();
    LOG_F(INFO, "VIS video device tests failed.");
  }
  vis.bitDoneEvent->fire();
}

Active::Active(VISSubsystem& vis) : _vis(vis), _constructed(Clock::now()) {}

// Destroying a std::thread that is still joinable ends the program, so the loop must be joined
// before the members go.
Active::~Active() {
  stop();
}

void Active::entry() {
  // Assigning a new thread over a joinable one would end the program, and two loops would share
  // the ring and the buffers.
  stop();  // a loop of an earlier entry that no exit ended
  // The ring has no lock of its own: it is reset while no loop runs, and afterwards only the
  // loop's thread touches it.
  resetRate();
  _vis._frameRate = std::numeric_limits<float>::quiet_NaN();
  // Must be set before the thread starts, or the loop could find it false and end at once.
  _running = true;
  _thread = std::thread(&Active::internal, this);
  VLOG_F(9, "VIS processing sub-system started!");
}

void Active::exit() {
  stop();
  VLOG_F(9, "VIS processing sub-system stopped!");
}

void Active::stop() {
  // Never waits for the mutex: a loop that always finds a frame ready never lets go of it.
  _running = false;
  // The flag is cleared first, so that a woken wait finds its condition true and does not go back
  // to sleep.
  _wake.notify_all();
  // A thread that was never started or is already joined is not joinable, so repeated calls do
  // nothing here. The loop's own thread must not call this, as it would be joining itself.
  if (_thread.joinable()) _thread.join();
}

// The old times stay in the ring, but a fill count of zero makes recordCapture start over at index
// 0.
void Active::resetRate() {
  _newest = _oldest = _filled = 0;
}

// Averages the rate over the capture times in the ring, up to 90 of them. Once it is full, each
// new time overwrites the oldest and _oldest moves on by one.
void Active::recordCapture(std::uint64_t captureUs) {
  if (_filled == 0) {
    _newest = _oldest = 0;
    _filled = 1;
  } else {
    _newest = (_newest + 1) % kRateRing;
    if (_filled < kRateRing)
      ++_filled;
    else
      _oldest = (_oldest + 1) % kRateRing;
  }
  _ring[_newest] = captureUs;
  // Adding the ring size keeps the unsigned difference from wrapping below zero: with _newest at 2
  // and _oldest at 3 it is (2 + 90 - 3) % 90 = 89 intervals.
  const unsigned intervals = (_newest + kRateRing - _oldest) % kRateRing;
  // A single time gives no interval, and a clock that stood still or went back gives no usable
  // span. The rate published earlier then stays.
  if (intervals == 0 || _ring[_newest] <= _ring[_oldest]) return;
  const double span = static_cast<double>(_ring[_newest] - _ring[_oldest]);
  // With 89 intervals over 5933333 microseconds, the mean interval is about 66667 and the rate 15
  // frames per second.
  _vis._frameRate = static_cast<float>(1000000.0 / (span / intervals));
}

void Active::internal() {
  loguru::set_thread_name("VIS processing");
  VISSubsystem& vis = _vis;
  // Held for the whole run except during the waits on _wake, which release it.
  std::unique_lock<std::mutex> lock(_mutex);

  // The weak references are locked once and kept until the loop ends, so the maps, the recorder
  // and the camera cannot disappear in the middle of a frame.
  auto critical = vis._criticalErrorEvent.lock();
  auto camera = vis._visDevice.lock();
  auto raw = vis._rawStream, awareness = vis._awarenessStream, safety = vis._safetyStream,
       emissions = vis._emissionsStream;
  auto renderer = vis._renderer;
  auto quality = vis._quality;
  auto recorder = vis._rawRecorder.lock();
  auto heatMap = vis._obHeatMapImage.lock();
  auto safetyMap = vis._safetyMap.lock(), emissionsMap = vis._emissionsMap.lock(),
       badPixels = vis._badPixelsOverlay.lock(), hotSpots = vis._hotSpotsMap.lock();
  // The views draw their own copies of the IR maps, never a map its writer is writing.
  ViewMapCopies maps(vis._irMapConfig, vis._viewMapGuards.lock());
  // One check before the loop lets it use all of these without testing them again. The camera is
  // left out on purpose: without it the loop runs on mock-up frames.
  if (!raw || !awareness || !safety || !emissions || !renderer || !quality || !heatMap || !safetyMap ||
      !emissionsMap || !badPixels || !hotSpots || !recorder || !maps.ready()) {
    LOG_F(ERROR, "Required resources for processing are not available.");
    if (critical) critical->fire();
    return;
  }
  if (!camera) vis._cameraUsable = false;

  const FrameConfig& r = vis._resultConfig;
  const std::size_t visBytes = vis._visUyvy.size;
  // One buffer serves all three rendered views in turn, so each must be queued on its stream
  // before the next is rendered.
  std::vector<unsigned char> i420(static_cast<std::uint32_t>(r.width * r.height * 1.5));
  // Two buffers, because the raw view may be turned by 180 degrees while the recorder and the
  // upload need the frame as captured.
  std::vector<unsigned char> working(visBytes), rawCopy(visBytes);
  std::uint64_t workingStamp = 0;

  layers_array awarenessLayers{};
  // The layer's place in this array is also its index in _layerEnabled, by which the loop switches
  // it on and off. The disabled state given here lasts only until the first frame.
  awarenessLayers.layers[VISSubsystem::kBlueMask] = {maps.badPixelsOverlay.get(), LAYER_BLUE_MARKS, false};
  awarenessLayers.layers[VISSubsystem::kHotSpots] = {maps.hotSpotsMap.get(), LAYER_MAGENTA_MARKS, false};
  awarenessLayers.layers[VISSubsystem::kEmissions] = {maps.emissionsMap.get(), LAYER_EMISSIONS_ALPHA, false};
  awarenessLayers.layers[VISSubsystem::kSafety] = {maps.safetyMap.get(), LAYER_DETECTION_CLASSES, false};
  awarenessLayers.count = VISSubsystem::kAwarenessLayers;
  layers_array safetyLayers{};
  // Enabled for good: the Web UI's layer switches do not reach the safety view, nor the emissions
  // view below.
  safetyLayers.layers[0] = {maps.hotSpotsMap.get(), LAYER_MAGENTA_MARKS, true};
  safetyLayers.layers[1] = {maps.safetyMap.get(), LAYER_DETECTION_CLASSES, true};
  safetyLayers.count = 2;
  layers_array emissionsLayers{};
  emissionsLayers.layers[0] = {maps.badPixelsOverlay.get(), LAYER_BLUE_MARKS, true};
  emissionsLayers.layers[1] = {maps.emissionsMap.get(), LAYER_EMISSIONS_ALPHA, true};
  emissionsLayers.count = 2;

  Algo::text_overlay statusText{"", 20, 20, kGreen, kTransparent, 0};
  Algo::text_overlay flowText{"", 20, 50, kWhite, kTransparent, 0};
  bool storeNext = false;
  const auto estimationInterval = std::chrono::seconds(vis._config.visQualityEstimation.estimationInterval);
  // Two intervals before construction, so that the first estimation runs at once.
  auto lastEstimation = _constructed - 2 * estimationInterval;

  while (_running) {
    const auto period = std::chrono::microseconds(vis._framePeriodUs.load());
    // Stays false when a frame was already waiting at the first poll. The loop is then behind the
    // camera and goes straight on to the next frame instead of waiting.
    bool paced = false;
    Clock::time_point deadline{};

    // 1. Capture the newest frame, or give the camera up after 10 s without one.
    if (vis._cameraUsable) {
      KRL::FrameBuffer frame;
      bool got = false;
      const auto pollStart = Clock::now();
      Clock::time_point lastEmptyPoll{};
      bool emptyPoll = false;
      // Polls about once a millisecond until a frame comes, the stall limit passes or stop()
      // clears the flag. The wait releases the mutex and ends early when stop() wakes it.
      while (_running) {
        if (camera->acquireFrame(frame)) {
          got = true;
          break;
        }
        emptyPoll = true;
        lastEmptyPoll = Clock::now();
        if (lastEmptyPoll - pollStart > kStallWait) break;
        _wake.wait_for(lock, kPollStep, [this] { return !_running; });
      }
      if (!_running) {
        // A frame acquired just as the loop was told to stop still has to go back to the driver.
        if (got) camera->releaseFrame(frame);
        break;
      }
      if (!got) {
        LOG_F(ERROR, "No VIS frame acquired for a over 10 seconds. Something is wrong!");
        vis._statusFlags.fetch_or(kStatusIrVideoUsed);
        // Nothing in the loop sets this back, so mock-up frames stay in use until the camera test
        // passes again. This same pass already draws one, and the views go on without a gap.
        vis._cameraUsable = false;
        paced = true;
        deadline = Clock::now() + period;
      } else {
        KRL::FrameBuffer newer;
        // Skips to the newest frame as the camera test does, so that delay does not build up when
        // a pass takes longer than the frame interval.
        while (camera->acquireFrame(newer)) {
          camera->releaseFrame(frame);
          VLOG_F(9, "Dropped VIS video frame.");
          frame = newer;
        }
        // Only the frame that is kept counts, so the published rate is that of the frames
        // processed and not of those the camera delivered.
        recordCapture(frame._timestampUs);
        // The driver's buffer may be longer than one UYVY frame: never copy past ours.
        std::memcpy(working.data(), frame._start, std::min<std::size_t>(frame._length, visBytes));
        workingStamp = frame._timestampUs;
        // Released right after the copy; the rest of the pass works on the loop's own buffer and
        // keeps none from the driver.
        camera->releaseFrame(frame);
        if (emptyPoll) {
          paced = true;
          // Counted from the last empty poll, which is close to the frame's arrival, so the work
          // done in between is part of the period. With a poll at 100 ms, a period of 62.5 ms and
          // 30 ms of work, the loop sleeps until 162.5 ms.
          deadline = lastEmptyPoll + period;
        }
      }
    } else {
      paced = true;
      deadline = Clock::now() + period;
    }

    // 2. Quality of the captured frame, then the frame the views are drawn over, with this
    // frame's copies of the IR maps.
    maps.refresh(heatMap.get(), safetyMap.get(), emissionsMap.get(), badPixels.get(), hotSpots.get());
    // Read after the capture step, so a camera given up in this very pass already counts as not
    // captured.
    const bool captured = vis._cameraUsable;
    // Has to come before the mock-up branch, which overwrites the working buffer: the estimate is
    // about the camera's picture even while the IR override is on.
    if (captured && Clock::now() - lastEstimation >= estimationInterval) {
      Algo::VISQualityEstimation::VISQuality estimate = Algo::VISQualityEstimation::Bad;
      if (quality->process(working.data(), estimate) == 0) {
        VLOG_F(9, "VIS quality: %d", static_cast<int>(estimate));
        // Also read by the emissions picture writer, which passes it to the renderer.
        vis._poorImage = estimate == Algo::VISQualityEstimation::Bad;
        if (estimate == Algo::VISQualityEstimation::Good) storeNext = true;
      }
      // Set after a failed estimation as well, so a failure is retried after a full interval and
      // not on every frame.
      lastEstimation = Clock::now();
    }
    // The mock-up is made on the GPU, where the views need it, and then downloaded so that the
    // recorder and the raw view get the same picture.
    if (!captured || vis._irOverride) {
      if (renderer->makeFrameFromHeatMap(maps.heatMap.get()) != 0)
        LOG_F(ERROR, "Failed generating VIS mock-up with Heat-map data");
      if (renderer->downloadFrame(working.data()) != 0)
        LOG_F(ERROR, "Failed downloading mock-VIS frame from GPU");
      workingStamp = steadyMicroseconds();
    } else {
      // The upload is waited for only before the rendering, so the working buffer must not change
      // until then; the turning below is done on the copy.
      if (renderer->uploadFrame(working.data(), storeNext) != 0)
        LOG_F(ERROR, "Failed uploading VIS frame to GPU");
      storeNext = false;
    }

    // 3. Raw recorder and snapshot.
    std::memcpy(rawCopy.data(), working.data(), visBytes);
    const KRL::FrameBuffer workingFrame{working.data(), static_cast<std::uint32_t>(visBytes), workingStamp};
    // Only a request at stage 2 is taken, and setting it to 0 in the same step makes it yield one
    // snapshot. A failed exchange writes the value it found into this variable, so it is set
    // afresh for each frame.
    unsigned snapshotStage = 2;
    if (vis._snapshotRequest.compare_exchange_strong(snapshotStage, 0)) recorder->snapFrameVIS(workingFrame);
    recorder->queueFrameVIS(workingFrame);

    // 4. The raw view.
    if (vis._rotate) rot180_uyvy(rawCopy.data(), visBytes);
    raw->QueueBuffer(reinterpret_cast<char*>(rawCopy.data()));

    // 5.-8. The three rendered views; each stream copies the frame before the next rendering.
    if (renderer->waitForFrameUploadCompletion() != 0)
      LOG_F(ERROR, "Synchronization of VIS frame upload to GPU encountered an internal error.");
    statusText.text = vis._statusText.get();
    statusText.color = vis._statusFlags.load() == 0 ? kGreen : kRed;
    flowText.text = "Estimated flow rate: " + twoDecimals(vis._flowRate) + " liters/min.";
    // The switches are read once per frame, so the emissions layer and its flow text below appear
    // or vanish together.
    for (unsigned i = 0; i < VISSubsystem::kAwarenessLayers; ++i)
      awarenessLayers.layers[i].enabled = vis._layerEnabled[i];

    std::vector<Algo::text_overlay> texts{statusText};
    if (awarenessLayers.layers[VISSubsystem::kEmissions].enabled) texts.push_back(flowText);
    // After a failed rendering nothing is queued, since the buffer may still hold the picture of
    // another view.
    auto render = [&](layers_array& layers, std::vector<Algo::text_overlay>& overlay, Spout& stream) {
      if (renderer->renderAugmentedVis(layers, i420.data(), overlay) != 0) {
        LOG_F(ERROR, "Failed rendering augmented VIS frame");
        return;
      }
      stream.QueueBuffer(reinterpret_cast<char*>(i420.data()));
    };
    render(awarenessLayers, texts, *awareness);
    // The safety view shows the status line alone and the emissions view the flow line alone,
    // whatever the awareness view shows.
    texts.assign({statusText});
    render(safetyLayers, texts, *safety);
    texts.assign({flowText});
    render(emissionsLayers, texts, *emissions);

    // 9. Pace to the camera.
    if (_running && paced) _wake.wait_until(lock, deadline, [this] { return !_running; });
  }
  VLOG_F(9, "VIS main loop terminated.");
}

// The members are built in the order the class declares them, and the JPEG writer needs the size
// of the image, so _image must stay declared before _jpeg. The folder is joined without a
// separator, so the storage path has to end in a slash: "/data/" gives "/data/emissions/".
Active::EmissionsImageWriter::EmissionsImageWriter(VISSubsystem& vis)
    : _vis(vis),
      _image(static_cast<std::uint32_t>(vis._resultConfig.width * vis._resultConfig.height * 1.5)),
      _jpeg(std::make_shared<JPEGWriter>(vis._resultConfig.width, vis._resultConfig.height,
                                         vis._resultConfig.width, vis._resultConfig.height,
                                         static_cast<unsigned>(_image.size()), 1, "I420")),
      _folder(vis._storagePath + "emissions/") {}

// Each failed step returns before the next, so old files are removed and the log is finalised only
// once the picture is rendered and the folder exists.
void Active::EmissionsImageWriter::operator()() {
  loguru::set_thread_name("EmissionsImageWriter");
  VISSubsystem& vis = _vis;
  auto renderer = vis._renderer;
  auto logger = vis._flowLogger.lock();
  auto longTerm = vis._longTermEmissionsMap.lock();
  if (!renderer || !logger || !longTerm) {
    LOG_F(ERROR, "Required resources for processing are not available.");
    return;
  }
  if (_image.empty()) {
    LOG_F(ERROR, "Emissions - failed to lock the augmented image buffer");
    return;
  }
  // Reports the overall flow in liters, unlike the live views, which show the rate in liters per
  // minute.
  std::string text = "Estimated overall flow: " + twoDecimals(vis._lastOverallFlow) + " liters.";
  if (renderer->renderEmissionAugmentedVis(longTerm.get(), nullptr, _image.data(), text, kWhite, true,
                                           vis._poorImage) != 0) {
    LOG_F(ERROR, "Failed rendering augmented VIS frame.");
    return;
  }
  if (createPath(_folder, 0775) != 0) {
    LOG_F(ERROR, "Failed to create a folder for the emissions recording!");
    return;
  }
  VLOG_F(9, "_maxEmissImages = %d", static_cast<int>(vis._maxSavedEmissionImages));
  // Room for the new pair: the folder then holds at most the maximum of each.
  const unsigned keep = vis._maxSavedEmissionImages > 0 ? vis._maxSavedEmissionImages - 1 : 0;
  // With a maximum of 10, nine of each kind remain before the new pair is written. A maximum of 0
  // keeps none, the subtraction being skipped because it would wrap to a huge number.
  limitFileNumWithExtensionInPath(_folder, keep, "jpg");
  limitFileNumWithExtensionInPath(_folder, keep, "log");

  // Taken once for both names, so that a picture and its log can be matched by their stamp.
  const std::string stamp = getTimeStampedFormattedString(false);
  // The flag decides about the picture alone; the log is finalised either way.
  if (vis._emissionsImageFlag) {
    _jpeg->writeImage(reinterpret_cast<char const*>(_image.data()), _folder + "emissions_" + stamp + ".jpg");
    VLOG_F(9, "Writing Emissions JPEG file.");
  }
  logger->finalizeLogFile(_folder + "flow_estimation_" + stamp + ".log");
}

}  // namespace Quelda::SM::VisSubsysStates
