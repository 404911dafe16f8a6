// rawQuelda's visible-camera sub-machine: streams the camera on port 8554, hands every frame
// to the recorder and takes the visible half of a snapshot.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "rawquelda/LoopState.hpp"
#include "rawquelda/RawRecorder.hpp"
#include "rawquelda/Records.hpp"
#include "rawquelda/SubMachine.hpp"
#include "reel/video_device.hpp"
#include "spout/spout.hpp"
#include "tarn/tarn.hpp"

namespace TVX::SM {

class RAWQueldaSM;
class VISSubsystem;

namespace VISSubsysStates {

class Init : public TARN::CompositeState {
public:
  Init(PassKey<VISSubsystem>&, bool const& resourcesReady, FrameConfig const& config,
       std::weak_ptr<KRL::IVideoDevice> device, std::weak_ptr<Spout> stream, std::chrono::microseconds& period,
       std::weak_ptr<TARN::Event> initDoneEvent, std::weak_ptr<TARN::Event> errorEvent);
  void entry() override;
  void exit() override;

private:
  bool const& resourcesReady;
  FrameConfig const config;
  std::weak_ptr<KRL::IVideoDevice> device;
  std::weak_ptr<Spout> stream;
  std::chrono::microseconds& period;
  std::weak_ptr<TARN::Event> initDoneEvent;
  std::weak_ptr<TARN::Event> errorEvent;
};

class Active : public LoopState {
public:
  Active(PassKey<VISSubsystem>&, std::weak_ptr<KRL::IVideoDevice> device, std::weak_ptr<Spout> stream,
         std::weak_ptr<RawRecorder> rawRecorder, FrameConfig const& config, std::chrono::microseconds& period,
         std::atomic<unsigned>& snapshotFlag, std::weak_ptr<TARN::Event> errorEvent);
  ~Active() override;

private:
  void loop() override;
  std::weak_ptr<KRL::IVideoDevice> device;
  std::weak_ptr<Spout> stream;
  std::weak_ptr<RawRecorder> rawRecorder;
  FrameConfig const config;
  std::chrono::microseconds& period;
  std::atomic<unsigned>& snapshotFlag;
  std::weak_ptr<TARN::Event> errorEvent;
};

}  // namespace VISSubsysStates

class VISSubsystem : public SubMachine {
public:
  VISSubsystem(PassKey<RAWQueldaSM>&, std::weak_ptr<KRL::IVideoDevice> device, FrameConfig config,
               std::weak_ptr<RawRecorder> rawRecorder, std::atomic<unsigned>& snapshotFlag,
               std::weak_ptr<TARN::Event> startEvent, std::weak_ptr<TARN::Event> errorEvent);
  ~VISSubsystem() override;
  std::weak_ptr<TARN::Event> getInitDoneEvent() const { return initDoneEvent; }

  static constexpr unsigned kStreamBitrate = 860000;
  static constexpr int kStreamPort = 8554;
  // Bytes of one UYVY frame of `config`: the loop's copy and the stream's frame.
  static unsigned frameBytes(FrameConfig const& config) { return config.width * config.height * 2; }

private:
  std::shared_ptr<TARN::Event> initDoneEvent;
  FrameConfig frameConfig;
  std::weak_ptr<KRL::IVideoDevice> device;
  std::shared_ptr<Spout> stream;
  bool resourcesReady = false;
  std::chrono::microseconds period{0};
};

}  // namespace TVX::SM
