// The thermal-core link against the simulated core on a pseudo-terminal: every command on the
// line, every reply path, the error lines it prints, and the faults it must survive.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrel/drs_com.h"
#include "loguru.hpp"
#include "termios_hook.h"
#include "thermal_core_sim/thermal_core.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Splits on white space and turns each hex token into one byte, so "01 81" gives {0x01, 0x81}.
// Reading stops at the end of the text or at the first token that is not hex.
sim::Bytes fromHex(const std::string& hex) {
  std::istringstream in(hex);
  sim::Bytes out;
  unsigned v;
  while (in >> std::hex >> v) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Gives each test a fresh simulated core and a link already open on it. If an assertion in SetUp
// fails, the test body does not run, so tests may use link without checking it.
class DrsLink : public ::testing::Test {
protected:
  void SetUp() override {
    loguru::g_stderr_verbosity = loguru::Verbosity_OFF;
    termios_hook::reset();
    ASSERT_TRUE(core.start()) << core.error();
    link = std::make_unique<drsCom>(core.slavePath());
    ASSERT_TRUE(link->connected);
  }
  void TearDown() override { termios_hook::reset(); }

  // Runs `call` and returns its result; `err` receives what it printed on standard error.
  int run(const std::function<int(drsCom&)>& call, std::string& err) {
    ::testing::internal::CaptureStderr();
    const int rc = call(*link);
    // Ends the capture begun above. The text replaces what err held, so check err before the next
    // run if this call's output matters.
    err = ::testing::internal::GetCapturedStderr();
    return rc;
  }

  // Declared before link so that it is destroyed after it: the link goes away while its
  // pseudo-terminal still exists.
  sim::ThermalCoreSimulator core;
  std::unique_ptr<drsCom> link;
};

// --- commands on the line -------------------------------------------------------------------

struct CommandCase {
  std::string name;
  std::function<int(drsCom&)> call;
  // The whole frame in hex: start byte 01, command id, parameter count N, N parameter bytes,
  // checksum.
  std::string frame;
  std::function<bool(const sim::CoreState&)> stateAfter;
};
// GoogleTest finds this by argument lookup and shows the case's name in place of a dump of the
// struct's bytes.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class DrsCommand : public DrsLink, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(DrsCommand, SendsItsFrameAndUpdatesTheCore) {
  const auto& c = GetParam();
  std::string err;
  EXPECT_EQ(run(c.call, err), 0);
  EXPECT_EQ(err, "");
  const auto frames = core.receivedFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], fromHex(c.frame));
  EXPECT_TRUE(c.stateAfter(core.state()));
}

// The checksum makes the frame's bytes sum to zero modulo 256. For ShutterClose, 01 + 81 + 02 + 00
// + 01 = 85 hex, and 100 - 85 = 7b. Sixteen-bit parameters go high byte first, so gain 0x1234
// travels as 12 34.
INSTANTIATE_TEST_SUITE_P(
    AllCommands, DrsCommand,
    ::testing::Values(
        CommandCase{"ShutterClose", [](drsCom& l) { return l.shutterSet(true); }, "01 81 02 00 01 7b",
                    [](const sim::CoreState& s) { return s.shutterClosed; }},
        CommandCase{"ShutterOpen", [](drsCom& l) { return l.shutterSet(false); }, "01 81 02 00 00 7c",
                    [](const sim::CoreState& s) { return !s.shutterClosed; }},
        CommandCase{"TcompOff", [](drsCom& l) { return l.tcompSet(false); }, "01 18 02 00 00 e5",
                    [](const sim::CoreState& s) { return !s.tcompOn; }},
        CommandCase{"TcompOn", [](drsCom& l) { return l.tcompSet(true); }, "01 18 02 00 01 e4",
                    [](const sim::CoreState& s) { return s.tcompOn; }},
        CommandCase{"FieldCalibration4", [](drsCom& l) { return l.fieldCalibration(drsCom::FIELD_CALIB_SHUTTER); },
                    "01 27 02 00 04 d2",
                    [](const sim::CoreState& s) { return s.fieldCalibKind == 4 && s.fieldCalibrations == 1; }},
        CommandCase{"AutoCalibrationOff", [](drsCom& l) { return l.autoCalibrationToggle(false); },
                    "01 ac 02 00 00 51", [](const sim::CoreState& s) { return !s.autoCalibOn; }},
        CommandCase{"AutoCalibrationActivityOff",
                    [](drsCom& l) { return l.autoCalibrationActivityControl(false); }, "01 26 02 00 00 d7",
                    [](const sim::CoreState& s) { return !s.autoCalibActive; }},
        CommandCase{"DefectivePixelAdd", [](drsCom& l) { return l.defectivePxlMapAdd(0x0102, 0x0304); },
                    "01 3b 04 01 02 03 04 b6",
                    [](const sim::CoreState& s) {
                      return s.defectivePixels == decltype(s.defectivePixels){{0x0102, 0x0304}};
                    }},
        CommandCase{"DefectivePixelRemoveAll",
                    [](drsCom& l) { return l.defectivePxlMapRemove(DRS::dpmRmvCmd::DPM_REMOVE_ALL, 0, 0); },
                    "01 35 06 00 01 00 00 00 00 c3",
                    [](const sim::CoreState& s) { return s.defectivePixels.empty(); }},
        CommandCase{"AgcGain", [](drsCom& l) { return l.agcGainSet(0x1234); }, "01 32 02 12 34 85",
                    [](const sim::CoreState& s) { return s.agcGain == 0x1234; }},
        CommandCase{"AgcLevel", [](drsCom& l) { return l.agcLevelSet(0xfedc); }, "01 33 02 fe dc f0",
                    [](const sim::CoreState& s) { return s.agcLevel == 0xfedc; }},
        CommandCase{"TestPattern", [](drsCom& l) { return l.testPatternSet(DRS::testPattern::TP_RAMP); },
                    "01 f4 02 00 01 08", [](const sim::CoreState& s) { return s.testPattern == 1; }},
        CommandCase{"VideoSource",
                    [](drsCom& l) { return l.digitalVideoSourceSelect(DRS::digitalVideoSource::DVS_AGC); },
                    "01 d7 02 00 02 24", [](const sim::CoreState& s) { return s.videoSource == 2; }},
        CommandCase{"NonVolatileSet", [](drsCom& l) { return l.setNonVolatileParam(0x0010, 0xbeef); },
                    "01 b0 04 00 10 be ef 8e",
                    [](const sim::CoreState& s) { return s.nonVolatile.at(0x0010) == 0xbeef; }},
        CommandCase{"Echo", [](drsCom& l) { return l.echo("hello"); }, "01 06 06 68 65 6c 6c 6f 00 df",
                    [](const sim::CoreState&) { return true; }}),
    [](const auto& p) { return p.param.name; });

TEST_F(DrsLink, DataCommandsReadTheirReplies) {
  core.updateState([](sim::CoreState& s) {
    s.nonVolatile[0x0010] = 0xbeef;
    s.tcompByte0 = 2;
    s.tcompWords = {1, 2, 3, 4, 5, 0xfffe};
    // 0x1d is 0001 1101, whose bits 0 to 2 make 5, and 0xc9 is 1100 1001, whose bits 6 to 7 make
    // 3. The third byte here and the last two words below stay 0, since a nonzero value in them
    // makes sysStat fail.
    s.sysBytes = {0x1d, 0xc9, 0, 7};
    s.sysWords = {0x0102, 3, 4, 5, 0, 0};
  });
  std::string err;
  unsigned short value = 0;
  EXPECT_EQ(run([&](drsCom& l) { return l.getNonVolatileParam(0x0010, value); }, err), 0);
  EXPECT_EQ(value, 0xbeef);

  DRS::tCompStatRsp::rspFields tcomp{};
  EXPECT_EQ(run([&](drsCom& l) { return l.tCompStat(tcomp); }, err), 0);
  EXPECT_EQ(tcomp.byte0, 2);
  EXPECT_EQ(tcomp.status, 31);
  EXPECT_EQ(tcomp.word5, 0xfffe);

  DRS::sysStatRsp::rspFields sys{};
  EXPECT_EQ(run([&](drsCom& l) { return l.sysStat(sys); }, err), 0);
  EXPECT_EQ(sys.byte0Bits0to2, 5);
  EXPECT_EQ(sys.byte1Bits6to7, 3);
  EXPECT_EQ(sys.word0, 0x0102);

  // The text already in the string shows that getVersion appends to it and does not replace it.
  std::string version = "v=";
  EXPECT_EQ(run([&](drsCom& l) { return l.getVersion(version); }, err), 0);
  EXPECT_EQ(version, "v=DRS-SIM core 1.0.0");
  EXPECT_EQ(err, "");

  const auto frames = core.receivedFrames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0], fromHex("01 b5 02 00 10 38"));
  EXPECT_EQ(frames[1], fromHex("01 10 00 ef"));
  EXPECT_EQ(frames[2], fromHex("01 f2 00 0d"));
  EXPECT_EQ(frames[3], fromHex("01 07 00 f8"));
}

// --- reply paths ----------------------------------------------------------------------------

struct ReplyCase {
  std::string name;
  std::string fault;  // as the simulator's --fault option takes it
  std::function<int(drsCom&)> call;
  // The link's own codes, as the table uses them: 0 done, 1 header still short, 2 a wait ran out,
  // 5 reply refused, 6 echo differs, 7 NAK, 8 ERR, 9 wrong ACK.
  int code;
  std::string err;  // the exact standard-error output
  long long minMs;  // the exchange must not end before this
};
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class DrsReply : public DrsLink, public ::testing::WithParamInterface<ReplyCase> {};

// Stands for the commands answered by an ACK alone; tcompStat and nvGet stand for those answered
// by data and then an ACK.
int shutter(drsCom& l) { return l.shutterSet(true); }
int tcompStat(drsCom& l) {
  DRS::tCompStatRsp::rspFields f{};
  return l.tCompStat(f);
}
int nvGet(drsCom& l) {
  unsigned short v = 0;
  return l.getNonVolatileParam(0x10, v);
}

// Arms one fault, runs one command against it, then runs a plain shutter command on the same link.
// No call takes the fault back, so the second command also shows that it applies to a single
// exchange.
TEST_P(DrsReply, GivesItsCodeAndMessage) {
  const auto& c = GetParam();
  sim::Misbehaviour m;
  std::string error;
  ASSERT_TRUE(sim::parseMisbehaviour(c.fault, m, error)) << error;
  core.misbehave(m);
  std::string err;
  const auto start = Clock::now();
  EXPECT_EQ(run(c.call, err), c.code);
  const auto elapsed = msSince(start);
  EXPECT_EQ(err, c.err);
  EXPECT_GE(elapsed, c.minMs);
  EXPECT_LT(elapsed, 6000);  // does not hang

  // Whatever went wrong, the next command starts afresh.
  ASSERT_TRUE(core.waitUntilSent(5s));
  // Waiting first for the core to finish sending lets the rest of a split reply reach the port,
  // and this command must not take it for its own ACK.
  EXPECT_EQ(run(shutter, err), 0);
  EXPECT_EQ(err, "");
}

// 129 in the messages is 0x81, the shutter command, and 181 is 0xb5, the non-volatile read. The
// split cases mark the limits of patience: parts of two bytes get through even with gaps of 400
// ms, while single bytes at the same gap leave the three-byte header incomplete and end in code 1.
INSTANTIATE_TEST_SUITE_P(
    AllPaths, DrsReply,
    ::testing::Values(
        ReplyCase{"Nak", "nak", shutter, 7, "ERROR - NAK received on CMD ID: 129\n", 0},
        ReplyCase{"ErrWithId", "err", shutter, 8, "ERROR - ERR ID response received on cmd ID: 129\n", 0},
        ReplyCase{"ErrWithText", "errtext,text=hello", shutter, 8, "ERROR - ERR String response received: hello\n", 0},
        ReplyCase{"AckForAnotherCommand", "ackid,id=0x82", shutter, 9, "ERROR - verifying Ack message!\n", 0},
        ReplyCase{"AckOfWrongLength", "length", shutter, 9, "ERROR - verifying Ack message!\n", 0},
        ReplyCase{"DataReplyOfWrongLength", "length", tcompStat, 5, "ERROR - response parsing!\n", 0},
        ReplyCase{"DataReplyOfWrongId", "replyid", tcompStat, 5, "ERROR - response parsing!\n", 0},
        ReplyCase{"NakInsteadOfData", "nak", nvGet, 7, "ERROR - NAK received on CMD ID: 181\n", 0},
        ReplyCase{"BadChecksum", "checksum", shutter, 5, "ERROR - checksum verification failed!\n", 0},
        ReplyCase{"BadStartByte", "startbyte", shutter, 5, "ERROR - invalid START_BYTE!\n", 0},
        ReplyCase{"Silence", "silence", shutter, 2, "", 1000},
        ReplyCase{"MissingAck", "missingack", tcompStat, 2, "", 1000},
        ReplyCase{"TwoOfThreeHeaderBytes", "truncate,keep=2", shutter, 2, "", 1000},
        ReplyCase{"SplitWithShortGaps", "split,chunk=2,gap=150", tcompStat, 0, "", 0},
        ReplyCase{"SplitWithLongGaps", "split,chunk=2,gap=400", shutter, 0, "", 0},
        // Two reads per part at most: a byte every 0.4 s leaves the header short.
        ReplyCase{"SplitTooSlowly", "split,chunk=1,gap=400", shutter, 1, "", 0},
        ReplyCase{"EchoAltered", "corrupt", [](drsCom& l) { return l.echo("hello"); }, 6,
                  "ERROR - echoed string miss-compare!\n", 0},
        ReplyCase{"VersionAckMissing", "missingack", [](drsCom& l) {
                    std::string v;
                    return l.getVersion(v);
                  },
                  2, "", 1000}),
    [](const auto& p) { return p.param.name; });

// The data reply comes first and is stored before the link waits for the ACK. A caller that gets 2
// may therefore already hold new fields.
TEST_F(DrsLink, DataIsKeptWhenOnlyTheAckIsMissing) {
  core.misbehave({sim::Fault::MissingAck});
  DRS::tCompStatRsp::rspFields f{};
  std::string err;
  EXPECT_EQ(run([&](drsCom& l) { return l.tCompStat(f); }, err), 2);
  EXPECT_EQ(f.status, 31);
}

TEST_F(DrsLink, OutValuesStayUntouchedWhenTheDataReplyFails) {
  core.misbehave({sim::Fault::WrongReplyId});
  unsigned short value = 0x5555;
  std::string err;
  EXPECT_EQ(run([&](drsCom& l) { return l.getNonVolatileParam(0x10, value); }, err), 5);
  EXPECT_EQ(value, 0x5555);
}

// The frame itself is well formed; its last status word is nonzero, and the link reports this with
// the same code and message as a malformed reply.
TEST_F(DrsLink, CoreReportingAFaultFailsSysStat) {
  core.updateState([](sim::CoreState& s) { s.sysWords[5] = 1; });
  DRS::sysStatRsp::rspFields f{};
  std::string err;
  EXPECT_EQ(run([&](drsCom& l) { return l.sysStat(f); }, err), 5);
  EXPECT_EQ(err, "ERROR - response parsing!\n");
}

// A reply that arrives after its command gave up must not be taken for the next one's.
TEST_F(DrsLink, LateReplyDoesNotSpoilTheNextCommand) {
  sim::Misbehaviour late{sim::Fault::Late};
  // Must be longer than the link's wait, which is at least 1000 ms, or the first command would get
  // its ACK and return 0.
  late.delayMs = 1500;
  core.misbehave(late);
  std::string err;
  // A different command from the next one, so its ACK names another id: if shutter took it, the
  // result would be 9 and not 0.
  EXPECT_EQ(run([](drsCom& l) { return l.tcompSet(false); }, err), 2);
  ASSERT_TRUE(core.waitUntilSent(5s));
  std::this_thread::sleep_for(50ms);  // the late ACK is now waiting in the line's input queue
  EXPECT_EQ(run(shutter, err), 0);
  EXPECT_EQ(err, "");
  DRS::tCompStatRsp::rspFields f{};
  EXPECT_EQ(run([&](drsCom& l) { return l.tCompStat(f); }, err), 0);
}

// The text travels with a terminating zero and the count byte holds at most 255, so 254 characters
// fit (254 + 1) and 255 do not.
TEST_F(DrsLink, EchoTextTooLongForOneFrameIsNotSent) {
  std::string err;
  EXPECT_EQ(run([](drsCom& l) { return l.echo(std::string(255, 'e')); }, err), 3);
  EXPECT_EQ(err, "ERROR - echo text longer than 254 characters!\n");
  EXPECT_EQ(run([](drsCom& l) { return l.echo(std::string(254, 'e')); }, err), 0);
  EXPECT_EQ(core.receivedFrames().size(), 1u);
}

// Commands from several threads never share the line: each gets its own ACK.
TEST_F(DrsLink, ConcurrentCommandsAreSerialised) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop changes it while the threads run; the vectors are captured by
    // reference and outlive the threads through the join below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Even threads send ACK-only commands and odd ones reads with data replies, so a reply
        // taken by the wrong thread would give a nonzero code. The calls bypass run, whose capture
        // of standard error is shared by the whole process.
        const int rc = (t % 2 == 0) ? link->agcGainSet(static_cast<unsigned short>(t * 100 + i)) : nvGet(*link);
        if (rc != 0) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
  EXPECT_EQ(core.receivedFrames().size(), 40u);
}

// --- opening --------------------------------------------------------------------------------

TEST(DrsLinkOpen, MissingDeviceIsNotConnectedAndSendsNothing) {
  ::testing::internal::CaptureStderr();
  // The constructor opens the port and prints the error itself, so the capture has to be running
  // already.
  drsCom link("/nonexistent/ttyTHS2");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "DRS serial port failed to open!\n");
  EXPECT_FALSE(link.connected);
  unsigned short v = 0;
  DRS::tCompStatRsp::rspFields f{};
  std::string s;
  EXPECT_EQ(link.shutterSet(true), 3);
  EXPECT_EQ(link.tCompStat(f), 3);
  EXPECT_EQ(link.getNonVolatileParam(1, v), 3);
  EXPECT_EQ(link.getVersion(s), 3);
  EXPECT_EQ(link.echo("x"), 3);
}

// A port whose configuration failed after it opened is neither reported as connected nor used.
TEST(DrsLinkOpen, FailedConfigurationClosesThePort) {
  // The DrsLink fixture is not used, since it opens a working link first; its log setting is
  // repeated here so that only the error line is captured.
  loguru::g_stderr_verbosity = loguru::Verbosity_OFF;
  sim::ThermalCoreSimulator core;
  ASSERT_TRUE(core.start()) << core.error();
  for (int failing = 1; failing <= 8; ++failing) {  // each attribute change in turn
    // Must be set before the link is built, as the constructor does the configuring. The eight
    // passes fail the first to the eighth change.
    termios_hook::failSetAttr(failing);
    ::testing::internal::CaptureStderr();
    drsCom link(core.slavePath());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "DRS serial port configuration failed!\n") << failing;
    EXPECT_FALSE(link.connected) << failing;
    EXPECT_EQ(link.shutterSet(true), 3) << failing;
  }
  // Without this the hook could still fail a change while good is being configured.
  termios_hook::reset();
  EXPECT_TRUE(core.receivedFrames().empty());
  drsCom good(core.slavePath());
  EXPECT_TRUE(good.connected);
  EXPECT_EQ(good.shutterSet(true), 0);
}

}  // namespace
