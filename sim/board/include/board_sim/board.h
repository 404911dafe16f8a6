// Simulated board controller: answers the board's serial protocol on a pseudo-terminal, keeps
// the values a board keeps, logs every frame it receives with its time and misbehaves on demand.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim_pty/device.h"

namespace sim::board {

using sim::Bytes;
using sim::Clock;
using sim::hex;
using sim::ReceivedFrame;

constexpr std::uint8_t kSync = 0xAA;
constexpr std::uint8_t kAddress = 0x01;
constexpr std::uint8_t kSetRequest = 6;
constexpr std::uint8_t kGetRequest = 8;
constexpr std::uint8_t kSetResponse = 0x80;
constexpr std::uint8_t kGetResponse = 0x88;

// Parameter ids the board knows.
namespace param {
constexpr std::uint16_t kRelativeHumidity = 0x11;
constexpr std::uint16_t kRhZeroOffset = 0x12;
constexpr std::uint16_t kRhSlope = 0x13;
constexpr std::uint16_t kPressure = 0x21;
constexpr std::uint16_t kWindSpeed = 0x25;
constexpr std::uint16_t kWindDirection = 0x26;
constexpr std::uint16_t kInternalTemp1 = 0x31;
constexpr std::uint16_t kInternalTemp2 = 0x32;
constexpr std::uint16_t kInternalTemp3 = 0x33;
constexpr std::uint16_t kInternalTemp4 = 0x34;
constexpr std::uint16_t kAmbientTemp = 0x41;
constexpr std::uint16_t kTAmbOffset = 0x42;
constexpr std::uint16_t kTAmbLinearGain = 0x43;
constexpr std::uint16_t kTAmbSquaredGain = 0x44;
constexpr std::uint16_t kLed = 0x51;
constexpr std::uint16_t kLoopValue = 0x71;
constexpr std::uint16_t kLoopOffset = 0x72;
constexpr std::uint16_t kLoopGain = 0x73;
constexpr std::uint16_t kFirmwareVersion = 0xB1;
constexpr std::uint16_t kWarningState = 0xC1;
constexpr std::uint16_t kMacAddress = 0xD1;
constexpr std::uint16_t kSerialNumber = 0xE1;
constexpr std::uint16_t kNote = 0xF1;
constexpr std::uint16_t kProductType = 0xF2;
}  // namespace param

// The nine sensor readings in the order a sensors request asks for them.
constexpr std::array<std::uint16_t, 9> kSensorIds = {
    param::kRelativeHumidity, param::kPressure,      param::kInternalTemp1,
    param::kInternalTemp2,    param::kInternalTemp3, param::kInternalTemp4,
    param::kAmbientTemp,      param::kWindSpeed,     param::kWindDirection};

constexpr std::size_t kSerialSize = 15;
constexpr std::size_t kNoteMax = 200;

// Record bytes: {id, size, value} as a set request or a get reply carries them.
Bytes record(std::uint16_t id, const Bytes& value);
// Record bytes of a get request: {id, size}.
Bytes query(std::uint16_t id, std::uint16_t size);
// A float or 32-bit word as it travels: most significant byte first.
Bytes floatBytes(float value);
Bytes wordBytes(std::uint32_t value);
// {0xAA, address, length, service, body, checksum}, all bytes summing to 0 mod 256.
Bytes makeFrame(std::uint8_t service, const Bytes& body, std::uint8_t address = kAddress);
// "aa 01 ..." back to bytes.
Bytes fromHex(const std::string& text);

// What the board keeps between requests.
struct BoardState {
  // In kSensorIds order; the ambient temperature in tenths of a degree. NaN marks a bad reading.
  std::array<float, 9> sensors{45.0f, 1013.25f, 35.0f, 36.0f, 37.0f, 38.0f, 215.0f, 3.5f, 270.0f};
  float rhZeroOffset = 0.0f;
  float rhSlope = 1.0f;
  float tAmbOffset = 0.0f;
  float tAmbLinearGain = 1.0f;
  float tAmbSquaredGain = 0.0f;
  std::uint8_t warningState = 12;  // boot
  float loopValue = 4.0f;          // 4-20 mA value
  float loopOffset = 0.0f;
  float loopGain = 1.0f;
  std::uint8_t ledMode = 0;
  std::array<std::uint8_t, 6> mac{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};  // first byte first
  std::string serialNumber = "SIM-BOARD-00001";
  std::string note;
  std::uint8_t productType = 1;
  std::uint32_t firmwareVersion = 0x01020304;  // 1.2.3.4
};

// Sets one value from "KEY=VALUE" as the program's --set option and `set` line take it, e.g.
// "rh=nan", "tamb=215", "mac=00:11:22:33:44:55", "serial=ABCDEFGHIJKLMNO", "note=text",
// "firmware=1.2.3.4", "warning=7". Returns false and sets `error` when it cannot.
bool applySetting(BoardState& state, const std::string& assignment, std::string& error);
// Every value as "KEY=VALUE" words, in the keys `applySetting` takes.
std::string describe(const BoardState& state);

enum class Fault {
  Silence,       // no reply
  Late,          // the reply after `delayMs`
  Noise,         // `bytes` noise bytes before the frame
  Garbage,       // `bytes` noise bytes instead of the frame
  WrongService,  // a get answered as a set and the other way round
  BadChecksum,   // checksum off by one
  WrongAddress,  // address id 2
  Truncate,      // only the first `keepBytes` bytes of the frame
  Trailing,      // `bytes` further bytes after the frame
  ShortReply,    // the last record left out, length and checksum consistent
};

struct Misbehaviour {
  Fault fault = Fault::Silence;
  int param = -1;      // only requests whose first record names this parameter; -1: any
  unsigned count = 1;  // requests it spoils; 0: every matching request from now on
  unsigned delayMs = 1000;
  unsigned bytes = 4;
  unsigned keepBytes = 6;
};

// Parses "KIND[,key=value]..." as the program's --fault option takes it, e.g. "silence",
// "late,delay=1500", "noise,bytes=7,param=0x11", "truncate,keep=3", "short,count=0".
// Returns false and sets `error` on an unknown kind or key or a bad number.
bool parseMisbehaviour(const std::string& text, Misbehaviour& out, std::string& error);
std::string faultName(Fault fault);

// A request the board does not answer leaves the queued misbehaviours queued.
class BoardSimulator : public Simulator<BoardState, Misbehaviour> {
public:
  BoardSimulator();
  ~BoardSimulator() override;

  // Every complete frame received, in order, with its arrival time (bad ones included).
  std::vector<ReceivedFrame> receivedFrames() const { return frameLog(); }
  // The warning states set by well-formed requests, with their arrival times, in order.
  std::vector<std::pair<Clock::time_point, std::uint8_t>> warningStates() const;

private:
  std::size_t frameSize(const Bytes& input) const override;
  void handleFrame(const Bytes& frame, Clock::time_point at) override;
  void forgetFrames() override { warningStates_.clear(); }

  std::vector<std::pair<Clock::time_point, std::uint8_t>> warningStates_;
};

}  // namespace sim::board
