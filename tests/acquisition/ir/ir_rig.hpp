// The IR sub-machine on its simulated peers: the thermal-core simulator on a pseudo-terminal,
// the "DRS" camera model serving the synthetic scene through libreel, both sharing the
// shutter word, the raw recorder and the test host as owner. Storage in a temporary folder;
// "/media" is a private tmpfs (see the environment below).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IRContext.hpp"
#include "kestrel/drs_com.h"
#include "loguru.hpp"
#include "quelda/acquisition/ir/IRSubsystem.hpp"
#include "quelda/core/Config.hpp"
#include "quelda/recording/FlowEstimationLogger.hpp"
#include "quelda/recording/RawRecorder.hpp"
#include "quelda/test/QueldaSM.hpp"
#include "quelda/test/Sandbox.hpp"
#include "reel/v4l2_device.hpp"
#include "simcam/device_table.hpp"
#include "simcam/frame_source.hpp"
#include "simcam/seam_adapter.hpp"
#include "simscene/calibration.hpp"
#include "simscene/scene.hpp"
#include "thermal_core_sim/thermal_core.h"

namespace Quelda::SM {

// The tests' view of the sub-machine's insides.
struct IRSubsystemProbe {
  // The references handed out here and by the two accessors below point into `ir` itself, so they
  // hold only while that sub-machine lives.
  static std::map<std::string, std::shared_ptr<TARN::State>> const& states(IRSubsystem& ir) {
    return ir.states;
  }
  static std::vector<IRSubsystem::TransitionRow> const& rows(IRSubsystem& ir) { return ir._rows; }
  static IRContext& context(IRSubsystem& ir) { return *ir._context; }
};

}  // namespace Quelda::SM

namespace IRTest {

// Every test program runs in a private mount namespace with a tmpfs on "/media", so the
// test-pixel log's fixed path never reaches the host; one that serves the views asks for a
// private network as well, so their fixed ports stay its own.
class PrivateMedia : public ::testing::Environment {
public:
  explicit PrivateMedia(bool privateNetwork = false) : _privateNetwork(privateNetwork) {}
  void SetUp() override {
    std::string why;
    // The order matters: `&&` stops at the first failure, so the tmpfs is mounted only once the
    // process has left the host's mount namespace, and the directory is made on that fresh tmpfs.
    ok = Quelda::test::enterPrivateNamespaces(_privateNetwork, &why) && Quelda::test::mountTmpfs("/media") &&
         ::mkdir("/media/sdcard", 0755) == 0;
    if (!ok) reason = why.empty() ? "cannot enter private namespaces" : why;
  }
  // Static, so the macro below can read the result without the environment object. It stays false
  // until SetUp has succeeded, so a test is skipped unless the private mounts are really in place.
  static inline bool ok = false;
  static inline std::string reason;

private:
  bool _privateNetwork;
};

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body,
// ahead of the Rig or anything else that may write under "/media".
#define IR_REQUIRE_PRIVATE_MEDIA() \
  if (!::IRTest::PrivateMedia::ok) GTEST_SKIP() << ::IRTest::PrivateMedia::reason

// Log lines written while the capture lives.
class LogCapture {
public:
  // Verbosity_9 lets lines of every level up to 9 through to `record`, even when stderr shows
  // fewer. The callback id is fixed and removal goes by id, so keep one capture alive at a time.
  LogCapture() { loguru::add_callback("ir-test", &record, this, loguru::Verbosity_9); }
  ~LogCapture() { loguru::remove_callback("ir-test"); }
  // loguru holds the address of this object as callback data, so a copy would not be the one
  // receiving lines.
  LogCapture(LogCapture const&) = delete;
  LogCapture& operator=(LogCapture const&) = delete;

  // Lines at exactly `verbosity` containing `text`.
  std::size_t count(loguru::Verbosity verbosity, std::string const& text) const {
    std::lock_guard<std::mutex> lock(_mutex);
    std::size_t n = 0;
    for (auto const& [v, line] : _lines)
      n += (v == verbosity && line.find(text) != std::string::npos) ? 1 : 0;
    return n;
  }
  // When each line at `verbosity` containing `text` was logged.
  std::vector<std::chrono::steady_clock::time_point> times(loguru::Verbosity verbosity,
                                                           std::string const& text) const {
    std::lock_guard<std::mutex> lock(_mutex);
    std::vector<std::chrono::steady_clock::time_point> out;
    // `_lines` and `_at` run in parallel: index i in one is the same log call as index i in the
    // other.
    for (std::size_t i = 0; i < _lines.size(); ++i)
      if (_lines[i].first == verbosity && _lines[i].second.find(text) != std::string::npos)
        out.push_back(_at[i]);
    return out;
  }
  // Polls `count` every 5 ms. Lines logged since the capture began count too, so one that came
  // before the call returns true at once. A zero timeout returns false without looking.
  bool waitFor(loguru::Verbosity verbosity, std::string const& text,
               std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (count(verbosity, text) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

private:
  // Static because loguru takes a plain function pointer; `self` is the capture passed at
  // registration. It runs on whichever thread logs, hence the lock. Both vectors grow under that
  // one lock, which keeps their indexes matched, and `m.message` is the text without loguru's
  // preamble.
  static void record(void* self, loguru::Message const& m) {
    auto* capture = static_cast<LogCapture*>(self);
    std::lock_guard<std::mutex> lock(capture->_mutex);
    capture->_lines.emplace_back(m.verbosity, m.message);
    capture->_at.push_back(std::chrono::steady_clock::now());
  }
  mutable std::mutex _mutex;
  std::vector<std::pair<loguru::Verbosity, std::string>> _lines;
  std::vector<std::chrono::steady_clock::time_point> _at;
};

class TempFolder {
public:
  TempFolder() {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the six X's in place.
    char pattern[] = "/tmp/ir_test_XXXXXX";
    char* made = ::mkdtemp(pattern);
    // The slash at the end lets callers append names directly. If mkdtemp failed, the path stays
    // empty and the destructor removes nothing.
    _path = made != nullptr ? std::string(made) + "/" : std::string();
  }
  ~TempFolder() {
    // The error_code overload reports a failed removal through `ec` instead of throwing out of a
    // destructor.
    std::error_code ec;
    if (!_path.empty()) std::filesystem::remove_all(_path, ec);
  }
  std::string const& path() const { return _path; }

private:
  std::string _path;
};

struct RigOptions {
  // The calibration files are written from this scene even when `source` supplies the frames, so a
  // custom source should suit it.
  SimScene::SceneConfig scene;
  bool hotSpotsMask = false;
  // Changes to the configuration after the calibration paths are set.
  std::function<void(Quelda::Config&)> configure;
  // The camera's frame rate (0: only frames the test delivers).
  double framesPerSecond = 9.0;
  // What the sub-machine is told, while `framesPerSecond` drives the simulated camera. Nothing
  // derives one from the other, so change them together: 9 frames/s goes with 111111 us, 4 with
  // 250000.
  std::chrono::microseconds framePeriod{111111};
  // Called after the files are written, before the subsystem is made.
  std::function<void(std::string const& folder)> prepareFiles;
  // The camera's frames, given the shared shutter word (unset: the scene above).
  std::function<std::unique_ptr<SimCam::FrameSource>(std::string const& shutterWord)> source;
};

// The table entry and the V4L2Device both use this name, so the device opens the simulated node.
inline constexpr char kNode[] = "/dev/video0";

class Rig {
public:
  explicit Rig(RigOptions options = RigOptions{})
      : config(""), host(Quelda::FrameConfig{320, 240, 320, 320 * 240 * 4}), seam(table) {
    // Keeps its final slash, as later paths are formed by plain appending, such as `root +
    // "emissions/"`.
    root = folder.path() + "storage/";
    std::filesystem::create_directories(root);
    const SimScene::Scene scene(options.scene);
    std::string error;
    // Failures in this constructor are recorded with ADD_FAILURE, since gtest's fatal assertions
    // cannot be used in a constructor. Construction goes on and the test is still marked failed.
    if (!SimScene::writeCalibration(folder.path() + "etc", scene, options.hotSpotsMask, &error))
      ADD_FAILURE() << error;
    relocate(config, folder.path() + "etc");
    // These defaults are set before `configure` runs, so a test's own values win.
    config.maxWarmupTime = 0;
    config.minNUCInterval = 3600;
    config.meteorologySampleInterval = 3600 * 24;
    if (options.configure) options.configure(config);
    // The calibration is already on disk and nothing has been built from it yet, so the callback
    // can replace or remove files there.
    if (options.prepareFiles) options.prepareFiles(folder.path() + "etc/");

    // The two simulators share the shutter word.
    const std::string shutterWord = folder.path() + "shutter";
    if (!core.start()) ADD_FAILURE() << core.error();
    if (!core.shareShutter(shutterWord, error)) ADD_FAILURE() << error;
    // Needs the simulator started above, whose pseudo-terminal this path names.
    drs = std::make_shared<drsCom>(core.slavePath());
    // A custom `source` is called here, inside the constructor, so a pointer it captures is set by
    // the time the Rig exists. The node must be in the table before the device below opens it.
    node = &table.addNode(kNode, SimCam::drsCamera(),
                          options.source ? options.source(shutterWord)
                                         : SimCam::makeSceneSource(options.scene, shutterWord, &error));
    node->setFrameRate(options.framesPerSecond);
    device = std::make_shared<KRL::V4L2Device>(kNode);
    // The steps depend on each other in this order, and anything but all 4 buffers counts as a
    // failure.
    if (!device->open() || device->initBuffers(4, false, nullptr) != 4 || !device->startCapture())
      ADD_FAILURE() << "IR device not capturing";

    recorder = std::make_shared<Quelda::RawRecorder>(
        host.irFrameConfig, Quelda::FrameConfig{960, 540, 960, 960 * 540 * 2}, 0xAA55,
        folder.path() + "rawrec/", folder.path() + "snapshot/");
    std::filesystem::create_directories(folder.path() + "snapshot/");
    flowLogger = std::make_shared<Quelda::FlowEstimationLogger>(root + "emissions/");
    // The maps and events come from `host`, so another subsystem built from the same members, such
    // as the views, shares them with this one.
    ir = std::make_shared<Quelda::SM::IRSubsystem>(
        Quelda::SM::QueldaSM::key(), device, host.irFrameConfig, drs, recorder, flowLogger, host.sensorData,
        host.tcompData, host.somSensorData, host.obHeatMapImage, host.safetyMap, host.emissionsMap,
        host.longTermEmissionsMap, host.flowRate, host.lastOverallFlow, host.badPixelsOverlay,
        host.hotSpotsMap, host.viewMapGuards, host.startBITEvent, host.operationalEvent,
        host.criticalErrorEvent, host.warmupDoneEvent, host.lowThreatEvent, host.highThreatEvent,
        host.noThreatEvent, host.emissionsAlarmEvent, host.emissionsAccAlarmEvent, host.emissionsAlarmArmed,
        host.emissionsImageFlag, host.safetyEndedEvent, host.inhibitEvent, host.uninhibitEvent,
        host.emissionsImageEvent, config, host.snapshotRequest, options.framePeriod, root);
    // Watched before any activation, so the journal misses no early firing that `runToRoutine`
    // waits for.
    host.watch("irInitDone", ir->irInitDone);
    host.watch("irBitDone", ir->irBitDone);
    auto& c = Quelda::SM::IRSubsystemProbe::context(*ir);
    for (auto const& [name, event] :
         {std::pair{"nucDone", c.nucDone}, std::pair{"nucRequest", c.nucRequest},
          std::pair{"frameReady", c.frameReady}, std::pair{"frameProcessed", c.frameProcessed},
          std::pair{"badPixelsDue", c.badPixelsDue}})
      host.watch(name, event);
    host.adopt("IRProcessing", ir);
  }

  ~Rig() {
    // The machine is deactivated before its camera is stopped and closed, and the thermal core
    // goes last.
    host.deactivate();
    if (device) {
      device->stopCapture();
      device->close();
    }
    core.stop();
  }

  Quelda::SM::IRContext& context() { return Quelda::SM::IRSubsystemProbe::context(*ir); }
  Quelda::SM::EventJournal& journal() { return host.journal(); }

  // Activation (Init), then BIT, Active (warm-up), NUC and Routine, each awaited.
  ::testing::AssertionResult runToRoutine() {
    // Each event is fired only after the previous stage has reported done, and the first stage
    // that times out names itself in the failure. Counts run from the start of the journal, so
    // after this a test waits for "nucDone" 2 to see one further calibration.
    host.activate();
    if (!journal().waitFor("irInitDone")) return ::testing::AssertionFailure() << "no irInitDone";
    host.fire("startBITEvent");
    if (!journal().waitFor("irBitDone")) return ::testing::AssertionFailure() << "no irBitDone";
    host.fire("operationalEvent");
    if (!journal().waitFor("warmupDoneEvent")) return ::testing::AssertionFailure() << "no warm-up end";
    if (!journal().waitFor("nucDone", 1, std::chrono::seconds(30)))
      return ::testing::AssertionFailure() << "no nucDone";
    if (!journal().waitFor("frameProcessed", 1, std::chrono::seconds(30)))
      return ::testing::AssertionFailure() << "no processed frame";
    return ::testing::AssertionSuccess();
  }

  static void relocate(Quelda::Config& config, std::string const& root) {
    const std::string etc = "/etc/ondralabs/";
    // Only paths that begin with the prefix move: the prefix plus "a/b.txt" becomes `root` plus
    // "/a/b.txt". Others, including empty ones, stay as they are. A new calibration path in Config
    // must be added to this list to be redirected.
    for (std::string* path :
         {&config.preProcess.tcompFitCoeffsFile, &config.preProcess.dlToTempFitCoeffsFile,
          &config.preProcess.dlNormalizeCoeffsFile, &config.preProcess.bandsTransformFile,
          &config.quantification.fitGrCoeffsFile, &config.quantification.transAtmoCoeffsFile,
          &config.quantification.curveFitsCoeffsFile, &config.renderer.visRegFile,
          &config.renderer.innerRectFile, &config.badPixelsMapFile, &config.hotSpotsMaskFile,
          &config.sensorsCalibPath})
      if (path->compare(0, etc.size(), etc) == 0) *path = root + "/" + path->substr(etc.size());
  }

  // Declared first and so destroyed last: the directory is removed after the other members are
  // gone.
  TempFolder folder;
  std::string root;
  Quelda::Config config;
  Quelda::SM::QueldaSM host;
  sim::ThermalCoreSimulator core;
  SimCam::DeviceTable table;
  // Built from `table`, so it must stay declared after it.
  SimCam::SeamAdapter seam;
  // Points at the node held by `table`; not owned.
  SimCam::VideoNode* node = nullptr;
  std::shared_ptr<drsCom> drs;
  std::shared_ptr<KRL::V4L2Device> device;
  std::shared_ptr<Quelda::RawRecorder> recorder;
  std::shared_ptr<Quelda::FlowEstimationLogger> flowLogger;
  std::shared_ptr<Quelda::SM::IRSubsystem> ir;
};

}  // namespace IRTest
