// Simulated thermal camera core: answers the core's serial protocol on a pseudo-terminal,
// keeps the state a core keeps, logs every frame it receives and misbehaves on demand.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim_pty/device.h"
#include "sim_shutter/shutter_word.h"

namespace sim {

// Command ids of the protocol.
namespace cmd {
constexpr std::uint8_t kGetVersion = 0x07;
constexpr std::uint8_t kEcho = 0x06;
constexpr std::uint8_t kTcomp = 0x18;
constexpr std::uint8_t kSysStat = 0xF2;
constexpr std::uint8_t kTCompStat = 0x10;
constexpr std::uint8_t kShutter = 0x81;
constexpr std::uint8_t kDpmAdd = 0x3B;
constexpr std::uint8_t kDpmRemove = 0x35;
constexpr std::uint8_t kAgcGain = 0x32;
constexpr std::uint8_t kAgcLevel = 0x33;
constexpr std::uint8_t kFieldCalib = 0x27;
constexpr std::uint8_t kAutoCalibToggle = 0xAC;
constexpr std::uint8_t kAutoCalibActivity = 0x26;
constexpr std::uint8_t kTestPattern = 0xF4;
constexpr std::uint8_t kVideoSource = 0xD7;
constexpr std::uint8_t kNvGet = 0xB5;
constexpr std::uint8_t kNvSet = 0xB0;
}  // namespace cmd

// Reply types and data reply ids.
namespace rsp {
constexpr std::uint8_t kVersionPiece = 0x00;
constexpr std::uint8_t kAck = 0x02;
constexpr std::uint8_t kNak = 0x03;
constexpr std::uint8_t kErr = 0x04;
constexpr std::uint8_t kEcho = 0x06;
constexpr std::uint8_t kTCompStat = 0x10;
constexpr std::uint8_t kNvParam = 0x45;
constexpr std::uint8_t kSysStat = 0xF2;
}  // namespace rsp

// {0x01, id, N, parameters, checksum} with the checksum making all bytes sum to 0 mod 256.
Bytes makeFrame(std::uint8_t id, const Bytes& params);

// What the core keeps between commands, and what its data replies carry.
struct CoreState {
  bool shutterClosed = false;
  bool tcompOn = true;
  bool autoCalibOn = true;      // automatic calibration (0xAC)
  bool autoCalibActive = true;  // automatic-calibration activity (0x26)
  std::uint16_t fieldCalibKind = 0;
  unsigned fieldCalibrations = 0;
  std::uint16_t agcGain = 0;
  std::uint16_t agcLevel = 0;
  std::uint16_t testPattern = 0;
  std::uint16_t videoSource = 0;
  std::map<std::uint16_t, std::uint16_t> nonVolatile;  // unknown ids read as 0
  std::vector<std::pair<std::uint16_t, std::uint16_t>> defectivePixels;
  // Temperature-compensation status: byte 0, status (31 while compensation is on), six words.
  std::uint8_t tcompByte0 = 0;
  std::array<std::uint16_t, 6> tcompWords{};
  // System status: four bytes, six words (byte 2 and words 4, 5 non-zero report a fault).
  std::array<std::uint8_t, 4> sysBytes{};
  std::array<std::uint16_t, 6> sysWords{};
  std::vector<std::string> versionPieces{"DRS-SIM core ", "1.0.0"};
};

enum class Fault {
  Nak,           // NAK for the command
  ErrId,         // ERR naming the command
  ErrText,       // ERR carrying `text`
  AckOtherId,    // ACK naming `otherId` (default: the command id + 1)
  WrongLength,   // first reply frame one parameter byte short (N and checksum still consistent)
  WrongReplyId,  // first reply frame's type/id byte + 1
  BadChecksum,   // first reply frame's checksum off by one
  BadStartByte,  // first reply frame starts with 0x55
  Corrupt,       // first parameter byte of the first reply frame altered, checksum still right
  Silence,       // no reply at all
  MissingAck,    // the data reply without its ACK
  Late,          // the reply after `delayMs`
  Split,         // the reply in chunks of `chunkBytes` with `gapMs` between them
  Truncate,      // only the first `keepBytes` bytes of the reply
};

struct Misbehaviour {
  Fault fault = Fault::Nak;
  int commandId = -1;  // only commands with this id; -1: any command
  unsigned count = 1;  // commands it spoils; 0: every matching command from now on
  unsigned delayMs = 1500;
  unsigned chunkBytes = 2;
  unsigned gapMs = 150;
  unsigned keepBytes = 2;
  int otherId = -1;
  std::string text = "core fault";
};

// Parses "KIND[,key=value]..." as the program's --fault option takes it, e.g. "nak,cmd=0x81",
// "late,delay=1500", "split,chunk=2,gap=150", "errtext,text=overheat", "ackid,id=0x82,count=0".
// Returns false and sets `error` on an unknown kind or key or a bad number.
bool parseMisbehaviour(const std::string& text, Misbehaviour& out, std::string& error);
std::string faultName(Fault fault);

class ThermalCoreSimulator : public Simulator<CoreState, Misbehaviour> {
public:
  ThermalCoreSimulator();
  ~ThermalCoreSimulator() override;

  // Every complete frame received, in order (bytes as they came, bad checksums included).
  std::vector<Bytes> receivedFrames() const;

  // Publishes the shutter position in the word at `path` (see ShutterWord) from now on, so
  // that a simulated camera delivers shutter frames while it is closed. False, with the
  // reason in `error`, when the word cannot be mapped.
  bool shareShutter(const std::string& path, std::string& error);

private:
  std::size_t frameSize(const Bytes& input) const override;
  void handleFrame(const Bytes& frame, Clock::time_point at) override;
  std::vector<Bytes> answer(const Bytes& frame);
  void schedule(std::uint8_t commandId, std::vector<Bytes> frames);

  std::unique_ptr<ShutterWord> shutterWord_;  // under the line's mutex
};

}  // namespace sim
