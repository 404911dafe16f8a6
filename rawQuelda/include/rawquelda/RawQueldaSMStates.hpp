// The main machine's own states: Init, Finishing and the console screens of the menu.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "quelda/core/LoopThread.hpp"
#include "rawquelda/RawRecorder.hpp"
#include "rawquelda/Records.hpp"
#include "tarn/tarn.hpp"
#include "wren/psoc_com.h"

namespace TVX::SM {

// Gives the operator a set of console screens that lead from one to another by firing events, plus
// a first and a last state for the machine. Screens that wait for typed answers run their dialogue
// on a worker thread; the others have only entry and exit. The states own neither the events nor
// the recorder, board link and readings they use: they hold weak pointers, so each use needs a
// lock that can come back empty.
class RAWQueldaSM;

namespace RawQueldaSMStates {

using EventRef = std::weak_ptr<TARN::Event>;

class Init : public TARN::CompositeState {
public:
  Init(PassKey<RAWQueldaSM>&, EventRef initDoneEvent, EventRef errorEvent);
  void entry() override;
  void exit() override;

private:
  EventRef initDoneEvent;
  EventRef errorEvent;
};

class Finishing : public TARN::CompositeState {
public:
  Finishing(PassKey<RAWQueldaSM>&, std::condition_variable& exitCv, bool& exitFlag);
  void entry() override;
  void exit() override;

private:
  std::condition_variable& exitCv;
  // The flag carries the message, not the notification: a wait can wake by itself, and a notify
  // sent before main waits is lost. It is changed under cvar_m, which is not passed in here.
  bool& exitFlag;
};

// Remembers that a sub-system has failed: its frame loops have stopped for good.
class FailureWatch : public TARN::ITriggerable {
public:
  // A latch: nothing in this class clears it, so a failure stays known when a screen is left and
  // entered again.
  void trigger(std::weak_ptr<TARN::Trigger>) override { fired = true; }
  bool failed() const { return fired; }

private:
  std::atomic<bool> fired{false};
};

// A screen whose dialogue runs on a thread of its own, from entry until it ends by itself
// or the state is left.
class DialogueState : public TARN::CompositeState {
public:
  ~DialogueState() override;

protected:
  // The thread calls a virtual method through `this`, so the object must be fully built before
  // this runs and must stay whole until the worker has stopped.
  void startDialogue(char const* name) {
    worker.start(name, [this] { dialogue(); });
  }
  // Belongs in the destructor of each derived screen as well as in its exit: by the time the base
  // destructor runs, the derived members and the dialogue() override are already gone.
  void stopDialogue() { worker.stop(); }
  // Fits the predicate that the Console reads take, so stopping the worker also ends a read that
  // is waiting for input.
  bool keepGoing() const { return worker.running(); }
  virtual void dialogue() = 0;

private:
  Quelda::LoopThread worker;
};

class MainMenu : public DialogueState {
public:
  MainMenu(PassKey<RAWQueldaSM>&, EventRef newRecordingEvent, EventRef informationEvent, EventRef setupEvent,
           EventRef snapshotModeEvent, EventRef versionEvent, EventRef finishEvent, EventRef errorEvent);
  ~MainMenu() override;
  void entry() override;
  void exit() override;

private:
  void dialogue() override;
  EventRef newRecordingEvent, informationEvent, setupEvent, snapshotModeEvent, versionEvent, finishEvent,
      errorEvent;
};

class SetRecording : public DialogueState {
public:
  SetRecording(PassKey<RAWQueldaSM>&, std::weak_ptr<RawRecorder> rawRecorder, EventRef backToMenuEvent,
               EventRef nucRequestEvent, EventRef errorEvent);
  ~SetRecording() override;
  void entry() override;
  void exit() override;

private:
  void dialogue() override;
  std::weak_ptr<RawRecorder> rawRecorder;
  // A recording started with `nuc` takes no IR frames until the first NUC frame arrives, so it
  // depends on a NUC run being requested.
  EventRef backToMenuEvent, nucRequestEvent, errorEvent;
  std::shared_ptr<FailureWatch> failure = std::make_shared<FailureWatch>();
};

class Registration : public DialogueState {
public:
  Registration(PassKey<RAWQueldaSM>&, std::weak_ptr<RawRecorder> rawRecorder, std::atomic<unsigned>& snapshotFlag,
               EventRef backToMenuEvent, EventRef errorEvent);
  ~Registration() override;
  void entry() override;
  void exit() override;

private:
  void dialogue() override;
  std::weak_ptr<RawRecorder> rawRecorder;
  // Shared with the frame loops by reference. The snapshot folders must be prepared before frames
  // are requested through it, because the frame threads write their halves straight into them.
  std::atomic<unsigned>& snapshotFlag;
  EventRef backToMenuEvent, errorEvent;
  std::shared_ptr<FailureWatch> failure = std::make_shared<FailureWatch>();
};

class Setup : public TARN::CompositeState {
public:
  Setup(PassKey<RAWQueldaSM>&, std::weak_ptr<tq52pSocCom> pSocCom, EventRef backToMenuEvent, EventRef errorEvent);
  void entry() override;
  void exit() override;

private:
  std::weak_ptr<tq52pSocCom> pSocCom;
  EventRef backToMenuEvent, errorEvent;
};

class Information : public TARN::CompositeState {
public:
  Information(PassKey<RAWQueldaSM>&, std::weak_ptr<tq52pSocCom> pSocCom, std::weak_ptr<TCompData> tCompData,
              std::weak_ptr<SensorData> sensorData, std::weak_ptr<SoMSensorData> somSensorData,
              EventRef backToMenuEvent, EventRef errorEvent);
  void entry() override;
  void exit() override;

private:
  std::weak_ptr<tq52pSocCom> pSocCom;
  std::weak_ptr<TCompData> tCompData;
  // Readings are NaN until measured and again after a failed read. NaN compares false with every
  // number, so a range check alone does not single it out.
  std::weak_ptr<SensorData> sensorData;
  std::weak_ptr<SoMSensorData> somSensorData;
  EventRef backToMenuEvent, errorEvent;
};

class Version : public TARN::CompositeState {
public:
  Version(PassKey<RAWQueldaSM>&, EventRef backToMenuEvent, EventRef errorEvent);
  void entry() override;
  void exit() override;

private:
  EventRef backToMenuEvent, errorEvent;
};

}  // namespace RawQueldaSMStates
}  // namespace TVX::SM
