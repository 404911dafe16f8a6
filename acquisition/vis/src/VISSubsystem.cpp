// The visible-camera sub-machine: its resources, state tree and transitions, and the Web
// UI's settings.
#include "quelda/acquisition/VISSubsystem.hpp"

#include <new>

#include "VisSubsysStates.hpp"
#include "loguru.hpp"
#include "quelda/algo/Renderer.hpp"
#include "quelda/algo/VISQualityEstimation.hpp"
#include "spout/spout.hpp"

namespace Quelda::SM {
namespace {

// The IR result maps hold one half of the IR frame, transposed.
FrameConfig mapGeometry(FrameConfig const& ir) {
  // Width and height swap because the map is transposed, and only the width is halved. The factor
  // 4 is the size of one 32-bit cell: a 640x512 IR frame gives a map 512 wide and 320 high, of
  // 655360 bytes.
  return FrameConfig{ir.height, ir.width / 2, ir.height, ir.height * (ir.width / 2) * 4};
}

FrameConfig uyvyGeometry(FrameConfig const& vis) {
  // UYVY holds two pixels in four bytes, hence two bytes per pixel: 1920x1080 takes 4147200 bytes.
  return FrameConfig{vis.width, vis.height, vis.width, vis.width * vis.height * 2};
}

}  // namespace

// Builds the resources, states and transitions but starts nothing: the streams start in Init's
// entry and the loop's thread in Active's. The maps, events, recorder and camera are held weakly,
// so each user must lock them and cope with one that has gone.
VISSubsystem::VISSubsystem(
    PassKey<QueldaSM>, bool const& visDeviceOk, std::weak_ptr<KRL::IVideoDevice> visDevice,
    FrameConfig visFrameConfig, FrameConfig irFrameConfig, std::weak_ptr<RawRecorder> rawRecorder,
    std::weak_ptr<FlowEstimationLogger> flowEstimationLogger, std::weak_ptr<unsigned char> obHeatMapImage,
    std::weak_ptr<unsigned int> safetyMap, std::weak_ptr<unsigned int> emissionsMap,
    std::weak_ptr<unsigned int> longTermEmissionsMap, PublishedFloat const& flowRate,
    PublishedFloat const& lastOverallFlow, std::weak_ptr<unsigned int> badPixelsOverlay,
    std::weak_ptr<unsigned int> hotSpotsMap, std::weak_ptr<ViewMapGuards> viewMapGuards,
    std::weak_ptr<TARN::Event> startBITEvent,
    std::weak_ptr<TARN::Event> operationalEvent, std::weak_ptr<TARN::Event> criticalErrorEvent,
    std::weak_ptr<TARN::Event> emissionsImageEvent, Config& config, std::atomic<unsigned>& snapshotRequest,
    SharedValue<bool> const& emissionsImageFlag, std::string storagePath, unsigned maxSavedEmissionImages,
    StatusFlags& statusFlags, StatusText const& statusText)
    : initDoneEvent(std::make_shared<TARN::Event>()),
      bitDoneEvent(std::make_shared<TARN::Event>()),
      _visDeviceOk(visDeviceOk),
      _visDevice(std::move(visDevice)),
      _visFrameConfig(visFrameConfig),
      _visUyvy(uyvyGeometry(visFrameConfig)),
      _irMapConfig(mapGeometry(irFrameConfig)),
      _resultConfig{config.renderer.resWidth, config.renderer.resHeight, config.renderer.resWidth,
                    config.renderer.resWidth * config.renderer.resHeight * 4},
      _rawRecorder(std::move(rawRecorder)),
      _flowLogger(std::move(flowEstimationLogger)),
      _obHeatMapImage(std::move(obHeatMapImage)),
      _safetyMap(std::move(safetyMap)),
      _emissionsMap(std::move(emissionsMap)),
      _longTermEmissionsMap(std::move(longTermEmissionsMap)),
      _badPixelsOverlay(std::move(badPixelsOverlay)),
      _hotSpotsMap(std::move(hotSpotsMap)),
      _viewMapGuards(std::move(viewMapGuards)),
      _flowRate(flowRate),
      _lastOverallFlow(lastOverallFlow),
      _startBITEvent(std::move(startBITEvent)),
      _operationalEvent(std::move(operationalEvent)),
      _criticalErrorEvent(std::move(criticalErrorEvent)),
      _emissionsImageEvent(std::move(emissionsImageEvent)),
      _config(config),
      _snapshotRequest(snapshotRequest),
      _emissionsImageFlag(emissionsImageFlag),
      _storagePath(std::move(storagePath)),
      _maxSavedEmissionImages(maxSavedEmissionImages),
      _statusFlags(statusFlags),
      _statusText(statusText) {
  // The loop turns the raw view on the CPU by this flag, while the rendered views are turned by
  // the renderer, so both must start from the same setting.
  _rotate = config.renderer.rotateVIS180;
  try {
    _renderer =
        std::make_shared<Algo::Renderer>(_visUyvy, _irMapConfig, _resultConfig, config.renderer, false);
    _quality = std::make_shared<Algo::VISQualityEstimation>(config.visQualityEstimation, _visUyvy, false);
    _awarenessStream = std::make_shared<Spout>(kAwarenessPort, HardwareEncoder);
    _rawStream = std::make_shared<Spout>(kRawPort, HardwareEncoder);
    _safetyStream = std::make_shared<Spout>(kSafetyPort, HardwareEncoder);
    _emissionsStream = std::make_shared<Spout>(kEmissionsPort, HardwareEncoder);
    _resourcesReady = true;
  } catch (std::bad_alloc const&) {
    // An allocation failure is only noted here, with some members possibly still null; Init's
    // entry turns it into the critical error event. Exceptions of other types leave the
    // constructor.
    _resourcesReady = false;
  }

  // States, in the order they are attached.
  states["Root"] = std::make_shared<TARN::CompositeState>();
  // The typed members share ownership with the state map. The destructor needs _active to reach
  // stop(), which the map's base type does not offer.
  states["Init"] = _init = std::make_shared<VisSubsysStates::Init>(*this);
  states["BIT"] = _bit = std::make_shared<VisSubsysStates::BIT>(*this);
  states["Active"] = _active = std::make_shared<VisSubsysStates::Active>(*this);
  states["Error"] = std::make_shared<TARN::CompositeState>();
  for (char const* name : {"Init", "BIT", "Active", "Error"}) states["Root"]->attach(states[name]);

  using TARN::Transition;
  auto none = std::function<void()>();
  transitions.push_back(
      Transition::makeTransition(states["Init"], states["BIT"], _startBITEvent, "VIS: Init->BIT", none));
  transitions.push_back(
      Transition::makeTransition(states["BIT"], states["Active"], _operationalEvent, "VIS: BIT->Actv", none));
  // The writer sizes its image buffer and JPEG writer from the result geometry, which the
  // initializer list has already set. It looks up the renderer, the logger and the map on each
  // call instead.
  transitions.push_back(Transition::makeTransition(states["Active"], states["Active"], _emissionsImageEvent,
                                                   "VIS: Actv -><-",
                                                   VisSubsysStates::Active::EmissionsImageWriter(*this)));
  transitions.push_back(Transition::makeTransition(states["Init"], states["Error"], _criticalErrorEvent,
                                                   "VIS: Init->Err", none));
  transitions.push_back(
      Transition::makeTransition(states["BIT"], states["Error"], _criticalErrorEvent, "VIS: BIT->Err", none));
  transitions.push_back(Transition::makeTransition(states["Active"], states["Error"], _criticalErrorEvent,
                                                   "VIS: Actv->Err", none));
}

VISSubsystem::~VISSubsystem() {
  // A machine destroyed without deactivation must not leave the loop on freed resources.
  if (_active) _active->stop();
  // The streams stop only after the loop has been joined, so it can no longer queue a buffer on a
  // stopped one. They are null if their allocation failed.
  for (auto const& stream : {_awarenessStream, _rawStream, _safetyStream, _emissionsStream})
    if (stream) stream->Stop();
}

// Turns a frame interval of numerator/denominator seconds into microseconds: 1/15 gives 1000000 /
// 16 = 62500. Both factors are widened to 64 bits first, since 32 bits would overflow from a
// numerator of 4295, and the added one also keeps a denominator of zero from dividing by zero.
std::int64_t VISSubsystem::framePeriodUs(std::uint32_t numerator, std::uint32_t denominator) {
  // The denominator plus one: a 1/15 s camera is paced at 62.5 ms, a little faster than it
  // delivers, so the loop never falls behind it.
  return static_cast<std::int64_t>(numerator) * 1000000 / (static_cast<std::int64_t>(denominator) + 1);
}

// The flag is stored even when the renderer is missing or refuses, so the raw view turns
// regardless. The result tells only whether the rendered views follow.
bool VISSubsystem::setRotVis(bool rotate) {
  _rotate = rotate;
  return _renderer && _renderer->calcResToVisMat(rotate) == 0;
}

// Active's entry sets the rate to NaN, and recordCapture stores the first number once two capture
// times differ. While mock-up frames replace the camera, nothing updates it.
float VISSubsystem::getFrameRate() {
  return waitForNumber(_frameRate);
}

// The renderer is asked first and the layer flag changes only if it agrees, so the two cannot
// drift apart on a failure.
bool VISSubsystem::setBMEnable(bool on) {
  if (!_renderer || _renderer->setBMEnable(on) != 0) return false;
  _layerEnabled[kBlueMask] = on;
  return true;
}

// Affects the awareness view alone, from the next frame on; the safety view draws its hot spots
// whatever this flag says.
bool VISSubsystem::setHSOverlayEnable(bool on) {
  _layerEnabled[kHotSpots] = on;
  return true;
}

// In the awareness view the emissions and safety layers replace each other, so one call sets both.
// Init fills the two flags by the same rule.
bool VISSubsystem::setShowEmissionsEnable(bool on) {
  _layerEnabled[kEmissions] = on;
  _layerEnabled[kSafety] = !on;
  return true;
}

bool VISSubsystem::toggleIROverride() {
  // A failed exchange reloads the current value, so the next attempt negates what is really there.
  // Two simultaneous calls thus both count, and the flag ends where it began.
  bool current = _irOverride.load();
  while (!_irOverride.compare_exchange_weak(current, !current)) {
  }
  return true;
}

}  // namespace Quelda::SM
