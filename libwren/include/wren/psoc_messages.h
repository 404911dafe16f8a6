// Board-controller protocol messages: {0xAA, 0x01, length, service, records, checksum} frames.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>

#include "wren/wren_export.h"

// This library's build of the frame parser uses counted string fields.
#pragma push_macro("PARSER_TERMINATED_STRINGS")
#undef PARSER_TERMINATED_STRINGS
#include "wren/parser.h"
#pragma pop_macro("PARSER_TERMINATED_STRINGS")

namespace PSOC {

// One parameter record as a request names it: the parameter id and the value's size in bytes.
struct paramRecord {
  unsigned short id;
  unsigned short size;
};

// Parameter ids of the board controller.
enum PARAM_IDS : unsigned short {
  PRM_RELATIVE_HUMIDITY = 0x11,
  PRM_RH_ZERO_OFFSET = 0x12,
  PRM_RH_SLOPE = 0x13,
  PRM_PRESSURE = 0x21,
  PRM_WIND_SPEED = 0x25,
  PRM_WIND_DIRECTION = 0x26,
  PRM_INTERNAL_TEMP1 = 0x31,
  PRM_INTERNAL_TEMP2 = 0x32,
  PRM_INTERNAL_TEMP3 = 0x33,
  PRM_INTERNAL_TEMP4 = 0x34,
  PRM_AMBIENT_TEMP = 0x41,
  PRM_TAMB_OFFSET = 0x42,
  PRM_TAMB_LINEAR_GAIN = 0x43,
  PRM_TAMB_SQUARED_GAIN = 0x44,
  PRM_LED = 0x51,
  PRM_4_20_VALUE = 0x71,
  PRM_4_20_OFFSET = 0x72,
  PRM_4_20_GAIN = 0x73,
  PRM_FW_VERSION = 0xB1,
  PRM_WARNING_STATE = 0xC1,
  PRM_MAC_ADDRESS = 0xD1,
  PRM_SERIAL_NUMBER = 0xE1,
  PRM_NOTE = 0xF1,
  PRM_PRODUCT_TYPE = 0xF2,
};

// Base of every board-controller message: the four header fields, big-endian numbers.
class WREN_EXPORT tq52Parser : public ::parser_counted::parser {
public:
  enum SERVICE_CODES : unsigned char { SET_REQUEST = 6, GET_REQUEST = 8 };
  // Service bytes of the replies.
  static constexpr unsigned char SET_RESPONSE = 0x80;
  static constexpr unsigned char GET_RESPONSE = 0x88;

  enum FIELD_IDS : unsigned short {
    FLD_SYNC_BYTE = 0,
    FLD_ADDRESS_ID = 1,
    FLD_LENGTH = 2,  // bytes after this field: service, records, checksum
    FLD_SERVICE = 3,
    FLD_FIRST_RECORD = 4,
    FLD_CHECKSUM = 199,
  };
  // Codes the message classes add to the parser's own.
  enum MESSAGE_ERRORS {
    ERR_VALUE_SIZE = 60,  // a text that does not fit its record
  };
  static constexpr unsigned char SYNC_BYTE = 0xAA;
  static constexpr unsigned char ADDRESS_ID = 0x01;
  // Sync, address, length and service: the bytes before the first record.
  static constexpr int HEADER_SIZE = 5;

  // Writer over a caller's buffer, header fields registered.
  tq52Parser(unsigned char* buf, unsigned long len);
  // Reader without a buffer: `parse` registers the header fields.
  tq52Parser();

  int parse(unsigned char* buf) override;
  // Sync byte, address id and `service`.
  virtual int setHeader(SERVICE_CODES service);

  // (0 - byte sum) mod 256: a whole frame sums to 0.
  static unsigned char checksum(const unsigned char* buf, int len);
};

// A request frame in its own 254-byte buffer, built completely by the derived constructor.
class WREN_EXPORT tq52Cmd : public tq52Parser {
public:
  static constexpr unsigned FRAME_SIZE = 254;

protected:
  explicit tq52Cmd(SERVICE_CODES service);
  // A get request asking for `count` records: {id, size} each.
  tq52Cmd(const paramRecord* asked, unsigned count);

  // Set request records: {id, size, value}.
  void putFloat(unsigned short paramId, float value);
  void putByte(unsigned short paramId, unsigned char value);
  // Multi-byte values travel as one big-endian field: the last byte of `bytes` first.
  void putBytes(unsigned short paramId, const unsigned char* bytes, unsigned short size);
  // Text in text order, without terminator.
  void putText(unsigned short paramId, const std::string& text);
  // Marks the request as not framable; `seal` still closes an empty frame.
  void refuse(int code);
  // Adds the checksum field and writes the length and the checksum. The last error is the
  // first error met while building.
  void seal();

private:
  // Registers and writes the {id, size} fields of one record.
  void addRecord(unsigned short paramId, unsigned short size);
  // Adds a record with a value field of `size` bytes; returns the value's field id.
  unsigned short addValueRecord(unsigned short paramId, unsigned short size);
  bool fits(std::size_t size) const;
  void note(int rc);

  unsigned short nextField_ = FLD_FIRST_RECORD;
  int buildError_ = 0;
  unsigned char frame_[FRAME_SIZE];
};

// The reply to a get request: the records it asked for, each {id, size, value}, service 0x88.
class WREN_EXPORT tq52GetRsp : public tq52Parser {
public:
  static constexpr unsigned MAX_RECORDS = 9;

  int parse(unsigned char* buf) override;
  // The service byte is 0x88.
  bool isValidResponse();
  // The frame's length and every record's id and size are those the request asked for.
  virtual bool matchesRequest();

protected:
  // The reply to a get request for these records (at most MAX_RECORDS).
  tq52GetRsp(const paramRecord* asked, unsigned count);
  // Field ids of record `index`.
  static unsigned short idField(unsigned index) { return FLD_FIRST_RECORD + 3 * index; }
  static unsigned short sizeField(unsigned index) { return FLD_FIRST_RECORD + 3 * index + 1; }
  static unsigned short valueField(unsigned index) { return FLD_FIRST_RECORD + 3 * index + 2; }
  // The length field's value, 0 when it cannot be read.
  unsigned short frameLength();
  // The float value of every record, in record order, into `out` (one target per record);
  // the targets are written only when every value could be read.
  int readFloats(std::initializer_list<float*> out);

  paramRecord asked_[MAX_RECORDS];
  unsigned count_;
};

// --- requests -------------------------------------------------------------------------------

class WREN_EXPORT getSnsrCmd : public tq52Cmd {
public:
  getSnsrCmd();
};

class WREN_EXPORT setRHCalibParams : public tq52Cmd {
public:
  setRHCalibParams(float zeroOffset, float slope);
};

class WREN_EXPORT getRHCalibParams : public tq52Cmd {
public:
  getRHCalibParams();
};

class WREN_EXPORT setTAmbCalibParams : public tq52Cmd {
public:
  setTAmbCalibParams(float offset, float linearGain, float squaredGain);
};

class WREN_EXPORT getTAmbCalibParams : public tq52Cmd {
public:
  getTAmbCalibParams();
};

class WREN_EXPORT setLEDCmd : public tq52Cmd {
public:
  enum LED_MODES : unsigned char { LED_OFF = 0, LED_ON = 1, LED_BLINK = 2 };
  explicit setLEDCmd(LED_MODES mode);
};

class WREN_EXPORT setWrnState : public tq52Cmd {
public:
  // The warning state shown on the 4-20 mA line.
  enum WSTATE_CODE : unsigned char {
    WS_NORMAL = 1,
    WS_LOW_THREAT = 2,
    WS_HIGH_THREAT = 3,
    WS_INHIBITED = 5,
    WS_WARMUP = 7,
    WS_CRITICAL_ERROR = 10,
    WS_BOOT = 12,
    WS_EMISSIONS_ALARM = 13,
    WS_HOTSPOTS_ALARM = 14,
  };
  explicit setWrnState(WSTATE_CODE state);
};

class WREN_EXPORT getPsocFwVerCmd : public tq52Cmd {
public:
  getPsocFwVerCmd();
};

class WREN_EXPORT set4_20ValCmd : public tq52Cmd {
public:
  explicit set4_20ValCmd(float value);
};

class WREN_EXPORT get4_20ValueCmd : public tq52Cmd {
public:
  get4_20ValueCmd();
};

class WREN_EXPORT set4_20OffsetGainCmd : public tq52Cmd {
public:
  set4_20OffsetGainCmd(float offset, float gain);
};

class WREN_EXPORT get4_20OffsetGainCmd : public tq52Cmd {
public:
  get4_20OffsetGainCmd();
};

class WREN_EXPORT getMACAddressCmd : public tq52Cmd {
public:
  static constexpr unsigned short MAC_SIZE = 6;
  getMACAddressCmd();
};

class WREN_EXPORT setMACAddressCmd : public tq52Cmd {
public:
  // Six bytes, the first byte of the address first.
  explicit setMACAddressCmd(const unsigned char* mac);
};

class WREN_EXPORT getSerialNumCmd : public tq52Cmd {
public:
  static constexpr unsigned short SERIAL_SIZE = 15;
  getSerialNumCmd();
};

class WREN_EXPORT setSerialNumCmd : public tq52Cmd {
public:
  // Exactly 15 characters; any other length is not framed (last error 60).
  explicit setSerialNumCmd(std::string serial);
};

class WREN_EXPORT getNoteCmd : public tq52Cmd {
public:
  static constexpr unsigned short NOTE_SIZE = 200;
  getNoteCmd();
};

class WREN_EXPORT setNoteCmd : public tq52Cmd {
public:
  // 1 to 200 characters; any other length is not framed (last error 60).
  explicit setNoteCmd(std::string note);
};

class WREN_EXPORT getProdTypeCmd : public tq52Cmd {
public:
  getProdTypeCmd();
};

class WREN_EXPORT setProdTypeCmd : public tq52Cmd {
public:
  explicit setProdTypeCmd(unsigned char type);
};

// --- replies --------------------------------------------------------------------------------

// The acknowledgement of a set request, read for its header only.
class WREN_EXPORT setCmdRsp : public tq52Parser {
public:
  // The service byte is 0x80.
  bool isValidResponse();
};

class WREN_EXPORT getSnsrRsp : public tq52GetRsp {
public:
  struct sensors_t {
    float relativeHumidity;  // %
    float pressure;
    float internalTemp1;
    float internalTemp2;
    float internalTemp3;
    float internalTemp4;
    float tAmb;  // the board's unit: tenths of a degree Celsius
    float windSpeed;
    float windDirection;
  };
  getSnsrRsp();
  int sensors(sensors_t& out);
};

class WREN_EXPORT getRHCalibParamsRsp : public tq52GetRsp {
public:
  getRHCalibParamsRsp();
  int params(float& zeroOffset, float& slope);
};

class WREN_EXPORT getTAmbCalibParamsRsp : public tq52GetRsp {
public:
  getTAmbCalibParamsRsp();
  int params(float& offset, float& linearGain, float& squaredGain);
};

class WREN_EXPORT getPsocFwVerRsp : public tq52GetRsp {
public:
  getPsocFwVerRsp();
  // Its four bytes, most significant first, are the parts a.b.c.d of the version.
  int version(unsigned int& out);
};

class WREN_EXPORT get4_20ValueRsp : public tq52GetRsp {
public:
  get4_20ValueRsp();
  int value(float& out);
};

class WREN_EXPORT get4_20OffsetGainRsp : public tq52GetRsp {
public:
  get4_20OffsetGainRsp();
  int params(float& offset, float& gain);
};

class WREN_EXPORT getMACAddressRsp : public tq52GetRsp {
public:
  getMACAddressRsp();
  // Six bytes into `mac`, the first byte of the address first.
  int params(unsigned char* mac);
};

class WREN_EXPORT getSerialNumRsp : public tq52GetRsp {
public:
  getSerialNumRsp();
  // All 15 bytes, zero bytes included.
  int serialNum(std::string& out);
};

class WREN_EXPORT getNoteRsp : public tq52GetRsp {
public:
  getNoteRsp();
  // The note carries as many bytes as its size field announces, at most 200.
  bool matchesRequest() override;
  // The announced bytes, never more than 200 nor more than the frame holds.
  int note(std::string& out);
};

class WREN_EXPORT getProdTypeRsp : public tq52GetRsp {
public:
  getProdTypeRsp();
  int value(unsigned char& out);
};

}  // namespace PSOC
