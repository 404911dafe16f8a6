// The sensors sub-machine's tree and transitions, and the work of its states.
#include "quelda/acquisition/SensorsSubsystem.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>

#include "kestrel/drs_com.h"
#include "loguru.hpp"
#include "quelda/core/FileUtils.hpp"
#include "wren/psoc_com.h"

namespace Quelda::SM {

namespace {

// Runs the board's sensors through three states that report only by firing events: one aligns the
// board's calibration with a file, one samples the readings as a test, and one refreshes the
// shared records on a thread. The interval is a member of the machine that the first state writes
// and the refresh thread reads, so initialization has to come before operation. Links, records and
// events are held weakly and locked at each use, so one that has gone is skipped or reported. The
// constructor at the end builds the states and the transitions between them.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr unsigned kCalibBytes = 20;
// The index is the zone number: run() stores entry 0 in zone0, and so on.
constexpr char const* kThermalZones[] = {"/sys/devices/virtual/thermal/thermal_zone0/temp",
                                         "/sys/devices/virtual/thermal/thermal_zone1/temp",
                                         "/sys/devices/virtual/thermal/thermal_zone2/temp"};

// An event whose owner is gone is silently ignored, so callers need no check of their own.
void fire(std::weak_ptr<TARN::Event> const& event) {
  if (auto e = event.lock()) e->fire();
}

// The calibration file: five little-endian floats.
struct Calibration {
  // The members stand in file order, and decode() fills them by position. Reordering them would
  // assign the wrong values without any compile error.
  float rhZeroOffset, rhSlope, tAmbSquaredGain, tAmbLinearGain, tAmbOffset;
};

Calibration decode(unsigned char const (&bytes)[kCalibBytes]) {
  float values[5];
  for (int i = 0; i < 5; ++i) {
    std::uint32_t word = 0;
    // Starts at the highest byte and shifts down, so the result does not depend on the host's byte
    // order. Example: the bytes 00 00 80 3F become 0x3F800000, which is 1.0f.
    for (int b = 3; b >= 0; --b) word = word << 8 | bytes[i * 4 + b];
    // Copies the bit pattern; a plain conversion would turn the integer's numeric value into a
    // float.
    std::memcpy(&values[i], &word, sizeof word);
  }
  return {values[0], values[1], values[2], values[3], values[4]};
}

// Millidegrees from a thermal zone: NaN when the file does not open, 0 when it holds no number.
float readZone(char const* path) {
  std::ifstream in(path);
  if (!in.is_open()) return kNaN;
  long long milli = 0;
  if (!(in >> milli)) return 0.0f;
  // The cast comes before the division to keep the fraction: 45250 gives 45.25, where integer
  // division would give 45.
  return static_cast<float>(milli) / 1000.0f;
}

}  // namespace

namespace SensorsSubsysStates {

// --- Init ------------------------------------------------------------------------------------

Init::Init(Key const&, Config& config, SensorsInterval& updateInterval, std::weak_ptr<tq52pSocCom> psoc,
           std::weak_ptr<TARN::Event> sensorsInitDone, std::weak_ptr<TARN::Event> criticalErrorEvent)
    : _config(config),
      _updateInterval(updateInterval),
      _psoc(std::move(psoc)),
      _sensorsInitDone(std::move(sensorsInitDone)),
      _criticalErrorEvent(std::move(criticalErrorEvent)) {}

// Fires exactly one outcome: every failure fires the critical event and returns at once, so the
// done event is reached only after both sensors' parameters match the file or were accepted by the
// board. The first failure also leaves later steps undone; a humidity update already sent stays on
// the board if the ambient part then fails.
void Init::entry() {
  LOG_SCOPE_F(INFO, "Sensors sub-system initialization");
  auto psoc = _psoc.lock();
  if (!psoc) {
    LOG_F(ERROR, "Failed to communicate with firmware (unavailable).");
    fire(_criticalErrorEvent);
    return;
  }

  _updateInterval = SensorsInterval(_config.sensorUpdInterval);
  VLOG_F(9, "Sensors update interval set to: %dus.", static_cast<int>(_updateInterval.count()));

  unsigned char bytes[kCalibBytes] = {};
  // A failed read has to end here, because the buffer starts as zeros and would otherwise be
  // decoded and sent to the board as calibration.
  int rc = readBlob(_config.sensorsCalibPath, kCalibBytes, bytes);
  if (rc != 0) {
    LOG_F(ERROR, "Failed to load sensors calibration parameters (%d).", rc);
    fire(_criticalErrorEvent);
    return;
  }
  Calibration const file = decode(bytes);

  float zeroOffset = 0.0f, slope = 0.0f;
  // The board is asked first, and the set call is made only when its values differ from the
  // file's.
  rc = psoc->getHumidityCalibParams(zeroOffset, slope);
  if (rc != 0) {
    LOG_F(ERROR, "Failed to verify humidity sensor calibration parameters (%d).", rc);
    fire(_criticalErrorEvent);
    return;
  }
  // Exact comparison: a NaN on either side always differs, so the file's value is sent.
  if (zeroOffset != file.rhZeroOffset || slope != file.rhSlope) {
    rc = psoc->setHumidityCalibParams(file.rhZeroOffset, file.rhSlope);
    if (rc != 0) {
      LOG_F(ERROR, "Failed to update humidity sensor calibration parameters (%d).", rc);
      fire(_criticalErrorEvent);
      return;
    }
    VLOG_F(9, "Humidity sensor calibration parameters were updated.");
  }
  LOG_F(INFO, "Humidity sensor calibration parameters are set.");

  float offset = 0.0f, linearGain = 0.0f, squaredGain = 0.0f;
  rc = psoc->getAmbTempCalibParams(offset, linearGain, squaredGain);
  if (rc != 0) {
    LOG_F(ERROR, "Failed to verify ambient temperature sensor calibration parameters (%d).", rc);
    fire(_criticalErrorEvent);
    return;
  }
  // The board calls take offset, linear gain, squared gain, the reverse of the file's order, so
  // the fields are matched by name. As with humidity, a NaN counts as a difference and leads to an
  // update.
  if (offset != file.tAmbOffset || linearGain != file.tAmbLinearGain || squaredGain != file.tAmbSquaredGain) {
    rc = psoc->setAmbTempCalibParams(file.tAmbOffset, file.tAmbLinearGain, file.tAmbSquaredGain);
    if (rc != 0) {
      LOG_F(ERROR, "Failed to update ambient temperature sensor calibration parameters (%d).", rc);
      fire(_criticalErrorEvent);
      return;
    }
    VLOG_F(9, "Ambient temperature sensor calibration parameters were updated.");
  }
  LOG_F(INFO, "Ambient temperature sensor calibration parameters are set.");

  LOG_F(INFO, "Sensors sub-system initialization completed.");
  fire(_sensorsInitDone);
}

void Init::exit() {}

// --- BIT -------------------------------------------------------------------------------------

BIT::BIT(Key const&, std::weak_ptr<tq52pSocCom> psoc, std::weak_ptr<TARN::Event> sensorsBitDone,
         std::weak_ptr<TARN::Event> criticalErrorEvent)
    : _psoc(std::move(psoc)),
      _sensorsBitDone(std::move(sensorsBitDone)),
      _criticalErrorEvent(std::move(criticalErrorEvent)) {}

// Blocks its caller for the whole test, at least 10 s when no exchange fails (five pauses of 2 s).
// Like Init::entry(), it ends in either the critical event or the done event.
void BIT::entry() {
  auto psoc = _psoc.lock();
  if (!psoc) {
    LOG_F(ERROR, "Failed to communicate with firmware (unavailable).");
    fire(_criticalErrorEvent);
    return;
  }
  LOG_F(INFO, "Iteratively checking sensors...");
  int invalid = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    PSOC::getSnsrRsp::sensors_t sensors{};
    // A failed exchange ends the test immediately; the tolerance below covers only exchanges that
    // succeed but deliver NaN.
    int rc = psoc->getSensors(sensors);
    if (rc != 0) {
      LOG_F(ERROR, "Acquiring sensors information failed during BIT (%d).", rc);
      fire(_criticalErrorEvent);
      return;
    }
    // Counts cycles, not values: a cycle with both readings NaN adds one.
    if (std::isnan(sensors.relativeHumidity) || std::isnan(sensors.tAmb)) ++invalid;
    std::this_thread::sleep_for(kPause);
  }
  // With five cycles, two invalid ones pass with a warning and three fail.
  if (invalid > kAcceptedInvalid) {
    LOG_F(ERROR, "Sensors failed to return valid information %d out of %d times. Exiting.", invalid, kCycles);
    fire(_criticalErrorEvent);
    return;
  }
  if (invalid > 0)
    LOG_F(WARNING, "Sensors failed to return valid information %d out of %d times. Acceptable.", invalid,
          kCycles);
  LOG_F(INFO, "Sensors BIT passed.");
  fire(_sensorsBitDone);
}

void BIT::exit() {}

// --- Active ----------------------------------------------------------------------------------

Active::Active(Key const&, std::weak_ptr<tq52pSocCom> psoc, std::weak_ptr<drsCom> drs,
               std::weak_ptr<SensorData> sensorData, std::weak_ptr<TCompData> tcompData,
               std::weak_ptr<SoMSensorData> somSensorData, SensorsInterval& updateInterval,
               std::weak_ptr<TARN::Event> criticalErrorEvent)
    : _psoc(std::move(psoc)),
      _drs(std::move(drs)),
      _sensorData(std::move(sensorData)),
      _tcompData(std::move(tcompData)),
      _somSensorData(std::move(somSensorData)),
      _updateInterval(updateInterval),
      _criticalErrorEvent(std::move(criticalErrorEvent)) {}

// Covers destruction without a preceding exit(): the thread calls run() on this object and must
// end before the object does.
Active::~Active() {
  _loop.stop();
}

void Active::entry() {
  VLOG_F(9, "Sensors sub-system started!");
  // A repeated entry leaves a running loop as it is.
  _loop.startUnlessRunning("Sensors sub-system", [this] { run(); });
}

void Active::exit() {
  _loop.stop();
  VLOG_F(9, "Sensors sub-system stopped!");
}

// Body of the refresh thread. Each cycle polls the board, then the compensation source, then the
// thermal zones, and publishes whatever records still exist. A failed exchange does not end the
// loop; the last good reading is published again.
void Active::run() {
  // The readings of the last successful exchanges. Before the first one there is nothing to
  // repeat: the board's readings are NaN (not a number, so they count as invalid) and the
  // compensation record is left as it is.
  PSOC::getSnsrRsp::sensors_t sensors{kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN};
  DRS::tCompStatRsp::rspFields tcomp{};
  // Tells a real reading from the zeros `tcomp` starts with, which would otherwise be published as
  // measurements.
  bool tcompReceived = false;

  // The interval is read through a reference, because this state is constructed while it is still
  // 0 and Init::entry() sets it later. The first refresh runs at once; only the second waits for
  // this deadline.
  auto deadline = std::chrono::steady_clock::now() + _updateInterval;
  while (_loop.running()) {
    if (auto psoc = _psoc.lock()) {
      // Received into a separate object, so a failed call cannot disturb the kept readings.
      PSOC::getSnsrRsp::sensors_t fresh{};
      if (psoc->getSensors(fresh) != 0)
        LOG_F(ERROR, "Acquiring sensors information failed.");
      else
        sensors = fresh;
    }
    if (auto data = _sensorData.lock()) {
      // On NaN the shared record keeps its last valid humidity, and only the counter moves.
      // Ambient temperature is handled the same way with its own counter, so alternating faults in
      // the two do not add up.
      if (!std::isnan(sensors.relativeHumidity)) {
        data->relativeHumidity = sensors.relativeHumidity;
        _invalidHumidity = 0;
      } else if (++_invalidHumidity == kInvalidLimit) {
        LOG_F(ERROR, "Humidity sensor returned invalid value %d times in a row. Aborting!",
              static_cast<int>(_invalidHumidity));
        // Equality with the limit makes this fire once per run of invalid readings: the fifth
        // fires, the sixth does not, and a valid reading starts the count again. Firing does not
        // leave the loop, which goes on until it is stopped.
        fire(_criticalErrorEvent);
      }
      if (!std::isnan(sensors.tAmb)) {
        // The board reports tenths of a degree; the kept reading stays in the board's unit so
        // that a reading repeated after a failed exchange is scaled once, not again.
        data->tAmb = sensors.tAmb / 10.0f;
        _invalidTAmb = 0;
      } else if (++_invalidTAmb == kInvalidLimit) {
        LOG_F(ERROR, "TAmb sensor returned invalid value %d times in a row. Aborting!",
              static_cast<int>(_invalidTAmb));
        fire(_criticalErrorEvent);
      }
      // From here on the values are copied unfiltered, so unlike the two above, a NaN does
      // overwrite the earlier value.
      data->pressure = sensors.pressure;
      data->internalTemp1 = sensors.internalTemp1;
      data->internalTemp2 = sensors.internalTemp2;
      data->internalTemp3 = sensors.internalTemp3;
      data->internalTemp4 = sensors.internalTemp4;
      data->windSpeed = sensors.windSpeed;
      data->windDirection = sensors.windDirection;
    }

    if (auto drs = _drs.lock()) {
      DRS::tCompStatRsp::rspFields fresh{};
      if (drs->tCompStat(fresh) != 0) {
        LOG_F(ERROR, "Acquiring TComp information failed.");
      } else {
        tcomp = fresh;
        tcompReceived = true;
      }
    }
    // The kept result is written again after a failed exchange, but nothing is written until one
    // has succeeded.
    if (auto data = _tcompData.lock(); data && tcompReceived) {
      data->range = tcomp.word0;
      data->word1 = tcomp.word1;
      data->word2 = tcomp.word2;
      data->value = tcomp.word3;
      data->status = tcomp.status;
    }

    // Zones have no kept reading: one that cannot be opened becomes NaN in this very cycle.
    if (auto som = _somSensorData.lock()) {
      som->zone0 = readZone(kThermalZones[0]);
      som->zone1 = readZone(kThermalZones[1]);
      som->zone2 = readZone(kThermalZones[2]);
    }

    // An early wake-up while still running waits again for the same deadline: the rate holds.
    _loop.waitUntil(deadline, [] { VLOG_F(9, "Spurious awakening occurred."); });
    // Advances from the previous deadline, not from the current time, so the work's duration does
    // not add to the period. With a 1 s interval and 200 ms of work, deadlines stay 1 s apart
    // instead of drifting to 1.2 s.
    deadline += _updateInterval;
  }
}

}  // namespace SensorsSubsysStates

// --- the machine -------------------------------------------------------------------------------

SensorsSubsystem::SensorsSubsystem(PassKey<QueldaSM> const&, Config& config,
                                   std::weak_ptr<tq52pSocCom> psocLink, std::weak_ptr<drsCom> drsLink,
                                   std::weak_ptr<SensorData> sensorData, std::weak_ptr<TCompData> tcompData,
                                   std::weak_ptr<SoMSensorData> somSensorData,
                                   std::weak_ptr<TARN::Event> startBITEvent,
                                   std::weak_ptr<TARN::Event> operationalEvent,
                                   std::weak_ptr<TARN::Event> criticalErrorEvent)
    : sensorsInitDone(std::make_shared<TARN::Event>()), sensorsBitDone(std::make_shared<TARN::Event>()) {
  using namespace SensorsSubsysStates;
  Key const key;

  states["Root"] = std::make_shared<TARN::CompositeState>();
  // Init and Active receive the same `updateInterval` by reference; it is a member of this
  // machine, which therefore has to outlive the use of its states.
  states["Init"] =
      std::make_shared<Init>(key, config, updateInterval, psocLink, sensorsInitDone, criticalErrorEvent);
  states["BIT"] = std::make_shared<BIT>(key, psocLink, sensorsBitDone, criticalErrorEvent);
  states["Active"] = std::make_shared<Active>(key, psocLink, drsLink, sensorData, tcompData, somSensorData,
                                              updateInterval, criticalErrorEvent);
  states["Error"] = std::make_shared<TARN::CompositeState>();
  for (char const* name : {"Init", "BIT", "Active", "Error"}) states["Root"]->attach(states[name]);

  // Looks both states up by name, so the names passed below have to match the keys filled above.
  auto add = [this](char const* from, char const* to, std::weak_ptr<TARN::Event> const& trigger,
                    char const* name) {
    transitions.push_back(TARN::Transition::makeTransition(states[from], states[to], trigger, name, nullptr));
  };
  // Both forward steps are triggered by events handed in from outside. The machine's own done
  // events trigger nothing here; they tell the owner when a step has finished.
  add("Init", "BIT", startBITEvent, "Sens: Init->BIT");
  add("BIT", "Active", operationalEvent, "Sens: BIT->Actv");
  // One shared event leads from each working state to "Error", so a failure fired elsewhere also
  // stops the sensors. No transition leaves "Error".
  add("Init", "Error", criticalErrorEvent, "Sens: Init->Err");
  add("BIT", "Error", criticalErrorEvent, "Sens: BIT->Err");
  add("Active", "Error", criticalErrorEvent, "Sens: Actv->Err");
}

}  // namespace Quelda::SM
