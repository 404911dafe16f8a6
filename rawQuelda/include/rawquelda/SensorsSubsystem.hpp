// rawQuelda's sensors sub-machine: every 2 s the board's readings, the core's compensation
// status and the module's thermal zones into the shared records.
#pragma once

#include <chrono>
#include <memory>

#include "kestrel/drs_com.h"
#include "rawquelda/LoopState.hpp"
#include "rawquelda/Records.hpp"
#include "rawquelda/SubMachine.hpp"
#include "tarn/tarn.hpp"
#include "wren/psoc_com.h"

namespace TVX::SM {

class RAWQueldaSM;
class SensorsSubsystem;

namespace SensorsSubsysStates {

class Init : public TARN::CompositeState {
public:
  Init(PassKey<SensorsSubsystem>&, std::chrono::microseconds& interval, std::weak_ptr<tq52pSocCom> pSocCom,
       std::weak_ptr<TARN::Event> initDoneEvent, std::weak_ptr<TARN::Event> errorEvent);
  void entry() override;
  void exit() override;

private:
  std::chrono::microseconds& interval;
  std::weak_ptr<tq52pSocCom> pSocCom;
  std::weak_ptr<TARN::Event> initDoneEvent;
  std::weak_ptr<TARN::Event> errorEvent;
};

class Active : public LoopState {
public:
  Active(PassKey<SensorsSubsystem>&, std::weak_ptr<tq52pSocCom> pSocCom, std::weak_ptr<drsCom> drs,
         std::weak_ptr<SensorData> sensorData, std::weak_ptr<TCompData> tCompData,
         std::weak_ptr<SoMSensorData> somSensorData, std::chrono::microseconds& interval,
         std::weak_ptr<TARN::Event> errorEvent);
  ~Active() override;

private:
  void loop() override;
  std::weak_ptr<tq52pSocCom> pSocCom;
  std::weak_ptr<drsCom> drs;
  std::weak_ptr<SensorData> sensorData;
  std::weak_ptr<TCompData> tCompData;
  std::weak_ptr<SoMSensorData> somSensorData;
  std::chrono::microseconds& interval;
  std::weak_ptr<TARN::Event> errorEvent;
};

}  // namespace SensorsSubsysStates

class SensorsSubsystem : public SubMachine {
public:
  SensorsSubsystem(PassKey<RAWQueldaSM>&, std::weak_ptr<tq52pSocCom> pSocCom, std::weak_ptr<drsCom> drs,
                   std::weak_ptr<SensorData> sensorData, std::weak_ptr<TCompData> tCompData,
                   std::weak_ptr<SoMSensorData> somSensorData, std::weak_ptr<TARN::Event> startEvent,
                   std::weak_ptr<TARN::Event> errorEvent);
  std::weak_ptr<TARN::Event> getInitDoneEvent() const { return initDoneEvent; }

  // The module's thermal zones, millidegrees Celsius in each file.
  static constexpr char const* kThermalZones[3] = {"/sys/devices/virtual/thermal/thermal_zone0/temp",
                                                   "/sys/devices/virtual/thermal/thermal_zone1/temp",
                                                   "/sys/devices/virtual/thermal/thermal_zone2/temp"};

private:
  std::shared_ptr<TARN::Event> initDoneEvent;
  std::chrono::microseconds interval{2000000};
};

}  // namespace TVX::SM
