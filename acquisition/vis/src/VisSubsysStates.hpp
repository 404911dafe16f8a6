// The states of the visible-camera sub-machine: set-up, the camera test and the processing
// loop with its emissions-picture writer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quelda/acquisition/VISSubsystem.hpp"
#include "quelda/recording/JPEGWriter.hpp"
#include "tarn/tarn.hpp"

namespace Quelda::SM::VisSubsysStates {

// Starts the streams, takes the frame format and period, and fills the awareness layers.
class Init : public TARN::CompositeState {
public:
  explicit Init(VISSubsystem& vis) : _vis(vis) {}
  void entry() override;

private:
  VISSubsystem& _vis;
};

// Five capture passes decide whether the camera is used or replaced by mock-up frames.
class BIT : public TARN::CompositeState {
public:
  explicit BIT(VISSubsystem& vis) : _vis(vis) {}
  void entry() override;

private:
  VISSubsystem& _vis;
};

// Runs the "VIS processing" loop from its entry to its exit.
class Active : public TARN::CompositeState {
public:
  using Clock = std::chrono::steady_clock;

  // The action of the emissions-image self-transition: renders the long-term emissions
  // picture, writes it (when asked) and finalises the flow log beside it.
  class EmissionsImageWriter {
  public:
    explicit EmissionsImageWriter(VISSubsystem& vis);
    void operator()();

  private:
    VISSubsystem& _vis;
    std::vector<unsigned char> _image;  // I420 of the result geometry
    std::shared_ptr<JPEGWriter> _jpeg;
    std::string const _folder;
  };

  explicit Active(VISSubsystem& vis);
  ~Active() override;
  void entry() override;
  void exit() override;
  // Ends the loop and joins it; harmless when it does not run.
  void stop();

private:
  // The loop's frame-rate ring of capture times (microseconds).
  static constexpr unsigned kRateRing = 90;
  void resetRate();
  void recordCapture(std::uint64_t captureUs);
  void internal();

  VISSubsystem& _vis;
  Clock::time_point const _constructed;
  // The loop holds the mutex for its whole run and lets go of it only while it waits, so
  // the run flag is an atomic that stop() clears without it; a wake-up lost just before a
  // wait delays the end by at most one frame period.
  std::mutex _mutex;
  std::condition_variable _wake;
  std::atomic<bool> _running{false};
  std::thread _thread;

  std::uint64_t _ring[kRateRing] = {};
  unsigned _newest = 0, _oldest = 0, _filled = 0;
};

}  // namespace Quelda::SM::VisSubsysStates
