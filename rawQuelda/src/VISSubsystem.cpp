// rawQuelda's visible-camera sub-machine: its tree, the stream set-up and the frame loop.
#include "rawquelda/VISSubsystem.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "loguru.hpp"

namespace TVX::SM {

using Clock = std::chrono::steady_clock;

namespace VISSubsysStates {

Init::Init(PassKey<VISSubsystem>&, bool const& ready, FrameConfig const& frameConfig,
           std::weak_ptr<KRL::IVideoDevice> videoDevice, std::weak_ptr<Spout> spout,
           std::chrono::microseconds& loopPeriod, std::weak_ptr<TARN::Event> initDone,
           std::weak_ptr<TARN::Event> error)
    : resourcesReady(ready),
      config(frameConfig),
      device(std::move(videoDevice)),
      stream(std::move(spout)),
      period(loopPeriod),
      initDoneEvent(std::move(initDone)),
      errorEvent(std::move(error)) {}

// The checks run before anything is started, and each failure fires errorEvent and returns, so a
// failed Init leaves both the stream and the period untouched.
void Init::entry() {
  LOG_F(9, "Init::entry()");
  LOG_SCOPE_F(INFO, "VIS sub-system initialization");
  if (!resourcesReady) {
    LOG_F(ERROR, "Failed to initialize VIS sub-system (internal resources not allocated).");
    fire(errorEvent);
    return;
  }
  auto spout = stream.lock();
  if (!spout) {
    LOG_F(ERROR, "Failed to initialize VIS sub-system (RTSP server unavailable).");
    fire(errorEvent);
    return;
  }
  auto camera = device.lock();
  if (!camera) {
    LOG_F(ERROR, "Failed to initialize VIS sub-system (device unavailable).");
    fire(errorEvent);
    return;
  }
  KRL::VideoFormat const format = camera->getCurrentVideoFormat();
  // The stream reads one UYVY frame from the loop's copy, whatever padding the driver's
  // buffers carry beyond it.
  spout->StartAsync(config.width, config.height, VISSubsystem::frameBytes(config),
                    spout->FourccToVideoFormat(format._pixelFormat),
                    VISSubsystem::kStreamBitrate, format._intervalDenominator, Spout::None);
  // The interval is a fraction of a second, so the rate is its inverse, cut to a whole number:
  // 1/30 gives 30, 1001/30000 gives 29. A zero numerator would divide by zero and is shown as 0.
  // The result is used only for the log.
  unsigned const fps =
      format._intervalNumerator == 0 ? 0 : format._intervalDenominator / format._intervalNumerator;
  LOG_F(INFO, "Acquired input frames resolution: %dx%d @ %dfps.", static_cast<int>(format._width),
        static_cast<int>(format._height), static_cast<int>(fps));
  LOG_F(INFO, "RTSP server broadcasts VIS on port %d.", VISSubsystem::kStreamPort);
  // Widened to 64 bits before multiplying so that the product does not overflow. The added 1 makes
  // the period slightly shorter than the frame interval and rules out a division by zero: 1/30
  // gives 1000000 / 31 = 32258 us instead of 33333.
  period = std::chrono::microseconds(static_cast<unsigned long long>(format._intervalNumerator) * 1000000ull /
                                     (static_cast<unsigned long long>(format._intervalDenominator) + 1));
  LOG_F(INFO, "VIS sub-system initialization completed.");
  // Fired last, once the period that Active's loop paces itself by has been written.
  fire(initDoneEvent);
}

void Init::exit() {
  LOG_F(9, "Init::exit()");
}

Active::Active(PassKey<VISSubsystem>&, std::weak_ptr<KRL::IVideoDevice> videoDevice,
               std::weak_ptr<Spout> spout, std::weak_ptr<RawRecorder> recorder,
               FrameConfig const& frameConfig, std::chrono::microseconds& loopPeriod,
               std::atomic<unsigned>& snapshot, std::weak_ptr<TARN::Event> error)
    : LoopState("Active", "VIS processing", "VIS processing sub-system"),
      device(std::move(videoDevice)),
      stream(std::move(spout)),
      rawRecorder(std::move(recorder)),
      config(frameConfig),
      period(loopPeriod),
      snapshotFlag(snapshot),
      errorEvent(std::move(error)) {}

Active::~Active() {
  // Needed in this destructor, as loop() works on references and pointers that are members of this
  // class.
  stopLoop();
}

// The three resources are locked once and held until the loop ends, so none of them can be
// destroyed between two frames. If one is missing, the loop reports the error and ends before
// taking a frame.
void Active::loop() {
  auto camera = device.lock();
  auto spout = stream.lock();
  auto recorder = rawRecorder.lock();
  if (!camera || !spout || !recorder) {
    LOG_F(ERROR, "Required resources for processing are not available.");
    fire(errorEvent);
    return;
  }
  // One UYVY frame: what the stream reads from each pushed buffer.
  std::vector<char> copy(VISSubsystem::frameBytes(config), 0);
  // Declared outside the loop because takeNewestFrame() is handed the same variable in every
  // round.
  auto lastFrame = Clock::now();
  while (worker.running()) {
    NewestFrame next;
    // On false there is no frame to give back, so the loop ends without releasing one.
    if (!takeNewestFrame(*camera, worker, "VIS", errorEvent, lastFrame, next)) break;
    // Copies the descriptor only; the picture stays in the driver's buffer. If that buffer is
    // shorter than one frame, the end of the loop's copy keeps bytes of the frame before.
    KRL::FrameBuffer frame = next.frame;
    // The driver's buffer may be longer than one frame: only what fits is copied.
    std::memcpy(copy.data(), frame._start, std::min<size_t>(frame._length, copy.size()));
    // The value 2 asks this loop for a snapshot. It is reset only if it is still 2 after the
    // snapshot: had another thread stored 1 meanwhile, the exchange would fail and the 1 would
    // remain.
    if (snapshotFlag.load() == 2) {
      recorder->snapFrameVIS(frame);
      unsigned expected = 2;
      snapshotFlag.compare_exchange_strong(expected, 0);
    }
    // The recorder is given the driver's frame itself, so this has to come before releaseFrame();
    // the stream is given the loop's own copy.
    recorder->queueFrameVIS(frame);
    spout->QueueBuffer(copy.data());
    camera->releaseFrame(frame);
    // Paces the loop only when it had to wait for this frame; otherwise it goes straight on to the
    // next one. With the 32258 us from above, it wakes about 1 ms before a 30 fps camera's next
    // frame is due.
    if (next.waited) worker.waitUntil(next.lastMiss + period);
  }
  LOG_F(9, "VIS main loop terminated.");
}

}  // namespace VISSubsysStates

VISSubsystem::VISSubsystem(PassKey<RAWQueldaSM>&, std::weak_ptr<KRL::IVideoDevice> videoDevice, FrameConfig config,
                           std::weak_ptr<RawRecorder> rawRecorder, std::atomic<unsigned>& snapshotFlag,
                           std::weak_ptr<TARN::Event> startEvent, std::weak_ptr<TARN::Event> errorEvent)
    : frameConfig(config), device(std::move(videoDevice)) {
  PassKey<VISSubsystem> key;
  initDoneEvent = std::make_shared<TARN::Event>();
  // Created before the states, which receive weak pointers to it; this member keeps the stream
  // alive for them.
  stream = std::make_shared<Spout>(kStreamPort, HardwareEncoder);
  resourcesReady = stream != nullptr;

  using namespace VISSubsysStates;
  place("Root", nullptr, std::make_shared<TARN::CompositeState>());
  // Init and Active receive the same period by reference: Init writes it on entry and Active's
  // loop reads it.
  place("Init", "Root",
        std::make_shared<Init>(key, resourcesReady, frameConfig, device, stream, period, initDoneEvent,
                               errorEvent));
  place("Active", "Root",
        std::make_shared<Active>(key, device, stream, rawRecorder, frameConfig, period, snapshotFlag,
                                 errorEvent));
  place("Error", "Root", std::make_shared<TARN::CompositeState>());

  link("Init", "Active", startEvent, "VIS: Init->Actv");
  link("Init", "Error", errorEvent, "VIS: Init->Err");
  link("Active", "Error", errorEvent, "VIS: Actv->Err");
}

VISSubsystem::~VISSubsystem() {
  // A destructor's body runs before the members are destroyed, so the stream is stopped while this
  // object still holds it.
  if (stream) stream->Stop();
}

}  // namespace TVX::SM
