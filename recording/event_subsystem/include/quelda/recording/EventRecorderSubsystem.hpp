// The event-recorder sub-machine: MP4 files of the safety stream while a gas threat lasts and
// of the emissions stream while an emissions alarm lasts, on the storage card.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quelda/core/ChangeUpdater.hpp"
#include "quelda/core/Config.hpp"
#include "quelda/recording/EventRecorder.hpp"
#include "quelda/recording/EventRecorderSubsysStates.hpp"
#include "tarn/pass_key.hpp"
#include "tarn/tarn.hpp"

namespace Quelda::SM {

class QueldaSM;

// Two independent regions under "Active": "Safety" records rtsp://127.0.0.1:9554/video into
// "events/Event_<time>.mp4", "Emissions" rtsp://127.0.0.1:10554/video into
// "emissions/FlowEvent_<time>.mp4". Each region starts its recorder once the warm-up has
// ended, splits long events into files of bounded length separated by pauses, keeps
// MaxSavedEvents files and runs the Web UI's thumbnails script after every finished file.
class EventRecorderSubsystem : public TARN::IStateMachine {
public:
  // `storagePath` ends with "/" and holds the folders "events" and "emissions". The events
  // are the main machine's; `noThreatEvent` is kept but never listened to.
  EventRecorderSubsystem(
      const PassKey<QueldaSM>& key, Config& config, std::string& storagePath,
      std::weak_ptr<TARN::Event> warmupDoneEvent, std::weak_ptr<TARN::Event> lowThreatEvent,
      std::weak_ptr<TARN::Event> highThreatEvent, std::weak_ptr<TARN::Event> noThreatEvent,
      std::weak_ptr<TARN::Event> safetyEndedEvent, std::weak_ptr<TARN::Event> emissionsAlarmEvent,
      std::weak_ptr<TARN::Event> emissionsAlarmEndedEvent, std::weak_ptr<TARN::Event> startBITEvent,
      std::weak_ptr<TARN::Event> operationalEvent, std::weak_ptr<TARN::Event> criticalErrorEvent);
  // Leaves the tree, then ends both recorders (a file being written is not completed), so
  // that no file-done callback comes while the events are released.
  ~EventRecorderSubsystem() override;
  EventRecorderSubsystem(const EventRecorderSubsystem&) = delete;
  EventRecorderSubsystem& operator=(const EventRecorderSubsystem&) = delete;

  std::weak_ptr<TARN::State> getRootState() override;

  // Ends the recorders' waits for their streams, as a critical error does. A region whose
  // recorder waits holds its walk's worker, which deactivation joins: the owner calls this
  // first, so that a stop does not wait for a stream that may never come.
  void stopWaitingForStreams();

  // The thumbnails script of the Web UI, run after every finished file; its result is ignored.
  static constexpr const char* kThumbnailsScript = "/var/www/html/bin/thumbnails-management.sh";
  static constexpr const char* kSafetyUrl = "rtsp://127.0.0.1:9554/video";
  static constexpr const char* kEmissionsUrl = "rtsp://127.0.0.1:10554/video";
  // Length of an emissions file and of the pause after it, in seconds, whatever the
  // configuration says.
  static constexpr unsigned kEmissionsMaxLength = 20;
  static constexpr unsigned kEmissionsPauseLength = 4;

  // The sub-system's own events. The main machine joins the two done events into its
  // aggregated triggers; the others drive the regions.
  const std::shared_ptr<TARN::Event> initDoneEvent;
  const std::shared_ptr<TARN::Event> bitDoneEvent;

private:
  std::shared_ptr<EventRecorder> safetyRecorder;

public:
  const std::shared_ptr<TARN::Event> safetyFileDoneEvent;
  const std::shared_ptr<TARN::Event> safetyMaxLengthEvent;
  const std::shared_ptr<TARN::Event> safetyResumeEvent;
  const std::shared_ptr<TARN::Event> safetyIdleEvent;

private:
  std::shared_ptr<TARN::JointTrigger> safetyThreatTrigger;
  std::shared_ptr<TARN::JointTrigger> safetyStopTrigger;
  std::shared_ptr<EventRecorder> emissionsRecorder;

public:
  const std::shared_ptr<TARN::Event> emissionsFileDoneEvent;
  const std::shared_ptr<TARN::Event> emissionsMaxLengthEvent;
  const std::shared_ptr<TARN::Event> emissionsResumeEvent;
  const std::shared_ptr<TARN::Event> emissionsIdleEvent;

private:
  class Listener;
  class ActiveGate;
  class ActiveState;
  class IdleState;

  std::shared_ptr<TARN::JointTrigger> emissionsStopTrigger;
  // Set while a threat, or an alarm, is reported: read by the pause timers.
  std::atomic<bool> safetyInThreat{false};
  std::atomic<bool> emissionsInAlarm{false};
  // The latest report, as it was fired. The region's report updater copies it into the flag
  // above after every report, so the flag ends as the last report said.
  std::atomic<bool> safetyReported{false};
  std::atomic<bool> emissionsReported{false};
  // Orders the copies: the pass that copies last copies the latest report.
  std::mutex reportMutex;
  // Files closed and not yet followed by a thumbnails run, counted as their file-done events
  // fire. The region's thumbnails updater runs the script once for each.
  std::atomic<unsigned> safetyFilesToShow{0};
  std::atomic<unsigned> emissionsFilesToShow{0};

  const std::weak_ptr<TARN::Event> noThreatEvent;
  // The regions' walks as the walk leaving "Active" sees them.
  std::shared_ptr<ActiveGate> activeGate;
  // Per region, the updaters behind "EvR: Actv Thumb" and "EvR: Actv InTh"/"EvR: Actv OutTh".
  // A listener marks the change and the transition's action runs the pass at once; a change
  // that comes as that transition ends, when its trigger would drop it, is still taken by the
  // updater's own thread. The thumbnails have updaters of their own, so a slow script never
  // holds up the threat and alarm flags. Declared after everything their passes use, so they
  // stop first.
  std::unique_ptr<ChangeUpdater> safetyThumbnails, emissionsThumbnails;
  std::unique_ptr<ChangeUpdater> safetyReports, emissionsReports;
  // Firing-thread listeners: the threat and alarm reports, and the critical error that ends
  // a recorder's wait for its stream.
  std::vector<std::shared_ptr<Listener>> listeners;
};

}  // namespace Quelda::SM
