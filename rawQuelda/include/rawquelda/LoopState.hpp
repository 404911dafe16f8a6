// A state of rawQuelda's sub-machines that runs one background loop between its entry and
// exit, and the frame wait its two camera loops share.
#pragma once

#include <chrono>
#include <memory>

#include "quelda/core/LoopThread.hpp"
#include "reel/video_device.hpp"
#include "tarn/tarn.hpp"

namespace TVX::SM {

// Entry starts `loop` on a thread of its own; exit stops and joins it. The log names the
// state ("<state>::entry()") and the sub-system ("<sub-system> started!").
class LoopState : public TARN::CompositeState {
public:
  void entry() override;
  void exit() override;

protected:
  LoopState(char const* state, char const* thread, char const* subsystem)
      : stateName(state), threadName(thread), subsystemName(subsystem) {}
  // A derived state calls this in its destructor, before the members its loop uses go.
  void stopLoop() { worker.stop(); }
  virtual void loop() = 0;

  Quelda::LoopThread worker;

private:
  char const* const stateName;
  char const* const threadName;
  char const* const subsystemName;
};

// The newest frame a camera loop takes, and whether it had to poll for it.
struct NewestFrame {
  KRL::FrameBuffer frame;
  bool waited = false;                             // a poll found no frame
  std::chrono::steady_clock::time_point lastMiss;  // when the last poll found none
};

// Polls `camera` every millisecond while `worker` runs and takes the newest frame it holds,
// giving the older ones back ("Dropped <kind> video frame."). False when the loop stops, or
// when no frame has come for ten seconds since `lastFrame`: then it logs, gives the loop up
// and fires `error`. On success `lastFrame` is now.
bool takeNewestFrame(KRL::IVideoDevice& camera, Quelda::LoopThread& worker, char const* kind,
                     std::weak_ptr<TARN::Event> const& error,
                     std::chrono::steady_clock::time_point& lastFrame, NewestFrame& out);

}  // namespace TVX::SM
