// Field-table frame builder and reader under both serial device protocols.
//
// libwren and libkestrel each build their own copy from this one source: libwren with counted
// string fields, libkestrel (PARSER_TERMINATED_STRINGS defined) with NUL-terminated ones. Each
// copy lives in an inline namespace of its own, so the two copies never interpose when one
// process loads both libraries, and a translation unit may include this header once per form.
// Code that sees both forms names the one it means: ::parser_counted::parser or
// ::parser_terminated::parser.

#if defined(PARSER_TERMINATED_STRINGS)
#ifndef WREN_PARSER_TERMINATED_DECLARED
#define WREN_PARSER_TERMINATED_DECLARED
#define WREN_PARSER_FORM parser_terminated
#endif
#else
#ifndef WREN_PARSER_COUNTED_DECLARED
#define WREN_PARSER_COUNTED_DECLARED
#define WREN_PARSER_FORM parser_counted
#endif
#endif

#ifdef WREN_PARSER_FORM

#include <string>

inline namespace WREN_PARSER_FORM {

// A frame laid out as fields known by id (0..199) over a byte buffer the parser does not own.
// Fields lie in the order they are added; multi-byte values travel most significant byte first
// when the big-endian flag is set.
class __attribute__((visibility("default"))) parser {
public:
  static constexpr unsigned short FIELD_SLOTS = 200;

  // Error codes kept as the last error and returned by the operations.
  enum ERROR_CODES {
    ERR_NONE = 0,
    ERR_NULL_BUFFER = 1,
    ERR_ZERO_LENGTH = 2,
    ERR_BAD_FIELD_ID = 3,
    ERR_SIZE_MISMATCH = 5,
    ERR_FIELD_IN_USE = 7,
    ERR_ZERO_SIZE = 8,
  };

  // Takes the buffer and clears its `len` bytes.
  parser(unsigned char* buf, unsigned len, int bigEndian);
  // No buffer yet: reply objects get theirs through `parse`.
  explicit parser(int bigEndian);
  virtual ~parser();

  parser(const parser&) = delete;
  parser& operator=(const parser&) = delete;

  virtual int parse(unsigned char* buf);

  unsigned char* buffer() const { return buf_; }
  int length() const { return length_; }
  int lastError() const { return lastError_; }

  int addField(unsigned short id, unsigned short size);
  int verifyField(unsigned short id, unsigned short size);

  int setNbytes(unsigned short id, const unsigned char* src, int count);
  int getNbytes(unsigned short id, unsigned char* dst, int count);

  int setUint8(unsigned short id, unsigned char value);
  int setUint16(unsigned short id, unsigned short value);
  int setUint32(unsigned short id, unsigned int value);
  int setFloat(unsigned short id, float value);
  int getUint8(unsigned short id, unsigned char& value);
  int getUint16(unsigned short id, unsigned short& value);
  int getUint32(unsigned short id, unsigned int& value);
  int getFloat(unsigned short id, float& value);

#if defined(PARSER_TERMINATED_STRINGS)
  // The field holds the text and a terminating zero.
  int setStr(unsigned short id, std::string text);
  // The bytes up to the first zero, at most the field's size.
  int getStr(unsigned short id, std::string& out);
#else
  // The field holds exactly the text, plus a zero when `terminate` is set.
  int setStr(unsigned short id, std::string text, bool terminate);
  // `count` bytes from the field's start, zero bytes included.
  int getStr(unsigned short id, std::string& out, unsigned count);
#endif

protected:
  // Stores and returns a code, for the checks derived message classes add.
  int fail(int code) {
    return lastError_ = code;
  }

private:
  struct Field {
    unsigned short offset;
    unsigned short size;
  };

  int putText(unsigned short id, const std::string& text, bool terminate);

  unsigned char* buf_ = nullptr;
  Field fields_[FIELD_SLOTS] = {};
  int length_ = 0;
  int lastError_ = ERR_NONE;
  int bigEndian_;
};

}  // namespace WREN_PARSER_FORM

#undef WREN_PARSER_FORM
#endif  // WREN_PARSER_FORM
