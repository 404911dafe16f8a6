// A Web-UI server on the socket's real path inside the test's private /tmp, with fakes
// behind every interface and the test host as the owner of its critical-error event.
#pragma once

#include <memory>
#include <string>

#include "quelda/main_sm/webui/WebUIServer.hpp"
#include "quelda/test/QueldaSM.hpp"
#include "webui_test_support.hpp"
#include "wren/psoc_com.h"

namespace webui_tests {

using Quelda::SM::QueldaSM;
using Quelda::SM::QueldaSMStates::WebUIServer;

// A test sets the fakes, `gone` and `snapshot` first and calls start() last, because start() reads
// them once, while it builds the server. The fixture owns the fakes through shared_ptrs and passes
// the server weak_ptrs, so the test decides whether a target can still be reached.
class ServerFixture : public ::testing::Test {
protected:
  void SetUp() override {
    REQUIRE_PRIVATE_TMP();
    sensors->tAmb = 12.25f;
    sensors->relativeHumidity = 55.5f;
    som->zone0 = 40.5f;
    som->zone1 = 41.5f;
    som->zone2 = 42.5f;
    ir->roiRecording = true;
  }
  // The server is null when a test ends before start(). Otherwise it leaves its state and is
  // destroyed here, while the fakes, the log and the host still exist.
  void TearDown() override {
    if (server) server->exit();
    server.reset();
  }

  template <typename T>
  std::weak_ptr<T> target(std::shared_ptr<T> const& p) const {
    // An empty weak_ptr locks to null just like one whose object has died, so the fakes can stay
    // alive and be inspected while the server finds its targets expired.
    return gone ? std::weak_ptr<T>() : std::weak_ptr<T>(p);
  }

  // Builds the server (targets expired when `gone`) and enters its state.
  void start() {
    // The interface is named where a fake stands behind it, since deduction would give a weak_ptr
    // to the fake's own type.
    server = std::make_shared<WebUIServer>(
        QueldaSM::key(), target(sensors), target(som), target<Quelda::DataEx::IInhibitionROI>(ir),
        target<Quelda::DataEx::IRange>(ir), target<Quelda::DataEx::IRotVis180>(ir),
        target<Quelda::DataEx::IRotVis180>(vis), target<Quelda::DataEx::IAlarmDelay>(services),
        target<Quelda::DataEx::IFrameRate>(ir), target<Quelda::DataEx::IFrameRate>(vis),
        target<Quelda::DataEx::IHSThresh>(ir), target<Quelda::DataEx::ILayersEnable>(vis),
        target<Quelda::DataEx::IInhibitionTest>(ir), target<Quelda::DataEx::IEmissionsAcc>(ir),
        target<Quelda::DataEx::IRawRecorder>(services), target<Quelda::DataEx::IMovementMask>(ir),
        target<Quelda::DataEx::ISnapshot>(snapshot ? snapshot : services),
        target<Quelda::DataEx::IToggleIR>(vis), target<Quelda::DataEx::IWarmupOverride>(ir),
        target<Quelda::DataEx::IFATrigger>(ir), target<Quelda::DataEx::IHSMask>(ir),
        target<Quelda::DataEx::ISafetyParams>(ir), target<Quelda::DataEx::IWSOverride>(services), calibPath,
        target(board), host.criticalErrorEvent);
    server->entry();
  }

  std::string const path = WebUIServer::kSocketPath;
  LogCapture log;
  // Declared before the fakes, because their initialisers take it.
  CallLog calls;
  QueldaSM host;
  std::shared_ptr<FakeIR> ir = std::make_shared<FakeIR>(calls);
  std::shared_ptr<FakeVIS> vis = std::make_shared<FakeVIS>(calls);
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>(calls);
  std::shared_ptr<Quelda::DataEx::ISnapshot> snapshot;  // the fake services' when empty
  std::shared_ptr<Quelda::SensorData> sensors = std::make_shared<Quelda::SensorData>();
  std::shared_ptr<Quelda::SoMSensorData> som = std::make_shared<Quelda::SoMSensorData>();
  // Left null here, so the server gets an expired pointer for it even when `gone` is false.
  std::shared_ptr<tq52pSocCom> board;
  std::string calibPath = "/tmp/sensors_calib.bin";
  bool gone = false;
  std::shared_ptr<WebUIServer> server;
};

}  // namespace webui_tests
