// The test host: main events journalled, shared maps on the device, sub-machines as regions.
#include "quelda/test/QueldaSM.hpp"

#include "gpu/runtime.hpp"

#include <algorithm>
#include <new>

namespace Quelda::SM {

// Gives subsystems under test the events, shared maps and state tree they expect from their owner,
// and keeps a record of what fired. A firing goes from the event to its listener, which records
// the name in the journal and so wakes any thread in waitFor. The journal is the state shared
// between firing and testing threads, and its mutex guards each access. Times are taken under that
// lock, so entries stand in time order.
void EventJournal::record(std::string const& name) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _entries.push_back({name, std::chrono::steady_clock::now()});
  }
  // Notifies after the lock is released, so that a woken waiter can take the mutex at once.
  _changed.notify_all();
}

unsigned EventJournal::count(std::string const& name) const {
  std::lock_guard<std::mutex> lock(_mutex);
  return static_cast<unsigned>(
      std::count_if(_entries.begin(), _entries.end(), [&](Entry const& e) { return e.name == name; }));
}

std::vector<EventJournal::Entry> EventJournal::entries() const {
  std::lock_guard<std::mutex> lock(_mutex);
  // Returns a copy made under the lock, so the caller can walk it while events go on firing.
  return _entries;
}

std::vector<std::string> EventJournal::names() const {
  std::lock_guard<std::mutex> lock(_mutex);
  std::vector<std::string> out;
  for (auto const& e : _entries) out.push_back(e.name);
  return out;
}

bool EventJournal::waitFor(std::string const& name, unsigned times, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(_mutex);
  // Counts what is already in the journal too: after one earlier firing, waiting for the next one
  // needs `times` = 2, or a clear() before it.
  return _changed.wait_for(lock, timeout, [&] {
    return std::count_if(_entries.begin(), _entries.end(), [&](Entry const& e) { return e.name == name; }) >=
           static_cast<long>(times);
  });
}

void EventJournal::clear() {
  std::lock_guard<std::mutex> lock(_mutex);
  _entries.clear();
}

// Journals the firings of one trigger on the firing thread.
class QueldaSM::Listener : public TARN::ITriggerable {
public:
  Listener(std::string name, std::weak_ptr<EventJournal> journal) : _name(std::move(name)), _journal(std::move(journal)) {}
  void trigger(std::weak_ptr<TARN::Trigger>) override {
    // A firing that comes after the journal has gone is ignored.
    if (auto j = _journal.lock()) j->record(_name);
  }

private:
  std::string _name;
  std::weak_ptr<EventJournal> _journal;
};

// The constructor pairs these names by index with its list of members, so both must keep the same
// order and length.
const std::vector<std::string> QueldaSM::kEventNames = {
    "startBITEvent",  "operationalEvent", "criticalErrorEvent", "warmupDoneEvent",
    "inhibitEvent",   "uninhibitEvent",   "lowThreatEvent",     "highThreatEvent",
    "noThreatEvent",  "safetyEndedEvent", "emissionsAlarmEvent", "emissionsAccAlarmEvent",
    "emissionsAlarmEndedEvent", "emissionsImageEvent"};

namespace {

// Zeroed device memory that frees itself with cudaFree when its last owner goes; throws
// std::bad_alloc when the device refuses the size.
template <typename T>
std::shared_ptr<T> deviceBuffer(std::size_t bytes) {
  void* p = nullptr;
  if (cudaMalloc(&p, bytes) != cudaSuccess) throw std::bad_alloc();
  cudaMemset(p, 0, bytes);
  return std::shared_ptr<T>(static_cast<T*>(p), [](T* q) { cudaFree(q); });
}

}  // namespace

QueldaSM::QueldaSM(FrameConfig irFrame)
    : sensorData(std::make_shared<SensorData>()),
      tcompData(std::make_shared<TCompData>()),
      somSensorData(std::make_shared<SoMSensorData>()),
      irFrameConfig(irFrame),
      _journal(std::make_shared<EventJournal>()) {
  // In the order of kEventNames; two swapped entries would journal an event under the other's
  // name.
  std::shared_ptr<TARN::Event>* members[] = {
      &startBITEvent,  &operationalEvent, &criticalErrorEvent, &warmupDoneEvent,     &inhibitEvent,
      &uninhibitEvent, &lowThreatEvent,   &highThreatEvent,    &noThreatEvent,       &safetyEndedEvent,
      &emissionsAlarmEvent, &emissionsAccAlarmEvent, &emissionsAlarmEndedEvent, &emissionsImageEvent};
  for (std::size_t i = 0; i < kEventNames.size(); ++i) {
    *members[i] = std::make_shared<TARN::Event>();
    _events[kEventNames[i]] = *members[i];
    watch(kEventNames[i], *members[i]);
  }

  // The default 320 x 240 frame gives maps 240 wide and 160 high, with 240 * 160 * 4 = 153600 as
  // the last field.
  mapConfig = FrameConfig{irFrame.height, irFrame.width / 2, irFrame.height, irFrame.height * (irFrame.width / 2) * 4};
  std::size_t pixels = static_cast<std::size_t>(mapConfig.width) * mapConfig.height;
  // One byte per pixel here, 38400 for the default frame; the maps below take four bytes per
  // pixel.
  obHeatMapImage = deviceBuffer<unsigned char>(pixels);
  for (auto* map : {&safetyMap, &emissionsMap, &longTermEmissionsMap, &badPixelsOverlay, &hotSpotsMap})
    *map = deviceBuffer<unsigned int>(pixels * sizeof(unsigned int));

  states["Root"] = std::make_shared<TARN::OrthogonalState>();
  states["Subsystems"] = std::make_shared<TARN::OrthogonalState>();
  states["Root"]->attach(states["Subsystems"]);
}

// Deactivates here because the base class destructor runs only after the events, maps and journal
// have been destroyed.
QueldaSM::~QueldaSM() { deactivate(); }

void QueldaSM::adopt(std::string const& name, std::shared_ptr<TARN::IStateMachine> sub) {
  // Must come before the move below, which leaves `sub` empty.
  states["Subsystems"]->attach(sub->getRootState());
  subMachines[name] = std::move(sub);
}

void QueldaSM::watch(std::string const& name, std::weak_ptr<TARN::Trigger> trigger) {
  auto listener = std::make_shared<Listener>(name, _journal);
  // An expired trigger gets no listener. The host holds the listener for its own lifetime, so it
  // does not depend on how the trigger holds it.
  if (auto t = trigger.lock()) t->addListener(listener);
  _listeners.push_back(std::move(listener));
}

}  // namespace Quelda::SM
