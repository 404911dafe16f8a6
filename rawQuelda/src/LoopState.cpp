// The loop state's entry and exit, and the camera loops' frame wait.
#include "rawquelda/LoopState.hpp"

#include "loguru.hpp"

namespace TVX::SM {

namespace {

// A camera that stays silent this long is broken.
constexpr auto kFrameSilence = std::chrono::seconds(10);
constexpr auto kPoll = std::chrono::milliseconds(1);

}  // namespace

void LoopState::entry() {
  LOG_F(9, "%s::entry()", stateName);
  worker.start(threadName, [this] { loop(); });
  LOG_F(9, "%s started!", subsystemName);
}

void LoopState::exit() {
  worker.stop();
  LOG_F(9, "%s stopped!", subsystemName);
  LOG_F(9, "%s::exit()", stateName);
}

bool takeNewestFrame(KRL::IVideoDevice& camera, Quelda::LoopThread& worker, char const* kind,
                     std::weak_ptr<TARN::Event> const& error,
                     std::chrono::steady_clock::time_point& lastFrame, NewestFrame& out) {
  out = NewestFrame{};
  bool got = false;
  while (worker.running()) {
    if (camera.acquireFrame(out.frame)) {
      got = true;
      break;
    }
    out.waited = true;
    out.lastMiss = std::chrono::steady_clock::now();
    if (out.lastMiss - lastFrame > kFrameSilence) {
      LOG_F(ERROR, "No %s frame acquired for a over 10 seconds. Something is wrong!", kind);
      worker.giveUp();
      if (auto e = error.lock()) e->fire();
      break;
    }
    worker.waitFor(kPoll);
  }
  if (!got) return false;
  lastFrame = std::chrono::steady_clock::now();
  KRL::FrameBuffer newer;
  while (camera.acquireFrame(newer)) {
    camera.releaseFrame(out.frame);
    LOG_F(9, "Dropped %s video frame.", kind);
    out.frame = newer;
  }
  return true;
}

}  // namespace TVX::SM
