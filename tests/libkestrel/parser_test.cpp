// The frame parser in both builds: field layout, byte order, error codes, the two string
// forms, and the two builds living side by side in one process.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kestrel/drs_messages.h"  // the NUL-terminated build, from libkestrel
#include "wren/parser.h"           // the counted build, from the test's own copy

namespace {

using Counted = ::parser_counted::parser;
using Terminated = ::parser_terminated::parser;

std::vector<unsigned char> bytes(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

template <typename Parser>
class ParserBothBuilds : public ::testing::Test {
protected:
  unsigned char buf[64];
};

using Builds = ::testing::Types<Counted, Terminated>;
class BuildNames {
public:
  template <typename T>
  static std::string GetName(int) {
    return std::is_same<T, Counted>::value ? "Counted" : "Terminated";
  }
};
TYPED_TEST_SUITE(ParserBothBuilds, Builds, BuildNames);

TYPED_TEST(ParserBothBuilds, FieldsLieInTheOrderAdded) {
  // A mark that is neither 0 nor a value set below, to tell the bytes the constructor clears from
  // those it leaves alone.
  std::memset(this->buf, 0xee, sizeof this->buf);
  TypeParam p(this->buf, 8, true);
  // Only the given length is cleared.
  EXPECT_EQ(this->buf[7], 0);
  EXPECT_EQ(this->buf[8], 0xee);
  // Position follows the order of adding, not the id: id 199, the highest allowed, lands at offset
  // 5, after 1 + 1 + 2 + 1 bytes.
  struct {
    unsigned short id, size;
  } fields[] = {{0, 1}, {1, 1}, {2, 2}, {3, 1}, {199, 1}};
  for (auto f : fields) EXPECT_EQ(p.addField(f.id, f.size), 0);
  EXPECT_EQ(p.length(), 6);
  EXPECT_EQ(p.setUint8(199, 0xc5), 0);
  EXPECT_EQ(p.setUint8(3, 0x33), 0);
  EXPECT_EQ(p.setUint16(2, 0x0222), 0);
  EXPECT_EQ(p.setUint8(1, 0x11), 0);
  EXPECT_EQ(p.setUint8(0, 0xaa), 0);
  EXPECT_EQ(std::vector<unsigned char>(this->buf, this->buf + 6), bytes({0xaa, 0x11, 0x02, 0x22, 0x33, 0xc5}));
}

TYPED_TEST(ParserBothBuilds, RefusedFieldsLeaveTheTableUnchanged) {
  TypeParam p(this->buf, sizeof this->buf, true);
  ASSERT_EQ(p.addField(4, 2), 0);
  // Each refused call returns its code, keeps it in lastError() and leaves the length at the 2
  // bytes of field 4. Ids run from 0 to 199.
  struct {
    const char* name;
    unsigned short id, size;
    int code;
  } cases[] = {{"id in use", 4, 1, 7}, {"size 0", 5, 0, 8}, {"id 200", 200, 1, 3}, {"id 65535", 65535, 1, 3}};
  for (auto c : cases) {
    EXPECT_EQ(p.addField(c.id, c.size), c.code) << c.name;
    EXPECT_EQ(p.lastError(), c.code) << c.name;
    EXPECT_EQ(p.length(), 2) << c.name;
  }
  EXPECT_EQ(p.verifyField(4, 2), 0);
  EXPECT_EQ(p.verifyField(5, 0), 0);  // a free slot has size 0
  EXPECT_EQ(p.addField(5, 1), 0);     // the refused size 0 left slot 5 free
  EXPECT_EQ(p.verifyField(4, 1), 5);
  EXPECT_EQ(p.verifyField(200, 1), 3);
}

struct OrderCase {
  const char* name;
  int bigEndian;
  // The expected bytes of 0x0102, 0x01020304, 1.0f and -2.5f. As an IEEE single, -2.5 is -1.25
  // times 2, which gives c0200000.
  std::vector<unsigned char> u16, u32, f1, fneg;
};

TYPED_TEST(ParserBothBuilds, ValuesTravelInTheFrameByteOrder) {
  const OrderCase cases[] = {
      {"big", 1, bytes({0x01, 0x02}), bytes({0x01, 0x02, 0x03, 0x04}), bytes({0x3f, 0x80, 0, 0}),
       bytes({0xc0, 0x20, 0, 0})},
      {"little", 0, bytes({0x02, 0x01}), bytes({0x04, 0x03, 0x02, 0x01}), bytes({0, 0, 0x80, 0x3f}),
       bytes({0, 0, 0x20, 0xc0})},
  };
  for (const auto& c : cases) {
    TypeParam p(this->buf, sizeof this->buf, c.bigEndian);
    // The one-byte field puts the others at offsets 1, 3, 7 and 11, so every wider value lies at
    // an odd offset in the frame.
    p.addField(0, 1);
    p.addField(1, 2);
    p.addField(2, 4);
    p.addField(3, 4);
    p.addField(4, 4);
    ASSERT_EQ(p.setUint8(0, 0x7f), 0);
    ASSERT_EQ(p.setUint16(1, 0x0102), 0);
    ASSERT_EQ(p.setUint32(2, 0x01020304u), 0);
    ASSERT_EQ(p.setFloat(3, 1.0f), 0);
    ASSERT_EQ(p.setFloat(4, -2.5f), 0);
    std::vector<unsigned char> expected{0x7f};
    for (const auto* part : {&c.u16, &c.u32, &c.f1, &c.fneg}) expected.insert(expected.end(), part->begin(), part->end());
    EXPECT_EQ(std::vector<unsigned char>(this->buf, this->buf + 15), expected) << c.name;

    unsigned char u8 = 0;
    unsigned short u16 = 0;
    unsigned int u32 = 0;
    float f = 0;
    EXPECT_EQ(p.getUint8(0, u8), 0);
    EXPECT_EQ(p.getUint16(1, u16), 0);
    EXPECT_EQ(p.getUint32(2, u32), 0);
    EXPECT_EQ(p.getFloat(4, f), 0);
    EXPECT_EQ(u8, 0x7f);
    EXPECT_EQ(u16, 0x0102);
    EXPECT_EQ(u32, 0x01020304u);
    EXPECT_EQ(f, -2.5f);
  }
}

// A setter or getter must match the field's size exactly. On a mismatch (5) or a bad id (3)
// neither the frame nor the out value changes; the marks 99 and 9.0 would show it.
TYPED_TEST(ParserBothBuilds, MismatchedAccessChangesNothing) {
  TypeParam p(this->buf, sizeof this->buf, true);
  p.addField(0, 4);
  p.addField(1, 2);
  ASSERT_EQ(p.setUint32(0, 0x0a0b0c0d), 0);
  unsigned int u32 = 99;
  unsigned char u8 = 99;
  float f = 9.0f;
  EXPECT_EQ(p.setUint16(0, 0x1111), 5);
  EXPECT_EQ(p.setUint8(1, 1), 5);
  EXPECT_EQ(p.getUint32(1, u32), 5);
  EXPECT_EQ(p.getUint8(0, u8), 5);
  EXPECT_EQ(p.getFloat(1, f), 5);
  EXPECT_EQ(p.setFloat(200, 1.0f), 3);
  unsigned short u16 = 99;
  EXPECT_EQ(p.getUint16(250, u16), 3);
  // lastError() tells of the latest call, here the bad id, not of the mismatches before it.
  EXPECT_EQ(p.lastError(), 3);
  EXPECT_EQ(u32, 99u);
  EXPECT_EQ(u8, 99);
  EXPECT_EQ(u16, 99);
  EXPECT_EQ(f, 9.0f);
  EXPECT_EQ(std::vector<unsigned char>(this->buf, this->buf + 6), bytes({0x0a, 0x0b, 0x0c, 0x0d, 0, 0}));
}

TYPED_TEST(ParserBothBuilds, BufferErrors) {
  TypeParam none(nullptr, 10, true);
  EXPECT_EQ(none.lastError(), 1);
  EXPECT_EQ(none.buffer(), nullptr);
  // A zero length is refused even with a valid pointer, and buffer() then stays null.
  TypeParam empty(this->buf, 0, true);
  EXPECT_EQ(empty.lastError(), 2);
  EXPECT_EQ(empty.buffer(), nullptr);

  TypeParam reader(true);
  EXPECT_EQ(reader.lastError(), 0);
  // Fields of a reply object that was never parsed have no buffer to lie in.
  ASSERT_EQ(reader.addField(0, 1), 0);
  unsigned char v = 0;
  EXPECT_EQ(reader.setUint8(0, 1), 1);
  EXPECT_EQ(reader.getUint8(0, v), 1);

  EXPECT_EQ(reader.parse(this->buf), 0);
  EXPECT_EQ(reader.parse(nullptr), 1);
  EXPECT_EQ(reader.buffer(), this->buf);  // the previous buffer stays
  // The parser works in the caller's buffer without copying it, so the buffer must stay alive as
  // long as the parser uses it.
  EXPECT_EQ(reader.setUint8(0, 0x5a), 0);
  EXPECT_EQ(this->buf[0], 0x5a);
}

// --- the two string forms --------------------------------------------------------------------

TEST(CountedStrings, FieldHoldsExactlyTheTextAndOptionalTerminator) {
  unsigned char buf[32];
  Counted p(buf, sizeof buf, true);
  p.addField(0, 5);
  p.addField(1, 6);
  // The field's size must equal the text plus the terminator if one is asked for: 5 for "hello"
  // without, 6 for "world" with. One byte more or less gives code 5.
  EXPECT_EQ(p.setStr(0, "hello", false), 0);
  EXPECT_EQ(p.setStr(1, "world", true), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 11), std::string("helloworld\0", 11));
  EXPECT_EQ(p.setStr(0, "hello", true), 5);
  EXPECT_EQ(p.setStr(1, "world", false), 5);
  EXPECT_EQ(p.setStr(200, "x", false), 3);
  // A text longer than 16 bits can count must not pass for a short field.
  EXPECT_EQ(p.setStr(0, std::string(65536 + 5, 'x'), false), 5);
  // Field 1 ends at offset 10, so this byte shows that nothing was written past it.
  EXPECT_EQ(buf[11], 0);
}

TEST(CountedStrings, ReadReturnsTheCountAskedForZerosIncluded) {
  unsigned char buf[32] = {};
  Counted p(true);
  ASSERT_EQ(p.parse(buf), 0);
  p.addField(0, 2);
  p.addField(1, 15);
  const char serial[15] = {'S', 'N', 0, '1', '2', 0, 0, '3', 'x', 'y', 'z', 0, 'q', 'r', 's'};
  std::memcpy(buf + 2, serial, sizeof serial);
  std::string out;
  EXPECT_EQ(p.getStr(1, out, 15), 0);
  EXPECT_EQ(out, std::string(serial, 15));
  // The six bytes run on into field 1: two zeros, then S, N, 0 and 1. The caller has to keep the
  // count inside the buffer.
  EXPECT_EQ(p.getStr(0, out, 6), 0);  // whatever the field's size
  // The literal is split because "\01" would be read as one octal escape.
  EXPECT_EQ(out, std::string("\0\0SN\0" "1", 6));
  EXPECT_EQ(p.getStr(200, out, 1), 3);
}

TEST(TerminatedStrings, FieldHoldsTheTextAndItsTerminator) {
  unsigned char buf[32];
  std::memset(buf, 0xee, sizeof buf);
  Terminated p(buf, sizeof buf, true);
  p.addField(0, 6);
  p.addField(1, 3);
  EXPECT_EQ(p.setStr(0, "hello"), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 6), std::string("hello\0", 6));
  EXPECT_EQ(p.setStr(1, "abc"), 5);
  EXPECT_EQ(p.setStr(1, "abcdefghij"), 5);
  EXPECT_EQ(p.setStr(200, "a"), 3);
}

TEST(TerminatedStrings, ReadStopsAtTheTerminatorOrTheFieldEnd) {
  unsigned char buf[16] = {'a', 'b', 0, 'c', 'x', 'y', 'z', 'w', 'v'};
  Terminated p(true);
  ASSERT_EQ(p.parse(buf), 0);
  // Field 0 holds a, b, 0, c and field 1 holds x, y, z; the w and v after them belong to no field
  // and must not be read.
  p.addField(0, 4);
  p.addField(1, 3);
  std::string out = "old";
  EXPECT_EQ(p.getStr(0, out), 0);
  EXPECT_EQ(out, "ab");
  EXPECT_EQ(p.getStr(1, out), 0);  // no zero inside the field
  EXPECT_EQ(out, "xyz");
  EXPECT_EQ(p.getStr(199, out), 0);  // a free slot is empty
  EXPECT_EQ(out, "");
  EXPECT_EQ(p.getStr(200, out), 3);
}

// --- both builds in one process -------------------------------------------------------------

std::string libraryOf(const char* symbol) {
  void* address = dlsym(RTLD_DEFAULT, symbol);
  Dl_info info{};
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "";
  return info.dli_fname;
}

// The counted build is loaded before libkestrel: had both exported the same names, libkestrel's
// own calls would land in the counted copy.
TEST(ParserBuilds, EachLibraryExportsItsOwnNames) {
  // dlsym knows only linker names, so the mangled forms are written out; a change of namespace or
  // parameter types changes them. An empty result has no match either, so a missing symbol fails
  // these two checks.
  EXPECT_NE(libraryOf("_ZN14parser_counted6parser8addFieldEtt").find("parser_counted_build"), std::string::npos);
  EXPECT_NE(libraryOf("_ZN17parser_terminated6parser8addFieldEtt").find("libkestrel"), std::string::npos);
  // The names without a build's own namespace must not be exported at all, or calls in one copy
  // could bind to the other.
  EXPECT_EQ(libraryOf("_ZN6parser8addFieldEtt"), "");
  EXPECT_EQ(libraryOf("_ZN6parser6getStrEtRNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"), "");
}

TEST(ParserBuilds, EachKeepsItsOwnStringForm) {
  // libkestrel's messages use the terminated form: the echoed text carries its zero.
  DRS::serialEchoCmd echo("hi");
  // N = 3 counts h, i and the zero; 01 + 06 + 03 + 68 + 69 + 00 = db hex, so the checksum is 25.
  EXPECT_EQ(std::vector<unsigned char>(echo.buffer(), echo.buffer() + echo.length()),
            bytes({0x01, 0x06, 0x03, 'h', 'i', 0x00, 0x25}));
  // N = 4 with a zero in the middle: the terminated form stops there and gives "ok", while the
  // counted one returns all four bytes.
  unsigned char reply[] = {0x01, 0x06, 0x04, 'o', 'k', 0x00, 'z', 0x00};
  DRS::serialEchoRsp rsp;
  ASSERT_EQ(rsp.parse(reply), 0);
  std::string text;
  EXPECT_EQ(rsp.string(text), 0);
  EXPECT_EQ(text, "ok");

  // The counted build, loaded first, still reads every byte.
  Counted counted(true);
  ASSERT_EQ(counted.parse(reply), 0);
  counted.addField(0, 3);
  counted.addField(1, 4);
  EXPECT_EQ(counted.getStr(1, text, 4), 0);
  EXPECT_EQ(text, std::string("ok\0z", 4));
}

}  // namespace
