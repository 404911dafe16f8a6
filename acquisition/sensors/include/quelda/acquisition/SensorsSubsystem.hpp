// The sensors sub-machine: board calibration at start, the board's built-in test, and one
// thread that keeps the sensor, compensation and module-temperature records current.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "quelda/core/Config.hpp"
#include "quelda/core/LoopThread.hpp"
#include "quelda/core/Records.hpp"
#include "tarn/tarn.hpp"

class tq52pSocCom;
class drsCom;

namespace Quelda::SM {

class QueldaSM;
class SensorsSubsystem;

// Microseconds between the starts of two refresh cycles.
using SensorsInterval = std::chrono::duration<long long, std::micro>;

namespace SensorsSubsysStates {

using Key = PassKey<SensorsSubsystem>;

// Sets the refresh interval and makes sure the board holds the calibration file's values.
class Init : public TARN::CompositeState {
public:
  Init(Key const&, Config& config, SensorsInterval& updateInterval, std::weak_ptr<tq52pSocCom> psoc,
       std::weak_ptr<TARN::Event> sensorsInitDone, std::weak_ptr<TARN::Event> criticalErrorEvent);
  void entry() override;
  void exit() override;

private:
  Config& _config;
  SensorsInterval& _updateInterval;
  std::weak_ptr<tq52pSocCom> _psoc;
  std::weak_ptr<TARN::Event> _sensorsInitDone;
  std::weak_ptr<TARN::Event> _criticalErrorEvent;
};

// Five readings 2 s apart; more than two without humidity or ambient temperature fail.
class BIT : public TARN::CompositeState {
public:
  BIT(Key const&, std::weak_ptr<tq52pSocCom> psoc, std::weak_ptr<TARN::Event> sensorsBitDone,
      std::weak_ptr<TARN::Event> criticalErrorEvent);
  void entry() override;
  void exit() override;

  static constexpr int kCycles = 5;
  static constexpr int kAcceptedInvalid = 2;
  static constexpr std::chrono::seconds kPause{2};

private:
  std::weak_ptr<tq52pSocCom> _psoc;
  std::weak_ptr<TARN::Event> _sensorsBitDone;
  std::weak_ptr<TARN::Event> _criticalErrorEvent;
};

// Runs the refresh thread between entry and exit.
class Active : public TARN::CompositeState {
public:
  Active(Key const&, std::weak_ptr<tq52pSocCom> psoc, std::weak_ptr<drsCom> drs,
         std::weak_ptr<SensorData> sensorData, std::weak_ptr<TCompData> tcompData,
         std::weak_ptr<SoMSensorData> somSensorData, SensorsInterval& updateInterval,
         std::weak_ptr<TARN::Event> criticalErrorEvent);
  ~Active() override;
  void entry() override;
  void exit() override;

  // Consecutive NaN readings of the humidity or of the ambient temperature that end operation.
  static constexpr unsigned kInvalidLimit = 5;

private:
  void run();

  std::weak_ptr<tq52pSocCom> _psoc;
  std::weak_ptr<drsCom> _drs;
  std::weak_ptr<SensorData> _sensorData;
  std::weak_ptr<TCompData> _tcompData;
  std::weak_ptr<SoMSensorData> _somSensorData;
  SensorsInterval& _updateInterval;
  std::weak_ptr<TARN::Event> _criticalErrorEvent;

  unsigned _invalidHumidity = 0;
  unsigned _invalidTAmb = 0;
  LoopThread _loop;  // last: stopped before the members its thread uses go
};

}  // namespace SensorsSubsysStates

class SensorsSubsystem : public TARN::IStateMachine {
public:
  SensorsSubsystem(PassKey<QueldaSM> const&, Config& config, std::weak_ptr<tq52pSocCom> psocLink,
                   std::weak_ptr<drsCom> drsLink, std::weak_ptr<SensorData> sensorData,
                   std::weak_ptr<TCompData> tcompData, std::weak_ptr<SoMSensorData> somSensorData,
                   std::weak_ptr<TARN::Event> startBITEvent, std::weak_ptr<TARN::Event> operationalEvent,
                   std::weak_ptr<TARN::Event> criticalErrorEvent);

  std::weak_ptr<TARN::State> getRootState() override { return states["Root"]; }

  std::shared_ptr<TARN::Event> sensorsInitDone;
  std::shared_ptr<TARN::Event> sensorsBitDone;
  SensorsInterval updateInterval{0};
};

}  // namespace Quelda::SM
