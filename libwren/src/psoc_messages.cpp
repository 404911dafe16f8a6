// Board-controller protocol messages: request frames and the checks and accessors of replies.
#include "wren/psoc_messages.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace PSOC {
namespace {

// Builds the request frames sent to the board controller and reads values out of its replies. A
// command writes the header, appends records of id, size and, when setting, a value, and then
// seals the frame with its length and checksum. Commands that read share a constant record table
// with their reply class, so the reply is laid out and checked against exactly what was asked. On
// the reply side parse() must come first, then the service and record checks, and only then the
// accessors. Build errors don't stop a constructor: the first one is kept and passed to fail()
// when the frame is sealed.
constexpr unsigned short FLOAT_SIZE = 4;

// The records each get request asks for; its reply carries the same ones, in this order.
constexpr paramRecord kSensors[] = {
    {PRM_RELATIVE_HUMIDITY, FLOAT_SIZE}, {PRM_PRESSURE, FLOAT_SIZE},       {PRM_INTERNAL_TEMP1, FLOAT_SIZE},
    {PRM_INTERNAL_TEMP2, FLOAT_SIZE},    {PRM_INTERNAL_TEMP3, FLOAT_SIZE}, {PRM_INTERNAL_TEMP4, FLOAT_SIZE},
    {PRM_AMBIENT_TEMP, FLOAT_SIZE},      {PRM_WIND_SPEED, FLOAT_SIZE},     {PRM_WIND_DIRECTION, FLOAT_SIZE},
};
constexpr paramRecord kRHCalib[] = {{PRM_RH_ZERO_OFFSET, FLOAT_SIZE}, {PRM_RH_SLOPE, FLOAT_SIZE}};
constexpr paramRecord kTAmbCalib[] = {
    {PRM_TAMB_OFFSET, FLOAT_SIZE}, {PRM_TAMB_LINEAR_GAIN, FLOAT_SIZE}, {PRM_TAMB_SQUARED_GAIN, FLOAT_SIZE}};
constexpr paramRecord kFwVersion[] = {{PRM_FW_VERSION, 4}};
constexpr paramRecord k4_20Value[] = {{PRM_4_20_VALUE, FLOAT_SIZE}};
constexpr paramRecord k4_20OffsetGain[] = {{PRM_4_20_OFFSET, FLOAT_SIZE}, {PRM_4_20_GAIN, FLOAT_SIZE}};
constexpr paramRecord kMac[] = {{PRM_MAC_ADDRESS, getMACAddressCmd::MAC_SIZE}};
constexpr paramRecord kSerial[] = {{PRM_SERIAL_NUMBER, getSerialNumCmd::SERIAL_SIZE}};
// NOTE_SIZE is the upper limit here, not a fixed size: the reply may carry a shorter note, so
// getNoteRsp replaces the exact size check with its own.
constexpr paramRecord kNote[] = {{PRM_NOTE, getNoteCmd::NOTE_SIZE}};
constexpr paramRecord kProdType[] = {{PRM_PRODUCT_TYPE, 1}};

// Service, the record's id and size fields, and the checksum: a one-record frame's length
// without its value.
constexpr unsigned short RECORD_FRAME_OVERHEAD = 6;

}  // namespace

// --- tq52Parser -----------------------------------------------------------------------------

tq52Parser::tq52Parser(unsigned char* buf, unsigned long len)
    : parser(buf, static_cast<unsigned>(len), true) {
  addField(FLD_SYNC_BYTE, 1);
  addField(FLD_ADDRESS_ID, 1);
  addField(FLD_LENGTH, 2);
  addField(FLD_SERVICE, 1);
}

tq52Parser::tq52Parser() : parser(true) {}

// Lays the four header fields over the received buffer in the same order as the buffer
// constructor, so service sits at byte 4. Field order fixes the offsets, so records may only be
// added after this succeeds. The first error ends the chain and is returned.
int tq52Parser::parse(unsigned char* buf) {
  int rc = parser::parse(buf);
  if (rc == 0) rc = addField(FLD_SYNC_BYTE, 1);
  if (rc == 0) rc = addField(FLD_ADDRESS_ID, 1);
  if (rc == 0) rc = addField(FLD_LENGTH, 2);
  if (rc == 0) rc = addField(FLD_SERVICE, 1);
  return rc;
}

// Leaves the length field alone, because it is not known until seal() has seen the records.
int tq52Parser::setHeader(SERVICE_CODES service) {
  int rc = setUint8(FLD_SYNC_BYTE, SYNC_BYTE);
  if (rc == 0) rc = setUint8(FLD_ADDRESS_ID, ADDRESS_ID);
  if (rc == 0) rc = setUint8(FLD_SERVICE, service);
  return rc;
}

// Two's complement of the byte sum, so that the covered bytes plus the checksum add up to 0 modulo
// 256. For example, a sum of 0x1F5 gives 0x0B, and 0x1F5 + 0x0B = 0x200. The unsigned subtraction
// wraps by definition.
unsigned char tq52Parser::checksum(const unsigned char* buf, int len) {
  unsigned sum = 0;
  for (int i = 0; i < len; ++i) sum += buf[i];
  return static_cast<unsigned char>(0u - sum);
}

// --- tq52Cmd --------------------------------------------------------------------------------

tq52Cmd::tq52Cmd(SERVICE_CODES service) : tq52Parser(frame_, FRAME_SIZE) {
  note(tq52Parser::setHeader(service));
}

// A get request lists only ids and sizes, with no value bytes; the size is the one expected in the
// reply. The frame is sealed here, so nothing may be added to it afterwards.
tq52Cmd::tq52Cmd(const paramRecord* asked, unsigned count) : tq52Cmd(GET_REQUEST) {
  for (unsigned i = 0; i < count; ++i) addRecord(asked[i].id, asked[i].size);
  seal();
}

// Keeps the first error and ignores later ones, which are often just consequences of it. A zero
// leaves the state unchanged, so every step can pass its result in without a test.
void tq52Cmd::note(int rc) {
  if (buildError_ == 0) buildError_ = rc;
}

void tq52Cmd::refuse(int code) {
  note(code);
}

// Takes two field numbers, id first and then size, each a 16-bit word. The numbers come from
// nextField_, so records lie in the frame in the order of the calls.
void tq52Cmd::addRecord(unsigned short paramId, unsigned short size) {
  for (unsigned short word : {paramId, size}) {
    const unsigned short field = nextField_++;
    note(addField(field, 2));
    note(setUint16(field, word));
  }
}

// Returns the number of the value field, which the caller still has to fill. A record with a value
// thus uses three field numbers, one without uses two.
unsigned short tq52Cmd::addValueRecord(unsigned short paramId, unsigned short size) {
  addRecord(paramId, size);
  const unsigned short field = nextField_++;
  note(addField(field, size));
  return field;
}

void tq52Cmd::putFloat(unsigned short paramId, float value) {
  note(setFloat(addValueRecord(paramId, FLOAT_SIZE), value));
}

void tq52Cmd::putByte(unsigned short paramId, unsigned char value) {
  note(setUint8(addValueRecord(paramId, 1), value));
}

// A value must leave room for its record header and the checksum inside the frame buffer.
bool tq52Cmd::fits(std::size_t size) const {
  // An empty value is refused as well. In a frame holding only the 5-byte header the test is 5 + 4
  // + size + 1, so the first value can have at most FRAME_SIZE - 10 bytes.
  return size > 0 && length() + 4 + size + 1 <= FRAME_SIZE;
}

void tq52Cmd::putBytes(unsigned short paramId, const unsigned char* bytes, unsigned short size) {
  // Checked before anything is added, so a refused value leaves no half-built record in the frame.
  if (bytes == nullptr || !fits(size)) return refuse(ERR_VALUE_SIZE);
  note(setNbytes(addValueRecord(paramId, size), bytes, size));
}

void tq52Cmd::putText(unsigned short paramId, const std::string& text) {
  // The full size is tested before it is narrowed below: 65537 would otherwise turn into 1.
  if (!fits(text.size())) return refuse(ERR_VALUE_SIZE);
  note(setStr(addValueRecord(paramId, static_cast<unsigned short>(text.size())), text, false));
}

// Must be the last step of each command. The checksum field is added first so that length() covers
// the whole frame.
void tq52Cmd::seal() {
  note(addField(FLD_CHECKSUM, 1));
  // The length leaves out the sync, address and length bytes themselves. A one-byte set request
  // has 5 + 4 + 1 + 1 = 11 bytes and so announces 7.
  note(setUint16(FLD_LENGTH, static_cast<unsigned short>(length() - 4)));
  // Computed after the length is written, because the sum includes the length bytes; the
  // checksum's own byte is left out.
  note(setUint8(FLD_CHECKSUM, checksum(buffer(), length() - 1)));
  fail(buildError_);
}

// --- tq52GetRsp -----------------------------------------------------------------------------

tq52GetRsp::tq52GetRsp(const paramRecord* asked, unsigned count)
    : asked_{}, count_(std::min(count, MAX_RECORDS)) {
  std::copy(asked, asked + count_, asked_);
}

// The layout comes from the records asked for, not from the sizes in the reply. Success therefore
// says nothing about the content; matchesRequest() compares that.
int tq52GetRsp::parse(unsigned char* buf) {
  int rc = tq52Parser::parse(buf);
  for (unsigned i = 0; i < count_ && rc == 0; ++i) {
    rc = addField(idField(i), 2);
    if (rc == 0) rc = addField(sizeField(i), 2);
    if (rc == 0) rc = addField(valueField(i), asked_[i].size);
  }
  if (rc == 0) rc = addField(FLD_CHECKSUM, 1);
  return rc;
}

bool tq52GetRsp::isValidResponse() {
  unsigned char service = 0;
  return getUint8(FLD_SERVICE, service) == 0 && service == GET_RESPONSE;
}

// Returns 0 when the field can't be read. That never passes as a match, since the smallest
// expected length is 2.
unsigned short tq52GetRsp::frameLength() {
  unsigned short length = 0;
  return getUint16(FLD_LENGTH, length) == 0 ? length : 0;
}

bool tq52GetRsp::matchesRequest() {
  // The length first: only then do the record fields lie inside the frame.
  unsigned expected = 2;  // service and checksum
  // Each record adds 4 bytes for id and size plus its value. The two RH calibration floats give 2
  // + 2 * (4 + 4) = 18.
  for (unsigned i = 0; i < count_; ++i) expected += 4u + asked_[i].size;
  if (frameLength() != expected) return false;
  for (unsigned i = 0; i < count_; ++i) {
    unsigned short id = 0;
    unsigned short size = 0;
    if (getUint16(idField(i), id) != 0 || getUint16(sizeField(i), size) != 0) return false;
    if (id != asked_[i].id || size != asked_[i].size) return false;
  }
  return true;
}

// Reads everything into a local array first, so an error leaves the caller's variables untouched.
// The targets must be listed in the order of the record table, because values are assigned by
// position; only their number is checked.
int tq52GetRsp::readFloats(std::initializer_list<float*> out) {
  float values[MAX_RECORDS];
  if (out.size() != count_) return fail(ERR_SIZE_MISMATCH);
  for (unsigned i = 0; i < count_; ++i) {
    const int rc = getFloat(valueField(i), values[i]);
    if (rc != 0) return rc;
  }
  const float* value = values;
  for (float* target : out) *target = *value++;
  return 0;
}

// --- requests -------------------------------------------------------------------------------

getSnsrCmd::getSnsrCmd() : tq52Cmd(kSensors, std::size(kSensors)) {}

setRHCalibParams::setRHCalibParams(float zeroOffset, float slope) : tq52Cmd(SET_REQUEST) {
  putFloat(PRM_RH_ZERO_OFFSET, zeroOffset);
  putFloat(PRM_RH_SLOPE, slope);
  seal();
}

getRHCalibParams::getRHCalibParams() : tq52Cmd(kRHCalib, std::size(kRHCalib)) {}

setTAmbCalibParams::setTAmbCalibParams(float offset, float linearGain, float squaredGain)
    : tq52Cmd(SET_REQUEST) {
  putFloat(PRM_TAMB_OFFSET, offset);
  putFloat(PRM_TAMB_LINEAR_GAIN, linearGain);
  putFloat(PRM_TAMB_SQUARED_GAIN, squaredGain);
  seal();
}

getTAmbCalibParams::getTAmbCalibParams() : tq52Cmd(kTAmbCalib, std::size(kTAmbCalib)) {}

setLEDCmd::setLEDCmd(LED_MODES mode) : tq52Cmd(SET_REQUEST) {
  putByte(PRM_LED, mode);
  seal();
}

setWrnState::setWrnState(WSTATE_CODE state) : tq52Cmd(SET_REQUEST) {
  putByte(PRM_WARNING_STATE, state);
  seal();
}

getPsocFwVerCmd::getPsocFwVerCmd() : tq52Cmd(kFwVersion, std::size(kFwVersion)) {}

set4_20ValCmd::set4_20ValCmd(float value) : tq52Cmd(SET_REQUEST) {
  putFloat(PRM_4_20_VALUE, value);
  seal();
}

get4_20ValueCmd::get4_20ValueCmd() : tq52Cmd(k4_20Value, std::size(k4_20Value)) {}

set4_20OffsetGainCmd::set4_20OffsetGainCmd(float offset, float gain) : tq52Cmd(SET_REQUEST) {
  putFloat(PRM_4_20_OFFSET, offset);
  putFloat(PRM_4_20_GAIN, gain);
  seal();
}

get4_20OffsetGainCmd::get4_20OffsetGainCmd() : tq52Cmd(k4_20OffsetGain, std::size(k4_20OffsetGain)) {}

getMACAddressCmd::getMACAddressCmd() : tq52Cmd(kMac, std::size(kMac)) {}

setMACAddressCmd::setMACAddressCmd(const unsigned char* mac) : tq52Cmd(SET_REQUEST) {
  putBytes(PRM_MAC_ADDRESS, mac, getMACAddressCmd::MAC_SIZE);
  seal();
}

getSerialNumCmd::getSerialNumCmd() : tq52Cmd(kSerial, std::size(kSerial)) {}

setSerialNumCmd::setSerialNumCmd(std::string serial) : tq52Cmd(SET_REQUEST) {
  // The length must be exact, as the matching get request and its reply use a fixed SERIAL_SIZE
  // record. After a refusal the frame is still sealed, without a record, and the error is reported
  // through fail().
  if (serial.size() == getSerialNumCmd::SERIAL_SIZE) {
    putText(PRM_SERIAL_NUMBER, serial);
  } else {
    refuse(ERR_VALUE_SIZE);
  }
  seal();
}

getNoteCmd::getNoteCmd() : tq52Cmd(kNote, std::size(kNote)) {}

setNoteCmd::setNoteCmd(std::string note) : tq52Cmd(SET_REQUEST) {
  if (note.size() <= getNoteCmd::NOTE_SIZE) {
    putText(PRM_NOTE, note);  // refuses an empty note
  } else {
    refuse(ERR_VALUE_SIZE);
  }
  seal();
}

getProdTypeCmd::getProdTypeCmd() : tq52Cmd(kProdType, std::size(kProdType)) {}

setProdTypeCmd::setProdTypeCmd(unsigned char type) : tq52Cmd(SET_REQUEST) {
  putByte(PRM_PRODUCT_TYPE, type);
  seal();
}

// --- replies --------------------------------------------------------------------------------

bool setCmdRsp::isValidResponse() {
  unsigned char service = 0;
  return getUint8(FLD_SERVICE, service) == 0 && service == SET_RESPONSE;
}

getSnsrRsp::getSnsrRsp() : tq52GetRsp(kSensors, std::size(kSensors)) {}

int getSnsrRsp::sensors(sensors_t& out) {
  // The order follows kSensors; a change to one needs the same change to the other.
  return readFloats({&out.relativeHumidity, &out.pressure, &out.internalTemp1, &out.internalTemp2,
                     &out.internalTemp3, &out.internalTemp4, &out.tAmb, &out.windSpeed, &out.windDirection});
}

getRHCalibParamsRsp::getRHCalibParamsRsp() : tq52GetRsp(kRHCalib, std::size(kRHCalib)) {}

int getRHCalibParamsRsp::params(float& zeroOffset, float& slope) {
  return readFloats({&zeroOffset, &slope});
}

getTAmbCalibParamsRsp::getTAmbCalibParamsRsp() : tq52GetRsp(kTAmbCalib, std::size(kTAmbCalib)) {}

int getTAmbCalibParamsRsp::params(float& offset, float& linearGain, float& squaredGain) {
  return readFloats({&offset, &linearGain, &squaredGain});
}

getPsocFwVerRsp::getPsocFwVerRsp() : tq52GetRsp(kFwVersion, std::size(kFwVersion)) {}

int getPsocFwVerRsp::version(unsigned int& out) {
  return getUint32(valueField(0), out);
}

get4_20ValueRsp::get4_20ValueRsp() : tq52GetRsp(k4_20Value, std::size(k4_20Value)) {}

int get4_20ValueRsp::value(float& out) {
  return getFloat(valueField(0), out);
}

get4_20OffsetGainRsp::get4_20OffsetGainRsp() : tq52GetRsp(k4_20OffsetGain, std::size(k4_20OffsetGain)) {}

int get4_20OffsetGainRsp::params(float& offset, float& gain) {
  return readFloats({&offset, &gain});
}

getMACAddressRsp::getMACAddressRsp() : tq52GetRsp(kMac, std::size(kMac)) {}

// The caller's buffer must hold MAC_SIZE bytes; it is written only after the whole address has
// been read.
int getMACAddressRsp::params(unsigned char* mac) {
  if (mac == nullptr) return fail(ERR_NULL_BUFFER);
  unsigned char bytes[getMACAddressCmd::MAC_SIZE];
  const int rc = getNbytes(valueField(0), bytes, sizeof bytes);
  if (rc == 0) std::memcpy(mac, bytes, sizeof bytes);
  return rc;
}

getSerialNumRsp::getSerialNumRsp() : tq52GetRsp(kSerial, std::size(kSerial)) {}

int getSerialNumRsp::serialNum(std::string& out) {
  std::string text;
  const int rc = getStr(valueField(0), text, getSerialNumCmd::SERIAL_SIZE);
  if (rc == 0) out = text;
  return rc;
}

getNoteRsp::getNoteRsp() : tq52GetRsp(kNote, std::size(kNote)) {}

// Overrides the exact comparison because a note may be shorter than the size asked for. The
// minimum length ensures that the id and size fields lie inside the frame before the id is read.
bool getNoteRsp::matchesRequest() {
  if (frameLength() < RECORD_FRAME_OVERHEAD) return false;
  unsigned short id = 0;
  return getUint16(idField(0), id) == 0 && id == PRM_NOTE;
}

int getNoteRsp::note(std::string& out) {
  const unsigned short length = frameLength();
  // Also protects the subtraction below, which is unsigned: a length of 5 would wrap round to a
  // huge count.
  if (length < RECORD_FRAME_OVERHEAD) return fail(ERR_SIZE_MISMATCH);
  unsigned short announced = 0;
  const int rc = getUint16(sizeField(0), announced);
  if (rc != 0) return rc;
  // Takes the smallest of the announced size, the field size and the bytes the frame really has
  // for a value. With a length of 16 and an announced size of 12, only 10 characters are read,
  // which keeps the checksum out of the text.
  const unsigned count = std::min(
      {unsigned{announced}, unsigned{getNoteCmd::NOTE_SIZE}, unsigned{length} - RECORD_FRAME_OVERHEAD});
  std::string text;
  const int got = getStr(valueField(0), text, count);
  if (got == 0) out = text;
  return got;
}

getProdTypeRsp::getProdTypeRsp() : tq52GetRsp(kProdType, std::size(kProdType)) {}

int getProdTypeRsp::value(unsigned char& out) {
  return getUint8(valueField(0), out);
}

}  // namespace PSOC
