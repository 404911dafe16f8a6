// rawQuelda's IR sub-machine: camera-core set-up, the frame loop that streams the heat map on
// port 9554 and feeds the recorder, and the NUC run that opens a recording.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "kestrel/drs_com.h"
#include "rawquelda/HeatMap.hpp"
#include "rawquelda/LoopState.hpp"
#include "rawquelda/RawRecorder.hpp"
#include "rawquelda/Records.hpp"
#include "rawquelda/SubMachine.hpp"
#include "reel/video_device.hpp"
#include "spout/spout.hpp"
#include "tarn/tarn.hpp"

namespace TVX::SM {

// Runs the thermal camera side as a state machine: Init readies camera, core and stream, Video
// takes frames on its own thread, and NUC works beside that loop through shared atomics.
// IRSubsystem owns the events, heat map and stream, while the states hold weak pointers and must
// lock them before use. The frame period, the NUC fields and the ready flag reach the states as
// plain references, so their targets must outlive the states.
class RAWQueldaSM;
class IRSubsystem;

// What the NUC state and the frame loop share: written by one, read by the other.
struct NucControl {
  // Each field is atomic by itself, but the three do not change as one. With the default ordering,
  // a reader that sees the flag set also sees counters stored before it, so the order of the
  // writes matters.
  std::atomic<bool> nucActive{false};
  std::atomic<unsigned> skipFrames{0};
  std::atomic<unsigned> nucFrames{0};
};

namespace IRSubsysStates {

class Init : public TARN::CompositeState {
public:
  Init(PassKey<IRSubsystem>&, bool const& resourcesReady, FrameConfig const& config,
       std::weak_ptr<KRL::IVideoDevice> device, std::weak_ptr<drsCom> drs, std::weak_ptr<Spout> stream,
       std::chrono::microseconds& period, std::weak_ptr<TARN::Event> initDoneEvent,
       std::weak_ptr<TARN::Event> errorEvent);
  void entry() override;
  void exit() override;

private:
  bool fail(char const* message, int code);
  // A reference, not a copy: the state sees the value at the time it reads it, not the one at
  // construction.
  bool const& resourcesReady;
  FrameConfig const config;
  std::weak_ptr<KRL::IVideoDevice> device;
  std::weak_ptr<drsCom> drs;
  std::weak_ptr<Spout> stream;
  std::chrono::microseconds& period;
  std::weak_ptr<TARN::Event> initDoneEvent;
  std::weak_ptr<TARN::Event> errorEvent;
};

class Video : public LoopState {
public:
  Video(PassKey<IRSubsystem>&, std::weak_ptr<KRL::IVideoDevice> device, std::weak_ptr<Spout> stream,
        std::weak_ptr<Algo::HeatMap> heatMap, std::weak_ptr<RawRecorder> rawRecorder, FrameConfig const& config,
        std::weak_ptr<SensorData> sensorData, std::weak_ptr<TCompData> tCompData,
        std::chrono::microseconds& period, std::atomic<unsigned>& snapshotFlag, NucControl& nuc,
        std::weak_ptr<TARN::Event> nucDoneEvent, std::weak_ptr<TARN::Event> errorEvent);
  // Must stop the loop here: the worker sits in the base class and would otherwise outlive the
  // members that loop() uses.
  ~Video() override;

private:
  void loop() override;
  std::weak_ptr<KRL::IVideoDevice> device;
  std::weak_ptr<Spout> stream;
  std::weak_ptr<Algo::HeatMap> heatMap;
  std::weak_ptr<RawRecorder> rawRecorder;
  FrameConfig const config;
  std::weak_ptr<SensorData> sensorData;
  std::weak_ptr<TCompData> tCompData;
  std::chrono::microseconds& period;
  std::atomic<unsigned>& snapshotFlag;
  NucControl& nuc;
  std::weak_ptr<TARN::Event> nucDoneEvent;
  std::weak_ptr<TARN::Event> errorEvent;
};

// Receives no done event: that one goes to Video, so the end of a run is reported from the frame
// loop.
class NUC : public TARN::CompositeState {
public:
  NUC(PassKey<IRSubsystem>&, std::weak_ptr<drsCom> drs, std::weak_ptr<Algo::HeatMap> heatMap, NucControl& nuc,
      std::weak_ptr<TARN::Event> errorEvent);
  void entry() override;
  void exit() override;

private:
  std::weak_ptr<drsCom> drs;
  std::weak_ptr<Algo::HeatMap> heatMap;
  NucControl& nuc;
  std::weak_ptr<TARN::Event> errorEvent;
};

}  // namespace IRSubsysStates

class IRSubsystem : public SubMachine {
public:
  IRSubsystem(PassKey<RAWQueldaSM>&, std::weak_ptr<KRL::IVideoDevice> device, FrameConfig config,
              std::weak_ptr<drsCom> drs, std::weak_ptr<RawRecorder> rawRecorder,
              std::weak_ptr<SensorData> sensorData, std::weak_ptr<TCompData> tCompData,
              std::atomic<unsigned>& snapshotFlag, std::weak_ptr<TARN::Event> startEvent,
              std::weak_ptr<TARN::Event> errorEvent);
  ~IRSubsystem() override;

  std::weak_ptr<TARN::Event> getInitDoneEvent() const { return initDoneEvent; }
  std::weak_ptr<TARN::Event> getNucRequestEvent() const { return nucRequestEvent; }

  // Frames taken in one NUC run, and frames left out of the recording around it.
  static constexpr unsigned kNucFrames = 18;
  static constexpr unsigned kSkippedFrames = 2;
  static constexpr unsigned kStreamBitrate = 860000;
  // At this rate the 18 frames of a NUC run take about two seconds, and the bitrate leaves 860000
  // / 9, about 95,500, for each frame.
  static constexpr unsigned kStreamFps = 9;
  static constexpr int kStreamPort = 9554;

private:
  std::shared_ptr<TARN::Event> initDoneEvent;
  std::shared_ptr<TARN::Event> nucRequestEvent;
  // Has no getter, unlike the two events above, so it stays between this machine's own states.
  std::shared_ptr<TARN::Event> nucDoneEvent;
  FrameConfig frameConfig;
  std::weak_ptr<KRL::IVideoDevice> device;
  std::shared_ptr<Algo::HeatMap> heatMap;
  std::shared_ptr<Spout> stream;
  std::chrono::microseconds period{0};
  NucControl nuc;
  bool resourcesReady = false;
};

}  // namespace TVX::SM
