// The health monitor's tree and transitions, and its checking thread: module temperatures,
// the SD-card status script and the status text.
#include "quelda/health/HealthMonitorSubsystem.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "loguru.hpp"

extern char** environ;

namespace Quelda::SM {

namespace {

void fire(std::weak_ptr<TARN::Event> const& event) {
  if (auto e = event.lock()) e->fire();
}

// The status bits in the order the text names them.
struct BitText {
  std::uint32_t bit;
  char const* text;
};
constexpr BitText kBitTexts[] = {
    {kStatusModuleTempHigh, "SoM Temperature is high; "},
    {kStatusAbnormalEnvTemp, "Abnormal environment temperature; "},
    {kStatusSdError, "SD Card error; "},
    {kStatusSdUnavailable, "SD Card unavailable; "},
    {kStatusSdReadOnly, "SD Card read-only; "},
    {kStatusIrVideoUsed, "IR video used; "},
};

std::string statusTextFor(std::uint32_t flags) {
  if (flags == 0) return "Quelda is healthy";
  std::string text = "Issue detected: ";
  for (auto const& entry : kBitTexts)
    if (flags & entry.bit) text += entry.text;
  return text;
}

// The shell reports a command killed by signal N as exit status 128 + N.
bool killedBehindTheShell(int exitStatus) {
  return exitStatus > 128 && exitStatus < 128 + NSIG;
}

// Ends the script's whole process group (the shell and whatever it started) and reaps it.
void killAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// How often a running script is looked at; a stop wakes the wait at once.
constexpr std::chrono::milliseconds kScriptPoll{10};

}  // namespace

namespace HealthMonitorSubsysStates {

// --- Init and BIT: nothing to check, they always pass ----------------------------------------

Init::Init(Key const&, Config& config, std::weak_ptr<TARN::Event> healthInitDone,
           std::weak_ptr<TARN::Event> criticalErrorEvent)
    : _config(config),
      _healthInitDone(std::move(healthInitDone)),
      _criticalErrorEvent(std::move(criticalErrorEvent)) {}

void Init::entry() {
  LOG_SCOPE_F(INFO, "Health monitoring sub-system initialization");
  LOG_F(INFO, "Health monitoring sub-system initialization completed.");
  fire(_healthInitDone);
}

void Init::exit() {}

BIT::BIT(Key const&, std::weak_ptr<TARN::Event> healthBitDone, std::weak_ptr<TARN::Event> criticalErrorEvent)
    : _healthBitDone(std::move(healthBitDone)), _criticalErrorEvent(std::move(criticalErrorEvent)) {}

void BIT::entry() {
  LOG_F(INFO, "Health monitoring BIT passed.");
  fire(_healthBitDone);
}

void BIT::exit() {}

// --- Active ----------------------------------------------------------------------------------

Active::Active(Key const&, std::weak_ptr<tq52pSocCom> psoc, std::weak_ptr<SoMSensorData> somSensorData,
               StatusFlags& statusFlags, StatusText& statusText,
               std::weak_ptr<TARN::Event> criticalErrorEvent)
    : _psoc(std::move(psoc)),
      _somSensorData(std::move(somSensorData)),
      _statusFlags(statusFlags),
      _statusText(statusText),
      _criticalErrorEvent(std::move(criticalErrorEvent)) {}

Active::~Active() {
  _loop.stop();
}

void Active::entry() {
  VLOG_F(9, "Health monitoring sub-system started!");
  // A repeated entry leaves a running loop as it is.
  _loop.startUnlessRunning("Health monitoring sub-system", [this] { run(); });
}

void Active::exit() {
  _loop.stop();
  VLOG_F(9, "Health monitoring sub-system stopped!");
}

// Bit 0x01 is cleared only when the module is known to be cool: some zone reads below the
// limit and none reads at or above it. A NaN zone proves nothing either way.
void Active::checkModuleTemperatures(SoMSensorData const& som) {
  if (!(_statusFlags.load() & kStatusModuleTempHigh)) return;
  bool anyBelow = false;
  bool anyHot = false;
  for (float t : {som.zone0.load(), som.zone1.load(), som.zone2.load()}) {
    if (t < kModuleTempLimit) anyBelow = true;
    if (t >= kModuleTempLimit) anyHot = true;
  }
  if (anyBelow && !anyHot) _statusFlags.fetch_and(~kStatusModuleTempHigh);
}

Active::ScriptOutcome Active::runScript(int& exitStatus) {
  // As the shell would run it for system(): "sh -c PATH", so a missing or unrunnable script
  // gives the shell's 127. The script gets a process group of its own, an empty signal mask
  // and default actions for the signals a program commonly handles or blocks.
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return ScriptOutcome::Failed;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGCHLD})
    sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  char shell[] = "sh";
  char dashC[] = "-c";
  std::string command = kScriptPath;
  char* argv[] = {shell, dashC, command.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    LOG_F(WARNING, "The SD-card status script could not be started: %s", std::strerror(rc));
    return ScriptOutcome::Failed;
  }

  auto const limit = std::chrono::steady_clock::now() + kScriptTimeLimit;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status)) {
        exitStatus = WEXITSTATUS(status);
        return ScriptOutcome::Exited;
      }
      if (WIFSIGNALED(status))
        LOG_F(WARNING, "The SD-card status script was ended by signal %d.", WTERMSIG(status));
      return ScriptOutcome::Unfinished;
    }
    if (done < 0 && errno != EINTR) {
      LOG_F(WARNING, "The SD-card status script could not be waited for: %s", std::strerror(errno));
      killAndReap(pid);
      return ScriptOutcome::Failed;
    }
    if (!_loop.running()) {
      killAndReap(pid);
      return ScriptOutcome::Abandoned;
    }
    if (std::chrono::steady_clock::now() >= limit) {
      LOG_F(WARNING, "The SD-card status script did not end within %d s and was stopped.",
            static_cast<int>(kScriptTimeLimit.count()));
      killAndReap(pid);
      return ScriptOutcome::Unfinished;
    }
    _loop.waitFor(kScriptPoll);
  }
}

void Active::run() {
  auto const start = std::chrono::steady_clock::now();
  std::shared_ptr<SoMSensorData> const som = _somSensorData.lock();

  for (unsigned checks = 1;; ++checks) {
    if (som) checkModuleTemperatures(*som);

    int exitStatus = 0;
    switch (runScript(exitStatus)) {
      case ScriptOutcome::Exited:
        if (exitStatus == 1) _statusFlags.fetch_or(kStatusSdReadOnly);
        if (exitStatus == 2) _statusFlags.fetch_or(kStatusSdUnavailable);
        if (exitStatus == 127) _statusFlags.fetch_or(kStatusSdError);
        if (killedBehindTheShell(exitStatus))
          LOG_F(WARNING, "The SD-card status script was ended by signal %d.", exitStatus - 128);
        break;
      case ScriptOutcome::Failed:  // as a script the shell cannot run
        _statusFlags.fetch_or(kStatusSdError);
        break;
      case ScriptOutcome::Unfinished:  // warned of; says nothing about the card
      case ScriptOutcome::Abandoned:   // stopped while it ran: it found nothing
        break;
    }

    _statusText.set(statusTextFor(_statusFlags.load()));

    if (!_loop.running()) break;
    auto const deadline = start + kCheckPeriod * checks;
    _loop.waitUntil(deadline, [] { VLOG_F(9, "Spurious awakening occurred."); });
    if (!_loop.running()) break;
  }
}

}  // namespace HealthMonitorSubsysStates

// --- the machine -------------------------------------------------------------------------------

HealthMonitorSubsystem::HealthMonitorSubsystem(PassKey<QueldaSM> const&, Config& config,
                                               std::weak_ptr<tq52pSocCom> psocLink,
                                               std::weak_ptr<SoMSensorData> somSensorData,
                                               StatusFlags& statusFlags, StatusText& statusText,
                                               std::weak_ptr<TARN::Event> startBITEvent,
                                               std::weak_ptr<TARN::Event> operationalEvent,
                                               std::weak_ptr<TARN::Event> criticalErrorEvent)
    : healthInitDone(std::make_shared<TARN::Event>()), healthBitDone(std::make_shared<TARN::Event>()) {
  using namespace HealthMonitorSubsysStates;
  Key const key;

  states["Root"] = std::make_shared<TARN::CompositeState>();
  states["Init"] = std::make_shared<Init>(key, config, healthInitDone, criticalErrorEvent);
  states["BIT"] = std::make_shared<BIT>(key, healthBitDone, criticalErrorEvent);
  states["Active"] =
      std::make_shared<Active>(key, psocLink, somSensorData, statusFlags, statusText, criticalErrorEvent);
  states["Error"] = std::make_shared<TARN::CompositeState>();
  for (char const* name : {"Init", "BIT", "Active", "Error"}) states["Root"]->attach(states[name]);

  auto add = [this](char const* from, char const* to, std::weak_ptr<TARN::Event> const& trigger,
                    char const* name) {
    transitions.push_back(TARN::Transition::makeTransition(states[from], states[to], trigger, name, nullptr));
  };
  add("Init", "BIT", startBITEvent, "Hlth: Init->BIT");
  add("BIT", "Active", operationalEvent, "Hlth: BIT->Actv");
  add("Init", "Error", criticalErrorEvent, "Hlth: Init->Err");
  add("BIT", "Error", criticalErrorEvent, "Hlth: BIT->Err");
  add("Active", "Error", criticalErrorEvent, "Hlth: Actv->Err");
}

}  // namespace Quelda::SM
