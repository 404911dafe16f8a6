// rawQuelda's main machine: start-up in order, the state tree and the transitions.
#include "rawquelda/RAWQueldaSM.hpp"

#include <mntent.h>

#include <cstdio>

#include "loguru.hpp"
#include "rawquelda/IRSubsystem.hpp"
#include "rawquelda/RawQueldaSMStates.hpp"
#include "rawquelda/SensorsSubsystem.hpp"
#include "rawquelda/VISSubsystem.hpp"
#include "reel/video_platform.hpp"
#include "spout/spout.hpp"

namespace TVX::SM {

namespace {

// The SD card's mount directory, ending in "/"; empty (with the reason logged) when the
// mount table names no such device.
std::string findSdCard() {
  FILE* table = ::setmntent(RAWQueldaSM::kMountTable, "r");
  if (table == nullptr) {
    LOG_F(ERROR, "Unable to detect SD Card mount point (setmntent). Exiting.");
    return {};
  }
  std::string path;
  while (mntent* entry = ::getmntent(table)) {
    if (std::string(entry->mnt_fsname) == RAWQueldaSM::kSdCardDevice) {
      path = entry->mnt_dir;
      break;
    }
  }
  ::endmntent(table);
  if (path.empty()) {
    LOG_F(ERROR, "Unable to detect SD Card mount point. Please make sure the SD Card is mounted. Exiting.");
    return {};
  }
  if (path.back() != '/') path += '/';
  LOG_F(INFO, "SD Card detected at: %s", path.c_str());
  return path;
}

}  // namespace

bool RAWQueldaSM::cardMountedAt(std::string const& dir) {
  FILE* table = ::setmntent(kMountTable, "r");
  if (table == nullptr) return false;
  bool found = false;
  while (mntent* entry = ::getmntent(table)) {
    std::string mounted = entry->mnt_dir;
    if (mounted.empty() || mounted.back() != '/') mounted += '/';
    if (std::string(entry->mnt_fsname) == kSdCardDevice && mounted == dir) {
      found = true;
      break;
    }
  }
  ::endmntent(table);
  return found;
}

RAWQueldaSM::RAWQueldaSM(int, char**, std::condition_variable& exitCv, bool& exitFlag) {
  assembled = startUp(exitCv, exitFlag);
}

bool RAWQueldaSM::startUp(std::condition_variable& exitCv, bool& exitFlag) {
  sdCardPath = findSdCard();
  if (sdCardPath.empty()) return false;

  Spout::Init();

  LOG_F(9, "Attempting connection with pSoc...");
  pSocCom = std::make_shared<tq52pSocCom>(kBoardLine);
  pSocConnected = pSocCom->connected;
  if (!pSocConnected) {
    LOG_F(ERROR, "Unable to connect to pSoC");
    return false;
  }
  LOG_F(9, "pSoC interface established!");
  // Older boards do not answer the version request; sensors and calibration work all the same.
  unsigned int version = 0;
  if (pSocCom->getFwVersion(version) != 0) LOG_F(WARNING, "pSoC firmware may be outdated!");
  LOG_F(INFO, "pSoC FW version: %d.%d.%d.%d", static_cast<int>((version >> 24) & 0xFF),
        static_cast<int>((version >> 16) & 0xFF), static_cast<int>((version >> 8) & 0xFF),
        static_cast<int>(version & 0xFF));

  LOG_F(9, "Attempting connection with DRS...");
  drs = std::make_shared<drsCom>(kCoreLine);
  drsConnected = drs->connected;
  if (!drsConnected) {
    LOG_F(ERROR, "Unable to connect to DRS");
    return false;
  }
  LOG_F(9, "DRS interface established!");
  if (drs->autoCalibrationToggle(false) != 0) {
    LOG_F(ERROR, "Unable to disable IR camera auto calibration. Exiting.");
    return false;
  }
  if (drs->shutterSet(false) != 0) LOG_F(ERROR, "ERROR - shutterSet command failed");

  LOG_F(9, "Acquiring video devices...");
  std::shared_ptr<KRL::IVideoPlatform> platform;
  for (auto const& p : KRL::PlatformRegistry::instance().getPlatforms()) {
    if (p->getName() == "V4L2") {
      platform = p;
      break;
    }
  }
  if (!platform) {
    LOG_F(ERROR, "Unable to detect the desired video platform.");
    return false;
  }
  for (auto const& device : platform->getDevices()) {
    if (device->getName() == "DRS") {
      irDevice = device;
      LOG_F(9, "Found IR video device: %s", device->getName().c_str());
    } else if (device->getName() == "See3CAM_CU20") {
      visDevice = device;
      LOG_F(9, "Found VIS video device: %s", device->getName().c_str());
    }
  }

  if (!irDevice) {
    LOG_F(ERROR, "Unable to access IR video device.");
    return false;
  }
  if (!irDevice->open() || irDevice->initBuffers(4, false, nullptr) == 0) {
    LOG_F(ERROR, "IR video device is not operational!");
    return false;
  }
  irDeviceStarted = true;
  LOG_F(9, "IR video device initialized successfully!");

  if (!visDevice) {
    LOG_F(ERROR, "Unable to access VIS video device.");
    return false;
  }
  bool found = false;
  KRL::VideoFormat chosen;
  for (auto const& format : visDevice->getSupportedFormats()) {
    // A format without a frame interval (0/0) has no rate to compare.
    if (format._width == 960 && format._height == 540 && format._intervalNumerator != 0 &&
        format._intervalDenominator / format._intervalNumerator == 30) {
      chosen = format;
      found = true;
      break;
    }
  }
  if (!found || !visDevice->open(chosen) || visDevice->initBuffers(4, false, nullptr) == 0) {
    LOG_F(ERROR, "VIS video device is not operational!");
    return false;
  }
  visDeviceStarted = true;
  LOG_F(9, "VIS video device initialized successfully!");

  irConfig = {320, 240, 320, irDevice->getRequiredBufferSize()};
  irDevice->startCapture();
  LOG_F(9, "IR video device now captures frames (frame size: %d, %d)", 320, 240);
  visConfig = {960, 540, 960, visDevice->getRequiredBufferSize()};
  visDevice->startCapture();
  LOG_F(9, "VIS video device now captures frames (frame size: %d, %d)", 960, 540);

  rawRecorder = std::make_shared<RawRecorder>(irConfig, visConfig, kHeaderWord, sdCardPath);

  errorEvent = std::make_shared<TARN::Event>();
  initDoneEvent = std::make_shared<TARN::Event>();
  finishEvent = std::make_shared<TARN::Event>();
  backToMenuEvent = std::make_shared<TARN::Event>();
  newRecordingEvent = std::make_shared<TARN::Event>();
  informationEvent = std::make_shared<TARN::Event>();
  setupEvent = std::make_shared<TARN::Event>();
  snapshotModeEvent = std::make_shared<TARN::Event>();
  versionEvent = std::make_shared<TARN::Event>();
  startEvent = std::make_shared<TARN::Event>();
  tCompData = std::make_shared<TCompData>();
  sensorData = std::make_shared<SensorData>();
  somSensorData = std::make_shared<SoMSensorData>();

  PassKey<RAWQueldaSM> key;
  auto sensors = std::make_shared<SensorsSubsystem>(key, pSocCom, drs, sensorData, tCompData, somSensorData,
                                                    startEvent, errorEvent);
  subMachines["Sensors"] = sensors;
  auto vis = std::make_shared<VISSubsystem>(key, visDevice, visConfig, rawRecorder, snapshotFlag, startEvent,
                                            errorEvent);
  subMachines["VISProcessing"] = vis;
  auto ir = std::make_shared<IRSubsystem>(key, irDevice, irConfig, drs, rawRecorder, sensorData, tCompData,
                                          snapshotFlag, startEvent, errorEvent);
  subMachines["IRProcessing"] = ir;

  initTrigger = std::make_shared<TARN::AggregatedTrigger>(initDoneEvent, sensors->getInitDoneEvent(),
                                                          vis->getInitDoneEvent(), ir->getInitDoneEvent());

  namespace S = RawQueldaSMStates;
  auto root = std::make_shared<TARN::OrthogonalState>();
  states["Root"] = root;
  auto operation = std::make_shared<TARN::CompositeState>();
  states["OperationMode"] = operation;
  root->attach(operation);
  auto init = std::make_shared<S::Init>(key, initDoneEvent, errorEvent);
  states["Init"] = init;
  operation->attach(init);
  auto running = std::make_shared<TARN::CompositeState>();
  states["Running"] = running;
  operation->attach(running);
  auto interactive = std::make_shared<TARN::CompositeState>();
  states["Interactive"] = interactive;
  running->attach(interactive);
  auto mainMenu = std::make_shared<S::MainMenu>(key, newRecordingEvent, informationEvent, setupEvent,
                                                snapshotModeEvent, versionEvent, finishEvent, errorEvent);
  states["MainMenu"] = mainMenu;
  interactive->attach(mainMenu);
  auto setRecording =
      std::make_shared<S::SetRecording>(key, rawRecorder, backToMenuEvent, ir->getNucRequestEvent(), errorEvent);
  states["SetRecording"] = setRecording;
  interactive->attach(setRecording);
  auto information = std::make_shared<S::Information>(key, pSocCom, tCompData, sensorData, somSensorData,
                                                      backToMenuEvent, errorEvent);
  states["Information"] = information;
  interactive->attach(information);
  auto setup = std::make_shared<S::Setup>(key, pSocCom, backToMenuEvent, errorEvent);
  states["Setup"] = setup;
  interactive->attach(setup);
  auto registration = std::make_shared<S::Registration>(key, rawRecorder, snapshotFlag, backToMenuEvent, errorEvent);
  states["Registration"] = registration;
  interactive->attach(registration);
  auto version_ = std::make_shared<S::Version>(key, backToMenuEvent, errorEvent);
  states["Version"] = version_;
  interactive->attach(version_);
  auto finishing = std::make_shared<S::Finishing>(key, exitCv, exitFlag);
  states["Finishing"] = finishing;
  operation->attach(finishing);
  auto subsystems = std::make_shared<TARN::OrthogonalState>();
  states["Subsystems"] = subsystems;
  root->attach(subsystems);
  subsystems->attach(sensors->getRootState());
  subsystems->attach(vis->getRootState());
  subsystems->attach(ir->getRootState());

  auto const make = [this](std::shared_ptr<TARN::State> const& src, std::shared_ptr<TARN::State> const& dst,
                           std::weak_ptr<TARN::Trigger> trigger, char const* name, std::function<void()> action) {
    transitions.push_back(TARN::Transition::makeTransition(src, dst, trigger, name, std::move(action)));
  };
  make(init, running, initTrigger, "Main: Init->Run", [this] {
    LOG_F(INFO, "RawQuelda initialization completed successfully!");
    startEvent->fire();
  });
  make(running, finishing, finishEvent, "Main: Run->Fin", [] { LOG_F(INFO, "RawQuelda execution finished!"); });
  // A sub-system that fails its set-up leaves the machine in Init for good: it finishes
  // instead, so the program ends as after any other start-up failure.
  make(init, finishing, errorEvent, "Main: Init->Fin", [] { LOG_F(ERROR, "RawQuelda initialization failed!"); });
  make(mainMenu, setRecording, newRecordingEvent, "Main: MM->SR",
       [] { LOG_F(INFO, "User selected to set up a new recording."); });
  make(mainMenu, information, informationEvent, "Main: MM->INF",
       [] { LOG_F(INFO, "User selected to view Quelda sensory information."); });
  make(mainMenu, setup, setupEvent, "Main: MM->ST",
       [] { LOG_F(INFO, "User selected to setup calibration coefficients."); });
  make(mainMenu, registration, snapshotModeEvent, "Main: MM->REG",
       [] { LOG_F(INFO, "User selected to start recording for registration."); });
  make(mainMenu, version_, versionEvent, "Main: MM->VER",
       [] { LOG_F(INFO, "User selected to retrieve RawQuelda version information."); });
  make(setRecording, mainMenu, backToMenuEvent, "Main: SR->MM", nullptr);
  make(information, mainMenu, backToMenuEvent, "Main: INF->MM", nullptr);
  make(setup, mainMenu, backToMenuEvent, "Main: ST->MM", nullptr);
  make(registration, mainMenu, backToMenuEvent, "Main: REG->MM", nullptr);
  make(version_, mainMenu, backToMenuEvent, "Main: VER->MM", nullptr);
  return true;
}

RAWQueldaSM::~RAWQueldaSM() {
  deactivate();
  if (rawRecorder) rawRecorder->stopRecording();
  if (irDeviceStarted) {
    irDevice->stopCapture();
    irDevice->close();
  }
  if (visDeviceStarted) {
    visDevice->stopCapture();
    visDevice->close();
  }
  LOG_F(9, "State machine resources released successfully!");
}

std::weak_ptr<TARN::State> RAWQueldaSM::getRootState() {
  auto it = states.find("Root");
  if (it == states.end()) return {};
  return it->second;
}

}  // namespace TVX::SM
