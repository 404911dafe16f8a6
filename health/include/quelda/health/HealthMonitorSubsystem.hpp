// The health-monitor sub-machine: every 5 s it runs the SD-card status script, records SD-card
// problems in the status word and rewrites the status text from that word.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "quelda/core/Config.hpp"
#include "quelda/core/LoopThread.hpp"
#include "quelda/core/Records.hpp"
#include "quelda/core/SystemStatus.hpp"
#include "tarn/tarn.hpp"

class tq52pSocCom;

namespace Quelda::SM {

class QueldaSM;
class HealthMonitorSubsystem;

namespace HealthMonitorSubsysStates {

using Key = PassKey<HealthMonitorSubsystem>;

class Init : public TARN::CompositeState {
public:
  Init(Key const&, Config& config, std::weak_ptr<TARN::Event> healthInitDone,
       std::weak_ptr<TARN::Event> criticalErrorEvent);
  void entry() override;
  void exit() override;

private:
  Config& _config;
  std::weak_ptr<TARN::Event> _healthInitDone;
  std::weak_ptr<TARN::Event> _criticalErrorEvent;
};

class BIT : public TARN::CompositeState {
public:
  BIT(Key const&, std::weak_ptr<TARN::Event> healthBitDone, std::weak_ptr<TARN::Event> criticalErrorEvent);
  void entry() override;
  void exit() override;

private:
  std::weak_ptr<TARN::Event> _healthBitDone;
  std::weak_ptr<TARN::Event> _criticalErrorEvent;
};

// Runs the checking thread between entry and exit.
class Active : public TARN::CompositeState {
public:
  Active(Key const&, std::weak_ptr<tq52pSocCom> psoc, std::weak_ptr<SoMSensorData> somSensorData,
         StatusFlags& statusFlags, StatusText& statusText, std::weak_ptr<TARN::Event> criticalErrorEvent);
  ~Active() override;
  void entry() override;
  void exit() override;

  static constexpr char const* kScriptPath = "/usr/local/ondralabs/bin/check-sd-status.sh";
  static constexpr std::chrono::seconds kCheckPeriod{5};
  // A run of the script that has not ended by then is stopped, with a warning and no status
  // bit (a slow card is not a failed one): a check has to end before the next one is due.
  static constexpr std::chrono::seconds kScriptTimeLimit = kCheckPeriod;
  // Module temperature from which bit 0x01 stays set, degrees Celsius.
  static constexpr float kModuleTempLimit = 80.0f;

private:
  // Exited: with a status of its own. Failed: could not be run or waited for. Unfinished:
  // timed out or ended by a signal, which tells nothing about the card. Abandoned: stopped.
  enum class ScriptOutcome { Exited, Failed, Unfinished, Abandoned };

  void run();
  void checkModuleTemperatures(SoMSensorData const& som);
  // Runs the script through the shell with the time limit, waiting on the loop so that a stop
  // ends the wait at once. `exitStatus` is set for ScriptOutcome::Exited.
  ScriptOutcome runScript(int& exitStatus);

  std::weak_ptr<tq52pSocCom> _psoc;
  std::weak_ptr<SoMSensorData> _somSensorData;
  StatusFlags& _statusFlags;
  StatusText& _statusText;
  std::weak_ptr<TARN::Event> _criticalErrorEvent;
  LoopThread _loop;  // last: stopped before the members its thread uses go
};

}  // namespace HealthMonitorSubsysStates

class HealthMonitorSubsystem : public TARN::IStateMachine {
public:
  HealthMonitorSubsystem(PassKey<QueldaSM> const&, Config& config, std::weak_ptr<tq52pSocCom> psocLink,
                         std::weak_ptr<SoMSensorData> somSensorData, StatusFlags& statusFlags,
                         StatusText& statusText, std::weak_ptr<TARN::Event> startBITEvent,
                         std::weak_ptr<TARN::Event> operationalEvent,
                         std::weak_ptr<TARN::Event> criticalErrorEvent);

  std::weak_ptr<TARN::State> getRootState() override { return states["Root"]; }

  std::shared_ptr<TARN::Event> healthInitDone;
  std::shared_ptr<TARN::Event> healthBitDone;
};

}  // namespace Quelda::SM
