// Field-table frames: one source, built once per string form (see wren/parser.h).
#include "wren/parser.h"

#include <cstring>

#if defined(PARSER_TERMINATED_STRINGS)
inline namespace parser_terminated {
#else
inline namespace parser_counted {
#endif

parser::parser(unsigned char* buf, unsigned len, int bigEndian) : bigEndian_(bigEndian) {
  if (buf == nullptr) {
    lastError_ = ERR_NULL_BUFFER;
  } else if (len == 0) {
    lastError_ = ERR_ZERO_LENGTH;
  } else {
    buf_ = buf;
    std::memset(buf_, 0, len);
  }
}

parser::parser(int bigEndian) : bigEndian_(bigEndian) {}

parser::~parser() = default;

int parser::parse(unsigned char* buf) {
  if (buf == nullptr) return fail(ERR_NULL_BUFFER);
  buf_ = buf;
  return ERR_NONE;
}

int parser::addField(unsigned short id, unsigned short size) {
  if (id >= FIELD_SLOTS) return fail(ERR_BAD_FIELD_ID);
  if (fields_[id].size != 0) return fail(ERR_FIELD_IN_USE);
  if (size == 0) return fail(ERR_ZERO_SIZE);
  fields_[id] = {static_cast<unsigned short>(length_), size};
  length_ += size;
  return fail(ERR_NONE);
}

int parser::verifyField(unsigned short id, unsigned short size) {
  if (id >= FIELD_SLOTS) return fail(ERR_BAD_FIELD_ID);
  return fail(fields_[id].size == size ? ERR_NONE : ERR_SIZE_MISMATCH);
}

int parser::setNbytes(unsigned short id, const unsigned char* src, int count) {
  if (id >= FIELD_SLOTS) return fail(ERR_BAD_FIELD_ID);
  if (count != fields_[id].size) return fail(ERR_SIZE_MISMATCH);
  // A reply object has no buffer until it is parsed.
  if (buf_ == nullptr && count > 0) return fail(ERR_NULL_BUFFER);
  unsigned char* field = buf_ + fields_[id].offset;
  for (int k = 0; k < count; ++k) field[k] = bigEndian_ ? src[count - 1 - k] : src[k];
  return fail(ERR_NONE);
}

int parser::getNbytes(unsigned short id, unsigned char* dst, int count) {
  if (id >= FIELD_SLOTS) return fail(ERR_BAD_FIELD_ID);
  if (count != fields_[id].size) return fail(ERR_SIZE_MISMATCH);
  if (buf_ == nullptr && count > 0) return fail(ERR_NULL_BUFFER);
  const unsigned char* field = buf_ + fields_[id].offset;
  for (int k = 0; k < count; ++k) dst[bigEndian_ ? count - 1 - k : k] = field[k];
  return fail(ERR_NONE);
}

namespace {

template <typename T>
int setValue(parser& p, unsigned short id, T value) {
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  return p.setNbytes(id, bytes, sizeof(T));
}

template <typename T>
int getValue(parser& p, unsigned short id, T& value) {
  unsigned char bytes[sizeof(T)];
  const int rc = p.getNbytes(id, bytes, sizeof(T));
  if (rc == 0) std::memcpy(&value, bytes, sizeof(T));
  return rc;
}

}  // namespace

int parser::setUint8(unsigned short id, unsigned char value) {
  return setValue(*this, id, value);
}
int parser::setUint16(unsigned short id, unsigned short value) {
  return setValue(*this, id, value);
}
int parser::setUint32(unsigned short id, unsigned int value) {
  return setValue(*this, id, value);
}
int parser::setFloat(unsigned short id, float value) {
  return setValue(*this, id, value);
}
int parser::getUint8(unsigned short id, unsigned char& value) {
  return getValue(*this, id, value);
}
int parser::getUint16(unsigned short id, unsigned short& value) {
  return getValue(*this, id, value);
}
int parser::getUint32(unsigned short id, unsigned int& value) {
  return getValue(*this, id, value);
}
int parser::getFloat(unsigned short id, float& value) {
  return getValue(*this, id, value);
}

// The whole text length is compared with the field size: a text longer than 65535 bytes must
// not pass for a short field and overrun the frame.
int parser::putText(unsigned short id, const std::string& text, bool terminate) {
  if (id >= FIELD_SLOTS) return fail(ERR_BAD_FIELD_ID);
  const std::size_t needed = text.size() + (terminate ? 1 : 0);
  if (needed != fields_[id].size) return fail(ERR_SIZE_MISMATCH);
  if (buf_ == nullptr) return fail(ERR_NULL_BUFFER);
  unsigned char* field = buf_ + fields_[id].offset;
  std::memcpy(field, text.data(), text.size());
  if (terminate) field[text.size()] = 0;
  return fail(ERR_NONE);
}

#if defined(PARSER_TERMINATED_STRINGS)

int parser::setStr(unsigned short id, std::string text) {
  return putText(id, text, true);
}

int parser::getStr(unsigned short id, std::string& out) {
  if (id >= FIELD_SLOTS) return fail(ERR_BAD_FIELD_ID);
  if (buf_ == nullptr) return fail(ERR_NULL_BUFFER);
  const char* field = reinterpret_cast<const char*>(buf_ + fields_[id].offset);
  out.assign(field, strnlen(field, fields_[id].size));
  return fail(ERR_NONE);
}

#else

int parser::setStr(unsigned short id, std::string text, bool terminate) {
  return putText(id, text, terminate);
}

int parser::getStr(unsigned short id, std::string& out, unsigned count) {
  if (id >= FIELD_SLOTS) return fail(ERR_BAD_FIELD_ID);
  if (buf_ == nullptr) return fail(ERR_NULL_BUFFER);
  out.assign(reinterpret_cast<const char*>(buf_ + fields_[id].offset), count);
  return fail(ERR_NONE);
}

#endif

}  // inline namespace
