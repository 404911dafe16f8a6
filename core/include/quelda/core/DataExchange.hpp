// The data-exchange interfaces through which the Web-UI server reads measurements and
// changes settings of the subsystems that own them. Setters return true when the value was
// accepted and applied. Callers hold a std::weak_ptr and lock it for each call.
#pragma once

namespace Quelda::DataEx {

class IInhibitionROI {
public:
  virtual ~IInhibitionROI() = default;
  // The ROI temperature; NaN when none was measured within the wait bound.
  virtual float getTemp() = 0;
  virtual bool setCenterCoord(unsigned x, unsigned y) = 0;
  virtual bool setInhibitROIRecordingStatus(unsigned status) = 0;
  virtual bool isInhibitROIRecordingActive() = 0;
};

class IRange {
public:
  virtual ~IRange() = default;
  virtual bool setRange(float range) = 0;
};

class IRotVis180 {
public:
  virtual ~IRotVis180() = default;
  virtual bool setRotVis(bool rotate) = 0;
};

class IFrameRate {
public:
  virtual ~IFrameRate() = default;
  // Frames per second; NaN when none was measured within the wait bound.
  virtual float getFrameRate() = 0;
};

class IHSThresh {
public:
  virtual ~IHSThresh() = default;
  virtual bool setHSThresh(float celsius) = 0;
};

class IInhibitionTest {
public:
  virtual ~IInhibitionTest() = default;
  virtual bool setInhibitTestingStatus(bool on) = 0;
};

class IEmissionsAcc {
public:
  virtual ~IEmissionsAcc() = default;
  virtual bool setEmissionsAccDuration(unsigned minutes) = 0;
};

class IMovementMask {
public:
  virtual ~IMovementMask() = default;
  virtual bool setMovementMaskStatus(bool on) = 0;
  virtual bool setMotionMaskSensitivity(unsigned sensitivity) = 0;
};

class IWarmupOverride {
public:
  virtual ~IWarmupOverride() = default;
  virtual bool warmupOverride() = 0;
};

class IFATrigger {
public:
  virtual ~IFATrigger() = default;
  virtual bool setFATrigger(unsigned type, float threshold, unsigned duration) = 0;
};

class IHSMask {
public:
  virtual ~IHSMask() = default;
  virtual bool maskFileDeleted() = 0;
  virtual bool generateNewHSMask() = 0;
};

class ISafetyParams {
public:
  virtual ~ISafetyParams() = default;
  virtual bool setSafetyParams(float a, float b, unsigned c, unsigned d) = 0;
};

class ILayersEnable {
public:
  virtual ~ILayersEnable() = default;
  virtual bool setBMEnable(bool on) = 0;
  virtual bool setHSOverlayEnable(bool on) = 0;
  virtual bool setShowEmissionsEnable(bool on) = 0;
};

class IToggleIR {
public:
  virtual ~IToggleIR() = default;
  virtual bool toggleIROverride() = 0;
};

class IRawRecorder {
public:
  virtual ~IRawRecorder() = default;
  virtual bool startRecording() = 0;
  virtual bool stopRecording() = 0;
  virtual bool isActiveRecording() = 0;
};

class IAlarmDelay {
public:
  virtual ~IAlarmDelay() = default;
  virtual bool setDelay(unsigned seconds) = 0;
};

class ISnapshot {
public:
  virtual ~ISnapshot() = default;
  virtual bool takeSnap() = 0;
};

class IWSOverride {
public:
  virtual ~IWSOverride() = default;
  virtual bool triggerWSOverride(float value) = 0;
};

}  // namespace Quelda::DataEx
