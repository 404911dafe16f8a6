// Serves one Web-UI request: parses its bytes, checks its values, calls the data-exchange
// interface that owns the field and builds the reply bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quelda/core/DataExchange.hpp"
#include "quelda/core/Records.hpp"
#include "quelda/main_sm/webui/WebUIProtocol.hpp"

class tq52pSocCom;

namespace Quelda::SM {

// Everything a request may reach, each locked for one request only: an expired pointer is
// reported to the Web UI as unavailable.
struct WebUITargets {
  std::weak_ptr<SensorData> sensorData;
  std::weak_ptr<SoMSensorData> somSensorData;
  std::weak_ptr<DataEx::IInhibitionROI> inhibitionROI;
  std::weak_ptr<DataEx::IRange> range;
  std::weak_ptr<DataEx::IRotVis180> irRotVis;
  std::weak_ptr<DataEx::IRotVis180> visRotVis;
  std::weak_ptr<DataEx::IAlarmDelay> alarmDelay;
  std::weak_ptr<DataEx::IFrameRate> irFrameRate;
  std::weak_ptr<DataEx::IFrameRate> visFrameRate;
  std::weak_ptr<DataEx::IHSThresh> hsThresh;
  std::weak_ptr<DataEx::ILayersEnable> layersEnable;
  std::weak_ptr<DataEx::IInhibitionTest> inhibitionTest;
  std::weak_ptr<DataEx::IEmissionsAcc> emissionsAcc;
  std::weak_ptr<DataEx::IRawRecorder> rawRecorder;
  std::weak_ptr<DataEx::IMovementMask> movementMask;
  std::weak_ptr<DataEx::ISnapshot> snapshot;
  std::weak_ptr<DataEx::IToggleIR> toggleIR;
  std::weak_ptr<DataEx::IWarmupOverride> warmupOverride;
  std::weak_ptr<DataEx::IFATrigger> faTrigger;
  std::weak_ptr<DataEx::IHSMask> hsMask;
  std::weak_ptr<DataEx::ISafetyParams> safetyParams;
  std::weak_ptr<DataEx::IWSOverride> wsOverride;
  // The 20-byte sensors calibration file that the ambient-temperature reference rewrites.
  std::string sensorsCalibPath;
  std::weak_ptr<tq52pSocCom> board;
};

struct WebUIReply {
  std::array<std::uint8_t, WebUI::kMaxReplySize> bytes{};
  std::size_t size = 0;
};

class WebUIRequestHandler {
public:
  explicit WebUIRequestHandler(WebUITargets targets) : _targets(std::move(targets)) {}

  // The bytes a whole request holds, judged from what has arrived (`size` bytes): the header
  // first, then the header and the payload of its field. A request of an unknown kind or
  // field is whole as it stands.
  static std::size_t wholeRequestSize(std::uint8_t const* request, std::size_t size);

  // Serves the request as received, which may be cut short (a SET whose payload is not whole
  // is refused with WEBUI_FAILED) or longer than its field needs (the rest is ignored). No
  // reply for an empty request or one of an unknown kind or field. Runs the target's call on
  // the calling thread.
  std::optional<WebUIReply> serve(std::uint8_t const* request, std::size_t size);

private:
  class Payload;

  std::uint8_t serveSet(std::uint8_t field, Payload& payload);
  void serveGet(std::uint8_t field, WebUIReply& reply);

  std::uint8_t setTAmbReference(float reference);
  std::uint8_t set420OffsetGain(float offset, float gain);

  WebUITargets _targets;
};

}  // namespace Quelda::SM
