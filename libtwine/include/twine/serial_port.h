// Termios serial port: exclusive open, raw mode, line settings, timed reads and full writes.
#pragma once

#include <ios>
#include <string>

#include "twine/twine_export.h"

namespace TWN {

// Result of every port operation; the port also keeps the last one.
enum RCode : int {
  RC_SUCCESS = 0,
  RC_ALREADY_OPEN = -1,
  RC_NOT_OPEN = -2,
  RC_OPEN_FAILED = -3,
  RC_INVALID = -10,
  RC_TIMEOUT = -20,
  RC_SYSTEM_ERROR = -100,
};

// The value of each enumerator is the rate itself.
enum BaudRate : int {
  BAUD_50 = 50,
  BAUD_75 = 75,
  BAUD_110 = 110,
  BAUD_134 = 134,
  BAUD_150 = 150,
  BAUD_200 = 200,
  BAUD_300 = 300,
  BAUD_600 = 600,
  BAUD_1200 = 1200,
  BAUD_2400 = 2400,
  BAUD_4800 = 4800,
  BAUD_9600 = 9600,
  BAUD_19200 = 19200,
  BAUD_38400 = 38400,
  BAUD_57600 = 57600,
  BAUD_115200 = 115200,
  BAUD_230400 = 230400,
};

enum CharSize : int { CHAR_SIZE_5 = 5, CHAR_SIZE_6 = 6, CHAR_SIZE_7 = 7, CHAR_SIZE_8 = 8 };

enum FlowCtrl : int { FLOW_NONE = 0, FLOW_SOFTWARE = 1, FLOW_HARDWARE = 2 };

enum Parity : int { PARITY_NONE = 0, PARITY_ODD = 1, PARITY_EVEN = 2 };

enum StopBits : int { STOP_BITS_1 = 1, STOP_BITS_2 = 2 };

// Bit set naming the queues `flush` discards.
enum DirectionIndicator : int { DIR_INPUT = 1, DIR_OUTPUT = 2, DIR_BOTH = 3 };

class TWINE_EXPORT SerialPort {
public:
  SerialPort();
  // Opens and configures step by step, stopping at the first failing step; never throws.
  // A port whose open succeeded stays open even when a later step failed: `lastCode`
  // right after construction tells whether every step succeeded.
  SerialPort(const std::string& path, const std::ios_base::openmode& mode, const BaudRate& baud,
             const CharSize& charSize, const FlowCtrl& flow, const Parity& parity, const StopBits& stopBits,
             const unsigned char& vmin, const unsigned char& vtime);
  virtual ~SerialPort();

  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  RCode open(const std::string& path, const std::ios_base::openmode& mode);
  RCode close();
  bool isOpen(RCode* code = nullptr);
  RCode lastCode() const { return code_; }

  unsigned read(char* buffer, unsigned size, unsigned timeLimitMs, RCode* code = nullptr);
  unsigned write(const char* buffer, unsigned length, RCode* code = nullptr);
  RCode flush(DirectionIndicator which);

  RCode setDefaultPortModes();
  RCode setBaudRate(const BaudRate& baud);
  RCode setCharSize(const CharSize& size);
  RCode setFlowCtrl(const FlowCtrl& flow);
  RCode setParity(const Parity& parity);
  RCode setStopBits(const StopBits& stopBits);
  RCode setVMin(const unsigned char& vmin);
  RCode setVTime(const unsigned char& vtime);

  BaudRate getBaudRate(RCode* code = nullptr);
  CharSize getCharSize(RCode* code = nullptr);
  FlowCtrl getFlowCtrl(RCode* code = nullptr);
  Parity getParity(RCode* code = nullptr);
  StopBits getStopBits(RCode* code = nullptr);
  unsigned char getVMin(RCode* code = nullptr);
  unsigned char getVTime(RCode* code = nullptr);

private:
  RCode finish(RCode code, RCode* out = nullptr);
  template <typename T, typename Decode>
  T query(T failed, RCode* code, Decode decode);

  int fd_ = -1;
  RCode code_ = RC_SUCCESS;
  unsigned pauseUs_ = 1;  // inter-read pause: the time of eight bits on the line
};

}  // namespace TWN
