// Board-controller link: one serialised request/reply exchange per method.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "twine/serial_port.h"
#include "wren/psoc_messages.h"
#include "wren/wren_export.h"

// Every request returns one of the RESULT codes; on any code but 0 the out-values are left
// untouched. Faults in a reply are also printed, one line each, on the standard error stream.
class WREN_EXPORT tq52pSocCom {
public:
  enum RESULT : int {
    RESULT_OK = 0,
    RESULT_WRONG_KIND = 1,          // a well-formed reply of the wrong service
    RESULT_NO_REPLY = 100,          // no byte arrived
    RESULT_WRITE_FAILED = 101,      // the port is not open or the write failed
    RESULT_NO_SYNC = 102,           // bytes arrived, none of them a sync byte
    RESULT_MALFORMED = 103,         // a malformed reply, or one that does not answer the request
    RESULT_INVALID_ARGUMENT = 106,  // nothing was sent
  };

  // Opens `path` at 115200 baud 8N1, raw, VMIN 0, VTIME 1. `connected` is true only when
  // every step succeeded; otherwise the port is closed and one line is printed. When the line
  // of a connected link hangs up (the device went away), it prints "pSoC serial line lost!"
  // and every request opens `path` again until it succeeds ("pSoC serial port reopened."); the
  // last warning state asked for meanwhile is then sent first.
  explicit tq52pSocCom(std::string path);

  int getSensors(PSOC::getSnsrRsp::sensors_t& sensors);
  int setHumidityCalibParams(float zeroOffset, float slope);
  int getHumidityCalibParams(float& zeroOffset, float& slope);
  int setAmbTempCalibParams(float offset, float linearGain, float squaredGain);
  int getAmbTempCalibParams(float& offset, float& linearGain, float& squaredGain);
  int setLED(PSOC::setLEDCmd::LED_MODES mode);
  int setWarningState(PSOC::setWrnState::WSTATE_CODE state);
  // Its four bytes, most significant first, are the parts a.b.c.d of the version.
  int getFwVersion(unsigned int& version);
  // 0 to 20 (NaN is sent as it is); outside: 106 and nothing sent.
  int set4_20Value(float value);
  int get4_20Value(float& value);
  int set4_20OffsetGain(float offset, float gain);
  int get4_20OffsetGain(float& offset, float& gain);
  // Six bytes, the first byte of the address first; a null pointer gives 106.
  int getMacAddr(unsigned char* mac);
  int setMacAddr(const unsigned char* mac);
  // All 15 bytes of the board's serial number, zero bytes included.
  int getSerialNum(std::string& serial);
  // Exactly 15 characters, else 106.
  int setSerialNum(std::string serial);
  // At most 200 bytes: as many as the board announces and its reply holds.
  int getNote(std::string& note);
  // 1 to 200 characters, else 106.
  int setNote(std::string note);
  // 1 or 2, else 106.
  int setProdType(unsigned char type);
  int getProdType(unsigned char& type);

private:
  static constexpr unsigned RX_SIZE = 2048;
  static constexpr unsigned READ_SIZE = 1024;
  static constexpr unsigned READ_LIMIT_MS = 200;

  int send(PSOC::tq52Cmd& cmd);
  TWN::RCode write(const PSOC::tq52Cmd& cmd);
  // A port opened and configured on `path`, every step checked by its last code.
  static std::unique_ptr<TWN::SerialPort> openPort(std::string const& path);
  // Opens and configures the port on the same path again; false (port closed) while the
  // device is missing.
  bool reopen();
  int readReply(PSOC::tq52Parser& reply);
  int set(PSOC::tq52Cmd& cmd);
  // `set` under the lock already held.
  int exchangeSet(PSOC::tq52Cmd& cmd);
  // Sends the warning state asked for while the line was lost, on the line just reopened.
  void deliverPendingWarning();
  template <typename Reply, typename Read>
  int get(PSOC::tq52Cmd& cmd, Read read);

  unsigned char rx_[RX_SIZE];

public:
  bool connected = false;

private:
  // Replaced by a new one when the line hung up and is opened again.
  std::unique_ptr<TWN::SerialPort> port_;
  std::string path_;
  // The line hung up under the open port; each request tries to open it again.
  bool lineLost_ = false;
  // The last warning state asked for while the line was lost, sent once it is back; -1: none.
  int pendingWarning_ = -1;
  // One exchange on the line at a time in the whole process.
  static std::mutex sWrMutex;
};
