// The event-recorder sub-machine: its events, its state tree and its transitions, in the
// order of its tables.
#include "quelda/recording/EventRecorderSubsystem.hpp"

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <utility>

#include "loguru.hpp"

namespace Quelda::SM {

using namespace EventRecorderSubsysStates;

// Calls its function on the firing thread of the trigger it listens to.
class EventRecorderSubsystem::Listener : public TARN::ITriggerable {
public:
  explicit Listener(std::function<void()> onFire) : _onFire(std::move(onFire)) {}
  void trigger(std::weak_ptr<TARN::Trigger>) override { _onFire(); }

private:
  const std::function<void()> _onFire;
};

// What the walk that leaves "Active" must know of the regions' own walks.
// - A walk of "EvR: Wait->Idle" on its way to its idle state (from the start of its action to
//   the entry) would enter that state under a region already left, where it would stay active
//   after the sub-system has reached "Error": leaving waits until none is on its way.
// - A file stopped by leaving is completed in the background, and its file-done event may
//   come before the walk has left the file's region: once leaving has begun, no thumbnails
//   script runs.
class EventRecorderSubsystem::ActiveGate {
public:
  void beginStart() {
    std::lock_guard<std::mutex> lock(_mutex);
    ++_starting;
  }
  void arrived() {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      if (_starting > 0) --_starting;
    }
    _changed.notify_all();
  }
  void leave() {
    std::unique_lock<std::mutex> lock(_mutex);
    _leaving = true;
    _changed.wait(lock, [this] { return _starting == 0; });
  }
  bool leaving() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _leaving;
  }

private:
  std::mutex _mutex;
  std::condition_variable _changed;
  unsigned _starting = 0;
  bool _leaving = false;
};

// "Active": the two regions, left only once no region is still being entered.
class EventRecorderSubsystem::ActiveState : public TARN::OrthogonalState {
public:
  explicit ActiveState(std::weak_ptr<ActiveGate> gate) : _gate(std::move(gate)) {}
  void deactivate(std::weak_ptr<TARN::State> pivot) override {
    if (auto gate = _gate.lock()) gate->leave();
    TARN::OrthogonalState::deactivate(std::move(pivot));
  }

private:
  std::weak_ptr<ActiveGate> _gate;
};

// "SyIdle" and "EsIdle": an idle state that tells the gate its walk has arrived.
class EventRecorderSubsystem::IdleState : public Idle {
public:
  IdleState(PassKey<EventRecorderSubsystem> key, std::weak_ptr<EventRecorder> recorder,
            std::weak_ptr<ActiveGate> gate)
      : Idle(key, std::move(recorder)), _gate(std::move(gate)) {}
  void entry() override {
    Idle::entry();
    if (auto gate = _gate.lock()) gate->arrived();
  }

private:
  std::weak_ptr<ActiveGate> _gate;
};

namespace {

// The recorders call this on their own threads; the event is held weakly, so a file closed
// while the sub-system is being released fires nothing.
std::function<void()> firing(std::weak_ptr<TARN::Event> event) {
  return [event] {
    if (auto e = event.lock()) e->fire();
  };
}

void runThumbnailsScript() {
  const int status = std::system(EventRecorderSubsystem::kThumbnailsScript);
  VLOG_F(9, "Thumbnails script ended with status %d.", status);
}

}  // namespace

EventRecorderSubsystem::EventRecorderSubsystem(
    const PassKey<QueldaSM>&, Config& config, std::string& storagePath,
    std::weak_ptr<TARN::Event> warmupDoneEvent, std::weak_ptr<TARN::Event> lowThreatEvent,
    std::weak_ptr<TARN::Event> highThreatEvent, std::weak_ptr<TARN::Event> noThreat,
    std::weak_ptr<TARN::Event> safetyEndedEvent, std::weak_ptr<TARN::Event> emissionsAlarmEvent,
    std::weak_ptr<TARN::Event> emissionsAlarmEndedEvent, std::weak_ptr<TARN::Event> startBITEvent,
    std::weak_ptr<TARN::Event> operationalEvent, std::weak_ptr<TARN::Event> criticalErrorEvent)
    : initDoneEvent(std::make_shared<TARN::Event>()),
      bitDoneEvent(std::make_shared<TARN::Event>()),
      safetyFileDoneEvent(std::make_shared<TARN::Event>()),
      safetyMaxLengthEvent(std::make_shared<TARN::Event>()),
      safetyResumeEvent(std::make_shared<TARN::Event>()),
      safetyIdleEvent(std::make_shared<TARN::Event>()),
      emissionsFileDoneEvent(std::make_shared<TARN::Event>()),
      emissionsMaxLengthEvent(std::make_shared<TARN::Event>()),
      emissionsResumeEvent(std::make_shared<TARN::Event>()),
      emissionsIdleEvent(std::make_shared<TARN::Event>()),
      noThreatEvent(std::move(noThreat)),
      activeGate(std::make_shared<ActiveGate>()) {
  const unsigned maxEventLength = config.maxEventLength;
  const unsigned pauseRecordingLength = config.pauseRecordingLength;
  const unsigned maxSavedEvents = config.maxSavedEvents;
  const PassKey<EventRecorderSubsystem> key;

  safetyRecorder = std::make_shared<EventRecorder>(kSafetyUrl, firing(safetyFileDoneEvent));
  emissionsRecorder = std::make_shared<EventRecorder>(kEmissionsUrl, firing(emissionsFileDoneEvent));

  auto copyReport = [this](std::atomic<bool>& flag, const std::atomic<bool>& reported) {
    std::lock_guard<std::mutex> lock(reportMutex);
    flag = reported.load();
  };
  auto thumbnails = [this](std::atomic<unsigned>& filesToShow) {
    // One run per file. Passes of one updater never overlap, so only one takes from the count.
    while (filesToShow > 0 && !activeGate->leaving()) {
      --filesToShow;
      runThumbnailsScript();
    }
  };
  safetyThumbnails = std::make_unique<ChangeUpdater>([=] { thumbnails(safetyFilesToShow); }, "EvR: Sy Thumb");
  emissionsThumbnails =
      std::make_unique<ChangeUpdater>([=] { thumbnails(emissionsFilesToShow); }, "EvR: Es Thumb");
  safetyReports =
      std::make_unique<ChangeUpdater>([=] { copyReport(safetyInThreat, safetyReported); }, "EvR: Sy Report");
  emissionsReports = std::make_unique<ChangeUpdater>([=] { copyReport(emissionsInAlarm, emissionsReported); },
                                                     "EvR: Es Report");

  // The reports and the file counts are taken on the firing thread, before the transitions on
  // the same events hear of them.
  auto listen = [this](const std::weak_ptr<TARN::Event>& event, std::function<void()> onFire) {
    auto listener = std::make_shared<Listener>(std::move(onFire));
    if (auto e = event.lock()) e->addListener(listener);
    listeners.push_back(std::move(listener));
  };
  auto report = [](std::atomic<bool>& reported, bool value, ChangeUpdater& updater) {
    return [&reported, value, &updater] {
      reported = value;
      updater.changed();
    };
  };
  auto fileDone = [](std::atomic<unsigned>& filesToShow, ChangeUpdater& updater) {
    return [&filesToShow, &updater] {
      ++filesToShow;
      updater.changed();
    };
  };
  listen(lowThreatEvent, report(safetyReported, true, *safetyReports));
  listen(highThreatEvent, report(safetyReported, true, *safetyReports));
  listen(safetyEndedEvent, report(safetyReported, false, *safetyReports));
  listen(emissionsAlarmEvent, report(emissionsReported, true, *emissionsReports));
  listen(emissionsAlarmEndedEvent, report(emissionsReported, false, *emissionsReports));
  listen(safetyFileDoneEvent, fileDone(safetyFilesToShow, *safetyThumbnails));
  listen(emissionsFileDoneEvent, fileDone(emissionsFilesToShow, *emissionsThumbnails));
  // A recorder still waiting for its stream holds its region's walk, and with it the way
  // to "Error": the critical error ends that wait.
  std::weak_ptr<EventRecorder> safety = safetyRecorder, emissions = emissionsRecorder;
  listen(criticalErrorEvent, [safety, emissions] {
    for (const auto& recorder : {safety, emissions}) {
      if (auto r = recorder.lock()) r->cancelRun();
    }
  });

  safetyThreatTrigger = std::make_shared<TARN::JointTrigger>(lowThreatEvent, highThreatEvent);
  safetyStopTrigger = std::make_shared<TARN::JointTrigger>(safetyEndedEvent, safetyMaxLengthEvent);
  emissionsStopTrigger =
      std::make_shared<TARN::JointTrigger>(emissionsAlarmEndedEvent, emissionsMaxLengthEvent);

  // State tree.
  states["Root"] = std::make_shared<TARN::CompositeState>();
  states["Init"] = std::make_shared<Init>(key, safetyRecorder, initDoneEvent, criticalErrorEvent);
  states["BIT"] = std::make_shared<BIT>(key, safetyRecorder, bitDoneEvent, criticalErrorEvent);
  states["Active"] = std::make_shared<ActiveState>(activeGate);
  states["Safety"] = std::make_shared<TARN::CompositeState>();
  states["SyWaiting"] = std::make_shared<TARN::CompositeState>();
  states["SyIdle"] = std::make_shared<IdleState>(key, safetyRecorder, activeGate);
  states["SyRunning"] = std::make_shared<Running>(key, maxEventLength, safetyRecorder, storagePath, "events",
                                                  "Event", maxSavedEvents, safetyMaxLengthEvent);
  states["SyPaused"] = std::make_shared<Paused>(key, pauseRecordingLength, safetyRecorder, safetyResumeEvent,
                                                safetyIdleEvent, safetyInThreat);
  states["Emissions"] = std::make_shared<TARN::CompositeState>();
  states["EsWaiting"] = std::make_shared<TARN::CompositeState>();
  states["EsIdle"] = std::make_shared<IdleState>(key, emissionsRecorder, activeGate);
  states["EsRunning"] =
      std::make_shared<Running>(key, kEmissionsMaxLength, emissionsRecorder, storagePath, "emissions",
                                "FlowEvent", maxSavedEvents, emissionsMaxLengthEvent);
  states["EsPaused"] = std::make_shared<Paused>(key, kEmissionsPauseLength, emissionsRecorder,
                                                emissionsResumeEvent, emissionsIdleEvent, emissionsInAlarm);
  states["Error"] = std::make_shared<TARN::CompositeState>();

  states["Root"]->attach(states["Init"]);
  states["Root"]->attach(states["BIT"]);
  states["Root"]->attach(states["Active"]);
  states["Root"]->attach(states["Error"]);
  states["Active"]->attach(states["Safety"]);
  states["Active"]->attach(states["Emissions"]);
  for (const char* name : {"SyWaiting", "SyIdle", "SyRunning", "SyPaused"})
    states["Safety"]->attach(states[name]);
  for (const char* name : {"EsWaiting", "EsIdle", "EsRunning", "EsPaused"})
    states["Emissions"]->attach(states[name]);

  // Transitions.
  auto make = [this](const char* from, const char* to, std::weak_ptr<TARN::Trigger> trigger, const char* name,
                     std::function<void()> action = nullptr) {
    transitions.push_back(TARN::Transition::makeTransition(states[from], states[to], std::move(trigger), name,
                                                           std::move(action)));
  };
  auto startRecorder = [this](const char* message, std::weak_ptr<EventRecorder> recorder) {
    activeGate->beginStart();
    LOG_F(INFO, "%s", message);
    if (auto r = recorder.lock()) r->run();
  };

  make("Init", "BIT", startBITEvent, "EvR: Init->BIT");
  make("BIT", "Active", operationalEvent, "EvR: BIT->Actv");
  make("Safety", "Safety", safetyFileDoneEvent, "EvR: Actv Thumb", [this] { safetyThumbnails->runNow(); });
  make("Safety", "Safety", safetyThreatTrigger, "EvR: Actv InTh", [this] { safetyReports->runNow(); });
  make("Safety", "Safety", safetyEndedEvent, "EvR: Actv OutTh", [this] { safetyReports->runNow(); });
  make("SyWaiting", "SyIdle", warmupDoneEvent, "EvR: Wait->Idle",
       [=] { startRecorder("Starting events recorder.", safety); });
  make("SyIdle", "SyRunning", safetyThreatTrigger, "EvR: Idle->Run");
  make("SyRunning", "SyPaused", safetyStopTrigger, "EvR: Run->Pause");
  make("SyPaused", "SyRunning", safetyResumeEvent, "EvR: Pause->Run");
  make("SyPaused", "SyIdle", safetyIdleEvent, "EvR: Pause->Idle");
  make("Emissions", "Emissions", emissionsFileDoneEvent, "EvR: Actv Thumb",
       [this] { emissionsThumbnails->runNow(); });
  make("Emissions", "Emissions", emissionsAlarmEvent, "EvR: Actv InTh",
       [this] { emissionsReports->runNow(); });
  make("Emissions", "Emissions", emissionsAlarmEndedEvent, "EvR: Actv OutTh",
       [this] { emissionsReports->runNow(); });
  make("EsWaiting", "EsIdle", warmupDoneEvent, "EvR: Wait->Idle",
       [=] { startRecorder("Starting emissions events recorder.", emissions); });
  make("EsIdle", "EsRunning", emissionsAlarmEvent, "EvR: Idle->Run");
  make("EsRunning", "EsPaused", emissionsStopTrigger, "EvR: Run->Pause");
  make("EsPaused", "EsRunning", emissionsResumeEvent, "EvR: Pause->Run");
  make("EsPaused", "EsIdle", emissionsIdleEvent, "EvR: Pause->Idle");
  make("Init", "Error", criticalErrorEvent, "EvR: Init->Err");
  make("BIT", "Error", criticalErrorEvent, "EvR: BIT->Err");
  make("Active", "Error", criticalErrorEvent, "EvR: Actv->Err");
}

void EventRecorderSubsystem::stopWaitingForStreams() {
  for (const auto& recorder : {safetyRecorder, emissionsRecorder}) {
    if (recorder) recorder->cancelRun();
  }
}

EventRecorderSubsystem::~EventRecorderSubsystem() {
  // A recorder still waiting for its stream would hold its walk's worker, which is joined
  // below.
  stopWaitingForStreams();
  IStateMachine::deactivate();
  safetyRecorder.reset();
  emissionsRecorder.reset();
}

std::weak_ptr<TARN::State> EventRecorderSubsystem::getRootState() {
  return states["Root"];
}

}  // namespace Quelda::SM
