// The main machine's own states: system states from boot to routine or critical error, the
// detection regions that drive the 4-20 mA line and the ONVIF alerts, the 4-20 mA override
// and the daily log rotation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "quelda/core/ChangeUpdater.hpp"
#include "quelda/core/Config.hpp"
#include "quelda/core/SharedValue.hpp"
#include "tarn/pass_key.hpp"
#include "tarn/tarn.hpp"
#include "wren/psoc_com.h"

namespace Quelda::SM {

class QueldaSM;

using WarningCode = PSOC::setWrnState::WSTATE_CODE;
using SharedCode = SharedValue<WarningCode>;
using Key = PassKey<QueldaSM>;

namespace QueldaSMStates {

// A state with one background thread: started in entry, stopped in exit (run flag cleared,
// condition variable notified, thread joined).
class ThreadedState : public TARN::CompositeState {
protected:
  void startThread(std::function<void()> body);
  void stopThread();
  // Waits until `deadline` or until stopped; true while the state still runs.
  bool waitUntil(std::chrono::steady_clock::time_point deadline);

  std::thread _thread;
  std::mutex _mutex;
  std::condition_variable _wake;
  bool _running = false;
};

class Init : public TARN::CompositeState {
public:
  Init(Key, std::weak_ptr<tq52pSocCom> psoc, SharedCode& systemWState, SharedValue<bool>& wsOverrideActive,
       std::weak_ptr<TARN::Event> initDone, std::weak_ptr<TARN::Event> criticalError);
  void entry() override;
  // Runs a shell command and returns its standard output; throws std::runtime_error
  // "popen() failed!" when it cannot be started.
  static std::string exec(char const* command);

private:
  std::weak_ptr<tq52pSocCom> _psoc;
  SharedCode& _systemWState;
  SharedValue<bool>& _wsOverrideActive;
  std::weak_ptr<TARN::Event> _initDone, _criticalError;
};

class BIT : public TARN::CompositeState {
public:
  BIT(Key, std::string const& storagePath, std::weak_ptr<TARN::Event> startBIT,
      std::weak_ptr<TARN::Event> bitDone, std::weak_ptr<TARN::Event> criticalError);
  void entry() override;

private:
  std::string const& _storagePath;
  std::weak_ptr<TARN::Event> _startBIT, _bitDone, _criticalError;
};

class Operational : public TARN::CompositeState {
public:
  Operational(Key, std::weak_ptr<TARN::Event> operational, std::weak_ptr<TARN::Event> criticalError);
  void entry() override;

private:
  std::weak_ptr<TARN::Event> _operational, _criticalError;
};

// Warm-up, Routine and Inhibited: each stores its system code and fires `codeChanged` (the
// detection update's trigger), so that the code goes out only where no threat or alarm
// outranks it, and not during an override.
class SystemCodeState : public TARN::CompositeState {
public:
  SystemCodeState(std::weak_ptr<tq52pSocCom> psoc, SharedCode& systemWState,
                  std::weak_ptr<TARN::Event> codeChanged, WarningCode code, char const* entered);
  void entry() override;

private:
  std::weak_ptr<tq52pSocCom> _psoc;
  SharedCode& _systemWState;
  std::weak_ptr<TARN::Event> _codeChanged;
  WarningCode _code;
  char const* _entered;
};

class Warmup : public SystemCodeState {
public:
  Warmup(Key, std::weak_ptr<tq52pSocCom> psoc, SharedCode& systemWState,
         std::weak_ptr<TARN::Event> codeChanged);
  void exit() override;
};

class Routine : public SystemCodeState {
public:
  Routine(Key, std::weak_ptr<tq52pSocCom> psoc, SharedCode& systemWState,
          std::weak_ptr<TARN::Event> codeChanged);
};

class Inhibited : public SystemCodeState {
public:
  Inhibited(Key, std::weak_ptr<tq52pSocCom> psoc, SharedCode& systemWState,
            std::weak_ptr<TARN::Event> codeChanged);
};

class CriticalError : public TARN::CompositeState {
public:
  CriticalError(Key, std::weak_ptr<tq52pSocCom> psoc);
  void entry() override;

  // How long the state waits before the fatal message ends the process.
  static constexpr std::chrono::milliseconds recoveryDelay{5000};

private:
  std::weak_ptr<tq52pSocCom> _psoc;
};

class DetectionEvents : public TARN::OrthogonalState {
public:
  DetectionEvents(Key, std::weak_ptr<tq52pSocCom> psoc, SharedCode& systemWState, SharedCode& safetyWState,
                  SharedCode& emissionsWState, SharedCode& hotSpotsWState,
                  SharedValue<bool>& wsOverrideActive);
  // Sends the code of highest priority: safety, emissions, hot spots, then the system code,
  // now; once more if a change is marked meanwhile.
  void update420Signal();
  // The update transition's action: the sends for the changes marked so far, if any.
  void updatePending();
  // Marks a change of a code; the update thread sends the new code (a change that comes
  // while a send runs, or just as it ends, gets a send of its own).
  void changed();
  // Marks every firing of `trigger` as a change, on the firing thread.
  void watch(std::weak_ptr<TARN::Trigger> const& trigger);

private:
  class ChangeListener;

  void sendOnce();

  std::weak_ptr<tq52pSocCom> _psoc;
  SharedCode &_systemWState, &_safetyWState, &_emissionsWState, &_hotSpotsWState;
  SharedValue<bool>& _wsOverrideActive;
  std::shared_ptr<TARN::ITriggerable> _listener;
  // Last: its thread stops before the members it reads go.
  ChangeUpdater _updater;
};

class SftyNoDetection : public TARN::CompositeState {
public:
  SftyNoDetection(Key, SharedCode& safetyWState, std::weak_ptr<TARN::Event> regionChanged);
  void entry() override;

private:
  SharedCode& _code;
  std::weak_ptr<TARN::Event> _regionChanged;
};

class SftyActiveDetection : public ThreadedState {
public:
  SftyActiveDetection(Key, Config& config, std::weak_ptr<TARN::PredicatedEvent> alarmDelayEvent,
                      SharedValue<bool>& alarmDelayDone);
  void entry() override;
  void exit() override;

private:
  Config& _config;
  std::weak_ptr<TARN::PredicatedEvent> _alarmDelayEvent;
  SharedValue<bool>& _alarmDelayDone;
};

class SftyNoThreat : public TARN::CompositeState {
public:
  SftyNoThreat(Key, SharedCode& safetyWState);
  void entry() override;

private:
  SharedCode& _code;
};

class SftyLowThreat : public TARN::CompositeState {
public:
  SftyLowThreat(Key, SharedCode& safetyWState, std::weak_ptr<TARN::PredicatedEvent> alarmDelayEvent);
  void entry() override;
  void exit() override;

private:
  SharedCode& _code;
  std::weak_ptr<TARN::PredicatedEvent> _alarmDelayEvent;
};

class SftyHighThreat : public TARN::CompositeState {
public:
  SftyHighThreat(Key, SharedCode& safetyWState, std::weak_ptr<TARN::PredicatedEvent> alarmDelayEvent);
  void entry() override;
  void exit() override;

private:
  SharedCode& _code;
  std::weak_ptr<TARN::PredicatedEvent> _alarmDelayEvent;
};

class EmsnNoDetection : public TARN::CompositeState {
public:
  EmsnNoDetection(Key, SharedCode& emissionsWState, std::weak_ptr<TARN::Event> regionChanged);
  void entry() override;

private:
  SharedCode& _code;
  std::weak_ptr<TARN::Event> _regionChanged;
};

class EmsnActiveDetection : public ThreadedState {
public:
  EmsnActiveDetection(Key, Config& config, SharedCode& emissionsWState,
                      std::weak_ptr<TARN::Event> regionChanged, std::weak_ptr<TARN::Event> alarmEnded);
  void entry() override;
  void exit() override;

private:
  Config& _config;
  SharedCode& _code;
  std::weak_ptr<TARN::Event> _regionChanged, _alarmEnded;
};

class HtspNoDetection : public TARN::CompositeState {
public:
  HtspNoDetection(Key, SharedCode& hotSpotsWState, std::weak_ptr<TARN::Event> regionChanged);
  void entry() override;

private:
  SharedCode& _code;
  std::weak_ptr<TARN::Event> _regionChanged;
};

class EnableWSOverride : public ThreadedState {
public:
  // How long an override lasts after its last request.
  static constexpr std::chrono::milliseconds kOverrideLength{10000};

  EnableWSOverride(Key, std::weak_ptr<tq52pSocCom> psoc, SharedValue<bool>& wsOverrideActive,
                   SharedValue<float>& wsOverrideValue, std::weak_ptr<TARN::Event> overrideEnded,
                   std::chrono::milliseconds overrideLength = kOverrideLength);
  void entry() override;
  void exit() override;
  // A further override request while one runs: the value again, 10 s from now. Refused once
  // the override has decided to end (its end then leaves the state).
  void resetOverrideTimer();

private:
  void sendValue();

  std::weak_ptr<tq52pSocCom> _psoc;
  SharedValue<bool>& _active;
  SharedValue<float>& _value;
  std::weak_ptr<TARN::Event> _ended;
  const std::chrono::milliseconds _overrideLength;
  // Both guarded by the state's mutex.
  std::chrono::steady_clock::time_point _deadline;
  bool _ending = false;
};

// Rotates both log files once a day, in the first seconds after local midnight.
class Maintenance : public ThreadedState {
public:
  // How often the date is checked.
  static constexpr std::chrono::milliseconds kCheckInterval{5000};

  Maintenance(Key, std::string operationLog, std::string systemLog,
              std::chrono::milliseconds checkInterval = kCheckInterval);
  void entry() override;
  void exit() override;

  // Moves each log to its name + ".t" (replacing an older one) and opens it again.
  void rotate();

private:
  std::string _operationLog, _systemLog;
  const std::chrono::milliseconds _checkInterval;
};

}  // namespace QueldaSMStates
}  // namespace Quelda::SM
