// The main state machine: owner of the configuration, the device links and video devices,
// the recorders, the shared records and GPU maps, the main events, the five subsystems and
// the system, detection-event, Web-UI and log-rotation states.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "quelda/core/Config.hpp"
#include "quelda/core/FrameConfig.hpp"
#include "quelda/core/MapGuard.hpp"
#include "quelda/core/Records.hpp"
#include "quelda/core/SharedValue.hpp"
#include "quelda/core/SystemStatus.hpp"
#include "quelda/main_sm/webui/WebUIHelpers.hpp"
#include "quelda/recording/FlowEstimationLogger.hpp"
#include "quelda/recording/RawRecorder.hpp"
#include "quelda/sm/QueldaSMStates.hpp"
#include "reel/video_device.hpp"
#include "tarn/tarn.hpp"
#include "kestrel/drs_com.h"
#include "wren/psoc_com.h"

namespace Quelda::SM {

class IRSubsystem;
class VISSubsystem;

class QueldaSM : public TARN::IStateMachine {
public:
  // The Web UI's ways into the machine.
  using AlarmDelayHelper = SM::AlarmDelayHelper;
  using SnapshotHelper = SM::SnapshotHelper;
  using WSOverrideHelper = SM::WSOverrideHelper;

  explicit QueldaSM(std::string configPath);
  ~QueldaSM() override;
  QueldaSM(QueldaSM const&) = delete;
  QueldaSM& operator=(QueldaSM const&) = delete;

  std::weak_ptr<TARN::State> getRootState() override;
  // Ends the event recorders' waits for their streams, then stops the sub-machines, the
  // workers and the tree.
  void deactivate() override;

  std::string const& storageRoot() const { return storagePath; }
  bool irOk() const { return irDeviceOk; }
  bool visOk() const { return visDeviceOk; }
  FrameConfig irFrame() const { return irFrameConfig; }
  FrameConfig visFrame() const { return visFrameConfig; }

private:
  // Tests build single states of the machine through it.
  friend class QueldaSMTestAccess;
  static PassKey<QueldaSM> key() { return PassKey<QueldaSM>{}; }
  void findStorageRoot();
  void createStorageFolders();
  void openVideoDevices();
  void makeEvents();
  void allocateSharedMaps();
  void makeSubsystems();
  void makeStateTree();
  void makeTransitions();

  std::shared_ptr<TCompData> tcompData;
  std::shared_ptr<SensorData> sensorData;
  std::shared_ptr<SoMSensorData> somSensorData;
  StatusFlags statusFlags{0};
  StatusText statusText;
  FrameConfig visFrameConfig{};
  FrameConfig irFrameConfig{};
  std::shared_ptr<KRL::IVideoDevice> irDevice;
  bool irDeviceOk = false;
  std::shared_ptr<KRL::IVideoDevice> visDevice;
  bool visDeviceOk = false;
  std::shared_ptr<tq52pSocCom> psocLink;
  std::shared_ptr<drsCom> drsLink;
  std::shared_ptr<RawRecorder> rawRecorder;
  std::shared_ptr<FlowEstimationLogger> flowEstimationLogger;
  Config config;
  std::string storagePath = "/tmp";
  std::shared_ptr<unsigned char> obHeatMapImage;
  std::shared_ptr<unsigned int> safetyMap, emissionsMap, longTermEmissionsMap, badPixelsOverlay, hotSpotsMap;
  std::shared_ptr<ViewMapGuards> viewMapGuards;  // of the maps the views draw
  std::shared_ptr<TARN::Event> emissionsImageEvent;
  PublishedFloat flowRate{0.0f};
  PublishedFloat lastOverallFlow{0.0f};

  std::shared_ptr<TARN::Event> initDoneEvent, bitDoneEvent, startBITEvent, operationalEvent, criticalErrorEvent,
      warmupDoneEvent, inhibitEvent, uninhibitEvent, lowThreatEvent, highThreatEvent, noThreatEvent,
      safetyEndedEvent, emissionsAlarmEvent, emissionsAccAlarmEvent, emissionsAlarmEndedEvent, regionChangedEvent,
      wsOverrideEvent, wsOverrideEndedEvent;
  std::shared_ptr<TARN::AggregatedTrigger> initTrigger, bitTrigger;
  std::shared_ptr<TARN::JointTrigger> emissionsAlarmTrigger, detectionChangedTrigger;

  SharedValue<bool> emissionsAlarmArmed{true};
  SharedValue<bool> emissionsImageFlag{false};
  std::atomic<unsigned> snapshotRequest{0};
  std::shared_ptr<AlarmDelayHelper> alarmDelayHelper;
  std::shared_ptr<SnapshotHelper> snapshotHelper;
  std::shared_ptr<WSOverrideHelper> wsOverrideHelper;
  std::shared_ptr<TARN::PredicatedEvent> alarmDelayEvent;
  SharedValue<bool> alarmDelayDone{false};
  SharedCode systemWState{PSOC::setWrnState::WS_NORMAL};
  SharedCode safetyWState{PSOC::setWrnState::WS_NORMAL};
  SharedCode emissionsWState{PSOC::setWrnState::WS_NORMAL};
  SharedCode hotSpotsWState{PSOC::setWrnState::WS_NORMAL};
  SharedValue<bool> wsOverrideActive{false};
  SharedValue<float> wsOverrideValue{0.0f};

  // The two subsystems the Web UI reaches through their interfaces (also kept as sub-machines).
  std::shared_ptr<IRSubsystem> ir;
  std::shared_ptr<VISSubsystem> vis;
};

}  // namespace Quelda::SM
