// Thermal-core messages: every command's frame, and how each reply class judges a frame.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kestrel/drs_com.h"
#include "kestrel/drs_messages.h"

namespace {

using namespace DRS;

std::vector<unsigned char> fromHex(const std::string& hex) {
  std::istringstream in(hex);
  std::vector<unsigned char> out;
  unsigned v;
  while (in >> std::hex >> v) out.push_back(static_cast<unsigned char>(v));
  return out;
}

std::vector<unsigned char> frameOf(const drsParser& p) {
  return std::vector<unsigned char>(p.buffer(), p.buffer() + p.length());
}

struct CommandCase {
  std::string name;
  std::function<std::unique_ptr<drsCmd>()> make;
  std::string frame;
};
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class CommandFrame : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandFrame, MatchesTheProtocol) {
  const auto cmd = GetParam().make();
  EXPECT_EQ(cmd->lastError(), 0);
  EXPECT_EQ(frameOf(*cmd), fromHex(GetParam().frame));
}

// Captures the arguments by value, so a temporary such as std::string("hello") in the table is
// still there when the command is built.
template <typename T, typename... Args>
std::function<std::unique_ptr<drsCmd>()> make(Args... args) {
  return [=] { return std::unique_ptr<drsCmd>(new T(args...)); };
}

// The last byte brings the sum to zero: for GetVersion, 01 + 07 + 00 = 08, and 100 - 08 = f8 hex.
// On/off flags take two bytes, as in 00 01.
INSTANTIATE_TEST_SUITE_P(
    AllCommands, CommandFrame,
    ::testing::Values(
        CommandCase{"GetVersion", make<getVersionCmd>(), "01 07 00 f8"},
        CommandCase{"EchoHello", make<serialEchoCmd>(std::string("hello")), "01 06 06 68 65 6c 6c 6f 00 df"},
        CommandCase{"TcompOn", make<tcompCmd>(true), "01 18 02 00 01 e4"},
        CommandCase{"TcompOff", make<tcompCmd>(false), "01 18 02 00 00 e5"},
        CommandCase{"SysStat", make<sysStatCmd>(), "01 f2 00 0d"},
        CommandCase{"TCompStat", make<tCompStatCmd>(), "01 10 00 ef"},
        CommandCase{"ShutterClose", make<shutterCmd>(true), "01 81 02 00 01 7b"},
        CommandCase{"ShutterOpen", make<shutterCmd>(false), "01 81 02 00 00 7c"},
        CommandCase{"DpmAdd", make<dpmAddCmd>(0x0102, 0x0304), "01 3b 04 01 02 03 04 b6"},
        CommandCase{"DpmRemove", make<dpmRmvCmd>(dpmRmvCmd::DPM_REMOVE_PIXEL, 0x0102, 0x0304),
                    "01 35 06 00 00 01 02 03 04 ba"},
        CommandCase{"AgcGain", make<agcSetGainCmd>(0x1234), "01 32 02 12 34 85"},
        CommandCase{"AgcLevel", make<agcSetLvlCmd>(0xfedc), "01 33 02 fe dc f0"},
        CommandCase{"FieldCalib4", make<fieldCalib>(drsCom::FIELD_CALIB_SHUTTER), "01 27 02 00 04 d2"},
        CommandCase{"AutoCalibOff", make<autoCalibToggle>(false), "01 ac 02 00 00 51"},
        CommandCase{"AutoCalibActivityOff", make<autoCalibActCtrl>(false), "01 26 02 00 00 d7"},
        CommandCase{"TestPattern", make<testPattern>(testPattern::TP_RAMP), "01 f4 02 00 01 08"},
        CommandCase{"VideoSource", make<digitalVideoSource>(digitalVideoSource::DVS_AGC), "01 d7 02 00 02 24"},
        CommandCase{"NvGet", make<nonVolatileGetCmd>(0x0010), "01 b5 02 00 10 38"},
        CommandCase{"NvSet", make<nonVolatileSetCmd>(0x0010, 0xbeef), "01 b0 04 00 10 be ef 8e"}),
    [](const auto& p) { return p.param.name; });

// The longest text plus its terminating zero is 255 bytes, the most the count byte can state. With
// three header bytes and the checksum the frame is 259 bytes long.
TEST(EchoCommand, LongestTextFitsAndLongerIsRefused) {
  const std::string longest(serialEchoCmd::MAX_TEXT, 'a');
  serialEchoCmd fits(longest);
  EXPECT_EQ(fits.lastError(), 0);
  EXPECT_EQ(fits.length(), 3 + 255 + 1);
  EXPECT_EQ(fits.buffer()[2], 255);
  EXPECT_EQ(drsParser::checksum(fits.buffer(), fits.length()), 0);

  // A refused text leaves a well-formed frame with no parameters (N = 0), so the frame alone does
  // not show the refusal; lastError() has to be checked before sending.
  serialEchoCmd tooLong(longest + "b");
  EXPECT_EQ(tooLong.lastError(), drsParser::ERR_PARAM_LENGTH);
  EXPECT_EQ(frameOf(tooLong), fromHex("01 06 00 f9"));
}

// --- replies --------------------------------------------------------------------------------

struct ReplyCase {
  std::string name;
  std::function<int(unsigned char*)> parse;
  std::string frame;
  // The codes in the table: 0 accepted, 51 not the expected ACK, 53 wrong count N, 54 wrong id, 55
  // a fault flagged in a sysStat reply.
  int code;
};
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

// Makes a new T for each call, since a reply object can parse only one frame.
template <typename T>
std::function<int(unsigned char*)> parseAs() {
  return [](unsigned char* buf) {
    T reply;
    return reply.parse(buf);
  };
}

// verify() compares the frame with the id given to the constructor and is asked only when parse()
// succeeded; otherwise parse's own code is returned.
std::function<int(unsigned char*)> ackFor(unsigned short id) {
  return [id](unsigned char* buf) {
    drsAck ack(id);
    const int rc = ack.parse(buf);
    return rc != 0 ? rc : ack.verify();
  };
}

class ReplyParse : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyParse, JudgesTheFrame) {
  auto frame = fromHex(GetParam().frame);
  // Room for the longest possible frame, 3 + 255 + 1 = 259 bytes, so a count larger than the
  // listed bytes still stays inside the vector.
  frame.resize(300, 0);
  EXPECT_EQ(GetParam().parse(frame.data()), GetParam().code);
}

// Parsing does not judge the checksum: NvParamGood ends in 00 where its sum calls for 72, and is
// accepted. A good sysStat reply has N = 16, four bytes and six words, of which byte 2, word 4 and
// word 5 must be 0. For tCompStat, N = 14 covers two bytes and six words.
INSTANTIATE_TEST_SUITE_P(
    AllReplies, ReplyParse,
    ::testing::Values(
        ReplyCase{"TCompStatGood", parseAs<tCompStatRsp>(), "01 10 0e 00 1f 00 01 00 02 00 03 00 04 00 05 00 06 00", 0},
        ReplyCase{"TCompStatN12", parseAs<tCompStatRsp>(), "01 10 0c 00 1f 00 01 00 02 00 03 00 04 00 05 00", 53},
        ReplyCase{"TCompStatId11", parseAs<tCompStatRsp>(), "01 11 0e 00 1f 00 01 00 02 00 03 00 04 00 05 00 06 00",
                  54},
        ReplyCase{"NvParamGood", parseAs<nonVolatileGetRsp>(), "01 45 02 12 34 00", 0},
        ReplyCase{"NvParamN4", parseAs<nonVolatileGetRsp>(), "01 45 04 12 34 00 00 00", 53},
        ReplyCase{"NvParamId46", parseAs<nonVolatileGetRsp>(), "01 46 02 12 34 00", 54},
        ReplyCase{"SysStatGood", parseAs<sysStatRsp>(), "01 f2 10 1d c9 00 07 00 01 00 02 00 03 00 04 00 00 00 00 00", 0},
        ReplyCase{"SysStatByte2Fault", parseAs<sysStatRsp>(),
                  "01 f2 10 1d c9 01 07 00 01 00 02 00 03 00 04 00 00 00 00 00", 55},
        ReplyCase{"SysStatWord4Fault", parseAs<sysStatRsp>(),
                  "01 f2 10 1d c9 00 07 00 01 00 02 00 03 00 04 00 01 00 00 00", 55},
        ReplyCase{"SysStatWord5Fault", parseAs<sysStatRsp>(),
                  "01 f2 10 1d c9 00 07 00 01 00 02 00 03 00 04 00 00 80 00 00", 55},
        ReplyCase{"SysStatN14", parseAs<sysStatRsp>(), "01 f2 0e 1d c9 00 07 00 01 00 02 00 03 00 04 00 00 00", 53},
        ReplyCase{"TextN0", parseAs<drsErrTxt>(), "01 04 00 fb", 53},
        ReplyCase{"VersionPiece", parseAs<getVersionRsp>(), "01 00 04 76 31 2e 00 00", 0},
        ReplyCase{"EchoGood", parseAs<serialEchoRsp>(), "01 06 03 68 69 00 00", 0},
        ReplyCase{"EchoWrongId", parseAs<serialEchoRsp>(), "01 07 03 68 69 00 00", 54},
        ReplyCase{"AckMatches", ackFor(0x81), "01 02 02 00 81 7a", 0},
        ReplyCase{"AckOtherCommand", ackFor(0x81), "01 02 02 00 82 79", 51},
        ReplyCase{"AckN3", ackFor(0x81), "01 02 03 00 81 00 79", 51},
        // A data reply of N = 2 whose value equals the command id is no ACK.
        ReplyCase{"NvParamLooksLikeAck", ackFor(0xb5), "01 45 02 00 b5 00", 51}),
    [](const auto& p) { return p.param.name; });

// The second parse is refused with 7, the code the frame parser gives for a field id already in
// use: the first parse has filled the field table.
TEST(ReplyObject, ServesOneFrame) {
  auto frame = fromHex("01 45 02 12 34 73");
  nonVolatileGetRsp reply;
  ASSERT_EQ(reply.parse(frame.data()), 0);
  EXPECT_EQ(reply.parse(frame.data()), 7);
}

TEST(ReplyObject, AccessorsDecodeTheParameters) {
  auto t = fromHex("01 10 0e a5 1f 00 01 00 02 00 03 00 04 00 05 ff fe 00");
  tCompStatRsp tcomp;
  ASSERT_EQ(tcomp.parse(t.data()), 0);
  tCompStatRsp::rspFields tf{};
  ASSERT_EQ(tcomp.status(tf), 0);
  EXPECT_EQ(tf.byte0, 0xa5);
  EXPECT_EQ(tf.status, 31);
  EXPECT_EQ(tf.word0, 1);
  EXPECT_EQ(tf.word4, 5);
  EXPECT_EQ(tf.word5, 0xfffe);

  // Byte 0 = 0001 1101, byte 1 = 1100 1001.
  auto s = fromHex("01 f2 10 1d c9 00 07 01 02 00 03 00 04 00 05 00 00 00 00 00");
  sysStatRsp sys;
  ASSERT_EQ(sys.parse(s.data()), 0);
  // Bits are counted from the lowest: 1d gives 101 = 5 for bits 0 to 2 and 11 = 3 for bits 3 to 4;
  // c9 gives 11 = 3 for bits 6 to 7.
  sysStatRsp::rspFields sf{};
  ASSERT_EQ(sys.status(sf), 0);
  EXPECT_EQ(sf.byte0Bits0to2, 5);
  EXPECT_EQ(sf.byte0Bits3to4, 3);
  EXPECT_EQ(sf.byte1Bit0, 1);
  EXPECT_EQ(sf.byte1Bit3, 1);
  EXPECT_EQ(sf.byte1Bits6to7, 3);
  EXPECT_EQ(sf.word0, 0x0102);
  EXPECT_EQ(sf.word3, 5);

  auto nak = fromHex("01 03 02 00 81 79");
  drsParser header;
  ASSERT_EQ(header.parse(nak.data()), 0);
  // Built from the parsed header and not from the bytes, so header.parse() has to come first. The
  // command id is the 16-bit parameter 00 81.
  drsNak fromFrame(header);
  EXPECT_EQ(fromFrame.lastError(), 0);
  EXPECT_EQ(fromFrame.id(), 0x81);
  EXPECT_EQ(fromFrame.verify(), 0);
}

// A NAK or ERR of N < 2 names no command: the bytes after its checksum belong to no reply.
TEST(ReplyObject, ShortNakTakesNoCommandIdFromBeyondItsFrame) {
  // N is 0, so fc at offset 3 is already the checksum. Reading offsets 3 and 4 regardless, where N
  // = 2 puts the id, would give 0xfc00.
  auto nak = fromHex("01 03 00 fc 00 81");
  drsParser header;
  ASSERT_EQ(header.parse(nak.data()), 0);
  drsNak fromFrame(header);
  EXPECT_EQ(fromFrame.id(), 0);
  EXPECT_EQ(fromFrame.verify(), drsParser::ERR_NOT_MATCHING);
}

TEST(Checksum, MakesTheFrameSumToZero) {
  const auto frame = fromHex("01 81 02 00 01 7b");
  // One function serves both ways: over the first five bytes, whose sum is 85 hex, it gives the
  // byte to append, 7b; over the whole frame it gives 0 when the sum is right.
  EXPECT_EQ(drsParser::checksum(frame.data(), 5), 0x7b);
  EXPECT_EQ(drsParser::checksum(frame.data(), 6), 0);
}

}  // namespace
