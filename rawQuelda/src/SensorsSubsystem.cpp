// rawQuelda's sensors sub-machine: its tree and the fixed-rate reading loop.
#include "rawquelda/SensorsSubsystem.hpp"

#include <fstream>

#include "loguru.hpp"

namespace TVX::SM {

namespace {

// Degrees Celsius from a millidegree file; NaN when it cannot be read.
float readZone(char const* path) {
  // The file is opened afresh on each call, so a reading never comes from an earlier round's
  // stream.
  std::ifstream in(path);
  long milli = 0;
  // A failed open also makes the extraction fail, so this one test covers a missing file, an empty
  // one and text that is not a number.
  if (!(in >> milli)) return kNotMeasured;
  // The cast comes before the division to keep the fraction: 47500 gives 47.5, where an integer
  // division would give 47.
  return static_cast<float>(milli) / 1000.0f;
}

}  // namespace

namespace SensorsSubsysStates {

Init::Init(PassKey<SensorsSubsystem>&, std::chrono::microseconds& updateInterval, std::weak_ptr<tq52pSocCom> board,
           std::weak_ptr<TARN::Event> initDone, std::weak_ptr<TARN::Event> error)
    : interval(updateInterval),
      pSocCom(std::move(board)),
      initDoneEvent(std::move(initDone)),
      errorEvent(std::move(error)) {}

// Checks only that the board link exists and then fires one of two events. Firing initDoneEvent
// does not itself lead to Active: that link waits for startEvent.
void Init::entry() {
  LOG_F(9, "Init::entry()");
  LOG_SCOPE_F(INFO, "Sensors sub-system initialization");
  // The locked pointer is a temporary and is dropped at once, so Init keeps nothing alive and
  // Active has to lock the board again in each round.
  if (!pSocCom.lock()) {
    LOG_F(ERROR, "Failed to communicate with firmware (unavailable).");
    fire(errorEvent);
    return;
  }
  LOG_F(9, "Sensors update interval set to: %dus.", static_cast<int>(interval.count()));
  LOG_F(INFO, "Sensors sub-system initialization completed.");
  fire(initDoneEvent);
}

void Init::exit() {
  LOG_F(9, "Init::exit()");
}

Active::Active(PassKey<SensorsSubsystem>&, std::weak_ptr<tq52pSocCom> board, std::weak_ptr<drsCom> core,
               std::weak_ptr<SensorData> sensors, std::weak_ptr<TCompData> tcomp,
               std::weak_ptr<SoMSensorData> som, std::chrono::microseconds& updateInterval,
               std::weak_ptr<TARN::Event> error)
    : LoopState("Active", "Sensors sub-system", "Sensors sub-system"),
      pSocCom(std::move(board)),
      drs(std::move(core)),
      sensorData(std::move(sensors)),
      tCompData(std::move(tcomp)),
      somSensorData(std::move(som)),
      interval(updateInterval),
      errorEvent(std::move(error)) {}

Active::~Active() {
  // The loop is stopped here, while the members that loop() reads still exist; they are gone by
  // the time a base class destructor runs.
  stopLoop();
}

// Each round locks every source and every record anew, so one that has gone away skips only its
// own part. A failed reading is logged and tried again in the next round; it does not end the
// loop.
void Active::loop() {
  // Deadlines form a fixed grid counted from the loop's start, so the time spent reading does not
  // add up: with an interval of 100 ms they fall at 100, 200 and 300 ms even if a round takes 30
  // ms.
  auto deadline = std::chrono::steady_clock::now() + interval;
  while (worker.running()) {
    if (auto board = pSocCom.lock()) {
      // All nine fields start as not measured, so one that getSensors() leaves untouched is not
      // taken for a real zero.
      PSOC::getSnsrRsp::sensors_t readings{kNotMeasured, kNotMeasured, kNotMeasured, kNotMeasured, kNotMeasured,
                                           kNotMeasured, kNotMeasured, kNotMeasured, kNotMeasured};
      if (board->getSensors(readings) != 0) {
        LOG_F(ERROR, "Acquiring sensors information failed.");
        // Nothing valid came back: the record says so rather than keep stale values.
        readings = {kNotMeasured, kNotMeasured, kNotMeasured, kNotMeasured, kNotMeasured,
                    kNotMeasured, kNotMeasured, kNotMeasured, kNotMeasured};
      }
      if (auto record = sensorData.lock()) {
        record->relativeHumidity = readings.relativeHumidity;
        record->pressure = readings.pressure;
        record->internalTemp1 = readings.internalTemp1;
        record->internalTemp2 = readings.internalTemp2;
        record->internalTemp3 = readings.internalTemp3;
        record->internalTemp4 = readings.internalTemp4;
        // The only field that is scaled: 215 becomes 21.5. The not-measured mark is NaN and stays
        // NaN through the division.
        record->tAmb = readings.tAmb / 10.0f;
        record->windSpeed = readings.windSpeed;
        record->windDirection = readings.windDirection;
      }
    }
    if (auto core = drs.lock()) {
      DRS::tCompStatRsp::rspFields reply{};
      if (core->tCompStat(reply) != 0) {
        LOG_F(ERROR, "Acquiring TComp information failed.");
        reply = {};  // compensation then reads as not active
      }
      if (auto record = tCompData.lock()) {
        record->range = reply.word0;
        record->word1 = reply.word1;
        record->word2 = reply.word2;
        record->value = reply.word3;
        record->status = reply.status;
      }
    }
    // This part depends on neither the board nor the core, so the zones are still read when both
    // are gone.
    if (auto record = somSensorData.lock()) {
      record->zone0 = readZone(SensorsSubsystem::kThermalZones[0]);
      record->zone1 = readZone(SensorsSubsystem::kThermalZones[1]);
      record->zone2 = readZone(SensorsSubsystem::kThermalZones[2]);
    }
    // After an early wake the next round simply starts ahead of time; the deadline still moves on
    // by one interval, which keeps the grid.
    if (!worker.waitUntil(deadline)) LOG_F(9, "Spurious awakening occurred.");
    deadline += interval;
  }
}

}  // namespace SensorsSubsysStates

SensorsSubsystem::SensorsSubsystem(PassKey<RAWQueldaSM>&, std::weak_ptr<tq52pSocCom> pSocCom,
                                   std::weak_ptr<drsCom> drs, std::weak_ptr<SensorData> sensorData,
                                   std::weak_ptr<TCompData> tCompData, std::weak_ptr<SoMSensorData> somSensorData,
                                   std::weak_ptr<TARN::Event> startEvent, std::weak_ptr<TARN::Event> errorEvent) {
  PassKey<SensorsSubsystem> key;
  // Made before the states are placed: Init keeps only a weak pointer to it, which would be empty
  // if copied earlier, and this member keeps the event alive.
  initDoneEvent = std::make_shared<TARN::Event>();
  using namespace SensorsSubsysStates;
  place("Root", nullptr, std::make_shared<TARN::CompositeState>());
  place("Init", "Root", std::make_shared<Init>(key, interval, pSocCom, initDoneEvent, errorEvent));
  place("Active", "Root",
        std::make_shared<Active>(key, pSocCom, drs, sensorData, tCompData, somSensorData, interval,
                                 errorEvent));
  place("Error", "Root", std::make_shared<TARN::CompositeState>());

  // The same errorEvent serves both links into Error, so the state that is active when it fires
  // decides which one applies. No link made here leads out of Error.
  link("Init", "Active", startEvent, "Sens: Init->Actv");
  link("Init", "Error", errorEvent, "Sens: Init->Err");
  link("Active", "Error", errorEvent, "Sens: Actv->Err");
}

}  // namespace TVX::SM
