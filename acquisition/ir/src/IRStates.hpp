// The IR sub-machine's states: Init, BIT, Active, Warmup, NUC, Routine and its four regions.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "IRContext.hpp"
#include "tarn/pass_key.hpp"

namespace Quelda::SM {
class IRSubsystem;
}

namespace Quelda::SM::IRSubsysStates {

using Key = PassKey<IRSubsystem>;

// Configures the thermal core; fires irInitDone or the critical error.
class Init : public TARN::CompositeState {
public:
  Init(Key, std::weak_ptr<IRContext> context) : _context(std::move(context)) {}
  void entry() override;

private:
  std::weak_ptr<IRContext> _context;
};

// Checks that the capture device delivers five frames.
class BIT : public TARN::CompositeState {
public:
  BIT(Key, std::weak_ptr<IRContext> context) : _context(std::move(context)) {}
  void entry() override;

private:
  std::weak_ptr<IRContext> _context;
};

class Active : public TARN::CompositeState {
public:
  explicit Active(Key) {}
  void entry() override;
  void exit() override;
};

// Waits MaxWarmupTime seconds on its timer thread, then fires warmupDoneEvent.
class Warmup : public TARN::CompositeState {
public:
  Warmup(Key, std::weak_ptr<IRContext> context);
  ~Warmup() override;
  void entry() override;
  void exit() override;

private:
  void timer();
  void stop();

  std::weak_ptr<IRContext> _context;
  std::chrono::seconds _maxWarmupTime;
  std::mutex _mutex;
  std::condition_variable _wake;
  bool _run = false;
  std::thread _thread;
};

// Closes the shutter, runs the core's field calibration and feeds the shutter frames to
// the pre-processing on the "IR calibration" thread.
class NUC : public TARN::CompositeState {
public:
  NUC(Key, std::weak_ptr<IRContext> context);
  ~NUC() override;
  void entry() override;
  void exit() override;

private:
  void calibrate();
  void stop();

  std::weak_ptr<IRContext> _context;
  unsigned _framesForShutter;
  std::mutex _mutex;
  std::condition_variable _wake;
  bool _run = false;
  std::thread _thread;
};

// The frame loop on the "IR processing" thread; its regions run the detection workers.
class Routine : public TARN::OrthogonalState {
public:
  Routine(Key, std::weak_ptr<IRContext> context);
  ~Routine() override;
  void entry() override;
  void exit() override;

  // Worker of "IR: Rout -><-": one meteorology folder.
  class RecordMeteorolog {
  public:
    explicit RecordMeteorolog(std::weak_ptr<IRContext> context);
    void operator()() const;

  private:
    std::weak_ptr<IRContext> _context;
    unsigned _maxFolders;
    unsigned _mapBytes;
  };

private:
  void loop();
  void stop();

  std::weak_ptr<IRContext> _context;
  unsigned _testInterval;
  SteadyClock::time_point _lastTestPixel;  // frame thread only; kept across calibrations
  std::mutex _mutex;
  std::condition_variable _wake;
  std::atomic<bool> _run{false};  // also read and written without the mutex: see stop()
  std::thread _thread;
};

// The four regions of Routine; they log, and the emissions region starts a new long-term
// emissions map on entry.
class Region : public TARN::CompositeState {
public:
  Region(Key, char const* activated, char const* paused, std::weak_ptr<IRContext> emissions = {})
      : _activated(activated), _paused(paused), _emissions(std::move(emissions)) {}
  void entry() override;
  void exit() override;

private:
  char const* _activated;
  char const* _paused;
  std::weak_ptr<IRContext> _emissions;  // set for the emissions region only
};

}  // namespace Quelda::SM::IRSubsysStates
