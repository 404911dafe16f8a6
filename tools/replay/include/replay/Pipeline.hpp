// The IR detection pipeline run offline: the algorithm objects in the order in which the IR
// frame loop and its detection workers call them, one frame at a time on one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quelda/acquisition/ir/FrameSteps.hpp"
#include "quelda/algo/PostProcess.hpp"
#include "quelda/core/Config.hpp"
#include "quelda/core/Records.hpp"

namespace Quelda::Algo {
class PreProcess;
class Detection;
class SafetyClassifier;
class EmissionsClassifier;
class Quantification;
class Inhibition;
class MotionMask;
}  // namespace Quelda::Algo

namespace Replay {

// What the safety-map worker reports for a frame.
enum class SafetyEvent { none, lowThreat, highThreat, noThreat, ended };
char const* eventName(SafetyEvent event);
// "none", "low", "high", "gas" (gas without threat) or "?" for a value the map never gives.
char const* levelName(Quelda::Algo::PostProcess::DetectionLevel level);

// One raw frame with the readings it was taken with.
struct Frame {
  std::vector<std::uint32_t> raw;  // the camera core's words, raw geometry
  Quelda::SensorData sensors;
  Quelda::TCompData tcomp;
};

// What one frame gave.
struct FrameResult {
  std::uint64_t index = 0;       // scene frames from 0
  bool processed = false;        // false: a step failed and the rest of the frame was skipped
  std::string failure;           // the failed step's log text
  int status = 0;                // and its status
  bool safetyReady = false;      // the safety detection's warm-up is over
  bool emissionsReady = false;   // likewise for emissions
  Quelda::Algo::PostProcess::DetectionLevel level = Quelda::Algo::PostProcess::DL_NO_DETECTION;
  SafetyEvent event = SafetyEvent::none;
  unsigned gasPixels = 0;        // non-zero pixels of the safety map
  float flowRate = 0.0f;         // litres per minute, while the emissions threshold is known
  float overallFlow = 0.0f;
  bool emissionsAlarm = false;     // the emissions alarm events of this frame
  bool accumulationAlarm = false;
  bool finalised = false;          // the long-term image was finalised
  bool imageFlag = false;          // and the flag it carries
  bool inhibit = false;          // this frame's proposals
  bool uninhibit = false;
  bool inhibited = false;        // the state after the cadence's decision
  float roiTemperature = 0.0f;
};

// Maps the tool can write as 8-bit images.
enum class MapKind { safety, emissions, motion, validContrast, badPixels, heatMap, concentration };
char const* mapName(MapKind kind);

class Pipeline {
public:
  // `config` is kept by reference (the inhibition and motion-mask objects write into it);
  // its calibration paths must name readable files.
  Pipeline(Quelda::Config& config, bool useDefaultStream);
  ~Pipeline();
  Pipeline(Pipeline const&) = delete;
  Pipeline& operator=(Pipeline const&) = delete;

  // False, with the reason, when an object or buffer could not be made.
  bool ready() const { return _error.empty(); }
  std::string const& error() const { return _error; }

  // The shutter calibration: starts the reference over, adds the closed-shutter frames
  // and resets every history. False, with the reason in error(), when it failed.
  bool calibrate(std::vector<Frame> const& shutterFrames);
  // One scene frame through the whole pipeline.
  FrameResult process(Frame const& frame);
  // The last frame's map as 8-bit values, one per map pixel (width x height).
  std::vector<std::uint8_t> image(MapKind kind) const;

  Quelda::FrameConfig const& mapGeometry() const { return _map; }

private:
  struct Maps;
  bool fail(std::string what);
  // The frame holds one word per pixel of the raw geometry the pipeline was built for.
  bool ofCameraGeometry(Frame const& frame) const;
  void safetyMap(FrameResult& result);
  bool emissionsMap(FrameResult& result);

  Quelda::Config& _config;
  Quelda::FrameConfig _raw;
  Quelda::FrameConfig _map;
  unsigned _pixels;
  std::string _error;
  Quelda::SharedValue<int> _roiX{0};
  Quelda::SharedValue<int> _roiY{0};
  float _probes[3] = {};
  std::uint64_t _frames = 0;        // scene frames seen
  Quelda::IR::InhibitionCadence _cadence;
  Quelda::IR::SafetyCountdown _safetyCountdown;
  bool _overallAlarmPending = false;
  bool _alarmArmed = true;
  float _flowRate = 0.0f;
  float _overallFlow = 0.0f;

  std::shared_ptr<unsigned> _badPxlsMap;
  std::unique_ptr<Maps> _maps;
  std::unique_ptr<Quelda::Algo::PreProcess> _pre;
  std::unique_ptr<Quelda::Algo::Detection> _safetyDetection;
  std::unique_ptr<Quelda::Algo::SafetyClassifier> _safetyClassifier;
  std::unique_ptr<Quelda::Algo::Detection> _emissionsDetection;
  std::unique_ptr<Quelda::Algo::EmissionsClassifier> _emissionsClassifier;
  std::unique_ptr<Quelda::Algo::PostProcess> _post;
  std::unique_ptr<Quelda::Algo::Quantification> _quantification;
  std::unique_ptr<Quelda::Algo::Inhibition> _inhibition;
  std::unique_ptr<Quelda::Algo::MotionMask> _motion;
};

// The configuration's calibration paths under `root` instead of "/etc/ondralabs/".
void relocateCalibration(Quelda::Config& config, std::string const& root);

}  // namespace Replay
