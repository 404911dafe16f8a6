// The visible-camera sub-machine: captures the visible camera (or makes mock-up frames from
// the IR heat-map image), renders the augmented views, feeds the four RTSP streams and
// writes the emissions pictures.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "quelda/core/Config.hpp"
#include "quelda/core/DataExchange.hpp"
#include "quelda/core/FrameConfig.hpp"
#include "quelda/core/MapGuard.hpp"
#include "quelda/core/SharedValue.hpp"
#include "quelda/core/SystemStatus.hpp"
#include "reel/video_device.hpp"
#include "tarn/tarn.hpp"

class Spout;

namespace Quelda {
class RawRecorder;
class FlowEstimationLogger;
namespace Algo {
class Renderer;
class VISQualityEstimation;
}  // namespace Algo
}  // namespace Quelda

namespace Quelda::SM {

class QueldaSM;

namespace VisSubsysStates {
class Init;
class BIT;
class Active;
}  // namespace VisSubsysStates

class VISSubsystem : public TARN::IStateMachine,
                     public DataEx::IRotVis180,
                     public DataEx::IFrameRate,
                     public DataEx::ILayersEnable,
                     public DataEx::IToggleIR {
public:
  // The streams' ports, in the order they are made.
  static constexpr int kAwarenessPort = 8554;
  static constexpr int kRawPort = 11554;
  static constexpr int kSafetyPort = 9554;
  static constexpr int kEmissionsPort = 10554;
  static constexpr unsigned kBitrate = 860000;

  // Everything is the main machine's. `irFrameConfig` is the IR raw-frame geometry the main
  // machine holds; the IR result maps here are its transposed half frames. The IR result
  // maps, `obHeatMapImage`, the flows and the flag are read without a lock.
  VISSubsystem(PassKey<QueldaSM>, bool const& visDeviceOk, std::weak_ptr<KRL::IVideoDevice> visDevice,
               FrameConfig visFrameConfig, FrameConfig irFrameConfig, std::weak_ptr<RawRecorder> rawRecorder,
               std::weak_ptr<FlowEstimationLogger> flowEstimationLogger,
               std::weak_ptr<unsigned char> obHeatMapImage, std::weak_ptr<unsigned int> safetyMap,
               std::weak_ptr<unsigned int> emissionsMap, std::weak_ptr<unsigned int> longTermEmissionsMap,
               PublishedFloat const& flowRate, PublishedFloat const& lastOverallFlow,
               std::weak_ptr<unsigned int> badPixelsOverlay, std::weak_ptr<unsigned int> hotSpotsMap,
               std::weak_ptr<ViewMapGuards> viewMapGuards,
               std::weak_ptr<TARN::Event> startBITEvent, std::weak_ptr<TARN::Event> operationalEvent,
               std::weak_ptr<TARN::Event> criticalErrorEvent, std::weak_ptr<TARN::Event> emissionsImageEvent,
               Config& config, std::atomic<unsigned>& snapshotRequest,
               SharedValue<bool> const& emissionsImageFlag, std::string storagePath,
               unsigned maxSavedEmissionImages, StatusFlags& statusFlags, StatusText const& statusText);
  ~VISSubsystem() override;
  VISSubsystem(VISSubsystem const&) = delete;
  VISSubsystem& operator=(VISSubsystem const&) = delete;

  std::weak_ptr<TARN::State> getRootState() override { return states["Root"]; }

  bool setRotVis(bool rotate) override;
  // The visible frame rate; NaN when none is measured within the published-value bound
  // (mock-up frames have none).
  float getFrameRate() override;
  bool setBMEnable(bool on) override;
  bool setHSOverlayEnable(bool on) override;
  bool setShowEmissionsEnable(bool on) override;
  bool toggleIROverride() override;

  // The main machine waits for these two.
  std::shared_ptr<TARN::Event> initDoneEvent;
  std::shared_ptr<TARN::Event> bitDoneEvent;

  // The period the loop paces itself to, set when "Init" is entered.
  std::chrono::microseconds framePeriod() const { return std::chrono::microseconds(_framePeriodUs.load()); }
  // Frame period in microseconds of a frame interval n / d.
  static std::int64_t framePeriodUs(std::uint32_t numerator, std::uint32_t denominator);

private:
  friend class VisSubsysStates::Init;
  friend class VisSubsysStates::BIT;
  friend class VisSubsysStates::Active;

  // Awareness layers, in the order of the awareness view.
  enum AwarenessLayer { kBlueMask = 0, kHotSpots = 1, kEmissions = 2, kSafety = 3, kAwarenessLayers = 4 };

  bool const& _visDeviceOk;
  std::weak_ptr<KRL::IVideoDevice> _visDevice;
  FrameConfig const _visFrameConfig;
  // The visible frame as the loop, the renderer and the estimator hold it: UYVY, two bytes a
  // pixel, whatever size the main machine's record gives (mock-ups are counted in pixels).
  FrameConfig const _visUyvy;
  FrameConfig const _irMapConfig;
  FrameConfig const _resultConfig;
  std::weak_ptr<RawRecorder> _rawRecorder;
  std::weak_ptr<FlowEstimationLogger> _flowLogger;
  std::weak_ptr<unsigned char> _obHeatMapImage;
  std::weak_ptr<unsigned int> _safetyMap, _emissionsMap, _longTermEmissionsMap, _badPixelsOverlay,
      _hotSpotsMap;
  std::weak_ptr<ViewMapGuards> _viewMapGuards;
  PublishedFloat const& _flowRate;
  PublishedFloat const& _lastOverallFlow;
  std::weak_ptr<TARN::Event> _startBITEvent, _operationalEvent, _criticalErrorEvent, _emissionsImageEvent;
  Config& _config;
  std::atomic<unsigned>& _snapshotRequest;
  SharedValue<bool> const& _emissionsImageFlag;
  std::string const _storagePath;
  unsigned const _maxSavedEmissionImages;
  StatusFlags& _statusFlags;
  StatusText const& _statusText;

  std::shared_ptr<Algo::Renderer> _renderer;
  std::shared_ptr<Algo::VISQualityEstimation> _quality;
  std::shared_ptr<Spout> _awarenessStream, _rawStream, _safetyStream, _emissionsStream;

  // Written by the Web-UI thread, read by the loop.
  std::atomic<bool> _layerEnabled[kAwarenessLayers] = {};
  std::atomic<bool> _rotate{false};
  std::atomic<bool> _irOverride{false};
  // The loop's and the states' flags.
  std::atomic<bool> _cameraUsable{false};
  std::atomic<bool> _poorImage{false};
  bool _resourcesReady = false;
  PublishedFloat _frameRate{std::numeric_limits<float>::quiet_NaN()};
  std::atomic<std::int64_t> _framePeriodUs{0};
  std::atomic<std::uint32_t> _fourcc{0};

  std::shared_ptr<VisSubsysStates::Init> _init;
  std::shared_ptr<VisSubsysStates::BIT> _bit;
  std::shared_ptr<VisSubsysStates::Active> _active;
};

}  // namespace Quelda::SM
