// Board-controller messages: every request's frame, requests that cannot be framed, and how the
// replies judge and read a received frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "board_sim/board.h"
#include "wren/psoc_messages.h"

namespace {

using namespace PSOC;
namespace board = sim::board;

using board::fromHex;

// Copies everything from the start of the buffer through length(), checksum byte included, so a
// comparison with an expected frame catches a wrong length as well as a wrong byte.
board::Bytes frameOf(const tq52Parser& p) {
  return board::Bytes(p.buffer(), p.buffer() + p.length());
}

// Keeps the order of the parts, which the swapped-records case of MustMatchTheRequest depends on.
board::Bytes join(std::initializer_list<board::Bytes> parts) {
  board::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// --- requests -------------------------------------------------------------------------------

struct RequestCase {
  // Becomes the last part of the test's name, so it has to be unique and hold only letters, digits
  // and underscores.
  std::string name;
  // A factory instead of a finished command: gtest copies its parameters, and a unique_ptr cannot
  // be copied.
  std::function<std::unique_ptr<tq52Cmd>()> make;
  // The whole frame in hex: a four-byte header ending in the count of bytes after it, the service
  // byte (06 sets, 08 gets), the records, and the checksum. Each record is a two-byte id, a
  // two-byte size and, in a set, the value. In SetWarningState1 the count is 07: one service byte,
  // five record bytes, one checksum.
  std::string frame;
};
// gtest finds this by argument-dependent lookup and prints the name when a case fails, not a dump
// of the struct's bytes.
void PrintTo(const RequestCase& c, std::ostream* os) {
  *os << c.name;
}

class RequestFrame : public ::testing::TestWithParam<RequestCase> {};

// Builds the command afresh from the case's factory and compares every byte, so header, record
// order, byte order and checksum are all pinned at once.
TEST_P(RequestFrame, MatchesTheProtocol) {
  const auto cmd = GetParam().make();
  EXPECT_EQ(cmd->lastError(), 0);
  EXPECT_EQ(frameOf(*cmd), fromHex(GetParam().frame));
}

// T is given by the caller and Args are deduced by value, so an array such as kMac decays to a
// pointer. Only that pointer is captured, and what it points at must outlive the factory; kMac
// does, being a namespace-scope constant.
template <typename T, typename... Args>
std::function<std::unique_ptr<tq52Cmd>()> make(Args... args) {
  return [=] { return std::unique_ptr<tq52Cmd>(new T(args...)); };
}

// Six different bytes, so that a wrong order shows. The set request and the reply test both use
// it, which ties the two directions to the same convention.
const unsigned char kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// The checksum makes all bytes of a frame add up to zero modulo 256: in SetWarningState1 the bytes
// before it sum to 0x17b, and 0x7b + 0x85 = 0x100. Numbers travel high byte first, so 12.0f goes
// out as 41 40 00 00. A changed value in a case therefore needs a new checksum too.
INSTANTIATE_TEST_SUITE_P(
    AllRequests, RequestFrame,
    ::testing::Values(
        // The four frames the protocol documents.
        RequestCase{"GetSensors", make<getSnsrCmd>(),
                    "aa 01 00 26 08 00 11 00 04 00 21 00 04 00 31 00 04 00 32 00 04 00 33 00 04 00 34 00 04 "
                    "00 41 00 04 00 25 00 04 00 26 00 04 7b"},
        RequestCase{"SetWarningState1", make<setWrnState>(setWrnState::WS_NORMAL),
                    "aa 01 00 07 06 00 c1 00 01 01 85"},
        RequestCase{"Set4_20Value12", make<set4_20ValCmd>(12.0f),
                    "aa 01 00 0a 06 00 71 00 04 41 40 00 00 4f"},
        RequestCase{"GetFirmwareVersion", make<getPsocFwVerCmd>(), "aa 01 00 06 08 00 b1 00 04 92"},
        // The others.
        RequestCase{"SetHumidityCalibration", make<setRHCalibParams>(1.5f, -2.25f),
                    "aa 01 00 12 06 00 12 00 04 3f c0 00 00 00 13 00 04 c0 10 00 00 41"},
        RequestCase{"GetHumidityCalibration", make<getRHCalibParams>(),
                    "aa 01 00 0a 08 00 12 00 04 00 13 00 04 16"},
        RequestCase{
            "SetAmbientCalibration", make<setTAmbCalibParams>(0.5f, 1.25f, -0.0625f),
            "aa 01 00 1a 06 00 42 00 04 3f 00 00 00 00 43 00 04 3f a0 00 00 00 44 00 04 bd 80 00 00 05"},
        RequestCase{"GetAmbientCalibration", make<getTAmbCalibParams>(),
                    "aa 01 00 0e 08 00 42 00 04 00 43 00 04 00 44 00 04 6a"},
        RequestCase{"SetLedBlink", make<setLEDCmd>(setLEDCmd::LED_BLINK), "aa 01 00 07 06 00 51 00 01 02 f4"},
        RequestCase{"SetWarningStateWarmUp", make<setWrnState>(setWrnState::WS_WARMUP),
                    "aa 01 00 07 06 00 c1 00 01 07 7f"},
        RequestCase{"Set4_20Value20", make<set4_20ValCmd>(20.0f),
                    "aa 01 00 0a 06 00 71 00 04 41 a0 00 00 ef"},
        RequestCase{"Set4_20ValueNaN", make<set4_20ValCmd>(std::numeric_limits<float>::quiet_NaN()),
                    "aa 01 00 0a 06 00 71 00 04 7f c0 00 00 91"},
        RequestCase{"Get4_20Value", make<get4_20ValueCmd>(), "aa 01 00 06 08 00 71 00 04 d2"},
        RequestCase{"Set4_20OffsetGain", make<set4_20OffsetGainCmd>(0.25f, 1.5f),
                    "aa 01 00 12 06 00 72 00 04 3e 80 00 00 00 73 00 04 3f c0 00 00 93"},
        RequestCase{"Get4_20OffsetGain", make<get4_20OffsetGainCmd>(),
                    "aa 01 00 0a 08 00 72 00 04 00 73 00 04 56"},
        RequestCase{"GetMacAddress", make<getMACAddressCmd>(), "aa 01 00 06 08 00 d1 00 06 70"},
        // The address travels last byte first.
        RequestCase{"SetMacAddress", make<setMACAddressCmd>(kMac),
                    "aa 01 00 0c 06 00 d1 00 06 55 44 33 22 11 00 6d"},
        RequestCase{"GetSerialNumber", make<getSerialNumCmd>(), "aa 01 00 06 08 00 e1 00 0f 57"},
        RequestCase{"SetSerialNumber", make<setSerialNumCmd>(std::string("ABCDEFGHIJKLMNO")),
                    "aa 01 00 15 06 00 e1 00 0f 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 12"},
        RequestCase{"GetNote", make<getNoteCmd>(), "aa 01 00 06 08 00 f1 00 c8 8e"},
        RequestCase{"SetNote", make<setNoteCmd>(std::string("hi")), "aa 01 00 08 06 00 f1 00 02 68 69 83"},
        RequestCase{"GetProductType", make<getProdTypeCmd>(), "aa 01 00 06 08 00 f2 00 01 54"},
        RequestCase{"SetProductType", make<setProdTypeCmd>(static_cast<unsigned char>(2)),
                    "aa 01 00 07 06 00 f2 00 01 02 53"}),
    [](const auto& p) { return p.param.name; });

// Texts that do not fit their record are not framed, and nothing is written past the frame.
TEST(RequestFrame, TextsOutsideTheirSizeAreRefused) {
  // The sizes sit just outside the limits: a note holds 1 to 200 bytes, a serial number exactly
  // 15. The note of 70000 is also more than a two-byte size field can express; cut to 16 bits it
  // would read 4464. The null pointer is cast because a bare nullptr would be deduced as
  // std::nullptr_t.
  struct {
    const char* name;
    std::function<std::unique_ptr<tq52Cmd>()> make;
  } refused[] = {
      {"note of 201", make<setNoteCmd>(std::string(201, 'n'))},
      {"note of 70000", make<setNoteCmd>(std::string(70000, 'n'))},
      {"empty note", make<setNoteCmd>(std::string())},
      {"serial of 14", make<setSerialNumCmd>(std::string(14, 's'))},
      {"serial of 16", make<setSerialNumCmd>(std::string(16, 's'))},
      {"no MAC address", make<setMACAddressCmd>(static_cast<const unsigned char*>(nullptr))},
  };
  for (const auto& r : refused) {
    const auto cmd = r.make();
    EXPECT_NE(cmd->lastError(), 0) << r.name;
    // Four header bytes, the service byte and the checksum: no part of the refused record may
    // remain.
    EXPECT_EQ(cmd->length(), 6) << r.name;  // header and checksum only
  }
  setNoteCmd longest(std::string(200, 'n'));
  EXPECT_EQ(longest.lastError(), 0);
  // Header, service byte, record id and size, text, checksum: 210 bytes.
  EXPECT_EQ(longest.length(), 4 + 1 + 4 + 200 + 1);
  // Run over a complete frame, its own checksum byte included, the sum comes out as zero.
  EXPECT_EQ(tq52Parser::checksum(longest.buffer(), longest.length()), 0);
}

// --- replies --------------------------------------------------------------------------------

// A received frame in a buffer of exactly its size, so that reading past it is caught.
struct Received {
  // parse() is given only a pointer, so it has to take the frame's extent from the frame itself.
  // The heap block has no slack behind it, which lets a memory checker notice a read beyond the
  // end.
  explicit Received(const board::Bytes& frame) : bytes(new unsigned char[frame.size()]) {
    std::memcpy(bytes.get(), frame.data(), frame.size());
  }
  std::unique_ptr<unsigned char[]> bytes;
};

board::Bytes getReply(const board::Bytes& records) {
  return board::makeFrame(board::kGetResponse, records);
}

// Each sensor gets a value that tells its index, 10 * i + 0.5, so a field read from the wrong
// record shows which one it came from. These values are exact in binary, which is why plain
// equality is enough.
TEST(Reply, SensorValuesSitAtTheirPositions) {
  board::Bytes records;
  for (std::size_t i = 0; i < board::kSensorIds.size(); ++i) {
    const board::Bytes r =
        board::record(board::kSensorIds[i], board::floatBytes(10.0f * static_cast<float>(i) + 0.5f));
    records.insert(records.end(), r.begin(), r.end());
  }
  const board::Bytes frame = getReply(records);
  // Nine records of 8 bytes, after 5 bytes of header and service byte and before 1 of checksum: 5
  // + 72 + 1.
  ASSERT_EQ(frame.size(), 78u);
  EXPECT_EQ(board::Bytes(frame.begin() + 9, frame.begin() + 13), board::floatBytes(0.5f));
  // The ninth record starts at 5 + 8 * 8 = 69, and its value follows 4 bytes of id and size, at
  // 73.
  EXPECT_EQ(board::Bytes(frame.begin() + 73, frame.begin() + 77), board::floatBytes(80.5f));

  Received rx(frame);
  getSnsrRsp reply;
  ASSERT_EQ(reply.parse(rx.bytes.get()), 0);
  EXPECT_TRUE(reply.isValidResponse());
  EXPECT_TRUE(reply.matchesRequest());
  getSnsrRsp::sensors_t s{};
  ASSERT_EQ(reply.sensors(s), 0);
  EXPECT_EQ(s.relativeHumidity, 0.5f);
  EXPECT_EQ(s.pressure, 10.5f);
  EXPECT_EQ(s.internalTemp4, 50.5f);
  EXPECT_EQ(s.tAmb, 60.5f);
  EXPECT_EQ(s.windDirection, 80.5f);
}

TEST(Reply, AReplyObjectServesOneFrame) {
  Received rx(getReply(board::record(PRM_FW_VERSION, board::wordBytes(0x01020304))));
  getPsocFwVerRsp reply;
  ASSERT_EQ(reply.parse(rx.bytes.get()), 0);
  // A second parse is refused with 7 even for the same frame, and the values of the first stay
  // readable afterwards.
  EXPECT_EQ(reply.parse(rx.bytes.get()), 7);
  unsigned version = 0;
  EXPECT_EQ(reply.version(version), 0);
  EXPECT_EQ(version, 0x01020304u);
}

TEST(Reply, ServiceByteTellsTheKind) {
  Received get(board::makeFrame(board::kGetResponse, board::record(PRM_PRODUCT_TYPE, {2})));
  Received set(board::makeFrame(board::kSetResponse, board::record(PRM_PRODUCT_TYPE, {2})));
  // Four objects, since each one parses a single frame. parse() accepts both kinds of frame;
  // telling them apart is left to isValidResponse(), so a caller has to ask it as well.
  getProdTypeRsp asGet;
  getProdTypeRsp setAnsweringAGet;
  setCmdRsp asSet;
  setCmdRsp getAnsweringASet;
  ASSERT_EQ(asGet.parse(get.bytes.get()), 0);
  ASSERT_EQ(setAnsweringAGet.parse(set.bytes.get()), 0);
  ASSERT_EQ(asSet.parse(set.bytes.get()), 0);
  ASSERT_EQ(getAnsweringASet.parse(get.bytes.get()), 0);
  EXPECT_TRUE(asGet.isValidResponse());
  EXPECT_FALSE(setAnsweringAGet.isValidResponse());
  EXPECT_TRUE(asSet.isValidResponse());
  EXPECT_FALSE(getAnsweringASet.isValidResponse());
}

// A reply is only read when it carries the records its request asked for.
TEST(Reply, MustMatchTheRequest) {
  const board::Bytes zero = board::record(PRM_RH_ZERO_OFFSET, board::floatBytes(0.5f));
  const board::Bytes slope = board::record(PRM_RH_SLOPE, board::floatBytes(1.25f));
  // Ids, order, count and value sizes must all agree with the request. Each failing case is still
  // a well-formed frame, so parse() returns 0 and only matchesRequest() tells the difference.
  struct {
    const char* name;
    board::Bytes records;
    bool matches;
  } cases[] = {
      {"both records", join({zero, slope}), true},
      {"first record only", zero, false},
      {"records swapped", join({slope, zero}), false},
      {"a third record", join({zero, slope, board::record(PRM_TAMB_OFFSET, board::floatBytes(1))}), false},
      {"other parameter", join({zero, board::record(PRM_TAMB_OFFSET, board::floatBytes(1.25f))}), false},
      {"two-byte value", join({zero, board::record(PRM_RH_SLOPE, {0x3f, 0xa0})}), false},
      {"no records", {}, false},
  };
  for (const auto& c : cases) {
    Received rx(getReply(c.records));
    getRHCalibParamsRsp reply;
    ASSERT_EQ(reply.parse(rx.bytes.get()), 0) << c.name;
    EXPECT_EQ(reply.matchesRequest(), c.matches) << c.name;
  }
}

TEST(Reply, MacAddressComesBackFirstByteFirst) {
  // The wire order is the reverse of kMac; params() turns it round again.
  Received rx(getReply(board::record(PRM_MAC_ADDRESS, {0x55, 0x44, 0x33, 0x22, 0x11, 0x00})));
  getMACAddressRsp reply;
  ASSERT_EQ(reply.parse(rx.bytes.get()), 0);
  ASSERT_TRUE(reply.matchesRequest());
  unsigned char mac[6] = {};
  ASSERT_EQ(reply.params(mac), 0);
  EXPECT_EQ(board::Bytes(mac, mac + 6), board::Bytes(kMac, kMac + 6));
}

TEST(Reply, SerialNumberKeepsItsZeroBytes) {
  // The explicit 15 is needed: without it the string would end at the first zero byte, after "AB".
  const std::string serial("AB\0\0CDEFGHIJK\0L", 15);
  Received rx(getReply(board::record(PRM_SERIAL_NUMBER, board::Bytes(serial.begin(), serial.end()))));
  getSerialNumRsp reply;
  ASSERT_EQ(reply.parse(rx.bytes.get()), 0);
  std::string out;
  ASSERT_EQ(reply.serialNum(out), 0);
  EXPECT_EQ(out, serial);
}

// The note's size field is the board's word, but never taken beyond 200 bytes or the frame.
TEST(Reply, NoteLengthIsClampedToTheFieldAndTheFrame) {
  // query() supplies just the id and a size, and the text is appended separately, so the announced
  // size can disagree with the bytes carried.
  auto noteReply = [](std::uint16_t announced, std::size_t carried) {
    board::Bytes records = board::query(PRM_NOTE, announced);
    for (std::size_t i = 0; i < carried; ++i) records.push_back(static_cast<std::uint8_t>('a' + i % 26));
    return getReply(records);
  };
  struct {
    const char* name;
    std::uint16_t announced;
    std::size_t carried;
    // The smallest of announced, carried and 200: 0xffff announced with 250 carried gives 200,
    // with 3 carried gives 3.
    std::size_t expected;
  } cases[] = {
      {"as announced", 5, 5, 5},
      {"empty", 0, 0, 0},
      {"the whole field", 200, 200, 200},
      {"more than the field", 0xffff, 250, 200},
      {"more than the frame", 0xffff, 3, 3},
      {"announced short of the frame", 2, 10, 2},
  };
  for (const auto& c : cases) {
    Received rx(noteReply(c.announced, c.carried));
    getNoteRsp reply;
    ASSERT_EQ(reply.parse(rx.bytes.get()), 0) << c.name;
    EXPECT_TRUE(reply.matchesRequest()) << c.name;
    // Nine characters, a length no case expects, so a note() that left the string alone would
    // fail, the empty case included.
    std::string note = "untouched";
    ASSERT_EQ(reply.note(note), 0) << c.name;
    EXPECT_EQ(note.size(), c.expected) << c.name;
    EXPECT_EQ(note.substr(0, 3), std::string("abc").substr(0, c.expected)) << c.name;
  }
  // Any announced size matches for a note, but the parameter id still has to be the note's.
  Received other(getReply(board::record(PRM_SERIAL_NUMBER, {'x'})));
  getNoteRsp reply;
  ASSERT_EQ(reply.parse(other.bytes.get()), 0);
  EXPECT_FALSE(reply.matchesRequest());
}

}  // namespace
