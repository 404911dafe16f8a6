// What the IR sub-machine's states, threads and data-exchange operations share: the peers
// and main-machine data handed in, the subsystem's own events, device maps, algorithm
// objects and the values the frame loop publishes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>

#include "kestrel/drs_com.h"
#include "quelda/acquisition/CyclicRecordsFile.hpp"
#include "quelda/acquisition/TestPxlRecord.hpp"
#include "quelda/acquisition/ir/MapGuard.hpp"
#include "quelda/algo/Detection.hpp"
#include "quelda/algo/EmissionsClassifier.hpp"
#include "quelda/algo/Inhibition.hpp"
#include "quelda/algo/MotionMask.hpp"
#include "quelda/algo/PostProcess.hpp"
#include "quelda/algo/PreProcess.hpp"
#include "quelda/algo/Quantification.hpp"
#include "quelda/algo/SafetyClassifier.hpp"
#include "quelda/core/Config.hpp"
#include "quelda/core/Records.hpp"
#include "quelda/core/SharedValue.hpp"
#include "quelda/recording/FlowEstimationLogger.hpp"
#include "quelda/recording/RawRecorder.hpp"
#include "reel/video_device.hpp"
#include "tarn/tarn.hpp"

namespace Quelda::SM {

using SteadyClock = std::chrono::steady_clock;

// How long the IR side waits for a frame before it calls the camera silent.
inline constexpr std::chrono::nanoseconds kSilentCameraLimit{9'999'999'999};

inline constexpr char kTestPixelLogPath[] = "/media/sdcard/testpxl.bin";
inline constexpr std::uint32_t kTestPixelLogCapacity = 360000;

struct IRContext {
  IRContext(Config& cfg, std::atomic<unsigned>& snapshot, PublishedFloat& flow, PublishedFloat& lastFlow,
            SharedValue<bool>& armed, SharedValue<bool>& imageFlag, std::string& root)
      : config(cfg),
        snapshotRequest(snapshot),
        flowRate(flow),
        lastOverallFlow(lastFlow),
        emissionsAlarmArmed(armed),
        emissionsImageFlag(imageFlag),
        storageRoot(root),
        testPixelLog(kTestPixelLogPath, kTestPixelLogCapacity, std::ios::trunc) {}

  // Handed in by the main machine.
  Config& config;
  std::atomic<unsigned>& snapshotRequest;
  PublishedFloat& flowRate;
  PublishedFloat& lastOverallFlow;
  SharedValue<bool>& emissionsAlarmArmed;
  SharedValue<bool>& emissionsImageFlag;
  std::string& storageRoot;
  std::weak_ptr<KRL::IVideoDevice> device;
  std::weak_ptr<drsCom> drs;
  std::weak_ptr<RawRecorder> rawRecorder;
  std::weak_ptr<FlowEstimationLogger> flowLogger;
  std::weak_ptr<SensorData> sensorData;
  std::weak_ptr<TCompData> tcompData;
  std::weak_ptr<SoMSensorData> somSensorData;
  std::weak_ptr<unsigned char> obHeatMapImage;
  std::weak_ptr<unsigned> safetyMap, emissionsMap, longTermEmissionsMap, badPixelsOverlay, hotSpotsMap;
  // The views copy the maps they draw under these guards. A writer that finds its map being
  // copied writes that frame's map to its own buffer in `unpublished`: its step goes on, the
  // views keep the map they have.
  std::weak_ptr<ViewMapGuards> viewMapGuards;
  std::weak_ptr<TARN::Event> startBITEvent, operationalEvent, criticalErrorEvent, warmupDoneEvent,
      lowThreatEvent, highThreatEvent, noThreatEvent, emissionsAlarmEvent, emissionsAccAlarmEvent,
      safetyEndedEvent, inhibitEvent, uninhibitEvent, emissionsImageEvent;

  // Geometry and timing.
  FrameConfig raw{};
  FrameConfig map{};
  unsigned mapPixels = 0;
  std::chrono::microseconds framePeriod{111111};
  std::chrono::seconds minNUCInterval{300};

  // Own events and triggers.
  std::shared_ptr<TARN::Event> irInitDone, irBitDone, nucDone, frameReady, safetyDetectionDone,
      emissionsDetectionDone, finalizeEmissions, badPixelsDue, nucRequest, frameProcessed, motionMaskDone;
  std::shared_ptr<TARN::AggregatedTrigger> safetyMapTrigger, emissionsAccTrigger;
  std::shared_ptr<TARN::PredicatedEvent> meteorologyDue;

  // Device maps (map bytes each) and the host copy of the out-band temperature map.
  std::shared_ptr<float> ibDetectionImage, obDetectionImage, ibTempMap, obTempMap, concentrationMap,
      safetyStrength;
  std::shared_ptr<unsigned> safetyGasMask, emissionsMask, validContrastMask, contrastMask;
  std::shared_ptr<float> emissionsStrength;
  std::shared_ptr<float> obTempHostCopy;
  std::shared_ptr<unsigned> motionMaskMap;
  std::shared_ptr<float> emissionsConcentration;
  std::shared_ptr<unsigned> badPixelsMask, hotSpotsMask, badPxlsMap;
  struct UnpublishedMaps {
    std::shared_ptr<unsigned char> heatMap;
    std::shared_ptr<unsigned> hotSpots, safety, emissions, badPixels;
  } unpublished;

  // Algorithm objects.
  std::shared_ptr<Algo::PreProcess> preProcess;
  std::shared_ptr<Algo::Detection> safetyDetection;
  std::shared_ptr<Algo::SafetyClassifier> safetyClassifier;
  std::shared_ptr<Algo::Detection> emissionsDetection;
  std::shared_ptr<Algo::EmissionsClassifier> emissionsClassifier;
  std::shared_ptr<Algo::Quantification> quantification;
  std::shared_ptr<Algo::Inhibition> inhibition;
  std::shared_ptr<Algo::PostProcess> postProcess;
  std::shared_ptr<Algo::MotionMask> motionMask;
  SharedValue<int> roiX{0};  // ROI centre in map coordinates, written by the inhibition object
  SharedValue<int> roiY{0};

  // Published values and request flags, shared with the Web-UI thread and the workers.
  bool resourcesReady = false;
  PublishedFloat roiTemperature{std::numeric_limits<float>::infinity()};
  PublishedFloat irFrameRate{0.0f};
  float probeValues[3] = {};  // frame thread only
  PublishedFloat overallFlow{0.0f};
  bool inhibited = false;  // frame thread only
  std::atomic<bool> roiRecordingActive{false};
  std::atomic<bool> hsMaskResetRequest{false};
  std::atomic<bool> hsMaskCreateRequest{false};
  std::atomic<bool> hsMaskResult{false};
  SharedValue<bool> emissionsDetectionReady{false};
  SharedValue<bool> overallAlarmPending{false};
  std::atomic<SteadyClock::time_point> lastNucTime{SteadyClock::time_point{}};
  std::atomic<SteadyClock::time_point> lastMeteorologyTime{SteadyClock::time_point{}};
  CyclicRecordsFile<TestPxlRecord> testPixelLog;

  // The number of the frame each group of maps was last written for (0: none yet). A worker
  // that joins several groups uses them only when they carry one number.
  struct FrameStamps {
    std::atomic<std::uint32_t> detection{0};          // ib/obDetectionImage (frame loop)
    std::atomic<std::uint32_t> quantified{0};         // concentrationMap, contrast masks (frame loop)
    std::atomic<std::uint32_t> safetyMask{0};         // safetyStrength, safetyGasMask
    std::atomic<std::uint32_t> emissionsStrength{0};  // emissionsStrength, emissionsDetectionReady
    std::atomic<std::uint32_t> motionMask{0};         // motionMaskMap
  } stamps;
  std::uint32_t lastFrame = 0;  // frame thread only; counts over the subsystem's life

  // The same groups, each held by its readers while they read it and by its producer while
  // it writes it. Nobody waits: a producer that finds a reader drops its step, a reader that
  // finds a producer skips its run; a group's number is read and written under its hold.
  struct MapGuards {
    IR::MapGuard detection{"detection images"};
    IR::MapGuard quantified{"concentration and contrast maps"};
    IR::MapGuard safetyMask{"safety gas mask"};
    IR::MapGuard emissionsStrength{"emissions strength"};
    IR::MapGuard motionMask{"motion mask"};
    IR::MapGuard badPixels{"bad-pixels map"};  // badPxlsMap, read by the motion mask and emissions
    IR::MapGuard obTempHostCopy{"host copy of the out-band temperature map"};  // and the meteorology record
  } guards;

  // The holds of one step: every group it reads, and the group it writes if any. All are
  // taken or none; they last until the object goes or release() is called.
  class StepHolds {
  public:
    explicit operator bool() const { return _taken; }
    void release() {
      for (auto& h : _holds) h.release();
      _taken = false;
    }

  private:
    friend struct IRContext;
    std::array<IR::MapGuard::Hold, 4> _holds;
    bool _taken = false;
  };
  static StepHolds hold(std::initializer_list<IR::MapGuard*> reads, IR::MapGuard* write = nullptr);

  // The frame loop has written the detection images of a new frame: numbers it, starts both
  // map triggers afresh and returns its number. Every done event of this frame comes after
  // this call; one of an earlier frame whose set never completed must not pair with them.
  std::uint32_t detectionImagesReady();
  // True when every group given carries the same frame number.
  static bool sameFrame(std::initializer_list<std::uint32_t> frames);

  // Fires a main-machine or own event when it still exists.
  static void fire(std::weak_ptr<TARN::Event> const& event) {
    if (auto e = event.lock()) e->fire();
  }
  // Logs a failure that stops the IR side at ERROR and raises the critical error.
  void critical(char const* message) const;
};

}  // namespace Quelda::SM
