// The IR sub-machine: thermal-core set-up, built-in test, warm-up, shutter calibration and
// the per-frame detection pipeline, as a region of the main machine.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quelda/core/Config.hpp"
#include "quelda/core/DataExchange.hpp"
#include "quelda/core/FrameConfig.hpp"
#include "quelda/core/MapGuard.hpp"
#include "quelda/core/Records.hpp"
#include "quelda/core/SharedValue.hpp"
#include "tarn/pass_key.hpp"
#include "tarn/tarn.hpp"

class drsCom;
namespace KRL {
class IVideoDevice;
}
namespace Quelda {
class RawRecorder;
class FlowEstimationLogger;
}  // namespace Quelda

namespace Quelda::SM {

class QueldaSM;
struct IRContext;
struct IRSubsystemProbe;  // tests' view of the tree

class IRSubsystem : public TARN::IStateMachine,
                    public DataEx::IInhibitionROI,
                    public DataEx::IRange,
                    public DataEx::IRotVis180,
                    public DataEx::IFrameRate,
                    public DataEx::IHSThresh,
                    public DataEx::IInhibitionTest,
                    public DataEx::IEmissionsAcc,
                    public DataEx::IMovementMask,
                    public DataEx::IWarmupOverride,
                    public DataEx::IFATrigger,
                    public DataEx::IHSMask,
                    public DataEx::ISafetyParams {
public:
  using EventRef = std::weak_ptr<TARN::Event>;

  IRSubsystem(PassKey<QueldaSM> key, std::weak_ptr<KRL::IVideoDevice> device, FrameConfig irRaw,
              std::weak_ptr<drsCom> drs, std::weak_ptr<RawRecorder> rawRecorder,
              std::weak_ptr<FlowEstimationLogger> flowLogger, std::weak_ptr<SensorData> sensorData,
              std::weak_ptr<TCompData> tcompData, std::weak_ptr<SoMSensorData> somSensorData,
              std::weak_ptr<unsigned char> obHeatMapImage, std::weak_ptr<unsigned> safetyMap,
              std::weak_ptr<unsigned> emissionsMap, std::weak_ptr<unsigned> longTermEmissionsMap,
              PublishedFloat& flowRate, PublishedFloat& lastOverallFlow,
              std::weak_ptr<unsigned> badPixelsOverlay, std::weak_ptr<unsigned> hotSpotsMap,
              std::weak_ptr<ViewMapGuards> viewMapGuards,
              EventRef startBITEvent, EventRef operationalEvent, EventRef criticalErrorEvent,
              EventRef warmupDoneEvent, EventRef lowThreatEvent, EventRef highThreatEvent,
              EventRef noThreatEvent, EventRef emissionsAlarmEvent, EventRef emissionsAccAlarmEvent,
              SharedValue<bool>& emissionsAlarmArmed, SharedValue<bool>& emissionsImageFlag,
              EventRef safetyEndedEvent, EventRef inhibitEvent, EventRef uninhibitEvent,
              EventRef emissionsImageEvent, Config& config, std::atomic<unsigned>& snapshotRequest,
              std::chrono::microseconds framePeriod, std::string& storageRoot);
  ~IRSubsystem() override;
  IRSubsystem(IRSubsystem const&) = delete;
  IRSubsystem& operator=(IRSubsystem const&) = delete;

  std::weak_ptr<TARN::State> getRootState() override;

  // Read by the main machine once the constructor has returned.
  std::shared_ptr<TARN::Event> irInitDone;
  std::shared_ptr<TARN::Event> irBitDone;

  // Data exchange (Web-UI thread). The measurements wait a bounded time and answer NaN
  // when none came; the setters return false for a refused value or a missing object.
  float getTemp() override;
  bool setCenterCoord(unsigned x, unsigned y) override;
  bool setInhibitROIRecordingStatus(unsigned status) override;
  bool isInhibitROIRecordingActive() override;
  // Only finite, positive working distances (metres).
  bool setRange(float range) override;
  bool setRotVis(bool rotate) override;
  float getFrameRate() override;
  bool setHSThresh(float celsius) override;
  bool setInhibitTestingStatus(bool on) override;
  bool setEmissionsAccDuration(unsigned minutes) override;
  bool setMovementMaskStatus(bool on) override;
  // Sensitivities 0 to 3.
  bool setMotionMaskSensitivity(unsigned sensitivity) override;
  bool warmupOverride() override;
  // Types 0 (off), 1 (momentary flow) and 2 (overall flow).
  bool setFATrigger(unsigned type, float threshold, unsigned duration) override;
  bool maskFileDeleted() override;
  bool generateNewHSMask() override;
  bool setSafetyParams(float a, float b, unsigned c, unsigned d) override;

private:
  friend struct IRSubsystemProbe;
  struct TransitionRow {
    std::string name, source, target;
  };
  // Makes one transition of the table and remembers its row.
  void makeTransition(std::string const& source, std::string const& target,
                      std::weak_ptr<TARN::Trigger> trigger, std::string const& name,
                      std::function<void()> action = nullptr);

  std::shared_ptr<IRContext> _context;
  std::vector<TransitionRow> _rows;
};

}  // namespace Quelda::SM
