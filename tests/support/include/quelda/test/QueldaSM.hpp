// Test-only owner of the main machine's events and shared data. Sub-machines take a
// PassKey<Quelda::SM::QueldaSM>; in test programs this small host is that owner, so a
// subsystem can be built, entered as a region and driven by its events without the whole
// camera. Test programs never link the real main machine.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quelda/core/FrameConfig.hpp"
#include "quelda/core/MapGuard.hpp"
#include "quelda/core/Records.hpp"
#include "quelda/core/SharedValue.hpp"
#include "quelda/core/SystemStatus.hpp"
#include "tarn/pass_key.hpp"
#include "tarn/tarn.hpp"

namespace Quelda::SM {

// Every firing of the host's events, in order, with the time it was seen.
class EventJournal {
public:
  struct Entry {
    std::string name;
    std::chrono::steady_clock::time_point at;
  };

  void record(std::string const& name);
  unsigned count(std::string const& name) const;
  std::vector<Entry> entries() const;
  std::vector<std::string> names() const;
  // Waits until `name` has fired at least `times` times in all; false on time-out.
  bool waitFor(std::string const& name, unsigned times = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear();

private:
  mutable std::mutex _mutex;
  mutable std::condition_variable _changed;
  std::vector<Entry> _entries;
};

class QueldaSM : public TARN::IStateMachine {
public:
  // `irFrame` is the IR raw frame geometry; the shared maps take the transposed half-frame
  // geometry derived from it (width = raw height, height = raw width / 2).
  explicit QueldaSM(FrameConfig irFrame = FrameConfig{320, 240, 320, 320 * 240 * 2});
  ~QueldaSM() override;

  static PassKey<QueldaSM> key() { return PassKey<QueldaSM>{}; }

  // Makes `sub` a region of "Subsystems" and a sub-machine under `name`. Before activate().
  void adopt(std::string const& name, std::shared_ptr<TARN::IStateMachine> sub);
  std::weak_ptr<TARN::State> getRootState() override { return states["Root"]; }

  // The main event of that name (see kEventNames); throws std::out_of_range for others.
  std::shared_ptr<TARN::Event> event(std::string const& name) const { return _events.at(name); }
  void fire(std::string const& name) const { event(name)->fire(); }
  // Journals every firing of `trigger` under `name` (for a subsystem's own events).
  void watch(std::string const& name, std::weak_ptr<TARN::Trigger> trigger);
  EventJournal& journal() { return *_journal; }

  static const std::vector<std::string> kEventNames;

  // The main machine's events, named as its members.
  std::shared_ptr<TARN::Event> startBITEvent, operationalEvent, criticalErrorEvent, warmupDoneEvent,
      inhibitEvent, uninhibitEvent, lowThreatEvent, highThreatEvent, noThreatEvent, safetyEndedEvent,
      emissionsAlarmEvent, emissionsAccAlarmEvent, emissionsAlarmEndedEvent, emissionsImageEvent;

  // Shared records, status and values.
  std::shared_ptr<SensorData> sensorData;
  std::shared_ptr<TCompData> tcompData;
  std::shared_ptr<SoMSensorData> somSensorData;
  StatusFlags statusFlags{0};
  StatusText statusText;
  PublishedFloat flowRate{0.0f};
  PublishedFloat lastOverallFlow{0.0f};
  SharedValue<bool> emissionsAlarmArmed{true};
  SharedValue<bool> emissionsImageFlag{false};
  std::atomic<unsigned> snapshotRequest{0};

  // Shared device maps in the map geometry.
  FrameConfig irFrameConfig;
  FrameConfig mapConfig;
  std::shared_ptr<unsigned char> obHeatMapImage;
  std::shared_ptr<unsigned int> safetyMap, emissionsMap, longTermEmissionsMap, badPixelsOverlay, hotSpotsMap;
  std::shared_ptr<ViewMapGuards> viewMapGuards = std::make_shared<ViewMapGuards>();  // of the maps the views draw

private:
  class Listener;
  std::map<std::string, std::shared_ptr<TARN::Event>> _events;
  std::shared_ptr<EventJournal> _journal;
  std::vector<std::shared_ptr<Listener>> _listeners;
};

}  // namespace Quelda::SM
