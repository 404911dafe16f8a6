// Thermal-core link: writes each command and judges the data reply and acknowledgement.
#include "kestrel/drs_com.h"

#include <cstdio>
#include <iostream>

using namespace DRS;

// Runs one request-and-answer exchange at a time over the serial line and turns its outcome into a
// result code. A public command builds a frame object and, holding cmdMutex, writes it with send,
// then reads frames through getRsp into rx_, where the parsers interpret them in place. Plain
// settings wait only for the acknowledgement, while queries take their data replies first. The
// mutex is static, so all drsCom objects share it, and it is not recursive: code already holding
// it must use send, getRsp and getAckVerify directly, not command or dataCommand.
std::mutex drsCom::cmdMutex;

namespace {

// Result codes of the link.
enum : int {
  // Callers receive these numbers from the public commands and the class comment lists them, so
  // existing values must keep their meaning.
  RESULT_OK = 0,
  RESULT_READ_ERROR = 1,
  RESULT_TIMEOUT = 2,
  RESULT_WRITE_FAILED = 3,
  RESULT_BAD_REPLY = 5,
  RESULT_ECHO_MISMATCH = 6,
  RESULT_NAK = 7,
  RESULT_ERR = 8,
  RESULT_ACK_MISMATCH = 9,
};

// One line on the standard error stream; returns `result` for the caller to pass on.
int report(int result, const std::string& line) {
  std::cerr << line << std::endl;
  return result;
}

}  // namespace

drsCom::drsCom(std::string path)
    : port_(path, std::ios_base::in | std::ios_base::out, TWN::BAUD_57600, TWN::CHAR_SIZE_8, TWN::FLOW_NONE,
            TWN::PARITY_NONE, TWN::STOP_BITS_1, 0, 1) {
  // Constructing port_ has already tried to open and configure the line, so its outcome is picked
  // up here before any other call on the port.
  const TWN::RCode setup = port_.lastCode();
  if (!port_.isOpen()) {
    report(0, "DRS serial port failed to open!");
    return;
  }
  // A port left half-configured would be reported as connected and then misread the line.
  if (setup != TWN::RC_SUCCESS) {
    port_.close();
    report(0, "DRS serial port configuration failed!");
    return;
  }
  connected = true;
}

// The caller must hold cmdMutex, since the flush would otherwise throw away a reply that another
// thread is waiting for. Success is judged by rc, not by the value write returns.
int drsCom::send(drsCmd& cmd) {
  // A reply that arrived after its command gave up must not be read as this command's reply.
  port_.flush(TWN::DIR_INPUT);
  TWN::RCode rc;
  port_.write(reinterpret_cast<const char*>(cmd.buffer()), static_cast<unsigned>(cmd.length()), &rc);
  return rc == TWN::RC_SUCCESS ? RESULT_OK : RESULT_WRITE_FAILED;
}

// Fills rx_ from pos with exactly count bytes in at most two reads, because one read may deliver
// only a part. For count 17, a first read of 10 leaves 7 for the second, placed at pos + 10; if
// that one brings just 5, the result is RESULT_READ_ERROR. The time limit is passed to each read
// separately. count must not be 0, as an empty read counts as a failure.
int drsCom::readSerial(unsigned pos, unsigned count) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    TWN::RCode rc;
    const unsigned n = port_.read(reinterpret_cast<char*>(rx_) + pos, count, READ_LIMIT_MS, &rc);
    if (n == 0) return rc == TWN::RC_TIMEOUT ? RESULT_TIMEOUT : RESULT_READ_ERROR;
    pos += n;
    count -= n;
    if (count == 0) return RESULT_OK;
  }
  return RESULT_READ_ERROR;
}

// Reads one whole frame into rx_, checks it, and lets `reply` parse it. NAK and ERR frames are
// turned into result codes here, so callers only see other types. The frame stays in rx_ until the
// next read, which is why callers can parse it again with a more specific class.
int drsCom::getRsp(drsParser& reply, unsigned char& type) {
  // The frame length is unknown until N, the third header byte, has arrived, so the header is read
  // on its own first.
  int rc = readSerial(0, drsParser::HEADER_SIZE);
  if (rc != RESULT_OK) return rc;
  drsParser header;
  if (header.parse(rx_) != 0) return RESULT_BAD_REPLY;
  unsigned char start = 0;
  unsigned char n = 0;
  header.getUint8(drsParser::FLD_START_BYTE, start);
  if (start != drsParser::START_BYTE) return report(RESULT_BAD_REPLY, "ERROR - invalid START_BYTE!");
  header.getUint8(drsParser::FLD_PARAM_LNGTH, n);
  // N counts parameter bytes only, so one more is read for the checksum. With N at most 255 a
  // frame takes no more than 259 bytes, which fits in rx_.
  rc = readSerial(drsParser::HEADER_SIZE, n + 1u);
  if (rc != RESULT_OK) return rc;
  // The sum covers three header bytes, N parameters and the checksum itself. An ACK for command
  // 0x18 has header 01 02 02, id bytes adding up to 0x18, and checksum 0xE3; the total is 0x100,
  // whose low byte is 0.
  if (drsParser::checksum(rx_, n + 4) != 0)
    return report(RESULT_BAD_REPLY, "ERROR - checksum verification failed!");
  // The type is handed out only after the checksum has passed, so a damaged frame never selects a
  // branch.
  header.getUint8(drsParser::FLD_ID, type);

  if (type == drsNak::TYPE) {
    // This constructor takes the expected id from the frame itself, so verify checks the type and
    // N here, not which command was refused. The printed id tells that.
    drsNak nak(header);
    if (nak.lastError() != 0) return report(RESULT_BAD_REPLY, "ERROR - NAK parsing!");
    if (nak.verify() != 0) return report(RESULT_BAD_REPLY, "ERROR - verifying NAK message!");
    unsigned short id = 0;
    if (nak.cmdId(id) != 0) return report(RESULT_BAD_REPLY, "ERROR - getting drsRsp::FLD_RSP_CMD_ID!");
    return report(RESULT_NAK, "ERROR - NAK received on CMD ID: " + std::to_string(id));
  }
  if (type == drsErr::TYPE) {
    drsErr err(header);
    if (err.lastError() != 0) return report(RESULT_BAD_REPLY, "ERROR - ERR response parsing!");
    unsigned char errLength = 0;
    if (err.getUint8(drsParser::FLD_PARAM_LNGTH, errLength) != 0)
      return report(RESULT_BAD_REPLY, "ERROR - getting drsParser::FLD_PARAM_LNGTH!");
    // An ERR frame comes in two forms: N = 2 carries a command id, any other length carries a
    // text.
    if (errLength == 2) {
      if (err.verify() != 0) return report(RESULT_BAD_REPLY, "ERROR - verifying ERR message!");
      unsigned short id = 0;
      if (err.cmdId(id) != 0) return report(RESULT_BAD_REPLY, "ERROR - getting drsRsp::FLD_RSP_CMD_ID!");
      return report(RESULT_ERR, "ERROR - ERR ID response received on cmd ID: " + std::to_string(id));
    }
    drsErrTxt text;
    if (text.parse(rx_) != 0) return report(RESULT_BAD_REPLY, "ERROR - ERR TXT response parsing!");
    std::string message;
    if (text.string(message) == 0)
      return report(RESULT_ERR, "ERROR - ERR String response received: " + message);
    return report(RESULT_BAD_REPLY, "ERROR - parsing received buffer failed!");
  }
  // How strict this is depends on the class passed in: a plain drsParser only registers the
  // header, while the data replies also check their reply id. A system status that reports a fault
  // is refused here too, and so ends as RESULT_BAD_REPLY.
  if (reply.parse(rx_) != 0) return report(RESULT_BAD_REPLY, "ERROR - response parsing!");
  return RESULT_OK;
}

// The plain header parser accepts any frame type, so the real test is ack.verify. A data reply
// arriving in place of the ACK therefore gives RESULT_ACK_MISMATCH.
int drsCom::getAckVerify(unsigned short cmdId) {
  drsParser header;
  unsigned char type = 0;
  const int rc = getRsp(header, type);
  if (rc != RESULT_OK) return rc;
  drsAck ack(cmdId);
  if (ack.parse(rx_) != 0) return report(RESULT_BAD_REPLY, "ERROR - Ack parsing!");
  if (ack.verify() != 0) return report(RESULT_ACK_MISMATCH, "ERROR - verifying Ack message!");
  return RESULT_OK;
}

// The lock spans both the write and the ACK, so no other command can flush or consume this one's
// answer.
int drsCom::command(drsCmd& cmd) {
  std::lock_guard<std::mutex> lock(cmdMutex);
  if (send(cmd) != RESULT_OK) return RESULT_WRITE_FAILED;
  return getAckVerify(cmd.commandId());
}

// A data reply, then the ACK. The out-values are written even when the ACK then fails.
template <typename Reply, typename Fields>
int drsCom::dataCommand(drsCmd& cmd, Fields& fields, int (Reply::*accessor)(Fields&)) {
  std::lock_guard<std::mutex> lock(cmdMutex);
  if (send(cmd) != RESULT_OK) return RESULT_WRITE_FAILED;
  Reply reply;
  unsigned char type = 0;
  const int rc = getRsp(reply, type);
  if (rc != RESULT_OK) return rc;
  if ((reply.*accessor)(fields) != 0) return report(RESULT_BAD_REPLY, "ERROR - Getting status!");
  // An early return above leaves the ACK unread; the flush at the start of the next send discards
  // it if it has arrived by then.
  return getAckVerify(cmd.commandId());
}

// The version may come in several text frames, so frames are read until the ACK ends the loop.
// Pieces are appended to `version`, which is not cleared first: the caller should pass an empty
// string, and after a failure it may hold the pieces received so far.
int drsCom::getVersion(std::string& version) {
  std::lock_guard<std::mutex> lock(cmdMutex);
  getVersionCmd cmd;
  if (send(cmd) != RESULT_OK) return RESULT_WRITE_FAILED;
  for (;;) {
    drsParser header;
    unsigned char type = 0;
    const int rc = getRsp(header, type);
    if (rc != RESULT_OK) return rc;
    if (type == getVersionRsp::RSP_ID) {
      getVersionRsp piece;
      if (piece.parse(rx_) != 0) return report(RESULT_BAD_REPLY, "ERROR - getVersion parsing error!");
      std::string text;
      if (piece.string(text) != 0) return report(RESULT_BAD_REPLY, "ERROR - Getting str!");
      version += text;
    } else if (type == drsAck::TYPE) {
      drsAck ack(getVersionCmd::ID);
      if (ack.parse(rx_) != 0) return report(RESULT_BAD_REPLY, "ERROR - getVersion parsing error!");
      if (ack.verify() != 0) return report(RESULT_ACK_MISMATCH, "ERROR - verifying Ack message!");
      return RESULT_OK;
    } else {
      return report(RESULT_BAD_REPLY,
                    "ERROR - getVersion unexpected reply type " + std::to_string(type) + "!");
    }
  }
}

int drsCom::echo(std::string text) {
  // Checked before anything is sent, because serialEchoCmd would build a frame without parameters
  // for such a text.
  if (text.size() > serialEchoCmd::MAX_TEXT)
    return report(RESULT_WRITE_FAILED, "ERROR - echo text longer than 254 characters!");
  std::lock_guard<std::mutex> lock(cmdMutex);
  serialEchoCmd cmd(text);
  if (send(cmd) != RESULT_OK) return RESULT_WRITE_FAILED;
  serialEchoRsp reply;
  unsigned char type = 0;
  const int rc = getRsp(reply, type);
  if (rc != RESULT_OK) return rc;
  std::string echoed;
  if (reply.string(echoed) != 0) return report(RESULT_BAD_REPLY, "ERROR - Getting echoed str!");
  // After a mismatch the ACK is not awaited, so the comparison result is what the caller gets.
  if (echoed != text) return report(RESULT_ECHO_MISMATCH, "ERROR - echoed string miss-compare!");
  return getAckVerify(serialEchoCmd::ID);
}

int drsCom::tcompSet(bool on) {
  tcompCmd cmd(on);
  return command(cmd);
}

int drsCom::sysStat(sysStatRsp::rspFields& fields) {
  sysStatCmd cmd;
  return dataCommand(cmd, fields, &sysStatRsp::status);
}

int drsCom::tCompStat(tCompStatRsp::rspFields& fields) {
  tCompStatCmd cmd;
  return dataCommand(cmd, fields, &tCompStatRsp::status);
}

int drsCom::shutterSet(bool close) {
  shutterCmd cmd(close);
  return command(cmd);
}

int drsCom::defectivePxlMapAdd(unsigned short first, unsigned short second) {
  dpmAddCmd cmd(first, second);
  return command(cmd);
}

int drsCom::defectivePxlMapRemove(dpmRmvCmd::DPM_EMOVE_OP_ID op, unsigned short first,
                                  unsigned short second) {
  dpmRmvCmd cmd(op, first, second);
  return command(cmd);
}

int drsCom::agcGainSet(unsigned short gain) {
  agcSetGainCmd cmd(gain);
  return command(cmd);
}

int drsCom::agcLevelSet(unsigned short level) {
  agcSetLvlCmd cmd(level);
  return command(cmd);
}

int drsCom::fieldCalibration(FIELD_CALIB_ID kind) {
  fieldCalib cmd(kind);
  return command(cmd);
}

int drsCom::autoCalibrationToggle(bool on) {
  autoCalibToggle cmd(on);
  return command(cmd);
}

int drsCom::autoCalibrationActivityControl(bool on) {
  autoCalibActCtrl cmd(on);
  return command(cmd);
}

int drsCom::testPatternSet(testPattern::TEST_PATTERN_ID pattern) {
  testPattern cmd(pattern);
  return command(cmd);
}

int drsCom::digitalVideoSourceSelect(digitalVideoSource::DIGITAL_VIDEO_SOURCE_ID source) {
  digitalVideoSource cmd(source);
  return command(cmd);
}

int drsCom::getNonVolatileParam(unsigned short id, unsigned short& value) {
  nonVolatileGetCmd cmd(id);
  return dataCommand(cmd, value, &nonVolatileGetRsp::value);
}

int drsCom::setNonVolatileParam(unsigned short id, unsigned short value) {
  nonVolatileSetCmd cmd(id, value);
  return command(cmd);
}

void drsCom::printBufferToConsole(unsigned char* buf, int len, std::string title) {
  std::cerr << "----------" << title << "----------" << std::endl;
  std::cerr << " A)hex:" << std::endl;
  for (int i = 0; i < len; ++i) std::printf(",0x%02x", buf[i]);
  // The hex bytes go to stdout and the rest to stderr, so the flush is needed to get them out
  // before the decimal part is printed.
  std::fflush(stdout);
  std::cerr << std::endl << " B)dec:" << std::endl;
  for (int i = 0; i < len; ++i) std::cerr << "  " << static_cast<unsigned>(buf[i]);
  std::cerr << std::endl << "----------------------------------------" << std::endl;
}
