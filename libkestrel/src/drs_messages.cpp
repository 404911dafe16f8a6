// Thermal-core protocol messages: frame building and reply checks.
#include "kestrel/drs_messages.h"

#include <iostream>

namespace DRS {

// Builds command frames byte by byte and checks received ones, with both directions sharing one
// set of field ids. Fields are registered with a size but no position, so the order of the
// addField calls fixes where each one lies. A command constructor writes the header, adds its
// parameters and finishes with seal; a reply is read by parse, which registers its fields and may
// judge id and length, and then by an accessor that copies values out. Accessors depend on a
// successful parse before them.
drsParser::drsParser(unsigned char* buf, unsigned long len) : parser(buf, static_cast<unsigned>(len), true) {
  addField(FLD_START_BYTE, 1);
  addField(FLD_ID, 1);
  addField(FLD_PARAM_LNGTH, 1);
  drsParser::setHeader();
}

drsParser::drsParser() : parser(true) {}

// Derived classes call this first, so that their own fields land directly behind the three header
// bytes.
int drsParser::parse(unsigned char* buf) {
  int rc = parser::parse(buf);
  if (rc != 0) return rc;
  if ((rc = addField(FLD_START_BYTE, 1)) != 0) return rc;
  if ((rc = addField(FLD_ID, 1)) != 0) return rc;
  return addField(FLD_PARAM_LNGTH, 1);
}

int drsParser::setHeader() {
  return setUint8(FLD_START_BYTE, START_BYTE);
}

// For the header 01 07 00 the sum is 8 and the result 0xF8. Unsigned subtraction wraps, so the
// cast keeps exactly the value modulo 256.
unsigned char drsParser::checksum(const unsigned char* buf, int len) {
  unsigned sum = 0;
  for (int i = 0; i < len; ++i) sum += buf[i];
  return static_cast<unsigned char>(0u - sum);
}

int drsParser::parseReply(unsigned char* buf, unsigned char replyId, int paramLength) {
  // The qualified name matters: the derived parse overrides call parseReply, and a virtual call
  // here would lead back into them without end.
  const int rc = drsParser::parse(buf);
  if (rc != 0) return rc;
  unsigned char id = 0;
  unsigned char n = 0;
  getUint8(FLD_ID, id);
  getUint8(FLD_PARAM_LNGTH, n);
  if (id != replyId) return fail(ERR_REPLY_ID);
  // A negative paramLength skips the length check for replies of variable size.
  if (paramLength >= 0 && n != paramLength) return fail(ERR_PARAM_LENGTH);
  return 0;
}

// id_ is not yet set while the drsParser base is being constructed, so the command id can only be
// written in this body.
drsCmd::drsCmd(unsigned char id) : drsParser(frame_, FRAME_SIZE), id_(id) {
  drsCmd::setHeader();
}

// Words get consecutive field ids from 3 upwards. Three words give ids 3, 4 and 5, N = 6 and a
// frame of 10 bytes.
drsCmd::drsCmd(unsigned char id, std::initializer_list<unsigned short> words) : drsCmd(id) {
  unsigned short field = FLD_FIRST_PARAM;
  for (unsigned short word : words) {
    addField(field, 2);
    setUint16(field++, word);
  }
  seal();
}

int drsCmd::setHeader() {
  const int rc = drsParser::setHeader();
  return rc != 0 ? rc : setUint8(FLD_ID, id_);
}

// The order counts: the checksum field must exist before length() covers the whole frame, and N
// must be written before the sum, which includes it. Subtracting 4 leaves out the header and
// checksum, and length() - 1 keeps the checksum byte out of its own sum.
int drsCmd::seal() {
  int rc = addField(FLD_CHECKSUM, 1);
  if (rc != 0) return rc;
  if ((rc = setUint8(FLD_PARAM_LNGTH, static_cast<unsigned char>(length() - 4))) != 0) return rc;
  return setUint8(FLD_CHECKSUM, checksum(buffer(), length() - 1));
}

serialEchoCmd::serialEchoCmd(const std::string& text) : drsCmd(ID) {
  if (text.size() > MAX_TEXT) {
    seal();
    // Set after seal so that the length error is the last one recorded.
    fail(ERR_PARAM_LENGTH);
    return;
  }
  // One extra byte holds the terminator. The longest text, 254 characters, gives N = 255 and a
  // frame of 259 bytes, just within FRAME_SIZE.
  addField(FLD_FIRST_PARAM, static_cast<unsigned short>(text.size() + 1));
  setStr(FLD_FIRST_PARAM, text);
  seal();
}

nonVolatileGetCmd::nonVolatileGetCmd(unsigned short paramId) : drsCmd(ID, {paramId}) {
  // The frame is already sealed here. Rewriting the header keeps the checksum valid only because
  // the same start byte and id are written again.
  if (setHeader() != 0) std::cerr << "setHeader failed in nonVolatileGetCmd" << std::endl;
}

int nonVolatileGetCmd::setHeader() {
  int rc = drsParser::setHeader();
  if (rc == 0) rc = setUint8(FLD_ID, ID);
  if (rc != 0) std::cerr << "setUint8 failed in nonVolatileGetCmd::setHeader" << std::endl;
  return rc;
}

drsRsp::drsRsp(unsigned char replyType, unsigned short commandId) : type_(replyType), id_(commandId) {}

// The command id lies inside the frame only when N = 2; otherwise its bytes are not the
// reply's and the id stays 0.
drsRsp::drsRsp(unsigned char replyType, drsParser& frame) : type_(replyType) {
  unsigned char n = 0;
  // If parse fails, the id stays 0 and getRsp notices through lastError().
  if (drsRsp::parse(frame.buffer()) == 0 && getUint8(FLD_PARAM_LNGTH, n) == 0 && n == 2) cmdId(id_);
}

// N is deliberately not judged here: an ERR frame carrying text also passes through this parse
// before getRsp looks at its length. verify does the check.
int drsRsp::parse(unsigned char* buf) {
  int rc = drsParser::parse(buf);
  if (rc != 0) return rc;
  if ((rc = addField(FLD_RSP_CMD_ID, 2)) != 0) return rc;
  return addField(FLD_CHECKSUM, 1);
}

int drsRsp::verify() {
  unsigned char type = 0;
  unsigned char n = 0;
  unsigned short id = 0;
  if (getUint8(FLD_ID, type) != 0 || getUint8(FLD_PARAM_LNGTH, n) != 0) return fail(ERR_NOT_MATCHING);
  // A data reply that happens to have N = 2 must not pass for an ACK: the type counts too.
  // The id is read only once N = 2 says it lies inside the frame.
  if (type != type_ || n != 2 || getUint16(FLD_RSP_CMD_ID, id) != 0) return fail(ERR_NOT_MATCHING);
  return fail(id == id_ ? 0 : ERR_NOT_MATCHING);
}

int drsRsp::cmdId(unsigned short& id) {
  return getUint16(FLD_RSP_CMD_ID, id);
}

// The reply id is not checked, since version texts and error texts share this class and the link
// has looked at the type before using it for them.
int drsRspTxt::parse(unsigned char* buf) {
  int rc = drsParser::parse(buf);
  if (rc != 0) return rc;
  unsigned char n = 0;
  getUint8(FLD_PARAM_LNGTH, n);
  // Even an empty text needs its terminator, so N = 0 cannot be a text.
  if (n == 0) return fail(ERR_PARAM_LENGTH);
  if ((rc = addField(FLD_FIRST_PARAM, n)) != 0) return rc;
  return addField(FLD_CHECKSUM, 1);
}

int drsRspTxt::string(std::string& out) {
  return getStr(FLD_FIRST_PARAM, out);
}

// The link's echo does not look at the frame type, so the id has to be checked here.
int serialEchoRsp::parse(unsigned char* buf) {
  const int rc = drsRspTxt::parse(buf);
  if (rc != 0) return rc;
  unsigned char id = 0;
  getUint8(FLD_ID, id);
  return id == RSP_ID ? 0 : fail(ERR_REPLY_ID);
}

int tCompStatRsp::parse(unsigned char* buf) {
  int rc = parseReply(buf, RSP_ID, PARAM_LENGTH);
  if (rc != 0) return rc;
  // Two single bytes and six words make up the 14 parameter bytes.
  addField(3, 1);
  addField(4, 1);
  for (unsigned short id = 5; id <= 10; ++id) addField(id, 2);
  return addField(FLD_CHECKSUM, 1);
}

int tCompStatRsp::status(rspFields& fields) {
  // Values are gathered in a local copy, so a failed read leaves the caller's fields untouched.
  rspFields f{};
  unsigned short* words[] = {&f.word0, &f.word1, &f.word2, &f.word3, &f.word4, &f.word5};
  int rc = getUint8(3, f.byte0);
  if (rc == 0) rc = getUint8(4, f.status);
  for (unsigned short i = 0; i < 6 && rc == 0; ++i)
    rc = getUint16(static_cast<unsigned short>(5 + i), *words[i]);
  if (rc == 0) fields = f;
  return rc;
}

int nonVolatileGetRsp::parse(unsigned char* buf) {
  int rc = parseReply(buf, RSP_ID, PARAM_LENGTH);
  if (rc != 0) return rc;
  addField(FLD_FIRST_PARAM, 2);
  return addField(FLD_CHECKSUM, 1);
}

int nonVolatileGetRsp::value(unsigned short& out) {
  return getUint16(FLD_FIRST_PARAM, out);
}

int sysStatRsp::parse(unsigned char* buf) {
  int rc = parseReply(buf, RSP_ID, PARAM_LENGTH);
  if (rc != 0) return rc;
  // Four bytes and six words make 16 parameter bytes. Field ids are not offsets: field 7 starts at
  // parameter byte 4. Field 6 is never read but must be registered to keep the words in place.
  for (unsigned short id = 3; id <= 6; ++id) addField(id, 1);
  for (unsigned short id = 7; id <= 12; ++id) addField(id, 2);
  if ((rc = addField(FLD_CHECKSUM, 1)) != 0) return rc;
  unsigned char byte2 = 0;
  unsigned short word4 = 0;
  unsigned short word5 = 0;
  getUint8(5, byte2);
  getUint16(11, word4);
  getUint16(12, word5);
  // Any non-zero value among these three counts as a core fault and makes the parse fail, so
  // status is not reached through the link.
  return byte2 == 0 && word4 == 0 && word5 == 0 ? 0 : fail(ERR_CORE_FAULT);
}

int sysStatRsp::status(rspFields& fields) {
  unsigned char byte0 = 0;
  unsigned char byte1 = 0;
  rspFields f{};
  int rc = getUint8(3, byte0);
  if (rc == 0) rc = getUint8(4, byte1);
  if (rc == 0) rc = getUint16(7, f.word0);
  if (rc == 0) rc = getUint16(8, f.word1);
  if (rc == 0) rc = getUint16(9, f.word2);
  if (rc == 0) rc = getUint16(10, f.word3);
  if (rc != 0) return rc;
  // With byte0 = 0x1A the low three bits give 2 and bits 3 to 4 give 3. With byte1 = 0x89, bits 0
  // and 3 are 1 and bits 6 to 7 give 2.
  f.byte0Bits0to2 = byte0 & 0x07;
  f.byte0Bits3to4 = (byte0 >> 3) & 0x03;
  f.byte1Bit0 = byte1 & 0x01;
  f.byte1Bit3 = (byte1 >> 3) & 0x01;
  f.byte1Bits6to7 = (byte1 >> 6) & 0x03;
  fields = f;
  return 0;
}

}  // namespace DRS
