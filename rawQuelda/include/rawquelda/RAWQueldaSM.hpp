// rawQuelda's main machine: the whole start-up in its constructor, the menu and the three
// sub-machines as regions, the Finishing state that lets main end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <string>

#include "kestrel/drs_com.h"
#include "rawquelda/RawRecorder.hpp"
#include "rawquelda/Records.hpp"
#include "reel/video_device.hpp"
#include "tarn/tarn.hpp"
#include "wren/psoc_com.h"

namespace TVX::SM {

class RAWQueldaSM : public TARN::IStateMachine {
public:
  // Device paths and the SD card's block device.
  static constexpr char const* kMountTable = "/proc/mounts";
  static constexpr char const* kSdCardDevice = "/dev/mmcblk1p1";
  static constexpr char const* kBoardLine = "/dev/ttyTHS0";
  static constexpr char const* kCoreLine = "/dev/ttyTHS2";
  static constexpr unsigned long long kHeaderWord = 0xAA55;

  // Performs the whole start-up; on a failure the machine stays not assembled.
  RAWQueldaSM(int argc, char** argv, std::condition_variable& exitCv, bool& exitFlag);
  ~RAWQueldaSM() override;
  std::weak_ptr<TARN::State> getRootState() override;

  bool isAssembled() const { return assembled; }

  // The mount table still has the SD card's device mounted on `dir` (given ending in "/").
  static bool cardMountedAt(std::string const& dir);

private:
  friend class RAWQueldaSMProbe;  // tests look inside
  bool startUp(std::condition_variable& exitCv, bool& exitFlag);

  std::string sdCardPath;
  std::shared_ptr<TCompData> tCompData;
  std::shared_ptr<SensorData> sensorData;
  std::shared_ptr<SoMSensorData> somSensorData;
  FrameConfig visConfig{960, 540, 960, 0};
  FrameConfig irConfig{320, 240, 320, 0};
  std::shared_ptr<KRL::IVideoDevice> irDevice;
  bool irDeviceStarted = false;
  std::shared_ptr<KRL::IVideoDevice> visDevice;
  bool visDeviceStarted = false;
  std::shared_ptr<tq52pSocCom> pSocCom;
  bool pSocConnected = false;
  std::shared_ptr<drsCom> drs;
  bool drsConnected = false;
  std::shared_ptr<RawRecorder> rawRecorder;
  std::shared_ptr<TARN::Event> errorEvent;
  std::shared_ptr<TARN::Event> initDoneEvent;
  std::shared_ptr<TARN::Event> startEvent;
  std::shared_ptr<TARN::Event> finishEvent;
  std::shared_ptr<TARN::Event> backToMenuEvent;
  std::shared_ptr<TARN::Event> newRecordingEvent;
  std::shared_ptr<TARN::Event> informationEvent;
  std::shared_ptr<TARN::Event> setupEvent;
  std::shared_ptr<TARN::Event> snapshotModeEvent;
  std::shared_ptr<TARN::Event> versionEvent;
  std::shared_ptr<TARN::AggregatedTrigger> initTrigger;
  std::atomic<unsigned> snapshotFlag{0};
  bool assembled = false;
};

}  // namespace TVX::SM
