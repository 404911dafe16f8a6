// Fuzzes the Web-UI request handling: every input is served as one request by a handler
// whose targets accept, one whose targets refuse and one whose targets are all gone, and
// the reply is checked against the protocol.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_log.hpp"
#include "fuzz_support.hpp"
#include "quelda/core/FileUtils.hpp"
#include "quelda/main_sm/webui/WebUIRequestHandler.hpp"
#include "wren/psoc_com.h"

namespace {

using namespace Quelda;
using namespace Quelda::SM::WebUI;

// Every interface the server reaches, answering `result` at once.
class Targets : public DataEx::IInhibitionROI,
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
                public DataEx::ISafetyParams,
                public DataEx::ILayersEnable,
                public DataEx::IToggleIR,
                public DataEx::IRawRecorder,
                public DataEx::IAlarmDelay,
                public DataEx::ISnapshot,
                public DataEx::IWSOverride {
public:
  explicit Targets(bool answer) : result(answer) {}
  // The numeric getters ignore `result`, so the refusing target still yields a finite reading and
  // refuses only through its bool methods.
  float getTemp() override { return 21.5f; }
  bool setCenterCoord(unsigned, unsigned) override { return result; }
  bool setInhibitROIRecordingStatus(unsigned) override { return result; }
  bool isInhibitROIRecordingActive() override { return result; }
  bool setRange(float) override { return result; }
  bool setRotVis(bool) override { return result; }
  float getFrameRate() override { return 30.0f; }
  bool setHSThresh(float) override { return result; }
  bool setInhibitTestingStatus(bool) override { return result; }
  bool setEmissionsAccDuration(unsigned) override { return result; }
  bool setMovementMaskStatus(bool) override { return result; }
  bool setMotionMaskSensitivity(unsigned) override { return result; }
  bool warmupOverride() override { return result; }
  bool setFATrigger(unsigned, float, unsigned) override { return result; }
  bool maskFileDeleted() override { return result; }
  bool generateNewHSMask() override { return result; }
  bool setSafetyParams(float, float, unsigned, unsigned) override { return result; }
  bool setBMEnable(bool) override { return result; }
  bool setHSOverlayEnable(bool) override { return result; }
  bool setShowEmissionsEnable(bool) override { return result; }
  bool toggleIROverride() override { return result; }
  bool startRecording() override { return result; }
  bool stopRecording() override { return result; }
  // Nothing remembers a start or stop: the accepting target says a recording is active even right
  // after stopRecording, the refusing one says none is even after startRecording.
  bool isActiveRecording() override { return result; }
  bool setDelay(unsigned) override { return result; }
  bool takeSnap() override { return result; }
  bool triggerWSOverride(float) override { return result; }

  // Const, so how a target answers cannot drift from one input to the next.
  bool const result;
};

// Member order matters here: calibPath is built from folder, so folder must come first, and
// destruction in reverse order drops the handlers and the board before the folder is deleted.
struct Harness {
  Harness() {
    Fuzz::silenceLog();
    // Five floats, 20 bytes, are on disk before any handler is built with the path.
    float const calib[5] = {0.0f, 1.0f, 0.0f, 1.0f, 0.0f};
    Quelda::writeBlob(calibPath, sizeof calib, calib);
    sensors->tAmb = 20.0f;
    // A link whose line never opened: every exchange fails at once.
    board = std::make_shared<tq52pSocCom>(folder.file("no-such-line"));
    for (int i = 0; i < 2; ++i) {
      auto const& t = i == 0 ? accepting : refusing;
      // The list is positional. One Targets object fills each interface slot through its base
      // classes, so handler 0 gets true from every bool call and handler 1 gets false.
      handlers[i] = std::make_unique<SM::WebUIRequestHandler>(SM::WebUITargets{
          sensors, som, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, calibPath, board});
    }
    // Empty targets must not silence the handler: the loop below expects a reply from it for the
    // same requests as from the other two.
    handlers[2] = std::make_unique<SM::WebUIRequestHandler>(SM::WebUITargets{});
  }
  Fuzz::ScratchFolder folder{"webui-fuzz"};
  std::string const calibPath = folder.file("sensors_calib.bin");
  std::shared_ptr<SensorData> sensors = std::make_shared<SensorData>();
  std::shared_ptr<SoMSensorData> som = std::make_shared<SoMSensorData>();
  std::shared_ptr<Targets> accepting = std::make_shared<Targets>(true);
  std::shared_ptr<Targets> refusing = std::make_shared<Targets>(false);
  std::shared_ptr<tq52pSocCom> board;
  std::unique_ptr<SM::WebUIRequestHandler> handlers[3];
};

using Fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  // Built on the first input and kept for the later ones, so sensor values and the calibration
  // file can carry over; the checks below must hold whatever came before.
  static Harness harness;
  if (size > kMaxRequestSize) size = kMaxRequestSize;

  // The server reads until the size it is told: never beyond the read limit, and never less
  // than a header unless the kind is already unknown.
  for (std::size_t n = 0; n <= size && n <= 32; ++n) {
    // Here n plays the number of bytes received so far, so each short prefix of the input is tried
    // as a partial read.
    std::size_t const whole = SM::WebUIRequestHandler::wholeRequestSize(data, n);
    // A result equal to n ends the reading with what has arrived; any other result may ask for at
    // most 16 bytes past the header. At n = 0 the lower bound still demands at least one byte.
    check(whole >= 1 && whole <= kMaxRequestSize && (whole <= kHeaderSize + 16 || whole == n));
  }

  // Absent bytes count as 0, so a one-byte request is expected to be answered with field 0.
  std::uint8_t const kind = size > 0 ? data[0] : 0;
  std::uint8_t const field = size > 1 ? data[1] : 0;
  // A negative payload size marks an unknown kind and field pair, which gets no reply. A known
  // pair with a short payload still counts as served.
  bool const served = size > 0 && payloadSize(kind, field) >= 0;
  for (auto const& handler : harness.handlers) {
    auto const reply = handler->serve(data, size);
    check(reply.has_value() == served);
    if (!reply) continue;
    // The reply echoes the field and raises the kind by one: a served request starting 3, 5 must
    // be answered 4, 5.
    check(reply->bytes[0] == kind + 1 && reply->bytes[1] == field);
    if (kind == WEBUI_SET) {
      std::uint8_t const status = reply->bytes[2];
      check(reply->size == kSetReplySize);
      // One list covers all three handlers, so a refusal or a missing target has to show up as one
      // of these codes.
      check(status == WEBUI_OK || status == WEBUI_FAILED || status == WEBUI_UNAVAILABLE ||
            status == WEBUI_INTERNAL_ERROR || status == WEBUI_CONTROLLER_WRITE_FAILED);
      // A payload cut short is never applied.
      if (size < kHeaderSize + static_cast<std::size_t>(payloadSize(kind, field)))
        check(status == WEBUI_FAILED);
    } else {
      // Other served kinds are held to these three sizes only; the values they carry are not
      // compared.
      check(reply->size == 6 || reply->size == 10 || reply->size == 26);
    }
  }
  return 0;
}
