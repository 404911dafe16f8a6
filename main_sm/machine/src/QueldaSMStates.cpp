// The main machine's own states.
#include "quelda/sm/QueldaSMStates.hpp"

#include <dirent.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "halyard.h"
#include "loguru.hpp"
#include "quelda/core/FileUtils.hpp"

namespace Quelda::SM::QueldaSMStates {

namespace {

// An event that no longer exists is passed over in silence. A caller that has to react to that
// locks the pointer itself, as `Operational::entry` does.
template <typename T>
void fire(std::weak_ptr<T> const& event) {
  if (auto e = event.lock()) e->fire();
}

}  // namespace

// ---- ThreadedState ----

void ThreadedState::startThread(std::function<void()> body) {
  // An earlier thread is joined first, because assigning to a `std::thread` that is still joinable
  // terminates the process.
  stopThread();
  {
    // The flag goes up before the thread exists. Set afterwards, it could still be false at the
    // body's first wait, which would then return as if a stop had been asked for.
    std::lock_guard<std::mutex> lock(_mutex);
    _running = true;
  }
  _thread = std::thread(std::move(body));
}

// Clears the flag, wakes the body and waits for its end; without a thread it does no more than
// clear the flag. The caller must not hold `_mutex`, which the body needs in order to finish, and
// must not be the body itself, since a thread cannot join itself.
void ThreadedState::stopThread() {
  {
    // Changing the flag under the lock keeps the wake-up from falling between the body's test of
    // the flag and its going to sleep, where it would be lost.
    std::lock_guard<std::mutex> lock(_mutex);
    _running = false;
  }
  _wake.notify_all();
  if (_thread.joinable()) _thread.join();
}

// Returns true when the deadline passed with the thread still wanted, and false as soon as a stop
// is asked for. The predicate absorbs spurious wake-ups. The steady clock keeps a change of the
// system time from shortening or stretching the wait.
bool ThreadedState::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(_mutex);
  _wake.wait_until(lock, deadline, [this] { return !_running; });
  return _running;
}

// ---- Init ----

Init::Init(Key, std::weak_ptr<tq52pSocCom> psoc, SharedCode& systemWState,
           SharedValue<bool>& wsOverrideActive, std::weak_ptr<TARN::Event> initDone,
           std::weak_ptr<TARN::Event> criticalError)
    : _psoc(std::move(psoc)),
      _systemWState(systemWState),
      _wsOverrideActive(wsOverrideActive),
      _initDone(std::move(initDone)),
      _criticalError(std::move(criticalError)) {}

// Runs the command through the shell and gathers its standard output, in pieces of up to 127
// characters that are joined again. The exit status is dropped, so a command that fails without
// output looks like an empty result. Only a failure to start the pipe throws.
std::string Init::exec(char const* command) {
  std::array<char, 128> buffer{};
  std::string result;
  FILE* pipe = ::popen(command, "r");
  if (!pipe) throw std::runtime_error("popen() failed!");
  while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe) != nullptr) result += buffer.data();
  ::pclose(pipe);
  return result;
}

// Each path ends by firing one of two events: the critical error when the controller is missing or
// its product type cannot be read or set, otherwise the completion. Reading the package versions
// is informative and cannot make the initialization fail.
void Init::entry() {
  LOG_F(INFO, "Quelda is initializing.");
  auto psoc = _psoc.lock();
  if (!psoc) {
    LOG_F(ERROR, "Failed to communicate with firmware (unavailable).");
    fire(_criticalError);
    return;
  }
  // The code is recorded even during an override, so that the update after the override finds it.
  // Only the sending is skipped then.
  _systemWState = PSOC::setWrnState::WS_BOOT;
  if (!_wsOverrideActive) {
    int rc = psoc->setWarningState(PSOC::setWrnState::WS_BOOT);
    if (rc != 0) LOG_F(ERROR, "Unable to set warning state to Boot (%d)", rc);
  }
  unsigned char type = 0;
  int rc = psoc->getProdType(type);
  if (rc != 0) {
    LOG_F(ERROR, "Failed to properly initialize product settings (gp:%d)", rc);
    fire(_criticalError);
    return;
  }
  // The type is written only when it differs, so a unit that is already set up is read and left
  // alone.
  if (type != 1) {
    LOG_F(WARNING, "Firmware product type identification was not set correctly. Adjusting.");
    rc = psoc->setProdType(1);
    if (rc != 0) {
      LOG_F(ERROR, "Failed to properly initialize product settings (sp:%d)", rc);
      fire(_criticalError);
      return;
    }
  }
  LOG_F(9, "Product settings initialization completed successfully.");
  LOG_F(INFO, "Retrieving software packages version information...");
  // Each message is used as a format string with one text argument, so it has to contain exactly
  // one `%s`.
  static constexpr std::array<std::pair<char const*, char const*>, 7> packages{{
      {"quelda", "Quelda version: %s"},
      {"libtarn", "libtarn version: %s"},
      {"libtwine", "libtwine version: %s"},
      {"libreel", "libreel version: %s"},
      {"libspout", "libspout version: %s"},
      {"libhalyard", "libhalyard version: %s"},
      {"libloguru", "libloguru version: %s"},
  }};
  try {
    for (auto const& [package, message] : packages) {
      // The package names are fixed here; nothing from outside reaches the command.
      std::string command =
          std::string("dpkg -s ") + package + " | grep \"^Version:\" | cut -d \":\" -f2 | tr -d '\n'";
      // For the line "Version: 1.2.3" the result is " 1.2.3": the part after the colon, with its
      // leading space. The newline is removed so that the log entry stays on one line.
      std::string version = exec(command.c_str());
      if (version.empty()) {
        // Not installed: say so in dpkg's own words.
        std::string why =
            exec((std::string("dpkg -s ") + package + " 2>&1 >/dev/null | head -n 1 | tr -d '\n'").c_str());
        // In the command `2>&1` stands before `>/dev/null`, so `why` receives the error output
        // while the normal output is discarded. The other order would discard both.
        version = why.empty() ? std::string("unknown") : why;
      }
      LOG_F(INFO, message, version.c_str());
    }
  } catch (std::runtime_error const&) {
    // The exception leaves the loop, so the remaining packages are not listed. The initialization
    // still completes below.
    LOG_F(WARNING, "Failed to fetch Quelda software packages version information.");
  }
  fire(_initDone);
}

// ---- BIT ----

BIT::BIT(Key, std::string const& storagePath, std::weak_ptr<TARN::Event> startBIT,
         std::weak_ptr<TARN::Event> bitDone, std::weak_ptr<TARN::Event> criticalError)
    : _storagePath(storagePath),
      _startBIT(std::move(startBIT)),
      _bitDone(std::move(bitDone)),
      _criticalError(std::move(criticalError)) {}

// Starts the sub-machines' tests and then checks the storage folders itself. A missing folder is
// created again. The first one that cannot be opened or created raises the critical error and ends
// the test without the completion event.
void BIT::entry() {
  LOG_F(INFO, "Quelda is performing built-In testing (BIT).");
  auto critical = _criticalError.lock();
  auto done = _bitDone.lock();
  auto start = _startBIT.lock();
  // Without the start event the sub-machines would not be told to begin their tests, so this is
  // reported at once instead of waiting for their results.
  if (!start) {
    if (critical) critical->fire();
    return;
  }
  start->fire();
  LOG_F(INFO, "Checking storage");
  for (char const* name : {"events", "emissions", "meteorology", "logs"}) {
    std::string path = _storagePath + name + "/";
    if (DIR* dir = ::opendir(path.c_str())) {
      ::closedir(dir);
      // A folder in order skips the error handling at the end of the loop body, which is shared by
      // both kinds of failure.
      continue;
    }
    if (errno == ENOENT) {
      LOG_F(INFO, "Events folder missing - creating it.");
      if (createPath(path, 0775) == 0) continue;
      LOG_F(ERROR, "Failed to create path for %s. Exiting.", name);
    } else {
      LOG_F(ERROR, "Unrecoverable error during storage tests. Exiting.");
    }
    if (critical) critical->fire();
    return;
  }
  LOG_F(INFO, "storage tests passed.");
  // This reports the machine's own part. The transition to Operational uses a trigger that
  // combines it with the results of the sub-machines.
  if (done) done->fire();
}

// ---- Operational ----

Operational::Operational(Key, std::weak_ptr<TARN::Event> operational,
                         std::weak_ptr<TARN::Event> criticalError)
    : _operational(std::move(operational)), _criticalError(std::move(criticalError)) {}

// The sub-systems are given this same event. If it no longer exists they could not be told to
// start work, which is why its absence counts as a critical error.
void Operational::entry() {
  LOG_F(INFO, "Quelda entered operational state!");
  if (auto e = _operational.lock())
    e->fire();
  else
    fire(_criticalError);
}

// ---- System codes ----

SystemCodeState::SystemCodeState(std::weak_ptr<tq52pSocCom> psoc, SharedCode& systemWState,
                                 std::weak_ptr<TARN::Event> codeChanged, WarningCode code,
                                 char const* entered)
    : _psoc(std::move(psoc)),
      _systemWState(systemWState),
      _codeChanged(std::move(codeChanged)),
      _code(code),
      _entered(entered) {}

// Shared by Warm-up, Routine and Inhibited, which differ in their code and message. It records the
// code without sending it.
void SystemCodeState::entry() {
  LOG_F(INFO, "%s", _entered);
  if (_psoc.expired()) {
    LOG_F(WARNING, "Unable to communicate with 4-20 line controller.");
    return;
  }
  // Stored before the event is fired, so that the update it causes reads the new code.
  _systemWState = _code;
  // Sent by the detection update, which puts a threat or an alarm before the system code.
  fire(_codeChanged);
}

Warmup::Warmup(Key, std::weak_ptr<tq52pSocCom> psoc, SharedCode& systemWState,
               std::weak_ptr<TARN::Event> codeChanged)
    : SystemCodeState(std::move(psoc), systemWState, std::move(codeChanged), PSOC::setWrnState::WS_WARMUP,
                      "Quelda has begun Warm-up!") {}

void Warmup::exit() {
  LOG_F(INFO, "Quelda has completed Warm-up!");
}

Routine::Routine(Key, std::weak_ptr<tq52pSocCom> psoc, SharedCode& systemWState,
                 std::weak_ptr<TARN::Event> codeChanged)
    : SystemCodeState(std::move(psoc), systemWState, std::move(codeChanged), PSOC::setWrnState::WS_NORMAL,
                      "Quelda has entered routine operational state!") {}

Inhibited::Inhibited(Key, std::weak_ptr<tq52pSocCom> psoc, SharedCode& systemWState,
                     std::weak_ptr<TARN::Event> codeChanged)
    : SystemCodeState(std::move(psoc), systemWState, std::move(codeChanged), PSOC::setWrnState::WS_INHIBITED,
                      "Quelda operation is inhibited!") {}

// ---- CriticalError ----

CriticalError::CriticalError(Key, std::weak_ptr<tq52pSocCom> psoc) : _psoc(std::move(psoc)) {}

// Writes to the line directly, past the detection update and without regard to an override, so
// that the error shows at once.
void CriticalError::entry() {
  LOG_F(ERROR, "Quelda encountered a critical error!");
  auto psoc = _psoc.lock();
  if (!psoc) {
    LOG_F(WARNING, "Unable to communicate with 4-20 line controller.");
    return;
  }
  int rc = psoc->setWarningState(PSOC::setWrnState::WS_CRITICAL_ERROR);
  if (rc != 0) LOG_F(ERROR, "Unable to set warning state to error indication level (%d)", rc);
  LOG_F(INFO, "Attempting to stop all sub-systems.");
  LOG_F(INFO, "Quelda will attempt automatic recovery in 5 seconds.");
  // Blocks the thread that enters the state, which leaves the error code on the line for a while
  // before the process ends.
  std::this_thread::sleep_for(recoveryDelay);
  // A log entry at this level makes loguru abort the process, so nothing after it would run. The
  // restart has to come from outside the process.
  LOG_F(FATAL, "Quelda process will now terminate and restart.");
}

// ---- DetectionEvents ----

DetectionEvents::DetectionEvents(Key, std::weak_ptr<tq52pSocCom> psoc, SharedCode& systemWState,
                                 SharedCode& safetyWState, SharedCode& emissionsWState,
                                 SharedCode& hotSpotsWState, SharedValue<bool>& wsOverrideActive)
    : _psoc(std::move(psoc)),
      _systemWState(systemWState),
      _safetyWState(safetyWState),
      _emissionsWState(emissionsWState),
      _hotSpotsWState(hotSpotsWState),
      _wsOverrideActive(wsOverrideActive),
      _updater([this] { sendOnce(); }, "4-20 update") {}

void DetectionEvents::changed() {
  _updater.changed();
}

// Hears the trigger directly, beside the transition that uses it, so that a change is marked even
// when the transition is busy. It holds a plain reference, so it must not be triggered after its
// owner is gone.
class DetectionEvents::ChangeListener : public TARN::ITriggerable {
public:
  explicit ChangeListener(DetectionEvents& owner) : _owner(owner) {}
  void trigger(std::weak_ptr<TARN::Trigger>) override { _owner.changed(); }

private:
  DetectionEvents& _owner;
};

// One listener is made and used again for further triggers. The member keeps it alive as long as
// the state.
void DetectionEvents::watch(std::weak_ptr<TARN::Trigger> const& trigger) {
  if (!_listener) _listener = std::make_shared<ChangeListener>(*this);
  if (auto t = trigger.lock()) t->addListener(_listener);
}

void DetectionEvents::update420Signal() {
  _updater.runNow();
}

// Called by the machine's self-transition on a detection change. The listener has marked that
// change beforehand.
void DetectionEvents::updatePending() {
  _updater.drain();
}

// Picks one code by rank: safety, then emissions, then hot spots, and the system code when all
// three are normal. During warm-up with an emissions alarm and no safety threat, the alarm is
// sent; once it ends, the warm-up code returns. The codes are read at the time of sending, so
// changes that came close together show their latest state.
void DetectionEvents::sendOnce() {
  auto psoc = _psoc.lock();
  if (!psoc) {
    LOG_F(WARNING, "Unable to communicate with 4-20 line controller.");
    return;
  }
  // During an override the line carries the requested value. Nothing is lost by returning, since
  // the end of the override is itself a source of the update trigger.
  if (_wsOverrideActive) return;
  // Copied once, so that the log entry and the choice below use the same values even if another
  // thread changes a code in between.
  WarningCode safety = _safetyWState, emissions = _emissionsWState, hotSpots = _hotSpotsWState;
  LOG_F(9, "update420Signal() called. (%d, %d, %d)", safety, emissions, hotSpots);
  WarningCode code = safety != PSOC::setWrnState::WS_NORMAL      ? safety
                     : emissions != PSOC::setWrnState::WS_NORMAL ? emissions
                     : hotSpots != PSOC::setWrnState::WS_NORMAL  ? hotSpots
                                                                 : WarningCode(_systemWState);
  int rc = psoc->setWarningState(code);
  if (rc != 0) LOG_F(ERROR, "Unable to set warning state (%d)", rc);
}

// ---- Safety region ----

SftyNoDetection::SftyNoDetection(Key, SharedCode& safetyWState, std::weak_ptr<TARN::Event> regionChanged)
    : _code(safetyWState), _regionChanged(std::move(regionChanged)) {}

// The code is reset before the event is fired; the other way round, the update could still send
// the old threat.
void SftyNoDetection::entry() {
  _code = PSOC::setWrnState::WS_NORMAL;
  fire(_regionChanged);
}

SftyActiveDetection::SftyActiveDetection(Key, Config& config,
                                         std::weak_ptr<TARN::PredicatedEvent> alarmDelayEvent,
                                         SharedValue<bool>& alarmDelayDone)
    : _config(config), _alarmDelayEvent(std::move(alarmDelayEvent)), _alarmDelayDone(alarmDelayDone) {}

// Starts the delay that holds a threat back from the line. With a delay of 10 s, a low threat at 0
// s sets its code, but the event's predicate is still false; at 10 s the thread raises the flag
// and fires. A rise to high at 15 s then finds the flag up and needs no further wait.
void SftyActiveDetection::entry() {
  LOG_F(INFO, "Gas was detected.");
  _alarmDelayDone = false;
  startThread([this] {
    loguru::set_thread_name("Alarm delay");
    LOG_F(9, "Alarm delay started.");
    // The delay is read once as the thread starts, so a changed setting applies from the next
    // detection.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(_config.alarmDelay.load());
    if (!waitUntil(deadline)) return;
    LOG_F(9, "Alarm delay completed.");
    // Done and fired only while the state runs: the exit takes this lock to stop the thread.
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_running) return;
    // Raised before the event is fired, because the event's predicate reads it.
    _alarmDelayDone = true;
    fire(_alarmDelayEvent);
  });
}

void SftyActiveDetection::exit() {
  // The thread is joined before the flag is cleared. In the reverse order it could raise the flag
  // again after the state has been left.
  stopThread();
  _alarmDelayDone = false;
}

SftyNoThreat::SftyNoThreat(Key, SharedCode& safetyWState) : _code(safetyWState) {}

// Fires no event: this state is entered from the one without detection, where the code was already
// normal, so the line has nothing new to show.
void SftyNoThreat::entry() {
  LOG_F(INFO, "Threat level: No threat");
  _code = PSOC::setWrnState::WS_NORMAL;
}

SftyLowThreat::SftyLowThreat(Key, SharedCode& safetyWState,
                             std::weak_ptr<TARN::PredicatedEvent> alarmDelayEvent)
    : _code(safetyWState), _alarmDelayEvent(std::move(alarmDelayEvent)) {}

void SftyLowThreat::entry() {
  LOG_F(INFO, "Threat level: LOW");
  _code = PSOC::setWrnState::WS_LOW_THREAT;
  // Fired after the code is set. It matters when the delay is already over; before that, the delay
  // thread fires the event later. The ONVIF alert below does not wait for the delay.
  fire(_alarmDelayEvent);
  startLowThreatOnVifAlert();
}

void SftyLowThreat::exit() {
  stopLowThreatOnVifAlert();
}

SftyHighThreat::SftyHighThreat(Key, SharedCode& safetyWState,
                               std::weak_ptr<TARN::PredicatedEvent> alarmDelayEvent)
    : _code(safetyWState), _alarmDelayEvent(std::move(alarmDelayEvent)) {}

// Works as the low level does, with its own code and alert. Each level stops its own alert on
// exit, so a rise from low to high ends one and starts the other.
void SftyHighThreat::entry() {
  LOG_F(INFO, "Threat level: HIGH");
  _code = PSOC::setWrnState::WS_HIGH_THREAT;
  fire(_alarmDelayEvent);
  startHighThreatOnVifAlert();
}

void SftyHighThreat::exit() {
  stopHighThreatOnVifAlert();
}

// ---- Emissions and hot-spots regions ----

EmsnNoDetection::EmsnNoDetection(Key, SharedCode& emissionsWState, std::weak_ptr<TARN::Event> regionChanged)
    : _code(emissionsWState), _regionChanged(std::move(regionChanged)) {}

void EmsnNoDetection::entry() {
  _code = PSOC::setWrnState::WS_NORMAL;
  fire(_regionChanged);
}

EmsnActiveDetection::EmsnActiveDetection(Key, Config& config, SharedCode& emissionsWState,
                                         std::weak_ptr<TARN::Event> regionChanged,
                                         std::weak_ptr<TARN::Event> alarmEnded)
    : _config(config),
      _code(emissionsWState),
      _regionChanged(std::move(regionChanged)),
      _alarmEnded(std::move(alarmEnded)) {}

// Emissions have no delay: the code is set and announced at once. The alarm then ends itself after
// `faDuration` seconds, by an event from the thread, which leads back to the state without
// detection.
void EmsnActiveDetection::entry() {
  LOG_F(INFO, "Emissions exceeded set threshold.");
  _code = PSOC::setWrnState::WS_EMISSIONS_ALARM;
  fire(_regionChanged);
  startThread([this] {
    loguru::set_thread_name("Emissions alarm");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(_config.faDuration.load());
    bool still = waitUntil(deadline);
    LOG_F(9, "Emissions alarm duration passed.");
    // A thread stopped early must not fire: the state is already being left, and a late end event
    // could cut short the next alarm.
    if (still) fire(_alarmEnded);
  });
}

void EmsnActiveDetection::exit() {
  stopThread();
}

HtspNoDetection::HtspNoDetection(Key, SharedCode& hotSpotsWState, std::weak_ptr<TARN::Event> regionChanged)
    : _code(hotSpotsWState), _regionChanged(std::move(regionChanged)) {}

void HtspNoDetection::entry() {
  _code = PSOC::setWrnState::WS_NORMAL;
  fire(_regionChanged);
}

// ---- 4-20 mA override ----

EnableWSOverride::EnableWSOverride(Key, std::weak_ptr<tq52pSocCom> psoc, SharedValue<bool>& wsOverrideActive,
                                   SharedValue<float>& wsOverrideValue,
                                   std::weak_ptr<TARN::Event> overrideEnded,
                                   std::chrono::milliseconds overrideLength)
    : _psoc(std::move(psoc)),
      _active(wsOverrideActive),
      _value(wsOverrideValue),
      _ended(std::move(overrideEnded)),
      _overrideLength(overrideLength) {}

// Takes no lock itself, because `resetOverrideTimer` calls it with `_mutex` held and a
// `std::mutex` cannot be locked twice by one thread.
void EnableWSOverride::sendValue() {
  if (auto psoc = _psoc.lock()) {
    int rc = psoc->set4_20Value(_value);
    if (rc != 0) LOG_F(ERROR, "Unable to set 4-20 value (%d)", rc);
  } else {
    LOG_F(WARNING, "Unable to communicate with 4-20 line controller.");
  }
}

void EnableWSOverride::entry() {
  LOG_F(INFO, "Warning-state (4-20 signal) override started.");
  {
    // The deadline has to be set before the thread starts, since the thread reads it at once.
    // `_ending` is cleared because an earlier override left it set.
    std::lock_guard<std::mutex> lock(_mutex);
    _deadline = std::chrono::steady_clock::now() + _overrideLength;
    _ending = false;
  }
  // The flag goes up before the value is sent, so that no update sends a code over it.
  _active = true;
  sendValue();
  // `waitUntil` would not do here, since it waits for a fixed time and this deadline can move. The
  // loop reads it anew after each wake-up: with a length of 10 s and a further request at 4 s, the
  // thread wakes at 10 s, finds the deadline at 14 s and waits again.
  startThread([this] {
    loguru::set_thread_name("WS override");
    bool still;
    {
      // The end is decided under the lock that a further request takes, so a request either
      // moves the deadline before the end or comes after it and is refused.
      std::unique_lock<std::mutex> lock(_mutex);
      while (_running && std::chrono::steady_clock::now() < _deadline) _wake.wait_until(lock, _deadline);
      _ending = true;
      _active = false;
      still = _running;
    }
    LOG_F(INFO, "Warning-state (4-20 signal) override ended.");
    // Fired after the lock is released, so that code reacting to the event can take it. After a
    // stop nothing is fired, because the state is already being left.
    if (still) fire(_ended);
  });
}

void EnableWSOverride::resetOverrideTimer() {
  std::lock_guard<std::mutex> lock(_mutex);
  // Once the override has decided to end, the update that follows its end owns the line.
  if (_ending || !_running) return;
  // The waiting thread need not be woken: the deadline only moves later, and the thread checks it
  // again when the old one passes.
  _deadline = std::chrono::steady_clock::now() + _overrideLength;
  _active = true;
  sendValue();
}

void EnableWSOverride::exit() {
  // The wait ends early on a stop, so leaving the state does not have to sit out the rest of the
  // override.
  stopThread();
  _active = false;
}

// ---- Log rotation ----

Maintenance::Maintenance(Key, std::string operationLog, std::string systemLog,
                         std::chrono::milliseconds checkInterval)
    : _operationLog(std::move(operationLog)),
      _systemLog(std::move(systemLog)),
      _checkInterval(checkInterval) {}

namespace {

std::tm localNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return local;
}

// From 00:00:00 to 00:00:04 local time, which a check every 5 s meets once.
bool inRotationWindow(std::tm const& local) {
  return local.tm_hour == 0 && local.tm_min == 0 && local.tm_sec <= 4;
}

// The local calendar day, as year * 1000 + day of the year.
int dayOf(std::tm const& local) {
  // `tm_year` counts from 1900 and `tm_yday` from 0, so 1 March 2025 gives 125 * 1000 + 59 =
  // 125059. The day stays below 1000, which keeps the days of different years apart.
  return local.tm_year * 1000 + local.tm_yday;
}

}  // namespace

void Maintenance::rotate() {
  // Closes the log files before they are renamed. A file left open would keep receiving entries
  // under its new name. This removes all of loguru's callbacks, so one registered elsewhere would
  // have to be added again here.
  loguru::remove_all_callbacks();
  std::error_code ec;
  // Renaming replaces an earlier ".t" file, so one backup of each log is kept. With the error code
  // argument a failure does not throw, which would end the process from this thread; the log is
  // then simply continued, as it is reopened in append mode.
  std::filesystem::rename(_operationLog, _operationLog + ".t", ec);
  std::filesystem::rename(_systemLog, _systemLog + ".t", ec);
  loguru::add_file(_operationLog.c_str(), loguru::Append, loguru::Verbosity_INFO);
  loguru::add_file(_systemLog.c_str(), loguru::Append, loguru::Verbosity_9);
}

void Maintenance::entry() {
  // A second entry keeps the running thread. Starting a new one would forget `rotatedDay` and
  // could rotate twice in one night.
  if (_thread.joinable()) return;
  startThread([this] {
    loguru::set_thread_name("Log rotation");
    // No real day has this value, so the first check inside the window rotates.
    int rotatedDay = -1;
    for (;;) {
      if (!waitUntil(std::chrono::steady_clock::now() + _checkInterval)) return;
      // Only in the first seconds after midnight: a date that changes at any other time is a
      // clock being set, not a new day. Once a day, so that checks closer together than the
      // window do not replace the backup just made.
      std::tm local = localNow();
      if (inRotationWindow(local) && dayOf(local) != rotatedDay) {
        // With a check every second, the window is met at seconds 0 to 4. The first check rotates
        // and records the day, and the others find the same day and do nothing.
        rotatedDay = dayOf(local);
        rotate();
      }
    }
  });
}

void Maintenance::exit() {
  // Waits for the thread, so a rotation in progress is completed before the state is left.
  stopThread();
  LOG_F(9, "Maintenance state stopped!");
}

}  // namespace Quelda::SM::QueldaSMStates
