// Thermal-core protocol messages: {0x01, id, N, parameters, checksum} commands and replies.
#pragma once

#include <initializer_list>
#include <string>

#include "kestrel/kestrel_export.h"

// This library's own build of the frame parser uses NUL-terminated string fields.
#pragma push_macro("PARSER_TERMINATED_STRINGS")
#undef PARSER_TERMINATED_STRINGS
#define PARSER_TERMINATED_STRINGS 1
#include "wren/parser.h"
#pragma pop_macro("PARSER_TERMINATED_STRINGS")

namespace DRS {

// Base of every thermal-core message: registers the three header fields.
class KESTREL_EXPORT drsParser : public ::parser_terminated::parser {
public:
  enum FIELD_IDS : unsigned short {
    FLD_START_BYTE = 0,
    FLD_ID = 1,           // command id, or reply type / reply id
    FLD_PARAM_LNGTH = 2,  // N, the number of parameter bytes
    FLD_FIRST_PARAM = 3,
    FLD_CHECKSUM = 199,
  };
  // Codes the message classes add to the parser's own.
  enum MESSAGE_ERRORS {
    ERR_NOT_MATCHING = 51,  // a reply that does not carry N = 2, the expected type and command id
    ERR_PARAM_LENGTH = 53,
    ERR_REPLY_ID = 54,
    ERR_CORE_FAULT = 55,  // the system status reports a fault
  };
  static constexpr unsigned char START_BYTE = 0x01;
  static constexpr unsigned HEADER_SIZE = 3;

  // Writer over a caller's buffer: header registered, start byte written.
  drsParser(unsigned char* buf, unsigned long len);
  // Header-only reader.
  drsParser();

  int parse(unsigned char* buf) override;
  virtual int setHeader();

  // (0 - byte sum) mod 256: a whole frame sums to 0.
  static unsigned char checksum(const unsigned char* buf, int len);

protected:
  // Base parse, then checks the reply id and (when `paramLength` >= 0) N.
  int parseReply(unsigned char* buf, unsigned char replyId, int paramLength);
};

// A command frame in its own 260-byte buffer, built completely by the constructor.
class KESTREL_EXPORT drsCmd : public drsParser {
public:
  static constexpr unsigned FRAME_SIZE = 260;

  unsigned char commandId() const { return id_; }
  // Start byte and command id.
  int setHeader() override;

protected:
  // Header only; the derived class adds its parameters and calls `seal`.
  explicit drsCmd(unsigned char id);
  // The whole frame with one 16-bit word per parameter.
  drsCmd(unsigned char id, std::initializer_list<unsigned short> words);
  // Adds the checksum field, writes N and the checksum.
  int seal();

private:
  unsigned char id_;
  unsigned char frame_[FRAME_SIZE];
};

class KESTREL_EXPORT getVersionCmd : public drsCmd {
public:
  static constexpr unsigned char ID = 0x07;
  getVersionCmd() : drsCmd(ID, {}) {}
};

class KESTREL_EXPORT serialEchoCmd : public drsCmd {
public:
  static constexpr unsigned char ID = 0x06;
  // N is one byte and holds the text and its terminator.
  static constexpr unsigned MAX_TEXT = 254;
  // A longer text is not framed: the frame carries no parameter and the last error is 53.
  explicit serialEchoCmd(const std::string& text);
};

class KESTREL_EXPORT tcompCmd : public drsCmd {
public:
  static constexpr unsigned char ID = 0x18;
  static constexpr unsigned short WORD_TRUE = 1;
  static constexpr unsigned short WORD_FALSE = 0;
  explicit tcompCmd(bool on) : drsCmd(ID, {on ? WORD_TRUE : WORD_FALSE}) {}
};

class KESTREL_EXPORT sysStatCmd : public drsCmd {
public:
  static constexpr unsigned char ID = 0xF2;
  sysStatCmd() : drsCmd(ID, {}) {}
};

class KESTREL_EXPORT tCompStatCmd : public drsCmd {
public:
  static constexpr unsigned char ID = 0x10;
  tCompStatCmd() : drsCmd(ID, {}) {}
};

class KESTREL_EXPORT shutterCmd : public drsCmd {
public:
  static constexpr unsigned char ID = 0x81;
  static constexpr unsigned short WORD_TRUE = 1;  // closes the shutter
  static constexpr unsigned short WORD_FALSE = 0;
  explicit shutterCmd(bool close) : drsCmd(ID, {close ? WORD_TRUE : WORD_FALSE}) {}
};

class KESTREL_EXPORT dpmAddCmd : public drsCmd {
public:
  static constexpr unsigned char ID = 0x3B;
  dpmAddCmd(unsigned short first, unsigned short second) : drsCmd(ID, {first, second}) {}
};

class KESTREL_EXPORT dpmRmvCmd : public drsCmd {
public:
  static constexpr unsigned char ID = 0x35;
  enum DPM_EMOVE_OP_ID : unsigned short { DPM_REMOVE_PIXEL = 0, DPM_REMOVE_ALL = 1 };
  dpmRmvCmd(DPM_EMOVE_OP_ID op, unsigned short first, unsigned short second)
      : drsCmd(ID, {static_cast<unsigned short>(op), first, second}) {}
};

class KESTREL_EXPORT agcSetGainCmd : public drsCmd {
public:
  static constexpr unsigned char ID = 0x32;
  explicit agcSetGainCmd(unsigned short gain) : drsCmd(ID, {gain}) {}
};

class KESTREL_EXPORT agcSetLvlCmd : public drsCmd {
public:
  static constexpr unsigned char ID = 0x33;
  explicit agcSetLvlCmd(unsigned short level) : drsCmd(ID, {level}) {}
};

class KESTREL_EXPORT fieldCalib : public drsCmd {
public:
  static constexpr unsigned char ID = 0x27;
  explicit fieldCalib(unsigned short kind) : drsCmd(ID, {kind}) {}
};

class KESTREL_EXPORT autoCalibToggle : public drsCmd {
public:
  static constexpr unsigned char ID = 0xAC;
  explicit autoCalibToggle(bool on) : drsCmd(ID, {static_cast<unsigned short>(on ? 1 : 0)}) {}
};

class KESTREL_EXPORT autoCalibActCtrl : public drsCmd {
public:
  static constexpr unsigned char ID = 0x26;
  explicit autoCalibActCtrl(bool on) : drsCmd(ID, {static_cast<unsigned short>(on ? 1 : 0)}) {}
};

class KESTREL_EXPORT testPattern : public drsCmd {
public:
  static constexpr unsigned char ID = 0xF4;
  enum TEST_PATTERN_ID : unsigned short { TP_OFF = 0, TP_RAMP = 1, TP_CHECKER = 2 };
  explicit testPattern(TEST_PATTERN_ID pattern) : drsCmd(ID, {static_cast<unsigned short>(pattern)}) {}
};

class KESTREL_EXPORT digitalVideoSource : public drsCmd {
public:
  static constexpr unsigned char ID = 0xD7;
  enum DIGITAL_VIDEO_SOURCE_ID : unsigned short { DVS_RAW = 0, DVS_CORRECTED = 1, DVS_AGC = 2 };
  explicit digitalVideoSource(DIGITAL_VIDEO_SOURCE_ID source)
      : drsCmd(ID, {static_cast<unsigned short>(source)}) {}
};

class KESTREL_EXPORT nonVolatileGetCmd : public drsCmd {
public:
  static constexpr unsigned char ID = 0xB5;
  explicit nonVolatileGetCmd(unsigned short paramId);
  int setHeader() override;
};

class KESTREL_EXPORT nonVolatileSetCmd : public drsCmd {
public:
  static constexpr unsigned char ID = 0xB0;
  nonVolatileSetCmd(unsigned short paramId, unsigned short value) : drsCmd(ID, {paramId, value}) {}
};

// ACK, NAK and ERR naming the command they answer: N = 2, one 16-bit command id.
class KESTREL_EXPORT drsRsp : public drsParser {
public:
  enum : unsigned short { FLD_RSP_CMD_ID = 3 };

  // Reply expected for a command; read with `parse`.
  drsRsp(unsigned char replyType, unsigned short commandId);
  // Reads a received frame (`frame`'s buffer) and takes the command id from it.
  drsRsp(unsigned char replyType, drsParser& frame);

  int parse(unsigned char* buf) override;
  // 0 when the frame carries this reply's type, N = 2 and this reply's command id; else 51.
  int verify();
  int cmdId(unsigned short& id);

  unsigned char type() const { return type_; }
  unsigned short id() const { return id_; }

private:
  unsigned char type_;
  unsigned short id_ = 0;
};

class KESTREL_EXPORT drsAck : public drsRsp {
public:
  static constexpr unsigned char TYPE = 0x02;
  explicit drsAck(unsigned short id) : drsRsp(TYPE, id) {}
  explicit drsAck(drsParser& frame) : drsRsp(TYPE, frame) {}
};

class KESTREL_EXPORT drsNak : public drsRsp {
public:
  static constexpr unsigned char TYPE = 0x03;
  explicit drsNak(unsigned short id) : drsRsp(TYPE, id) {}
  explicit drsNak(drsParser& frame) : drsRsp(TYPE, frame) {}
};

class KESTREL_EXPORT drsErr : public drsRsp {
public:
  static constexpr unsigned char TYPE = 0x04;
  explicit drsErr(unsigned short id) : drsRsp(TYPE, id) {}
  explicit drsErr(drsParser& frame) : drsRsp(TYPE, frame) {}
};

// A reply whose N parameter bytes are one zero-terminated text.
class KESTREL_EXPORT drsRspTxt : public drsParser {
public:
  int parse(unsigned char* buf) override;
  // The text up to its terminator.
  int string(std::string& out);
};

class KESTREL_EXPORT drsErrTxt : public drsRspTxt {};

class KESTREL_EXPORT getVersionRsp : public drsRspTxt {
public:
  static constexpr unsigned char RSP_ID = 0x00;
};

class KESTREL_EXPORT serialEchoRsp : public drsRspTxt {
public:
  static constexpr unsigned char RSP_ID = 0x06;
  int parse(unsigned char* buf) override;
};

class KESTREL_EXPORT tCompStatRsp : public drsParser {
public:
  static constexpr unsigned char RSP_ID = 0x10;
  static constexpr int PARAM_LENGTH = 14;
  struct rspFields {
    unsigned char byte0;
    unsigned char status;  // 31: compensation active
    unsigned short word0, word1, word2, word3, word4, word5;
  };
  int parse(unsigned char* buf) override;
  int status(rspFields& fields);
};

class KESTREL_EXPORT nonVolatileGetRsp : public drsParser {
public:
  static constexpr unsigned char RSP_ID = 0x45;
  static constexpr int PARAM_LENGTH = 2;
  int parse(unsigned char* buf) override;
  int value(unsigned short& out);
};

class KESTREL_EXPORT sysStatRsp : public drsParser {
public:
  static constexpr unsigned char RSP_ID = 0xF2;
  static constexpr int PARAM_LENGTH = 16;
  // Bit groups of parameter bytes 0 and 1, then parameter words 0 to 3.
  struct rspFields {
    int byte0Bits0to2;
    int byte0Bits3to4;
    int byte1Bit0;
    int byte1Bit3;
    int byte1Bits6to7;
    unsigned short word0, word1, word2, word3;
  };
  int parse(unsigned char* buf) override;
  int status(rspFields& fields);
};

}  // namespace DRS
