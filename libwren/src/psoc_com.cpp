// Board-controller link: writes each request and judges the reply found in what comes back.
#include "wren/psoc_com.h"

#include <algorithm>
#include <iostream>
#include <memory>

using namespace PSOC;

std::mutex tq52pSocCom::sWrMutex;

namespace {

constexpr auto kMode = std::ios_base::in | std::ios_base::out;

// One line on the standard error stream; returns `result` for the caller to pass on.
int report(int result, const char* line) {
  std::cerr << line << std::endl;
  return result;
}

}  // namespace

tq52pSocCom::tq52pSocCom(std::string path) : rx_{}, port_(openPort(path)), path_(std::move(path)) {
  const TWN::RCode setup = port_->lastCode();
  if (!port_->isOpen()) {
    report(0, "pSoC serial port failed to open!");
    return;
  }
  // A port left half-configured would be reported as connected and then misread the line.
  if (setup != TWN::RC_SUCCESS) {
    port_->close();
    report(0, "pSoC serial port configuration failed!");
    return;
  }
  connected = true;
}

std::unique_ptr<TWN::SerialPort> tq52pSocCom::openPort(std::string const& path) {
  return std::make_unique<TWN::SerialPort>(path, kMode, TWN::BAUD_115200, TWN::CHAR_SIZE_8, TWN::FLOW_NONE,
                                           TWN::PARITY_NONE, TWN::STOP_BITS_1, 0, 1);
}

bool tq52pSocCom::reopen() {
  // The old port goes first: a device in exclusive use refuses a second open.
  port_->close();
  port_ = openPort(path_);
  if (port_->lastCode() != TWN::RC_SUCCESS || !port_->isOpen()) {
    port_->close();
    return false;
  }
  lineLost_ = false;
  report(0, "pSoC serial port reopened.");
  deliverPendingWarning();
  return true;
}

void tq52pSocCom::deliverPendingWarning() {
  if (pendingWarning_ < 0) return;
  setWrnState cmd(static_cast<setWrnState::WSTATE_CODE>(pendingWarning_));
  setCmdRsp reply;
  // Written here rather than through `send`, which reopens the line: a line that hangs up
  // again is found by the request under way, and the code waits for the next reopen.
  if (cmd.lastError() != 0 || reply.lastError() != 0 || write(cmd) != TWN::RC_SUCCESS) return;
  if (readReply(reply) == RESULT_OK && reply.isValidResponse()) pendingWarning_ = -1;
}

int tq52pSocCom::send(tq52Cmd& cmd) {
  // While the line is lost every request looks for the device again (cheaply: the open fails
  // at once while it is missing).
  if (lineLost_ && !reopen()) return RESULT_WRITE_FAILED;
  TWN::RCode rc = write(cmd);
  if (rc == TWN::RC_SYSTEM_ERROR && connected) {
    // The line hung up under the open port: the device went away, and may be back on a new
    // line at the same path. Without a new open the link would stay deaf to it for good.
    lineLost_ = true;
    report(0, "pSoC serial line lost!");
    if (reopen()) rc = write(cmd);
  }
  return rc == TWN::RC_SUCCESS ? RESULT_OK : RESULT_WRITE_FAILED;
}

TWN::RCode tq52pSocCom::write(const tq52Cmd& cmd) {
  // A reply that arrived after its request gave up must not be read as this request's reply.
  port_->flush(TWN::DIR_INPUT);
  TWN::RCode rc;
  port_->write(reinterpret_cast<const char*>(cmd.buffer()), static_cast<unsigned>(cmd.length()), &rc);
  return rc;
}

int tq52pSocCom::readReply(tq52Parser& reply) {
  const unsigned n = port_->read(reinterpret_cast<char*>(rx_), READ_SIZE, READ_LIMIT_MS);
  if (n == 0) return RESULT_NO_REPLY;
  unsigned char* const end = rx_ + n;
  unsigned char* const frame = std::find(rx_, end, tq52Parser::SYNC_BYTE);
  if (frame == end) return report(RESULT_NO_SYNC, "ERROR - no valid messaged in the read buffer!");
  const auto received = static_cast<unsigned>(end - frame);
  // A frame also needs room for its service byte and checksum.
  if (received < 4 || (frame[2] == 0 && frame[3] < 2))
    return report(RESULT_MALFORMED, "ERROR - Received message is too small !");
  const unsigned length = static_cast<unsigned>(frame[2]) << 8 | frame[3];
  if (received < length + 4) return report(RESULT_MALFORMED, "ERROR - invalid message size !");

  tq52Parser header;
  if (header.parse(frame) != 0) return report(RESULT_MALFORMED, "ERROR - parsing received buffer failed!");
  unsigned char sync = 0;
  unsigned char address = 0;
  header.getUint8(tq52Parser::FLD_SYNC_BYTE, sync);
  header.getUint8(tq52Parser::FLD_ADDRESS_ID, address);
  if (sync != tq52Parser::SYNC_BYTE) return report(RESULT_MALFORMED, "ERROR - invalid SYNC_BYTE!");
  if (address != tq52Parser::ADDRESS_ID) return report(RESULT_MALFORMED, "ERROR - invalid ADDRESS_ID!");
  if (tq52Parser::checksum(frame, static_cast<int>(length + 4)) != 0)
    return report(RESULT_MALFORMED, "ERROR - checksum verification failed!");
  if (reply.parse(frame) != 0) return report(RESULT_MALFORMED, "ERROR - parsing received buffer failed!");
  return RESULT_OK;
}

int tq52pSocCom::set(tq52Cmd& cmd) {
  // A request that could not be framed is never sent.
  if (cmd.lastError() != 0) return RESULT_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(sWrMutex);
  return exchangeSet(cmd);
}

int tq52pSocCom::exchangeSet(tq52Cmd& cmd) {
  int rc = send(cmd);
  if (rc != RESULT_OK) return rc;
  setCmdRsp reply;
  if (reply.lastError() != 0) return RESULT_MALFORMED;
  rc = readReply(reply);
  if (rc != RESULT_OK) return rc;
  return reply.isValidResponse() ? RESULT_OK : RESULT_WRONG_KIND;
}

// `read` takes the values out of a reply that answers the request; it writes the caller's
// out-values only when it succeeds.
template <typename Reply, typename Read>
int tq52pSocCom::get(tq52Cmd& cmd, Read read) {
  std::lock_guard<std::mutex> lock(sWrMutex);
  int rc = send(cmd);
  if (rc != RESULT_OK) return rc;
  Reply reply;
  if (reply.lastError() != 0) return RESULT_MALFORMED;
  rc = readReply(reply);
  if (rc != RESULT_OK) return rc;
  if (!reply.isValidResponse()) return RESULT_WRONG_KIND;
  // A reply with other records than asked for would leave values to be read from stale bytes.
  if (!reply.matchesRequest())
    return report(RESULT_MALFORMED, "ERROR - response does not match the request!");
  return read(reply) == 0 ? RESULT_OK : RESULT_MALFORMED;
}

int tq52pSocCom::getSensors(getSnsrRsp::sensors_t& sensors) {
  getSnsrCmd cmd;
  return get<getSnsrRsp>(cmd, [&](getSnsrRsp& r) { return r.sensors(sensors); });
}

int tq52pSocCom::setHumidityCalibParams(float zeroOffset, float slope) {
  setRHCalibParams cmd(zeroOffset, slope);
  return set(cmd);
}

int tq52pSocCom::getHumidityCalibParams(float& zeroOffset, float& slope) {
  getRHCalibParams cmd;
  return get<getRHCalibParamsRsp>(cmd, [&](getRHCalibParamsRsp& r) { return r.params(zeroOffset, slope); });
}

int tq52pSocCom::setAmbTempCalibParams(float offset, float linearGain, float squaredGain) {
  setTAmbCalibParams cmd(offset, linearGain, squaredGain);
  return set(cmd);
}

int tq52pSocCom::getAmbTempCalibParams(float& offset, float& linearGain, float& squaredGain) {
  getTAmbCalibParams cmd;
  return get<getTAmbCalibParamsRsp>(
      cmd, [&](getTAmbCalibParamsRsp& r) { return r.params(offset, linearGain, squaredGain); });
}

int tq52pSocCom::setLED(setLEDCmd::LED_MODES mode) {
  setLEDCmd cmd(mode);
  return set(cmd);
}

int tq52pSocCom::setWarningState(setWrnState::WSTATE_CODE state) {
  setWrnState cmd(state);
  if (cmd.lastError() != 0) return RESULT_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(sWrMutex);
  // This code replaces one still waiting for the board.
  pendingWarning_ = -1;
  const int rc = exchangeSet(cmd);
  // The board has gone: the line shows this code once the board is back (and nothing asked for
  // another meanwhile), not the one it had before it went.
  if (rc != RESULT_OK && lineLost_) pendingWarning_ = state;
  return rc;
}

int tq52pSocCom::getFwVersion(unsigned int& version) {
  getPsocFwVerCmd cmd;
  return get<getPsocFwVerRsp>(cmd, [&](getPsocFwVerRsp& r) { return r.version(version); });
}

int tq52pSocCom::set4_20Value(float value) {
  if (value < 0.0f || value > 20.0f) return RESULT_INVALID_ARGUMENT;
  set4_20ValCmd cmd(value);
  return set(cmd);
}

int tq52pSocCom::get4_20Value(float& value) {
  get4_20ValueCmd cmd;
  return get<get4_20ValueRsp>(cmd, [&](get4_20ValueRsp& r) { return r.value(value); });
}

int tq52pSocCom::set4_20OffsetGain(float offset, float gain) {
  set4_20OffsetGainCmd cmd(offset, gain);
  return set(cmd);
}

int tq52pSocCom::get4_20OffsetGain(float& offset, float& gain) {
  get4_20OffsetGainCmd cmd;
  return get<get4_20OffsetGainRsp>(cmd, [&](get4_20OffsetGainRsp& r) { return r.params(offset, gain); });
}

int tq52pSocCom::getMacAddr(unsigned char* mac) {
  if (mac == nullptr) return RESULT_INVALID_ARGUMENT;
  getMACAddressCmd cmd;
  return get<getMACAddressRsp>(cmd, [&](getMACAddressRsp& r) { return r.params(mac); });
}

int tq52pSocCom::setMacAddr(const unsigned char* mac) {
  if (mac == nullptr) return RESULT_INVALID_ARGUMENT;
  setMACAddressCmd cmd(mac);
  return set(cmd);
}

int tq52pSocCom::getSerialNum(std::string& serial) {
  getSerialNumCmd cmd;
  return get<getSerialNumRsp>(cmd, [&](getSerialNumRsp& r) { return r.serialNum(serial); });
}

int tq52pSocCom::setSerialNum(std::string serial) {
  if (serial.size() != getSerialNumCmd::SERIAL_SIZE) return RESULT_INVALID_ARGUMENT;
  setSerialNumCmd cmd(serial);
  return set(cmd);
}

int tq52pSocCom::getNote(std::string& note) {
  getNoteCmd cmd;
  return get<getNoteRsp>(cmd, [&](getNoteRsp& r) { return r.note(note); });
}

int tq52pSocCom::setNote(std::string note) {
  if (note.empty() || note.size() > getNoteCmd::NOTE_SIZE) return RESULT_INVALID_ARGUMENT;
  setNoteCmd cmd(note);
  return set(cmd);
}

int tq52pSocCom::setProdType(unsigned char type) {
  if (type != 1 && type != 2) return RESULT_INVALID_ARGUMENT;
  setProdTypeCmd cmd(type);
  return set(cmd);
}

int tq52pSocCom::getProdType(unsigned char& type) {
  getProdTypeCmd cmd;
  return get<getProdTypeRsp>(cmd, [&](getProdTypeRsp& r) { return r.value(type); });
}
