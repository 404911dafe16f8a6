// One Web-UI request from bytes to reply: every value is checked before it reaches a
// subsystem, the board controller or the calibration file.
#include "quelda/main_sm/webui/WebUIRequestHandler.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "loguru.hpp"
#include "quelda/core/FileUtils.hpp"
#include "wren/psoc_com.h"

namespace Quelda::SM {

using namespace WebUI;

namespace {

// The NaN the Web UI reads for a missing value, bit for bit.
constexpr std::uint32_t kNaNBits = 0x7FC00000u;

// Gives the base form for the texts about a received, impossible or failed switch. enabledText()
// gives the participle for the success text, so one boolean fits all four messages.
char const* enableText(bool on) {
  return on ? "enable" : "disable";
}
char const* enabledText(bool on) {
  return on ? "enabled" : "disabled";
}
// Recording fields use this pair in the same way: "failed to stop" takes the base form, "stopped
// successfully" the participle from startedText().
char const* startText(bool start) {
  return start ? "start" : "stop";
}
char const* startedText(bool start) {
  return start ? "started" : "stopped";
}

// Logs the reason and hands back WEBUI_FAILED, so a value check in serveSet() can be a single
// return. The target has not been locked or called at that point.
std::uint8_t refuse(char const* what) {
  LOG_F(WARNING, "Refused request from WebUI: %s", what);
  return WEBUI_FAILED;
}

// Writes the low byte first by shifting, so the reply is little-endian whatever the host's byte
// order. The word 0x7FC00000 at offset 2 becomes 00 00 C0 7F in bytes 2 to 5. There is no bounds
// check: `at` may be at most kMaxReplySize - 4, which is 22.
void putWord(WebUIReply& reply, std::size_t at, std::uint32_t word) {
  for (unsigned i = 0; i < 4; ++i) reply.bytes[at + i] = static_cast<std::uint8_t>(word >> (8 * i));
}

// NaN has many bit patterns, differing in sign and payload bits, so each one is replaced by
// kNaNBits before it is sent. Every other value, infinities included, keeps its exact bits.
void putFloat(WebUIReply& reply, std::size_t at, float value) {
  std::uint32_t word;
  if (std::isnan(value)) {
    word = kNaNBits;
  } else {
    // Copying the bytes reads the float's representation without breaking the aliasing rules, as a
    // pointer cast would.
    std::memcpy(&word, &value, sizeof word);
  }
  putWord(reply, at, word);
}

// Negative values go out in two's complement, so the status -1 used by serveGet() becomes four
// bytes of 0xFF.
void putInt(WebUIReply& reply, std::size_t at, std::int32_t value) {
  putWord(reply, at, static_cast<std::uint32_t>(value));
}

// Calls a setter through its interface, logging and answering as every plain SET field does.
template <typename Interface, typename Call>
std::uint8_t callSetter(std::weak_ptr<Interface> const& target, std::uint8_t unavailableStatus,
                        char const* unavailable, char const* failed, char const* done, Call call) {
  // The lock keeps the target alive until the call has returned, even if its owner lets go of it
  // meanwhile.
  auto locked = target.lock();
  if (!locked) {
    LOG_F(WARNING, "%s", unavailable);
    // The status is the caller's choice because not every field reports a missing target alike:
    // the 4-20 override answers WEBUI_INTERNAL_ERROR, the others WEBUI_UNAVAILABLE.
    return unavailableStatus;
  }
  // `call` must return something that tests true on success. The request's values were checked
  // before this point, so false here means that the target itself declined.
  if (!call(*locked)) {
    LOG_F(WARNING, "%s", failed);
    return WEBUI_FAILED;
  }
  LOG_F(INFO, "%s", done);
  return WEBUI_OK;
}

// Fills the single %s of `fmt` with `word`. The result is cut at 255 characters, and `fmt` must
// hold no other conversion, since only one argument is passed. It returns a string, so callers may
// use c_str() within the same full expression, where the temporary still lives.
std::string format(char const* fmt, char const* word) {
  char text[256];
  std::snprintf(text, sizeof text, fmt, word);
  return text;
}

// A boolean SET field whose texts take "enable"/"disable" and "enabled"/"disabled".
template <typename Interface, typename Call>
std::uint8_t setSwitch(std::weak_ptr<Interface> const& target, bool on, char const* received,
                       char const* unavailable, char const* failed, char const* done, Call call) {
  // `received` is used directly as the log format and so needs exactly one %s. The other three
  // texts are expanded first, because callSetter() logs them as finished text.
  LOG_F(INFO, received, enableText(on));
  // All three texts are built before the target is tried, although only one of them gets logged.
  // The temporaries last until callSetter() has returned, which keeps their c_str() pointers
  // valid.
  return callSetter(target, WEBUI_UNAVAILABLE, format(unavailable, enableText(on)).c_str(),
                    format(failed, enableText(on)).c_str(), format(done, enabledText(on)).c_str(),
                    [&](Interface& i) { return call(i, on); });
}

// Tells whether a float can be cast to a 32-bit unsigned; outside that range the cast is
// undefined. The limit is 2^32 itself, which a float holds exactly, whereas 4294967295 would be
// rounded up to it. NaN fails both comparisons. -0.5 is refused too, although truncation would
// give 0.
bool inUnsignedRange(float value) {
  return value >= 0.0f && value < 4294967296.0f;
}

}  // namespace

// Little-endian values packed without padding, read in order; the caller has checked that
// the whole payload arrived.
class WebUIRequestHandler::Payload {
public:
  // Points at the first byte after the header and does not own it, so the request buffer must
  // outlive this object.
  explicit Payload(std::uint8_t const* data) : _data(data) {}

  // Builds the value byte by byte, so neither the host's byte order nor the alignment of the data
  // matters. The bytes 2C 01 00 00 give 0x0000012C, which is 300. The position then moves on by
  // four, so calls must follow the order of the fields in the request.
  std::uint32_t word() {
    std::uint32_t w = 0;
    for (unsigned i = 0; i < 4; ++i) w |= static_cast<std::uint32_t>(_data[_at + i]) << (8 * i);
    _at += 4;
    return w;
  }
  // Reinterprets the same 32 bits as signed: FF FF FF FF reads as -1. This is what lets the
  // negative checks in serveSet() work.
  std::int32_t int32() { return static_cast<std::int32_t>(word()); }
  // Any bit pattern is accepted, NaN and infinity included, so the caller has to check the result.
  // The bytes 00 00 80 3F form 0x3F800000, which is 1.0.
  float real() {
    std::uint32_t const w = word();
    float f;
    std::memcpy(&f, &w, sizeof f);
    return f;
  }
  // Takes one byte, not four, and counts every value but 0 as true.
  bool boolean() { return _data[_at++] != 0; }

private:
  std::uint8_t const* _data;
  // Offset of the next unread byte, advanced by each read. Nothing compares it with the payload's
  // length; serve() has done that beforehand.
  std::size_t _at = 0;
};

// This table decides which requests are served at all and how many bytes must have arrived before
// serveSet() reads them. Each size must match what the field's case there consumes, because
// Payload checks no bounds. A new field therefore needs its entry here and its case in serveSet()
// or serveGet().
int WebUI::payloadSize(std::uint8_t kind, std::uint8_t field) {
  if (kind == WEBUI_SET) {
    switch (field) {
      case WUI_TARGET_RANGE:
      case WUI_420_OVERRIDE:
      case WUI_TAMB_REFERENCE:
      case WUI_INHIBIT_ROI_RECORDING:
      case WUI_ALARM_DELAY:
      case WUI_RAW_RECORDING:
      case WUI_HS_THRESHOLD:
      case WUI_EMISSIONS_ACC_DURATION:
      case WUI_MOTION_MASK_SENSITIVITY:
        // One float or one 32-bit integer.
        return 4;
      case WUI_ROI_CENTER:
      case WUI_420_OFFSET_GAIN:
        // Two 4-byte values: x and y for the ROI centre, offset and gain for the 4-20 line.
        return 8;
      case WUI_VIS_ORIENTATION:
      case WUI_BLUE_MASK_OVERLAY:
      case WUI_INHIBIT_TESTING:
      case WUI_MOVEMENT_MASKING:
      case WUI_HS_OVERLAY:
      case WUI_EMISSIONS_OVERLAY:
        // One boolean byte.
        return 1;
      case WUI_SAFETY_PARAMS:
        // Two floats followed by two unsigned words, 4 * 4 bytes.
        return 16;
      case WUI_FA_TRIGGER:
        // Type, threshold and duration, 3 * 4 bytes.
        return 12;
      case WUI_SNAPSHOT:
      case WUI_TOGGLE_IR_OVERRIDE:
      case WUI_WARMUP_OVERRIDE:
      case WUI_HS_MASK_RESET:
      case WUI_HS_MASK_CREATE:
        // Plain commands: the field code says everything, so the two header bytes are the whole
        // request.
        return 0;
      default:
        return -1;
    }
  }
  if (kind == WEBUI_GET) {
    switch (field) {
      case WUI_LIVE_READINGS:
      case WUI_420_OFFSET_GAIN:
      case WUI_INHIBIT_ROI_RECORDING:
      case WUI_RAW_RECORDING:
      case WUI_FRAME_RATES:
        // A GET only names its field, so it too is complete after two bytes.
        return 0;
      default:
        return -1;
    }
  }
  // Reply kinds end up here as well, so a reply sent back as a request is not served.
  return -1;
}

std::size_t WebUIRequestHandler::wholeRequestSize(std::uint8_t const* request, std::size_t size) {
  // Without both header bytes the payload size cannot be looked up. An empty request yields 2, and
  // so does a lone 0x82, while a lone 0x55 yields 1. The size test comes first so that request[0]
  // is read only when it exists.
  if (size < kHeaderSize) {
    // An unknown kind is whole at its first byte; a known one waits for its field code.
    return size == 1 && request[0] != WEBUI_SET && request[0] != WEBUI_GET ? 1 : kHeaderSize;
  }
  // For a known field the answer no longer depends on `size`: a SET of the alarm delay is whole at
  // 2 + 4 = 6 bytes, however many have arrived.
  int const payload = payloadSize(request[0], request[1]);
  // Answering with `size` for an unserved field tells the reader that nothing more is to come, so
  // serve() can reject it at once instead of waiting for bytes of unknown number.
  return payload < 0 ? size : kHeaderSize + static_cast<std::size_t>(payload);
}

std::optional<WebUIReply> WebUIRequestHandler::serve(std::uint8_t const* request, std::size_t size) {
  // Has to come before request[0] is read, as an empty request has no first byte.
  if (size == 0) {
    LOG_F(WARNING, "No message was received.");
    return std::nullopt;
  }
  std::uint8_t const kind = request[0];
  if (kind != WEBUI_SET && kind != WEBUI_GET) {
    LOG_F(WARNING, "Unknown request arrived from WebUI: %d", kind);
    return std::nullopt;
  }
  // A request cut after its kind names field 0, which no request serves.
  std::uint8_t const field = size > 1 ? request[1] : 0;
  // A lone SET or GET byte gives field 0 and thus -1 here, so it gets no reply, whereas a served
  // SET field with a cut payload gets one with WEBUI_FAILED.
  int const payload = payloadSize(kind, field);
  if (payload < 0) {
    LOG_F(WARNING,
          kind == WEBUI_SET ? "WebUI requested SET for unsupported field: %d"
                            : "WebUI requested GET for unsupported field: %d",
          field);
    return std::nullopt;
  }

  // Starts with all bytes zero and size 0. Byte 1 repeats the field code, so the Web UI can match
  // the reply to its request.
  WebUIReply reply;
  reply.bytes[1] = field;
  if (kind == WEBUI_GET) {
    reply.bytes[0] = WEBUI_GET_REPLY;
    // serveGet() sets the reply's size, since that depends on the field. A GET reply has no status
    // byte: its data start at byte 2, where a SET reply carries its status.
    serveGet(field, reply);
    return reply;
  }

  reply.bytes[0] = WEBUI_SET_REPLY;
  reply.size = kSetReplySize;
  // For the safety parameters this is 2 + 16 = 18 bytes. A longer request passes the check, and
  // its surplus is never read.
  std::size_t const want = kHeaderSize + static_cast<std::size_t>(payload);
  if (size < want) {
    // Missing bytes are never taken as zeros: a cut "alarm delay" must not set 0.
    LOG_F(WARNING, "Incomplete SET request from WebUI for field %d: %zu of %zu bytes.", field, size, want);
    reply.bytes[2] = WEBUI_FAILED;
    return reply;
  }
  // From here on the whole payload is known to be present, which Payload relies on.
  Payload values(request + kHeaderSize);
  reply.bytes[2] = serveSet(field, values);
  return reply;
}

// Each case reads its values in wire order, logs them, refuses what the target must not get, and
// only then calls the target. Values are read into locals one statement at a time, because C++
// does not fix the order in which function arguments are evaluated.
std::uint8_t WebUIRequestHandler::serveSet(std::uint8_t field, Payload& in) {
  WebUITargets const& t = _targets;
  switch (field) {
    case WUI_TARGET_RANGE: {
      float const range = in.real();
      LOG_F(INFO, "Received request to set target range to %f.", range);
      // NaN and both infinities are refused; any finite range, negative ones included, is left for
      // the target to judge.
      if (!std::isfinite(range)) return refuse("the target range is not a number.");
      return callSetter(t.range, WEBUI_UNAVAILABLE, "Unable to set target range during request from WebUI.",
                        "Target range failed to update!", "Target range updated successfully!",
                        [&](DataEx::IRange& i) { return i.setRange(range); });
    }
    case WUI_420_OVERRIDE: {
      float const value = in.real();
      LOG_F(INFO, "Received request to temporarily override 4-20 value with %f.", value);
      // The board controller takes 0 to 20; anything else would be refused long after the
      // reply had said the override succeeded.
      if (!(value >= 0.0f && value <= 20.0f)) return refuse("the 4-20 override value is outside 0 to 20.");
      // An expired interface answers WEBUI_INTERNAL_ERROR here. WSOverrideHelper returns false
      // when its event is gone, and that arrives as WEBUI_FAILED.
      return callSetter(t.wsOverride, WEBUI_INTERNAL_ERROR, "Internal error during request from WebUI.",
                        "Unable to override 4-20 value!", "4-20 value override succeeded.",
                        [&](DataEx::IWSOverride& i) { return i.triggerWSOverride(value); });
    }
    case WUI_ROI_CENTER: {
      std::int32_t const x = in.int32();
      std::int32_t const y = in.int32();
      LOG_F(INFO, "Received request to update ROI to <%d, %d>", x, y);
      // Must precede the casts below, which would turn -1 into 4294967295. Zero is a valid
      // coordinate; an upper limit is left to the target.
      if (x < 0 || y < 0) return refuse("an ROI coordinate is negative.");
      return callSetter(t.inhibitionROI, WEBUI_UNAVAILABLE, "Unable to set ROI during request from WebUI.",
                        "ROI failed to update!", "ROI updated successfully!", [&](DataEx::IInhibitionROI& i) {
                          return i.setCenterCoord(static_cast<unsigned>(x), static_cast<unsigned>(y));
                        });
    }
    case WUI_TAMB_REFERENCE:
      return setTAmbReference(in.real());
    case WUI_420_OFFSET_GAIN: {
      // Offset comes first on the wire, then gain. Reading both inside the call's argument list
      // could swap them.
      float const offset = in.real();
      float const gain = in.real();
      return set420OffsetGain(offset, gain);
    }
    case WUI_VIS_ORIENTATION: {
      bool const rotate = in.boolean();
      LOG_F(INFO, "Received request to set VIS orientation to %s.",
            rotate ? "rotated 180 degrees" : "native");
      // Both sides are locked before either is changed, so a missing one leaves both orientations
      // as they were.
      auto ir = t.irRotVis.lock();
      auto vis = t.visRotVis.lock();
      if (!ir || !vis) {
        LOG_F(WARNING, "Unable to set VIS rotation during request from WebUI.");
        return WEBUI_UNAVAILABLE;
      }
      // The visible side follows only once the IR side has taken the new orientation.
      if (!ir->setRotVis(rotate) || !vis->setRotVis(rotate)) {
        LOG_F(WARNING, "VIS rotation failed to update!");
        return WEBUI_FAILED;
      }
      LOG_F(INFO, "VIS rotation updated successfully!");
      return WEBUI_OK;
    }
    case WUI_SAFETY_PARAMS: {
      float const a = in.real();
      float const b = in.real();
      std::uint32_t const c = in.word();
      std::uint32_t const d = in.word();
      LOG_F(INFO, "Received request to set safety params to: %.1f, %.1f, %u, %u.", a, b, c, d);
      // Only the two floats need a check, as every bit pattern of the two words is a valid
      // unsigned number.
      if (!std::isfinite(a) || !std::isfinite(b)) return refuse("a safety threshold is not a number.");
      return callSetter(t.safetyParams, WEBUI_UNAVAILABLE,
                        "Unable to set safety parameters during request from WebUI.",
                        "Setting of safety parameters failed!", "Setting of safety parameters succeeded!",
                        [&](DataEx::ISafetyParams& i) { return i.setSafetyParams(a, b, c, d); });
    }
    case WUI_INHIBIT_ROI_RECORDING: {
      std::int32_t const value = in.int32();
      // The IR subsystem starts the recording for every value but 0.
      bool const start = value != 0;
      LOG_F(INFO, "Received request to %s inhibition ROI recording.", startText(start));
      // The strings made by format() live until the end of this whole return statement, so the
      // pointers passed on stay valid throughout the call.
      return callSetter(
          t.inhibitionROI, WEBUI_UNAVAILABLE,
          format("Unable to %s inhibition ROI recording during request from WebUI.", startText(start))
              .c_str(),
          format("Inhibition ROI recording failed to %s!", startText(start)).c_str(),
          format("Inhibition ROI recording %s successfully!", startedText(start)).c_str(),
          [&](DataEx::IInhibitionROI& i) {
            // Passes the number as received, not the flag used for the texts: 2 arrives as 2, and
            // -1 as 4294967295.
            return i.setInhibitROIRecordingStatus(static_cast<unsigned>(value));
          });
    }
    case WUI_ALARM_DELAY: {
      // Read as signed so that FF FF FF FF is seen as -1 and refused, rather than taken as a delay
      // of 4294967295 seconds. Zero is accepted.
      std::int32_t const seconds = in.int32();
      LOG_F(INFO, "Received request to update 4-20 alarm delay to %d seconds.", seconds);
      if (seconds < 0) return refuse("the alarm delay is negative.");
      return callSetter(t.alarmDelay, WEBUI_UNAVAILABLE,
                        "Unable to set 4-20 alarm delay during request from WebUI.",
                        "4-20 alarm delay failed to update!", "4-20 alarm delay updated successfully!",
                        [&](DataEx::IAlarmDelay& i) { return i.setDelay(static_cast<unsigned>(seconds)); });
    }
    case WUI_RAW_RECORDING: {
      // Unlike the inhibition ROI recording, the number is reduced to a flag here, which selects
      // one of two methods without arguments.
      bool const start = in.int32() != 0;
      LOG_F(INFO, "Received request to %s RAW frames recording.", startText(start));
      return callSetter(
          t.rawRecorder, WEBUI_UNAVAILABLE,
          format("Unable to %s RAW frames recording during request from WebUI.", startText(start)).c_str(),
          format("RAW frames recording failed to %s!", startText(start)).c_str(),
          format("RAW frames recording %s successfully!", startedText(start)).c_str(),
          [&](DataEx::IRawRecorder& i) { return start ? i.startRecording() : i.stopRecording(); });
    }
    case WUI_SNAPSHOT:
      VLOG_F(9, "Received request for a snapshot.");
      // SnapshotHelper polls until both files exist, with one limit of 3 seconds for the whole
      // wait. The reply is held back that long, and so is the next connection, because the server
      // handles one at a time.
      return callSetter(t.snapshot, WEBUI_UNAVAILABLE, "Unable to take a snapshot during request from WebUI.",
                        "Snapshot failed to be taken.", "Snapshot successfully taken!",
                        [](DataEx::ISnapshot& i) { return i.takeSnap(); });
    case WUI_HS_THRESHOLD: {
      float const celsius = in.real();
      LOG_F(INFO, "Received request to set hot-spots threshold temperature to %f.", celsius);
      if (!std::isfinite(celsius)) return refuse("the hot-spots threshold temperature is not a number.");
      return callSetter(t.hsThresh, WEBUI_UNAVAILABLE,
                        "Unable to set hot-spots threshold temperature during request from WebUI.",
                        "Hot-spots threshold temperature failed to update!",
                        "Hot-spots threshold temperature updated successfully!",
                        [&](DataEx::IHSThresh& i) { return i.setHSThresh(celsius); });
    }
    case WUI_BLUE_MASK_OVERLAY:
      return setSwitch(t.layersEnable, in.boolean(), "Received request to %s blue-mask overlay.",
                       "Unable to %s blue-mask overlay during request from WebUI.",
                       "Blue-mask overlay failed to %s!", "Blue-mask overlay was %s successfully!",
                       [](DataEx::ILayersEnable& i, bool on) { return i.setBMEnable(on); });
    case WUI_INHIBIT_TESTING:
      return setSwitch(t.inhibitionTest, in.boolean(), "Received request to %s inhibition testing.",
                       "Unable to %s inhibition testing during request from WebUI.",
                       "Inhibition testing failed to %s!", "Inhibition testing was %s successfully!",
                       [](DataEx::IInhibitionTest& i, bool on) { return i.setInhibitTestingStatus(on); });
    case WUI_EMISSIONS_ACC_DURATION: {
      float const minutes = in.real();
      // Truncated to whole minutes; NaN, negative or huge values have no unsigned form.
      if (!inUnsignedRange(minutes)) {
        // Logs by itself instead of through refuse(), whose fixed text could not show the value.
        LOG_F(WARNING, "Refused request from WebUI: long-term emissions accumulation duration of %f minutes.",
              minutes);
        return WEBUI_FAILED;
      }
      // The cast drops the fraction: 2.9 becomes 2 and 0.5 becomes 0. It is defined only because
      // inUnsignedRange() has passed the value.
      auto const whole = static_cast<unsigned>(minutes);
      LOG_F(INFO, "Received request to set long-term emissions accumulation duration to %u minutes.", whole);
      return callSetter(t.emissionsAcc, WEBUI_UNAVAILABLE,
                        "Unable to set long-term emissions accumulation duration during request from WebUI.",
                        "Long-term emissions accumulation duration failed to update!",
                        "Long-term emissions accumulation duration updated successfully!",
                        [&](DataEx::IEmissionsAcc& i) { return i.setEmissionsAccDuration(whole); });
    }
    case WUI_MOVEMENT_MASKING:
      return setSwitch(t.movementMask, in.boolean(), "Received request to %s movement masking.",
                       "Unable to %s movement masking during request from WebUI.",
                       "Movement masking failed to %s!", "Movement masking was %s successfully!",
                       [](DataEx::IMovementMask& i, bool on) { return i.setMovementMaskStatus(on); });
    case WUI_MOTION_MASK_SENSITIVITY: {
      static char const* const kNames[] = {"Low", "Normal", "High", "Very high"};
      std::int32_t const level = in.int32();
      // Guards the lookup in kNames as well as the setter. The log line comes before the refusal,
      // so level 4 must be shown as "Unsupported" without touching the table.
      bool const known = level >= 0 && level <= 3;
      LOG_F(INFO, "Received request to set motion mask sensitivity to %s.",
            known ? kNames[level] : "Unsupported");
      if (!known) return refuse("the motion mask sensitivity is not one of 0 to 3.");
      return callSetter(
          t.movementMask, WEBUI_UNAVAILABLE,
          "Unable to set motion mask sensitivity during request from WebUI.",
          "Set motion mask sensitivity failed!", "Set motion mask sensitivity succeeded!",
          [&](DataEx::IMovementMask& i) { return i.setMotionMaskSensitivity(static_cast<unsigned>(level)); });
    }
    case WUI_HS_OVERLAY:
      return setSwitch(t.layersEnable, in.boolean(), "Received request to %s hot-spots overlay.",
                       "Unable to %s hot-spots overlay during request from WebUI.",
                       "Hot-spots overlay failed to %s!", "Hot-spots overlay was %s successfully!",
                       [](DataEx::ILayersEnable& i, bool on) { return i.setHSOverlayEnable(on); });
    case WUI_EMISSIONS_OVERLAY:
      return setSwitch(t.layersEnable, in.boolean(), "Received request to %s emissions overlay.",
                       "Unable to %s emissions overlay during request from WebUI.",
                       "Emissions overlay failed to %s!", "Emissions overlay was %s successfully!",
                       [](DataEx::ILayersEnable& i, bool on) { return i.setShowEmissionsEnable(on); });
    case WUI_TOGGLE_IR_OVERRIDE:
      LOG_F(INFO, "Received request to toggle VIS override with IR information.");
      return callSetter(t.toggleIR, WEBUI_UNAVAILABLE,
                        "Unable to toggle IR override during request from WebUI.",
                        "IR override failed to toggle!", "IR override was toggled successfully!",
                        [](DataEx::IToggleIR& i) { return i.toggleIROverride(); });
    case WUI_WARMUP_OVERRIDE:
      LOG_F(INFO, "Received request to override warm-up.");
      return callSetter(t.warmupOverride, WEBUI_UNAVAILABLE,
                        "Unable to override warm-up during request from WebUI.", "Warm-up override failed!",
                        "Warm-up override succeeded!",
                        [](DataEx::IWarmupOverride& i) { return i.warmupOverride(); });
    case WUI_FA_TRIGGER: {
      // The payload holds the type in bytes 0 to 3, the threshold in 4 to 7 and the duration in 8
      // to 11. Type is unsigned, so the single upper limit below also catches what would be a
      // negative number.
      std::uint32_t const type = in.word();
      float const threshold = in.real();
      std::uint32_t const duration = in.word();
      LOG_F(INFO, "Received request to set FA Trigger to type %u, with threshold %.2f, and duration %u", type,
            threshold, duration);
      // Off, momentary or overall: the trigger types the emissions alarm knows.
      if (type > 2) return refuse("the FA trigger type is not one of 0 to 2.");
      if (!std::isfinite(threshold)) return refuse("the FA trigger threshold is not a number.");
      return callSetter(t.faTrigger, WEBUI_UNAVAILABLE, "Unable to set FA Trigger during request from WebUI.",
                        "Set FA Trigger failed!", "Set FA Trigger succeeded!",
                        [&](DataEx::IFATrigger& i) { return i.setFATrigger(type, threshold, duration); });
    }
    case WUI_HS_MASK_RESET:
      return callSetter(t.hsMask, WEBUI_UNAVAILABLE,
                        "Unable to reset hot-spots mask during request from WebUI.",
                        "Hot-spots mask reset failed!", "Hot-spots mask reset succeeded!",
                        [](DataEx::IHSMask& i) { return i.maskFileDeleted(); });
    case WUI_HS_MASK_CREATE:
      return callSetter(t.hsMask, WEBUI_UNAVAILABLE,
                        "Unable to create hot-spots mask during request from WebUI.",
                        "Hot-spots mask creation failed!", "Hot-spots mask creation succeeded!",
                        [](DataEx::IHSMask& i) { return i.generateNewHSMask(); });
    default:
      // payloadSize() admits only the fields above.
      return WEBUI_FAILED;
  }
}

// Shifts the stored offset by the gap between the given temperature and the current reading. All
// checks come before the first write. The board is written before the file, so when the board
// refuses, the file still holds the old calibration.
std::uint8_t WebUIRequestHandler::setTAmbReference(float reference) {
  LOG_F(INFO, "Received request to update TAmb offset according to supplied temperature of %f°C", reference);
  if (!std::isfinite(reference)) return refuse("the reference temperature is not a number.");
  auto sensors = _targets.sensorData.lock();
  if (!sensors) {
    LOG_F(WARNING, "Unable to update TAmb offset setting during request from WebUI.");
    return WEBUI_UNAVAILABLE;
  }
  // Copies the one reading needed and lets go of the sensor data at once, so it is not kept alive
  // through the file and board access that follows.
  float const tAmb = sensors->tAmb;
  sensors.reset();
  VLOG_F(9, "TAmb prior to correction: %f°C", tAmb);
  // One degree counts as ten units of calib[4]. With a reference of 25.0 and a reading of 23.5 the
  // correction is 1.5 * 10 = 15.
  float const correction = (reference - tAmb) * 10.0f;
  VLOG_F(9, "TAmb offset correction = %f", correction);
  // A bad reading (NaN) or an absurd reference must never reach the board or the file.
  if (!std::isfinite(correction)) return refuse("the ambient temperature reading is not a number.");

  float calib[5];
  // Reads the five floats, 20 bytes. Any result but 0 ends the request before something is
  // changed.
  if (readBlob(_targets.sensorsCalibPath, sizeof calib, calib) != 0) {
    LOG_F(WARNING, "Unable to read sensors calibration file during request from WebUI.");
    return WEBUI_FAILED;
  }
  // The correction is added to the offset in the file and does not replace it: a stored 5 with a
  // correction of 15 becomes 20.
  calib[4] += correction;
  // Checks all five values, not just the changed one, since three of them go to the board and the
  // whole array is written back to the file.
  for (float value : calib) {
    if (!std::isfinite(value)) return refuse("the sensors calibration would not be a number.");
  }

  auto board = _targets.board.lock();
  if (!board) {
    LOG_F(WARNING, "Unable to update TAmb offset setting during request from WebUI.");
    return WEBUI_INTERNAL_ERROR;
  }
  // These three serve only the log line below. Starting them as NaN makes values that the board
  // did not fill in stand out there; the result of the read is not tested.
  float offset = std::numeric_limits<float>::quiet_NaN();
  float linear = offset;
  float squared = offset;
  board->getAmbTempCalibParams(offset, linear, squared);
  VLOG_F(9, "TAmb calib params in pSoC: %f, %f, %f", offset, linear, squared);
  VLOG_F(9, "TAmb calib params to be set: %f, %f, %f", calib[4], calib[3], calib[2]);
  // The array holds the terms in descending order, squared at 2, linear at 3 and offset at 4,
  // while the board takes the offset first.
  if (board->setAmbTempCalibParams(calib[4], calib[3], calib[2]) != 0) {
    LOG_F(WARNING, "Unable to update ambient temperature parameters!");
    return WEBUI_CONTROLLER_WRITE_FAILED;
  }
  LOG_F(INFO, "Ambient temperature parameters were successfully updated.");
  if (writeBlob(_targets.sensorsCalibPath, sizeof calib, calib) != 0) {
    // The board has the new offset but the file that restores it at start does not.
    LOG_F(WARNING, "Unable to write sensors calibration file during request from WebUI.");
    return WEBUI_FAILED;
  }
  return WEBUI_OK;
}

// Reads the current pair first and writes only when it differs, so repeating a request does not
// write to the board again.
std::uint8_t WebUIRequestHandler::set420OffsetGain(float offset, float gain) {
  LOG_F(INFO, "Received request to set 4-20 offset to %f, and gain to %f.", offset, gain);
  if (!std::isfinite(offset) || !std::isfinite(gain))
    return refuse("the 4-20 offset or gain is not a number.");
  auto board = _targets.board.lock();
  if (!board) {
    LOG_F(WARNING, "Internal error during request from WebUI.");
    return WEBUI_INTERNAL_ERROR;
  }
  float currentOffset = 0.0f;
  float currentGain = 0.0f;
  // When the current values cannot be read, the request ends here without trying the write.
  if (board->get4_20OffsetGain(currentOffset, currentGain) != 0) {
    LOG_F(WARNING, "Unable to acquire current 4-20 offset and gain values!");
    return WEBUI_FAILED;
  }
  // The comparison is exact on purpose of skipping only a write that changes nothing; the
  // slightest difference in either value leads to a write of both.
  if (currentOffset == offset && currentGain == gain) {
    LOG_F(INFO, "4-20 offset and gain values equal current setting.");
    return WEBUI_OK;
  }
  if (board->set4_20OffsetGain(offset, gain) != 0) {
    LOG_F(WARNING, "Unable to set 4-20 offset and gain values!");
    return WEBUI_CONTROLLER_WRITE_FAILED;
  }
  LOG_F(INFO, "4-20 offset and gain values were set correctly.");
  return WEBUI_OK;
}

// Fills the data from byte 2 on and sets the size. Because the reply has no status byte, missing
// data are shown in the values themselves: NaN for a float, -1 for a status. The reply keeps its
// full length either way.
void WebUIRequestHandler::serveGet(std::uint8_t field, WebUIReply& reply) {
  WebUITargets const& t = _targets;
  float const nan = std::numeric_limits<float>::quiet_NaN();
  switch (field) {
    case WUI_LIVE_READINGS: {
      // Two header bytes and six floats, 2 + 6 * 4 = 26, which is exactly kMaxReplySize. Another
      // value here would need that constant raised.
      reply.size = 26;
      float roi = nan;
      // Every source is locked on its own, so an expired one costs only its own values and the
      // rest are still reported.
      if (auto i = t.inhibitionROI.lock()) {
        roi = i->getTemp();
      } else {
        LOG_F(WARNING, "ROI temp data unavailable during request from WebUI.");
      }
      float tAmb = nan;
      float humidity = nan;
      if (auto s = t.sensorData.lock()) {
        tAmb = s->tAmb;
        humidity = s->relativeHumidity;
      } else {
        LOG_F(WARNING, "Sensor data unavailable during request from WebUI.");
      }
      float zones[3] = {nan, nan, nan};
      if (auto s = t.somSensorData.lock()) {
        zones[0] = s->zone0;
        zones[1] = s->zone1;
        zones[2] = s->zone2;
      } else {
        LOG_F(WARNING, "SoM temperature data unavailable during request from WebUI.");
      }
      putFloat(reply, 2, roi);
      putFloat(reply, 6, tAmb);
      putFloat(reply, 10, humidity);
      // The zones follow at 14, 18 and 22, so the last one ends at byte 25, the final byte of the
      // array.
      for (unsigned z = 0; z < 3; ++z) putFloat(reply, 14 + 4 * z, zones[z]);
      return;
    }
    case WUI_420_OFFSET_GAIN: {
      reply.size = 10;
      VLOG_F(9, "Received request to retrieve 4-20 offset and gain values.");
      float offset = nan;
      float gain = nan;
      if (auto board = t.board.lock()) {
        // A failed read may have changed one of the two, so both are put back to NaN and no
        // half-read pair is sent.
        if (board->get4_20OffsetGain(offset, gain) != 0) offset = gain = nan;
      } else {
        LOG_F(WARNING, "PSoC controller unavailable during request from WebUI.");
      }
      putFloat(reply, 2, offset);
      putFloat(reply, 6, gain);
      return;
    }
    case WUI_INHIBIT_ROI_RECORDING: {
      reply.size = 6;
      VLOG_F(9, "Received request for inhibition ROI recording status.");
      // Stays -1 when the interface is gone, which keeps "unknown" apart from 0 for idle and 1 for
      // recording.
      std::int32_t status = -1;
      if (auto i = t.inhibitionROI.lock()) {
        status = i->isInhibitROIRecordingActive() ? 1 : 0;
      } else {
        LOG_F(WARNING, "Unable to retrieve inhibition ROI recording status during request from WebUI.");
      }
      putInt(reply, 2, status);
      return;
    }
    case WUI_RAW_RECORDING: {
      reply.size = 6;
      VLOG_F(9, "Received request for RAW recording status.");
      // Same convention as for the inhibition ROI: -1 unknown, 0 idle, 1 recording.
      std::int32_t status = -1;
      if (auto r = t.rawRecorder.lock()) {
        status = r->isActiveRecording() ? 1 : 0;
      } else {
        LOG_F(WARNING, "Unable to retrieve RAW recording status during request from WebUI.");
      }
      putInt(reply, 2, status);
      return;
    }
    case WUI_FRAME_RATES: {
      reply.size = 10;
      // The two rates come from separate interfaces, so one can be a number while the other is
      // NaN.
      float ir = nan;
      float vis = nan;
      if (auto i = t.irFrameRate.lock()) {
        ir = i->getFrameRate();
      } else {
        LOG_F(WARNING, "IR frame rate information unavailable during request from WebUI.");
      }
      if (auto v = t.visFrameRate.lock()) {
        vis = v->getFrameRate();
      } else {
        LOG_F(WARNING, "VIS frame rate information unavailable during request from WebUI.");
      }
      putFloat(reply, 2, ir);
      putFloat(reply, 6, vis);
      return;
    }
    // Not reached through serve(), as payloadSize() admits just the five GET fields above. The
    // size would stay 0.
    default:
      return;
  }
}

}  // namespace Quelda::SM
