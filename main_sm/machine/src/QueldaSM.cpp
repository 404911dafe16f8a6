// The main machine's construction (the whole start-up of the camera), its tree and its
// transitions, and its orderly release.
#include "quelda/sm/QueldaSM.hpp"

#include <dirent.h>
#include <mntent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <type_traits>

#include "gpu/runtime.hpp"
#include "halyard.h"
#include "quelda/acquisition/SensorsSubsystem.hpp"
#include "quelda/acquisition/VISSubsystem.hpp"
#include "quelda/acquisition/ir/IRSubsystem.hpp"
#include "quelda/health/HealthMonitorSubsystem.hpp"
#include "quelda/recording/EventRecorderSubsystem.hpp"
#include "quelda/main_sm/webui/WebUIServer.hpp"
#include "loguru.hpp"
#include "quelda/core/FileUtils.hpp"
#include "reel/video_platform.hpp"
#include "spout/spout.hpp"

namespace Quelda::SM {

using namespace QueldaSMStates;

namespace {

// Allocates `bytes` bytes of device memory and hands them to a shared pointer whose deleter is
// `cudaFree`, so the last holder gives the memory back. The argument counts bytes, not elements: a
// caller with a wider element type multiplies by its size first. A failed allocation returns null,
// which the caller has to test.
template <typename T>
std::shared_ptr<T> deviceBuffer(std::size_t bytes) {
  void* p = nullptr;
  if (cudaMalloc(&p, bytes) != cudaSuccess) return nullptr;
  // `cudaMalloc` leaves the contents undefined. Clearing them means that a map read before its
  // first writing holds zeros rather than stray values.
  cudaMemset(p, 0, bytes);
  return std::shared_ptr<T>(static_cast<T*>(p), [](T* q) { cudaFree(q); });
}

// The subsystem as the Web UI's interface `I`; none where the subsystem does not offer it.
template <typename I, typename T>
std::weak_ptr<I> asInterface(std::shared_ptr<T> const& subsystem) {
  // The choice is made at compile time, because the cast would not compile for a type unrelated to
  // `I`. The result is weak, so whoever receives it does not keep the sub-system alive and has to
  // lock it before use.
  if constexpr (std::is_base_of_v<I, T>)
    return std::static_pointer_cast<I>(subsystem);
  else
    return {};
}

}  // namespace

// The body runs in order of dependency. The storage path comes before the log file and the flow
// logger, the video devices before the recorder that takes their frame settings, and the events
// before the helpers, sub-systems and states that are given them. The maps come before the
// sub-systems, these before the tree that attaches their roots, and the tree before the
// transitions that look its states up by name.
QueldaSM::QueldaSM(std::string configPath)
    : tcompData(std::make_shared<TCompData>()),
      sensorData(std::make_shared<SensorData>()),
      somSensorData(std::make_shared<SoMSensorData>()),
      config(configPath) {
  findStorageRoot();
  createStorageFolders();

  // The log rotation state is given this same path in `makeStateTree`, so the two expressions have
  // to change together. Append mode keeps what earlier runs wrote.
  loguru::add_file((storagePath + "logs/operation.log").c_str(), loguru::Append, loguru::Verbosity_INFO);
  LOG_F(INFO, "Operational parameters description: %s", config.description.c_str());

  Spout::Init();
  onvif_start("/etc/ondralabs/onvif_config.xml");

  LOG_F(9, "Attempting connection with pSoc...");
  psocLink = std::make_shared<tq52pSocCom>(config.psocSerialPort);
  LOG_F(9, "pSoC interface established!");
  unsigned int version = 0;
  psocLink->getFwVersion(version);
  // The version packs one number in each byte, highest first: 0x01020304 is logged as 1.2.3.4.
  LOG_F(INFO, "pSoC FW version: %d.%d.%d.%d", (version >> 24) & 0xFF, (version >> 16) & 0xFF, (version >> 8) & 0xFF,
        version & 0xFF);

  LOG_F(9, "Attempting connection with DRS...");
  drsLink = std::make_shared<drsCom>(config.irCamSerialPort);
  LOG_F(9, "DRS interface established!");

  openVideoDevices();
  // The helpers below take `wsOverrideEvent`, which is a null pointer until this call has made it.
  makeEvents();
  alarmDelayHelper = std::make_shared<AlarmDelayHelper>(config);
  snapshotHelper = std::make_shared<SnapshotHelper>(snapshotRequest);
  wsOverrideHelper = std::make_shared<WSOverrideHelper>(wsOverrideEvent, wsOverrideValue);

  rawRecorder = std::make_shared<RawRecorder>(irFrameConfig, visFrameConfig, 0xAA55);
  flowEstimationLogger = std::make_shared<FlowEstimationLogger>(storagePath + "emissions/");
  statusFlags = 0;
  allocateSharedMaps();
  makeSubsystems();
  makeStateTree();
  makeTransitions();
  LOG_F(9, "State machine construction completed successfully!");
}

// The machine is deactivated first, while the devices, links and recorder that its states use
// still exist. Only then are the cameras stopped and closed.
QueldaSM::~QueldaSM() {
  deactivate();
  // The flag, not the pointer, tells whether there is something to stop: a device can be found by
  // name and still fail to open, which leaves the pointer set and the flag false.
  if (irDeviceOk) {
    irDevice->stopCapture();
    irDevice->close();
  }
  if (visDeviceOk) {
    visDevice->stopCapture();
    visDevice->close();
  }
  onvif_stop();
  if (rawRecorder) rawRecorder->stopRecording();
  LOG_F(9, "State machine resources released successfully!");
  // The sub-machines go in the reverse of their making, each consumer before its producer:
  // the event recorders before the visible-camera sub-system whose streams they pull (the
  // map alone would release it first), the visible-camera sub-system before the IR maps' one.
  ir.reset();
  // `ir` and `vis` are second references to objects that the map also holds. While they last,
  // erasing a map entry would not release its sub-system, and the order of the loop below would
  // have no effect.
  vis.reset();
  // The names have to match the keys used in `makeSubsystems` letter for letter, the odd capitals
  // of "VIsProcessing" included. Erasing an unknown key does nothing and gives no error.
  for (char const* name : {"HealthMonitor", "EventRecording", "Sensors", "VIsProcessing", "IRProcessing"})
    subMachines.erase(name);
}

// The destructor calls this too, so it can run a second time after a caller's own deactivation.
void QueldaSM::deactivate() {
  // A region whose recorder still waits for its stream holds a worker that the event
  // recorder's deactivation joins; the stream may come only after the stop, or never.
  auto events = subMachines.find("EventRecording");
  // `find` is used because indexing would add a null entry for a missing name. The map holds the
  // sub-machines by a more general type, hence the dynamic cast to reach the recorder's own
  // method.
  if (events != subMachines.end())
    if (auto recorder = std::dynamic_pointer_cast<EventRecorderSubsystem>(events->second))
      recorder->stopWaitingForStreams();
  TARN::IStateMachine::deactivate();
}

// Gives an empty pointer, not an error, if the tree has no root yet. `makeStateTree` asks the
// sub-machines for their roots through a call of the same name.
std::weak_ptr<TARN::State> QueldaSM::getRootState() {
  auto it = states.find("Root");
  if (it == states.end()) return {};
  return it->second;
}

// Starts from /tmp and replaces it only with a candidate that passes its checks, so a failure on
// the way leaves a usable default. The result ends in a slash, which the rest of the class relies
// on when it appends folder names: "/data" becomes "/data/", and the log folder "/data/logs/".
void QueldaSM::findStorageRoot() {
  storagePath = "/tmp";
  std::string const& configured = config.configuredStoragePath;
  // This word is a keyword, not a path. A directory that really has this name would have to be
  // written with a path in front, as "./Detect".
  if (configured == "Detect") {
    LOG_F(INFO, "Detecting external SD-card.");
    if (FILE* table = ::setmntent("/proc/mounts", "r")) {
      while (mntent* entry = ::getmntent(table)) {
        // The card is recognised by its device node, so it may be mounted anywhere. If it is
        // mounted twice, the first entry in the table wins.
        if (std::string(entry->mnt_fsname) == "/dev/mmcblk1p1") {
          // The entry's strings live in a buffer that the next `getmntent` call overwrites.
          // Assigning to a `std::string` copies the text in time.
          storagePath = entry->mnt_dir;
          break;
        }
      }
      ::endmntent(table);
    }
    // The default also serves as the mark for "not found", so no separate flag is needed. A card
    // mounted on /tmp itself would be reported as missing, yet the path used would be the same.
    if (storagePath == "/tmp") {
      LOG_F(WARNING, "Unable to find external SD-card. Falling back to default path.");
    } else if (::access(storagePath.c_str(), W_OK) != 0) {
      // A card can be present but mounted read-only. The write test catches this here, before
      // files are opened on it.
      storagePath = "/tmp";
      LOG_F(WARNING, "Write permission denied for SD-card. Falling back to default path.");
    } else {
      LOG_F(INFO, "Found external SD-card.");
    }
  } else {
    struct stat st {};
    // The tests go from existence to type to permission, so the log names the first reason for
    // refusing the path. `stat` follows symbolic links, which lets a link to a directory pass.
    if (::stat(configured.c_str(), &st) != 0) {
      LOG_F(WARNING, "Unable to find requested path. Falling back to default path.");
    } else if (!S_ISDIR(st.st_mode)) {
      LOG_F(WARNING, "Requested path is not a directory. Falling back to default path.");
    } else if (::access(configured.c_str(), W_OK) != 0) {
      LOG_F(WARNING, "Write permission denied for requested path. Falling back to default path.");
    } else {
      storagePath = configured;
    }
  }
  // The empty test has to come first, since `back()` on an empty string is undefined. A path that
  // already ends in a slash is left as it is.
  if (storagePath.empty() || storagePath.back() != '/') storagePath += "/";
  LOG_F(9, "Storage path set to: %s", storagePath.c_str());
}

// Failures here are logged and construction goes on. `BIT::entry` later goes through the same four
// names and treats a failure as a critical error, so the two lists have to stay equal.
void QueldaSM::createStorageFolders() {
  for (char const* name : {"events", "emissions", "meteorology", "logs"}) {
    std::string path = storagePath + name + "/";
    // Opening the folder tests in one call that it exists, is a directory and can be read.
    if (DIR* dir = ::opendir(path.c_str())) {
      ::closedir(dir);
    } else if (errno == ENOENT) {
      LOG_F(INFO, "Events folder missing - creating it.");
      if (createPath(path, 0775) != 0) LOG_F(ERROR, "Failed to create path for %s. Failing silently.", name);
    } else {
      LOG_F(ERROR, "Unrecoverable error during sub-folders creation. Failing silently.");
    }
  }
}

// Looks the platform and its two cameras up by their configured names, opens them, fills in the
// frame settings and starts the capture. None of the failures stops the construction: a missing or
// faulty camera leaves its flag false, and the frame settings then get a computed size.
void QueldaSM::openVideoDevices() {
  LOG_F(9, "Acquiring video devices...");
  std::shared_ptr<KRL::IVideoPlatform> platform;
  for (auto& p : KRL::PlatformRegistry::instance().getPlatforms()) {
    if (p && p->getName() == config.videoPlatformName) {
      platform = p;
      break;
    }
  }
  if (!platform) {
    LOG_F(WARNING, "Unable to detect the desired video platform.");
  } else {
    // The loop has no early exit, so among several devices of the same name the last one is kept,
    // unlike the platform search above, where the first match ends it. If both cameras were
    // configured with one name, the IR branch would take the device and the visible one would stay
    // unset.
    for (auto& device : platform->getDevices()) {
      if (!device) continue;
      if (device->getName() == config.irDeviceName) {
        irDevice = device;
        LOG_F(9, "Found IR video device: %s", device->getName().c_str());
      } else if (device->getName() == config.visDeviceName) {
        visDevice = device;
        LOG_F(9, "Found VIS video device: %s", device->getName().c_str());
      }
    }
    if (!irDevice) {
      LOG_F(WARNING, "Unable to access IR video device.");
    } else if (irDevice->open() && irDevice->initBuffers(4, false, nullptr) != 0) {
      // Reached when the device opened and its buffers were then made. `initBuffers` reports
      // success with a non-zero value, the opposite of the pSoC calls, which return zero.
      irDeviceOk = true;
      LOG_F(9, "IR video device initialized successfully!");
    } else {
      LOG_F(WARNING, "IR video device is not operational!");
    }
    if (!visDevice) {
      LOG_F(WARNING, "Unable to access VIS video device.");
    } else {
      bool ok = false;
      for (auto const& format : visDevice->getSupportedFormats()) {
        // The format has to match exactly, the frame interval as a pair of numbers and not as a
        // ratio: with 1 and 30 configured, a format listed as 2/60 is passed over although the
        // rate is equal. Without a match `ok` stays false and the camera is not opened.
        if (format._width == config.visWidth && format._height == config.visHeight &&
            format._intervalNumerator == config.visFpsNumerator &&
            format._intervalDenominator == config.visFpsDenominator) {
          ok = visDevice->open(format) && visDevice->initBuffers(4, false, nullptr) != 0;
          // One attempt is made, with the first matching format. If opening fails there, later
          // entries are not tried.
          break;
        }
      }
      if (ok) {
        visDeviceOk = true;
        LOG_F(9, "VIS video device initialized successfully!");
      } else {
        LOG_F(WARNING, "VIS video device is not operational!");
      }
    }
  }

  // The last value is the frame size in bytes, at two bytes a pixel: 640 by 480 gives 614400. It
  // stands when the camera is not working; otherwise the device's own buffer size replaces it.
  irFrameConfig = FrameConfig{config.irWidth, config.irHeight, config.irWidth, config.irWidth * config.irHeight * 2};
  if (irDeviceOk) {
    irFrameConfig.size = irDevice->getRequiredBufferSize();
    irDevice->startCapture();
    LOG_F(9, "IR video device now captures frames (frame size: %d, %d)", irFrameConfig.width, irFrameConfig.height);
  }
  visFrameConfig = FrameConfig{config.visWidth, config.visHeight, config.visWidth, 0};
  if (visDeviceOk) {
    visFrameConfig.size = visDevice->getRequiredBufferSize();
    visDevice->startCapture();
    LOG_F(9, "VIS video device now captures frames (frame size: %d, %d)", visFrameConfig.width,
          visFrameConfig.height);
  } else {
    // Mock-up frames are UYVY like the camera's: two bytes a pixel.
    visFrameConfig.size = config.visWidth * config.visHeight * 2;
    LOG_F(9, "VIS video device is being by-passed using mock-up frames (frame size: %d, %d)", visFrameConfig.width,
          visFrameConfig.height);
  }
}

// The list holds the addresses of the member pointers, so each member receives an event of its
// own. An event left out would still be null when it is passed to the sub-systems and states.
// `alarmDelayEvent` is made apart because it needs a predicate.
void QueldaSM::makeEvents() {
  for (auto* e : {&initDoneEvent, &bitDoneEvent, &startBITEvent, &operationalEvent, &criticalErrorEvent,
                  &warmupDoneEvent, &inhibitEvent, &uninhibitEvent, &lowThreatEvent, &highThreatEvent,
                  &noThreatEvent, &safetyEndedEvent, &emissionsAlarmEvent, &emissionsAccAlarmEvent,
                  &emissionsAlarmEndedEvent, &regionChangedEvent, &wsOverrideEvent, &wsOverrideEndedEvent,
                  &emissionsImageEvent})
    *e = std::make_shared<TARN::Event>();
  emissionsAlarmTrigger = std::make_shared<TARN::JointTrigger>(emissionsAlarmEvent, emissionsAccAlarmEvent);
  // The low and high threat states fire this event on entry, and the delay thread fires it when
  // the delay is over. The predicate ties it to `alarmDelayDone`. It captures the machine itself,
  // so it must not be evaluated after the machine is gone.
  alarmDelayEvent = std::make_shared<TARN::PredicatedEvent>([this] { return alarmDelayDone.load(); });
  // The three sources of a new value on the 4-20 line. The threat states do not fire
  // `regionChangedEvent`, so a low or high threat reaches the line through the delay event. The
  // end of an override is included because updates are held back while it lasts.
  detectionChangedTrigger =
      std::make_shared<TARN::JointTrigger>(regionChangedEvent, alarmDelayEvent, wsOverrideEndedEvent);
  alarmDelayDone = false;
  emissionsAlarmArmed = true;
}

// The maps cover half of the IR frame's height. A 640 by 480 frame gives 640 * 240 = 153600
// elements: 153600 bytes for the heat map and 614400 for each map of `unsigned int`. The cast
// makes the multiplication run in `size_t`. A failed allocation is logged and does not stop the
// construction.
void QueldaSM::allocateSharedMaps() {
  std::size_t pixels = static_cast<std::size_t>(config.irWidth) * (config.irHeight / 2);
  obHeatMapImage = deviceBuffer<unsigned char>(pixels);
  safetyMap = deviceBuffer<unsigned int>(pixels * sizeof(unsigned int));
  emissionsMap = deviceBuffer<unsigned int>(pixels * sizeof(unsigned int));
  longTermEmissionsMap = deviceBuffer<unsigned int>(pixels * sizeof(unsigned int));
  badPixelsOverlay = deviceBuffer<unsigned int>(pixels * sizeof(unsigned int));
  hotSpotsMap = deviceBuffer<unsigned int>(pixels * sizeof(unsigned int));
  viewMapGuards = std::make_shared<ViewMapGuards>();
  // Every map is checked: a missing one would only show later, as a failure of its user.
  if (!obHeatMapImage || !safetyMap || !emissionsMap || !longTermEmissionsMap || !badPixelsOverlay || !hotSpotsMap)
    LOG_F(WARNING, "Failed allocating shared buffers");
}

// Builds the five sub-machines and files them under the names by which the tree, the deactivation
// and the destructor find them. The IR and visible-camera sub-systems are given the same maps, map
// guards, flow values and snapshot request, so a change to one of these arguments concerns both.
void QueldaSM::makeSubsystems() {
  ir = std::make_shared<IRSubsystem>(
      key(), irDevice, irFrameConfig, drsLink, rawRecorder, flowEstimationLogger, sensorData, tcompData,
      somSensorData, obHeatMapImage, safetyMap, emissionsMap, longTermEmissionsMap, flowRate, lastOverallFlow,
      badPixelsOverlay, hotSpotsMap, viewMapGuards, startBITEvent, operationalEvent, criticalErrorEvent,
      warmupDoneEvent, lowThreatEvent, highThreatEvent, noThreatEvent, emissionsAlarmEvent, emissionsAccAlarmEvent,
      emissionsAlarmArmed, emissionsImageFlag, safetyEndedEvent, inhibitEvent, uninhibitEvent, emissionsImageEvent,
      config, snapshotRequest, std::chrono::microseconds(111111), storagePath);
  subMachines["IRProcessing"] = ir;
  // The flag is passed beside the device because a camera that was found but could not be opened
  // still has a pointer.
  vis = std::make_shared<VISSubsystem>(
      key(), visDeviceOk, visDevice, visFrameConfig, irFrameConfig, rawRecorder, flowEstimationLogger, obHeatMapImage,
      safetyMap, emissionsMap, longTermEmissionsMap, flowRate, lastOverallFlow, badPixelsOverlay, hotSpotsMap,
      viewMapGuards, startBITEvent, operationalEvent, criticalErrorEvent, emissionsImageEvent, config,
      snapshotRequest, emissionsImageFlag, storagePath, config.maxSavedEmissionImages, statusFlags, statusText);
  subMachines["VIsProcessing"] = vis;
  auto sensors = std::make_shared<SensorsSubsystem>(key(), config, psocLink, drsLink, sensorData, tcompData,
                                                    somSensorData, startBITEvent, operationalEvent, criticalErrorEvent);
  auto events = std::make_shared<EventRecorderSubsystem>(
      key(), config, storagePath, warmupDoneEvent, lowThreatEvent, highThreatEvent, noThreatEvent, safetyEndedEvent,
      emissionsAlarmEvent, emissionsAlarmEndedEvent, startBITEvent, operationalEvent, criticalErrorEvent);
  auto health = std::make_shared<HealthMonitorSubsystem>(key(), config, psocLink, somSensorData, statusFlags,
                                                         statusText, startBITEvent, operationalEvent,
                                                         criticalErrorEvent);
  // These three have no member pointer as `ir` and `vis` have, so the map entry keeps them once
  // the local variables go out of scope.
  subMachines["Sensors"] = sensors;
  subMachines["EventRecording"] = events;
  subMachines["HealthMonitor"] = health;
  // Can be built only now, since it takes events that belong to the sub-machines. A new
  // sub-machine with an initialization of its own has to be added here, and to the trigger below
  // for its built-in test.
  initTrigger = std::make_shared<TARN::AggregatedTrigger>(initDoneEvent, ir->irInitDone, vis->initDoneEvent, sensors->sensorsInitDone,
                                                          events->initDoneEvent, health->healthInitDone);
  bitTrigger = std::make_shared<TARN::AggregatedTrigger>(bitDoneEvent, ir->irBitDone, vis->bitDoneEvent, sensors->sensorsBitDone,
                                                         events->bitDoneEvent,
                                                         health->healthBitDone);
}

// Works in two passes: all states are made and filed by name, then parents and children are
// joined. Under the root, the system state and the sub-systems are parallel regions, so detection
// does not depend on which system state is current. Init and Warm-up, to which no transition
// leads, are the first children attached to their parents.
void QueldaSM::makeStateTree() {
  // The local variable hides the method of the same name, hence the qualified call.
  auto key = QueldaSM::key();
  auto composite = [] { return std::make_shared<TARN::CompositeState>(); };
  states["Root"] = std::make_shared<TARN::OrthogonalState>();
  states["SystemState"] = composite();
  states["Init"] = std::make_shared<Init>(key, psocLink, systemWState, wsOverrideActive, initDoneEvent,
                                          criticalErrorEvent);
  states["BIT"] = std::make_shared<BIT>(key, storagePath, startBITEvent, bitDoneEvent, criticalErrorEvent);
  states["Operational"] = std::make_shared<Operational>(key, operationalEvent, criticalErrorEvent);
  states["Warm-up"] = std::make_shared<Warmup>(key, psocLink, systemWState, regionChangedEvent);
  states["Routine"] = std::make_shared<Routine>(key, psocLink, systemWState, regionChangedEvent);
  states["Inhibited"] = std::make_shared<Inhibited>(key, psocLink, systemWState, regionChangedEvent);
  states["CriticalError"] = std::make_shared<CriticalError>(key, psocLink);
  states["Subsystems"] = std::make_shared<TARN::OrthogonalState>();
  // This state is given the system code and the three region codes that the states around it
  // write. It merges them into the one code sent to the line, so writers and reader have to share
  // the same objects.
  states["DetectionEvents"] = std::make_shared<DetectionEvents>(key, psocLink, systemWState, safetyWState,
                                                                emissionsWState, hotSpotsWState, wsOverrideActive);
  states["SafetyEvent"] = composite();
  states["SftyNoDetection"] = std::make_shared<SftyNoDetection>(key, safetyWState, regionChangedEvent);
  states["SftyActiveDetection"] = std::make_shared<SftyActiveDetection>(key, config, alarmDelayEvent, alarmDelayDone);
  states["SftyNoThreat"] = std::make_shared<SftyNoThreat>(key, safetyWState);
  states["SftyLowThreat"] = std::make_shared<SftyLowThreat>(key, safetyWState, alarmDelayEvent);
  states["SftyHighThreat"] = std::make_shared<SftyHighThreat>(key, safetyWState, alarmDelayEvent);
  states["EmissionsEvent"] = composite();
  states["EmsnNoDetection"] = std::make_shared<EmsnNoDetection>(key, emissionsWState, regionChangedEvent);
  states["EmsnActiveDetection"] = std::make_shared<EmsnActiveDetection>(key, config, emissionsWState,
                                                                        regionChangedEvent, emissionsAlarmEndedEvent);
  states["HotSpots"] = composite();
  states["HtspNoDetection"] = std::make_shared<HtspNoDetection>(key, hotSpotsWState, regionChangedEvent);
  states["WSOverride"] = composite();
  states["DisableWSOverride"] = composite();
  states["EnableWSOverride"] =
      std::make_shared<EnableWSOverride>(key, psocLink, wsOverrideActive, wsOverrideValue, wsOverrideEndedEvent);
  // Position matters here: `IRotVis180` and `IFrameRate` are each passed twice, first for the IR
  // and then for the visible camera, and a swap would compile. A sub-system that lacks an
  // interface yields an empty pointer in its place.
  states["WebUIServer"] = std::make_shared<WebUIServer>(
      key, sensorData, somSensorData, asInterface<DataEx::IInhibitionROI>(ir), asInterface<DataEx::IRange>(ir),
      asInterface<DataEx::IRotVis180>(ir), asInterface<DataEx::IRotVis180>(vis), alarmDelayHelper,
      asInterface<DataEx::IFrameRate>(ir), asInterface<DataEx::IFrameRate>(vis), asInterface<DataEx::IHSThresh>(ir),
      asInterface<DataEx::ILayersEnable>(vis), asInterface<DataEx::IInhibitionTest>(ir),
      asInterface<DataEx::IEmissionsAcc>(ir), rawRecorder, asInterface<DataEx::IMovementMask>(ir), snapshotHelper,
      asInterface<DataEx::IToggleIR>(vis), asInterface<DataEx::IWarmupOverride>(ir),
      asInterface<DataEx::IFATrigger>(ir), asInterface<DataEx::IHSMask>(ir), asInterface<DataEx::ISafetyParams>(ir),
      wsOverrideHelper, config.sensorsCalibPath, psocLink, criticalErrorEvent);
  states["Old_Maintenance"] =
      std::make_shared<Maintenance>(key, storagePath + "logs/operation.log", "/var/log/ondralabs.log");

  // Indexing the map with an unknown name would create a null entry and then dereference it, so
  // both names have to be filed already and spelled alike.
  auto attach = [this](char const* parent, char const* child) { states[parent]->attach(states[child]); };
  attach("Root", "SystemState");
  attach("SystemState", "Init");
  attach("SystemState", "BIT");
  attach("SystemState", "Operational");
  attach("Operational", "Warm-up");
  attach("Operational", "Routine");
  attach("Operational", "Inhibited");
  attach("SystemState", "CriticalError");
  attach("Root", "Subsystems");
  for (char const* name : {"IRProcessing", "VIsProcessing", "Sensors", "EventRecording", "HealthMonitor"}) {
    auto it = subMachines.find(name);
    if (it != subMachines.end()) states["Subsystems"]->attach(it->second->getRootState());
  }
  attach("Subsystems", "DetectionEvents");
  attach("DetectionEvents", "SafetyEvent");
  attach("SafetyEvent", "SftyNoDetection");
  attach("SafetyEvent", "SftyActiveDetection");
  attach("SftyActiveDetection", "SftyNoThreat");
  attach("SftyActiveDetection", "SftyLowThreat");
  attach("SftyActiveDetection", "SftyHighThreat");
  attach("DetectionEvents", "EmissionsEvent");
  attach("EmissionsEvent", "EmsnNoDetection");
  attach("EmissionsEvent", "EmsnActiveDetection");
  attach("DetectionEvents", "HotSpots");
  attach("HotSpots", "HtspNoDetection");
  attach("DetectionEvents", "WSOverride");
  attach("WSOverride", "DisableWSOverride");
  attach("WSOverride", "EnableWSOverride");
  attach("Subsystems", "WebUIServer");
  attach("Subsystems", "Old_Maintenance");
}

// Indexes the states by name, so it has to follow `makeStateTree`.
void QueldaSM::makeTransitions() {
  auto& s = states;
  // The trigger is taken as a weak pointer, so something else has to own it; here these are
  // members of the machine. A trigger created in the call itself would be gone at the end of the
  // statement.
  auto add = [this](std::shared_ptr<TARN::State> const& from, std::shared_ptr<TARN::State> const& to,
                    std::weak_ptr<TARN::Trigger> trigger, char const* name, std::function<void()> action = {}) {
    transitions.push_back(TARN::Transition::makeTransition(from, to, trigger, name, std::move(action)));
  };
  // Every detection change is marked before the update's transition hears of it; the region's
  // update thread sends it even when the transition drops the trigger (it does while busy).
  static_cast<DetectionEvents&>(*s["DetectionEvents"]).watch(detectionChangedTrigger);
  // The actions below are stored with their transitions. Weak pointers keep them from holding the
  // states alive.
  std::weak_ptr<TARN::State> detection = s["DetectionEvents"];
  std::weak_ptr<TARN::State> enableOverride = s["EnableWSOverride"];

  add(s["Init"], s["BIT"], initTrigger, "Main: Init->BIT", [] { LOG_F(INFO, "Quelda initialization completed successfully!."); });
  add(s["BIT"], s["Operational"], bitTrigger, "Main: BIT->Oper", [] { LOG_F(INFO, "Quelda BIT completed successfully!."); });
  // One transition for each state that can fail. None leads out again: the state's entry normally
  // ends the process.
  add(s["Init"], s["CriticalError"], criticalErrorEvent, "Main: Init->Crit");
  add(s["BIT"], s["CriticalError"], criticalErrorEvent, "Main: BIT->Crit");
  add(s["Operational"], s["CriticalError"], criticalErrorEvent, "Main: Oper->Crit");
  add(s["Warm-up"], s["Routine"], warmupDoneEvent, "Main: Warm->Rout");
  add(s["Routine"], s["Inhibited"], inhibitEvent, "Main: Rout->Inhi");
  add(s["Inhibited"], s["Routine"], uninhibitEvent, "Main: Inhi->Rout");
  add(s["DetectionEvents"], s["DetectionEvents"], detectionChangedTrigger, "Main: -><-", [detection] {
    if (auto d = detection.lock()) static_cast<DetectionEvents&>(*d).updatePending();
  });
  add(s["SftyNoDetection"], s["SftyNoThreat"], noThreatEvent, "Main: SNDe->SNTh");
  add(s["SftyNoDetection"], s["SftyLowThreat"], lowThreatEvent, "Main: SNDe->SLTh");
  add(s["SftyNoDetection"], s["SftyHighThreat"], highThreatEvent, "Main: SNDe->SHTh");
  // The level can only rise within one event. No transition goes from high to low or from low to
  // none; the way down is the end of the whole event.
  add(s["SftyNoThreat"], s["SftyLowThreat"], lowThreatEvent, "Main: SNTh->SLTh");
  add(s["SftyNoThreat"], s["SftyHighThreat"], highThreatEvent, "Main: SNTh->SHTh");
  add(s["SftyLowThreat"], s["SftyHighThreat"], highThreatEvent, "Main: SLTh->SHTh");
  // Leaving from the parent state covers the three threat levels with one transition, and the
  // parent's exit stops the alarm delay.
  add(s["SftyActiveDetection"], s["SftyNoDetection"], safetyEndedEvent, "Main: SADe->SNDe",
      [] { LOG_F(INFO, "Safety event completed."); });
  add(s["EmsnNoDetection"], s["EmsnActiveDetection"], emissionsAlarmTrigger, "Main: ENDe->EADe");
  add(s["EmsnActiveDetection"], s["EmsnNoDetection"], emissionsAlarmEndedEvent, "Main: EADe->ENDe",
      [] { LOG_F(INFO, "Emissions event completed."); });
  add(s["DisableWSOverride"], s["EnableWSOverride"], wsOverrideEvent, "Main: WSDi->WSEn");
  add(s["EnableWSOverride"], s["DisableWSOverride"], wsOverrideEndedEvent, "Main: WSEn->WSDi");
  // A further request during an override moves its end and sends the new value through the action,
  // which does nothing if the override has already decided to end.
  add(s["EnableWSOverride"], s["EnableWSOverride"], wsOverrideEvent, "Main: WSEn->WSEn", [enableOverride] {
    if (auto e = enableOverride.lock()) static_cast<EnableWSOverride&>(*e).resetOverrideTimer();
  });
}

}  // namespace Quelda::SM
