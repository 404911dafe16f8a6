// The Web UI's binary protocol: request kinds, field codes, reply statuses and sizes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Quelda::SM::WebUI {

// Byte 0 of a request and of its reply.
inline constexpr std::uint8_t WEBUI_SET = 0x80;
inline constexpr std::uint8_t WEBUI_SET_REPLY = 0x81;
inline constexpr std::uint8_t WEBUI_GET = 0x82;
inline constexpr std::uint8_t WEBUI_GET_REPLY = 0x83;

// Status byte of a SET reply.
inline constexpr std::uint8_t WEBUI_OK = 0x00;
inline constexpr std::uint8_t WEBUI_FAILED = 0xFE;
inline constexpr std::uint8_t WEBUI_UNAVAILABLE = 0xFF;
inline constexpr std::uint8_t WEBUI_INTERNAL_ERROR = 0xFD;
inline constexpr std::uint8_t WEBUI_CONTROLLER_WRITE_FAILED = 0xFC;

// Byte 1: the field a request sets or reads.
enum Field : std::uint8_t {
  WUI_TARGET_RANGE = 0xC0,
  WUI_420_OVERRIDE = 0xC1,
  WUI_ROI_CENTER = 0xC2,
  WUI_LIVE_READINGS = 0xC3,
  WUI_TAMB_REFERENCE = 0xC6,
  WUI_420_OFFSET_GAIN = 0xC7,
  WUI_VIS_ORIENTATION = 0xC8,
  WUI_SAFETY_PARAMS = 0xC9,
  WUI_INHIBIT_ROI_RECORDING = 0xD0,
  WUI_ALARM_DELAY = 0xD1,
  WUI_RAW_RECORDING = 0xD2,
  WUI_SNAPSHOT = 0xD3,
  WUI_FRAME_RATES = 0xE0,
  WUI_HS_THRESHOLD = 0xE2,
  WUI_BLUE_MASK_OVERLAY = 0xE3,
  WUI_INHIBIT_TESTING = 0xE4,
  WUI_EMISSIONS_ACC_DURATION = 0xE5,
  WUI_MOVEMENT_MASKING = 0xE6,
  WUI_MOTION_MASK_SENSITIVITY = 0xE7,
  WUI_HS_OVERLAY = 0xE8,
  WUI_EMISSIONS_OVERLAY = 0xE9,
  WUI_TOGGLE_IR_OVERRIDE = 0xF0,
  WUI_WARMUP_OVERRIDE = 0xF1,
  WUI_FA_TRIGGER = 0xF2,
  WUI_HS_MASK_RESET = 0xF3,
  WUI_HS_MASK_CREATE = 0xF4,
};

// At most this many request bytes are read from one connection.
inline constexpr std::size_t kMaxRequestSize = 1024;
// The longest reply (GET of the live readings).
inline constexpr std::size_t kMaxReplySize = 26;
inline constexpr std::size_t kSetReplySize = 3;
// Kind and field code.
inline constexpr std::size_t kHeaderSize = 2;

// Payload bytes that a request of `kind` for `field` carries after its header; -1 when that
// kind and field are not served.
int payloadSize(std::uint8_t kind, std::uint8_t field);

}  // namespace Quelda::SM::WebUI
