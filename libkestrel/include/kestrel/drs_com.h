// Thermal-core link: one serialised command/acknowledge exchange per method.
#pragma once

#include <mutex>
#include <string>

#include "kestrel/drs_messages.h"
#include "kestrel/kestrel_export.h"
#include "twine/serial_port.h"

// Result codes of every command: 0 success; 1 read error or short read; 2 no byte within
// 1000 ms; 3 the command could not be written; 5 malformed or unexpected reply; 6 echo
// mismatch; 7 NAK; 8 ERR; 9 the ACK does not name the command. Faults are also printed, one
// line each, on the standard error stream.
class KESTREL_EXPORT drsCom {
public:
  enum FIELD_CALIB_ID : unsigned short {
    FIELD_CALIB_OFFSET = 1,
    FIELD_CALIB_GAIN = 2,
    FIELD_CALIB_SHUTTERLESS = 3,
    FIELD_CALIB_SHUTTER = 4,  // the kind the programs use, with the shutter closed
  };

  // Opens `path` at 57600 baud 8N1, raw, VMIN 0, VTIME 1. `connected` is true only when
  // every step succeeded; otherwise the port is closed and one line is printed.
  explicit drsCom(std::string path);

  int getVersion(std::string& version);
  int echo(std::string text);
  int tcompSet(bool on);
  int sysStat(DRS::sysStatRsp::rspFields& fields);
  int tCompStat(DRS::tCompStatRsp::rspFields& fields);
  int shutterSet(bool close);
  int defectivePxlMapAdd(unsigned short first, unsigned short second);
  int defectivePxlMapRemove(DRS::dpmRmvCmd::DPM_EMOVE_OP_ID op, unsigned short first, unsigned short second);
  int agcGainSet(unsigned short gain);
  int agcLevelSet(unsigned short level);
  int fieldCalibration(FIELD_CALIB_ID kind);
  int autoCalibrationToggle(bool on);
  int autoCalibrationActivityControl(bool on);
  int testPatternSet(DRS::testPattern::TEST_PATTERN_ID pattern);
  int digitalVideoSourceSelect(DRS::digitalVideoSource::DIGITAL_VIDEO_SOURCE_ID source);
  int getNonVolatileParam(unsigned short id, unsigned short& value);
  int setNonVolatileParam(unsigned short id, unsigned short value);

  // Debugging aid: the bytes in hexadecimal and decimal.
  static void printBufferToConsole(unsigned char* buf, int len, std::string title);

private:
  static constexpr unsigned RX_SIZE = 2600;
  static constexpr unsigned READ_LIMIT_MS = 1000;

  int send(DRS::drsCmd& cmd);
  int command(DRS::drsCmd& cmd);
  template <typename Reply, typename Fields>
  int dataCommand(DRS::drsCmd& cmd, Fields& fields, int (Reply::*accessor)(Fields&));
  int readSerial(unsigned pos, unsigned count);
  int getRsp(DRS::drsParser& reply, unsigned char& type);
  int getAckVerify(unsigned short cmdId);

  unsigned char rx_[RX_SIZE];

public:
  bool connected = false;

private:
  TWN::SerialPort port_;
  // One command on the line at a time in the whole process.
  static std::mutex cmdMutex;
};
