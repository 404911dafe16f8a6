// The main machine's "WebUIServer" state: serves the Web UI's requests on a local Unix
// socket, one connection at a time, on a worker that runs while the state is active.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "quelda/core/DataExchange.hpp"
#include "quelda/core/Records.hpp"
#include "quelda/main_sm/webui/WebUIRequestHandler.hpp"
#include "tarn/pass_key.hpp"
#include "tarn/state.hpp"
#include "tarn/trigger.hpp"

class tq52pSocCom;

namespace Quelda::SM {

class QueldaSM;

namespace QueldaSMStates {

// The socket is made while the machine is built: a stale socket of this user at the path is
// replaced, anything else there is left alone (and the server stays unusable). It belongs
// to this user and the group "www-data" with mode 0660, and every connection's peer must be
// root or in that group. A request must arrive whole within kReceiveTimeout; replies never
// raise SIGPIPE. The worker checks its run flag at least every kPollPeriod, so leaving the
// state waits at most that long plus the request being served.
class WebUIServer : public TARN::CompositeState {
public:
  static constexpr char const* kSocketPath = "/tmp/server.sock";
  static constexpr char const* kGroup = "www-data";
  static constexpr mode_t kSocketMode = 0660;
  static constexpr std::chrono::milliseconds kPollPeriod{100};
  static constexpr std::chrono::milliseconds kReceiveTimeout{1000};

  WebUIServer(PassKey<QueldaSM>, std::weak_ptr<SensorData> sensorData,
              std::weak_ptr<SoMSensorData> somSensorData, std::weak_ptr<DataEx::IInhibitionROI> inhibitionROI,
              std::weak_ptr<DataEx::IRange> range, std::weak_ptr<DataEx::IRotVis180> irRotVis,
              std::weak_ptr<DataEx::IRotVis180> visRotVis, std::weak_ptr<DataEx::IAlarmDelay> alarmDelay,
              std::weak_ptr<DataEx::IFrameRate> irFrameRate, std::weak_ptr<DataEx::IFrameRate> visFrameRate,
              std::weak_ptr<DataEx::IHSThresh> hsThresh, std::weak_ptr<DataEx::ILayersEnable> layersEnable,
              std::weak_ptr<DataEx::IInhibitionTest> inhibitionTest,
              std::weak_ptr<DataEx::IEmissionsAcc> emissionsAcc,
              std::weak_ptr<DataEx::IRawRecorder> rawRecorder,
              std::weak_ptr<DataEx::IMovementMask> movementMask, std::weak_ptr<DataEx::ISnapshot> snapshot,
              std::weak_ptr<DataEx::IToggleIR> toggleIR,
              std::weak_ptr<DataEx::IWarmupOverride> warmupOverride,
              std::weak_ptr<DataEx::IFATrigger> faTrigger, std::weak_ptr<DataEx::IHSMask> hsMask,
              std::weak_ptr<DataEx::ISafetyParams> safetyParams,
              std::weak_ptr<DataEx::IWSOverride> wsOverride, std::string sensorsCalibPath,
              std::weak_ptr<tq52pSocCom> board, std::weak_ptr<TARN::Event> criticalErrorEvent);
  ~WebUIServer() override;

  WebUIServer(WebUIServer const&) = delete;
  WebUIServer& operator=(WebUIServer const&) = delete;

  // Starts the worker unless it runs already.
  void entry() override;
  // Stops and joins the worker.
  void exit() override;

  bool isListening() const { return _listening; }

private:
  void openSocket();
  void work();
  void serveConnection(int connection);
  bool peerAllowed(int connection) const;

  WebUIRequestHandler _handler;
  std::weak_ptr<TARN::Event> _criticalErrorEvent;
  gid_t _group = static_cast<gid_t>(-1);  // "www-data" once found
  int _socket = -1;
  bool _bound = false;  // the path is this server's socket, to be removed with it
  bool _listening = false;

  std::mutex _mutex;  // guards _worker between entry() and exit(); the worker never takes it
  std::thread _worker;
  std::atomic<bool> _run{false};
};

}  // namespace QueldaSMStates
}  // namespace Quelda::SM
