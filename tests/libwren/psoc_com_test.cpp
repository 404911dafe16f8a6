// The board-controller link against the simulated board on a pseudo-terminal: every request on
// the line, the values read back, the faults it must survive and the lines it prints.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board_sim/board.h"
#include "loguru.hpp"
#include "termios_hook.h"
#include "wren/psoc_com.h"

namespace {

using namespace std::chrono_literals;
namespace board = sim::board;
using Clock = std::chrono::steady_clock;

using board::fromHex;

// Drives tq52pSocCom against a simulated board on a pseudo-terminal and compares both sides: the
// exact bytes the board received and the codes, values and error text the caller got. PsocLink
// starts the simulator, opens the link on its line and captures standard error around a call.
// Tables then run the requests and the faults through one body each, while single tests cover
// argument checks, late replies, threads and lost lines. A fault is set on the simulator before
// the request it should spoil, and state shared with the termios hook is reset around tests that
// use it.
std::vector<board::Bytes> framesOf(const board::BoardSimulator& b) {
  std::vector<board::Bytes> out;
  for (const auto& f : b.receivedFrames()) out.push_back(f.bytes);
  return out;
}

long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Uses the stream's default of six significant digits, so 1013.25 appears in full and 35.0 as
// "35"; the expected strings in the tables rely on this form.
std::string text(float v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// The simulator must be running before the link is built, because the link opens the line in its
// constructor.
class PsocLink : public ::testing::Test {
protected:
  void SetUp() override {
    // The tests compare standard error to the letter, so the log library must not add lines of its
    // own.
    loguru::g_stderr_verbosity = loguru::Verbosity_OFF;
    termios_hook::reset();
    ASSERT_TRUE(sim.start()) << sim.error();
    link = std::make_unique<tq52pSocCom>(sim.slavePath());
    ASSERT_TRUE(link->connected);
  }
  void TearDown() override { termios_hook::reset(); }

  // Runs `call` and returns its result; `err` receives what it printed on standard error.
  int run(const std::function<int(tq52pSocCom&)>& call, std::string& err) {
    ::testing::internal::CaptureStderr();
    // Only what is printed during this call is captured. Captures cannot be nested, so `call` must
    // not start one itself.
    const int rc = call(*link);
    err = ::testing::internal::GetCapturedStderr();
    return rc;
  }

  // Declared before the link, so it is destroyed after it and the line outlives its user.
  board::BoardSimulator sim;
  std::unique_ptr<tq52pSocCom> link;
};

// --- every request --------------------------------------------------------------------------

struct RequestCase {
  std::string name;
  // Makes the request; `got` receives the values read, as text.
  std::function<int(tq52pSocCom&, std::string& got)> call;
  // The whole request in hexadecimal, as the board must receive it.
  std::string frame;
  // Empty for requests that only set something.
  std::string got;
  // Judges the board's state once the request has been answered.
  std::function<bool(const board::BoardState&)> stateAfter;
};
void PrintTo(const RequestCase& c, std::ostream* os) {
  *os << c.name;
}

// Accepts any state without comparing it with an earlier one; requests that only read are judged
// by their frame and values.
bool unchanged(const board::BoardState&) {
  return true;
}

class PsocRequest : public PsocLink, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(PsocRequest, SendsItsFrameAndReadsTheBoard) {
  const auto& c = GetParam();
  std::string got;
  std::string err;
  EXPECT_EQ(run([&](tq52pSocCom& l) { return c.call(l, got); }, err), 0);
  EXPECT_EQ(err, "");
  EXPECT_EQ(got, c.got);
  // Comparing the complete list also proves that exactly one frame was sent, with no repeat.
  EXPECT_EQ(framesOf(sim), std::vector<board::Bytes>{fromHex(c.frame)});
  EXPECT_TRUE(c.stateAfter(sim.state()));
}

// Six different bytes, so a changed order cannot go unnoticed.
const unsigned char kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// Floats go out as four bytes with the highest first, for example 1.5 as 3f c0 00 00. The MAC
// address goes out in reverse, 55 first and 00 last, yet the board's state holds it in the
// caller's order. A note is sent at its own length, so "hi" takes two bytes.
INSTANTIATE_TEST_SUITE_P(
    AllRequests, PsocRequest,
    ::testing::Values(
        RequestCase{"GetSensors",
                    [](tq52pSocCom& l, std::string& got) {
                      PSOC::getSnsrRsp::sensors_t s{};
                      const int rc = l.getSensors(s);
                      // The order of this list fixes the order of the expected text, and each
                      // value is followed by a space, the last one included.
                      for (float v : {s.relativeHumidity, s.pressure, s.internalTemp1, s.internalTemp2,
                                      s.internalTemp3, s.internalTemp4, s.tAmb, s.windSpeed, s.windDirection})
                        got += text(v) + " ";
                      return rc;
                    },
                    "aa 01 00 26 08 00 11 00 04 00 21 00 04 00 31 00 04 00 32 00 04 00 33 00 04 00 34 00 04 "
                    "00 41 00 04 00 25 00 04 00 26 00 04 7b",
                    "45 1013.25 35 36 37 38 215 3.5 270 ", unchanged},
        RequestCase{"SetHumidityCalibration",
                    [](tq52pSocCom& l, std::string&) { return l.setHumidityCalibParams(1.5f, -2.25f); },
                    "aa 01 00 12 06 00 12 00 04 3f c0 00 00 00 13 00 04 c0 10 00 00 41", "",
                    [](const board::BoardState& s) { return s.rhZeroOffset == 1.5f && s.rhSlope == -2.25f; }},
        RequestCase{"GetHumidityCalibration",
                    [](tq52pSocCom& l, std::string& got) {
                      float zero = 0, slope = 0;
                      const int rc = l.getHumidityCalibParams(zero, slope);
                      got = text(zero) + " " + text(slope);
                      return rc;
                    },
                    "aa 01 00 0a 08 00 12 00 04 00 13 00 04 16", "0 1", unchanged},
        RequestCase{"SetAmbientCalibration",
                    [](tq52pSocCom& l, std::string&) { return l.setAmbTempCalibParams(0.5f, 1.25f, -0.0625f); },
                    "aa 01 00 1a 06 00 42 00 04 3f 00 00 00 00 43 00 04 3f a0 00 00 00 44 00 04 bd 80 00 00 05",
                    "",
                    [](const board::BoardState& s) {
                      // The numbers are exact in binary floating point, so comparing with == is
                      // sound after the trip over the line.
                      return s.tAmbOffset == 0.5f && s.tAmbLinearGain == 1.25f && s.tAmbSquaredGain == -0.0625f;
                    }},
        RequestCase{"GetAmbientCalibration",
                    [](tq52pSocCom& l, std::string& got) {
                      // Starts at 9, which the board does not answer, so a value the link failed
                      // to store would show in the text.
                      float offset = 9, linear = 9, squared = 9;
                      const int rc = l.getAmbTempCalibParams(offset, linear, squared);
                      got = text(offset) + " " + text(linear) + " " + text(squared);
                      return rc;
                    },
                    "aa 01 00 0e 08 00 42 00 04 00 43 00 04 00 44 00 04 6a", "0 1 0", unchanged},
        RequestCase{"SetLed", [](tq52pSocCom& l, std::string&) { return l.setLED(PSOC::setLEDCmd::LED_BLINK); },
                    "aa 01 00 07 06 00 51 00 01 02 f4", "",
                    [](const board::BoardState& s) { return s.ledMode == 2; }},
        RequestCase{"SetWarningState",
                    [](tq52pSocCom& l, std::string&) { return l.setWarningState(PSOC::setWrnState::WS_NORMAL); },
                    "aa 01 00 07 06 00 c1 00 01 01 85", "",
                    [](const board::BoardState& s) { return s.warningState == 1; }},
        RequestCase{"GetFirmwareVersion",
                    [](tq52pSocCom& l, std::string& got) {
                      unsigned version = 0;
                      const int rc = l.getFwVersion(version);
                      got = std::to_string(version);
                      return rc;
                    },
                    "aa 01 00 06 08 00 b1 00 04 92", std::to_string(0x01020304), unchanged},
        RequestCase{"Set4_20Value", [](tq52pSocCom& l, std::string&) { return l.set4_20Value(12.0f); },
                    "aa 01 00 0a 06 00 71 00 04 41 40 00 00 4f", "",
                    [](const board::BoardState& s) { return s.loopValue == 12.0f; }},
        RequestCase{"Set4_20ValueTop", [](tq52pSocCom& l, std::string&) { return l.set4_20Value(20.0f); },
                    "aa 01 00 0a 06 00 71 00 04 41 a0 00 00 ef", "",
                    [](const board::BoardState& s) { return s.loopValue == 20.0f; }},
        RequestCase{"Set4_20ValueNaN",
                    [](tq52pSocCom& l, std::string&) {
                      // NaN is neither below 0 nor above 20, so it is sent where 20.5 would be
                      // refused. As NaN never equals itself, the state is tested with isnan.
                      return l.set4_20Value(std::numeric_limits<float>::quiet_NaN());
                    },
                    "aa 01 00 0a 06 00 71 00 04 7f c0 00 00 91", "",
                    [](const board::BoardState& s) { return std::isnan(s.loopValue); }},
        RequestCase{"Get4_20Value",
                    [](tq52pSocCom& l, std::string& got) {
                      float v = 0;
                      const int rc = l.get4_20Value(v);
                      got = text(v);
                      return rc;
                    },
                    "aa 01 00 06 08 00 71 00 04 d2", "4", unchanged},
        RequestCase{"Set4_20OffsetGain",
                    [](tq52pSocCom& l, std::string&) { return l.set4_20OffsetGain(0.25f, 1.5f); },
                    "aa 01 00 12 06 00 72 00 04 3e 80 00 00 00 73 00 04 3f c0 00 00 93", "",
                    [](const board::BoardState& s) { return s.loopOffset == 0.25f && s.loopGain == 1.5f; }},
        RequestCase{"Get4_20OffsetGain",
                    [](tq52pSocCom& l, std::string& got) {
                      // Again 9, so that the expected 0 and 1 can only come from the reply.
                      float offset = 9, gain = 9;
                      const int rc = l.get4_20OffsetGain(offset, gain);
                      got = text(offset) + " " + text(gain);
                      return rc;
                    },
                    "aa 01 00 0a 08 00 72 00 04 00 73 00 04 56", "0 1", unchanged},
        RequestCase{"GetMacAddress",
                    [](tq52pSocCom& l, std::string& got) {
                      unsigned char mac[6] = {};
                      const int rc = l.getMacAddr(mac);
                      // to_string prints each byte as a decimal number; appending the byte itself
                      // would add a raw character.
                      for (unsigned char b : mac) got += std::to_string(b) + " ";
                      return rc;
                    },
                    "aa 01 00 06 08 00 d1 00 06 70", "0 26 43 60 77 94 ", unchanged},
        RequestCase{"SetMacAddress", [](tq52pSocCom& l, std::string&) { return l.setMacAddr(kMac); },
                    "aa 01 00 0c 06 00 d1 00 06 55 44 33 22 11 00 6d", "",
                    [](const board::BoardState& s) {
                      return s.mac == std::array<std::uint8_t, 6>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
                    }},
        RequestCase{"GetSerialNumber",
                    [](tq52pSocCom& l, std::string& got) { return l.getSerialNum(got); },
                    "aa 01 00 06 08 00 e1 00 0f 57", "SIM-BOARD-00001", unchanged},
        RequestCase{"SetSerialNumber",
                    [](tq52pSocCom& l, std::string&) { return l.setSerialNum("ABCDEFGHIJKLMNO"); },
                    "aa 01 00 15 06 00 e1 00 0f 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 12", "",
                    [](const board::BoardState& s) { return s.serialNumber == "ABCDEFGHIJKLMNO"; }},
        RequestCase{"GetNoteWhenEmpty", [](tq52pSocCom& l, std::string& got) { return l.getNote(got); },
                    "aa 01 00 06 08 00 f1 00 c8 8e", "", unchanged},
        RequestCase{"SetNote", [](tq52pSocCom& l, std::string&) { return l.setNote("hi"); },
                    "aa 01 00 08 06 00 f1 00 02 68 69 83", "",
                    [](const board::BoardState& s) { return s.note == "hi"; }},
        RequestCase{"GetProductType",
                    [](tq52pSocCom& l, std::string& got) {
                      unsigned char type = 0;
                      const int rc = l.getProdType(type);
                      got = std::to_string(type);
                      return rc;
                    },
                    "aa 01 00 06 08 00 f2 00 01 54", "1", unchanged},
        RequestCase{"SetProductType", [](tq52pSocCom& l, std::string&) { return l.setProdType(2); },
                    "aa 01 00 07 06 00 f2 00 01 02 53", "",
                    [](const board::BoardState& s) { return s.productType == 2; }}),
    [](const auto& p) { return p.param.name; });

TEST_F(PsocLink, ReadsWhatTheBoardHolds) {
  // The length is given because the text holds zero bytes: built from the pointer alone, the
  // string would end after "AB".
  const std::string serial("AB\0\0CDEFGHIJK\0L", 15);
  sim.updateState([&](board::BoardState& s) {
    // Index 0 is read back as relativeHumidity and index 6 as tAmb, the same order as in the
    // sensors list above.
    s.sensors[0] = std::numeric_limits<float>::quiet_NaN();
    s.sensors[6] = -55.5f;
    s.serialNumber = serial;
    s.note = std::string(200, 'n');
    s.firmwareVersion = 0x0a000102;
  });
  PSOC::getSnsrRsp::sensors_t sensors{};
  ASSERT_EQ(link->getSensors(sensors), 0);
  // An equality check could not pass here, as NaN differs from every value.
  EXPECT_TRUE(std::isnan(sensors.relativeHumidity));
  EXPECT_EQ(sensors.tAmb, -55.5f);
  EXPECT_EQ(sensors.windDirection, 270.0f);
  std::string got;
  ASSERT_EQ(link->getSerialNum(got), 0);
  EXPECT_EQ(got, serial);
  ASSERT_EQ(link->getNote(got), 0);
  // 200 characters is the longest note the link accepts, so this reads a reply of full size.
  EXPECT_EQ(got, std::string(200, 'n'));
  unsigned version = 0;
  ASSERT_EQ(link->getFwVersion(version), 0);
  EXPECT_EQ(version, 0x0a000102u);

  // What is set is what is read back.
  ASSERT_EQ(link->setMacAddr(kMac), 0);
  unsigned char mac[6] = {};
  ASSERT_EQ(link->getMacAddr(mac), 0);
  // Copied into byte vectors so that the contents are compared and not the array addresses. The
  // address is reversed on the way out and on the way back, so the caller sees its own order.
  EXPECT_EQ(board::Bytes(mac, mac + 6), board::Bytes(kMac, kMac + 6));
  ASSERT_EQ(link->setNote("a note"), 0);
  // The new note is far shorter than the 200 characters before it; nothing of the old one may
  // remain at its end.
  ASSERT_EQ(link->getNote(got), 0);
  EXPECT_EQ(got, "a note");
}

// Arguments the board cannot take give 106 and put nothing on the line.
TEST_F(PsocLink, InvalidArgumentsSendNothing) {
  // Each limit is tried from just outside: 20.5 and -0.1 for the range 0 to 20, 14 and 16 for a
  // serial number of exactly 15, and 0 and 201 for a note of 1 to 200 characters.
  struct {
    const char* name;
    std::function<int(tq52pSocCom&)> call;
  } refused[] = {
      {"4-20 above 20", [](tq52pSocCom& l) { return l.set4_20Value(20.5f); }},
      {"4-20 below 0", [](tq52pSocCom& l) { return l.set4_20Value(-0.1f); }},
      {"product type 0", [](tq52pSocCom& l) { return l.setProdType(0); }},
      {"product type 3", [](tq52pSocCom& l) { return l.setProdType(3); }},
      {"null MAC to set", [](tq52pSocCom& l) { return l.setMacAddr(nullptr); }},
      {"null MAC to get", [](tq52pSocCom& l) { return l.getMacAddr(nullptr); }},
      {"serial of 14", [](tq52pSocCom& l) { return l.setSerialNum(std::string(14, 's')); }},
      {"serial of 16", [](tq52pSocCom& l) { return l.setSerialNum(std::string(16, 's')); }},
      {"empty note", [](tq52pSocCom& l) { return l.setNote(""); }},
      {"note of 201", [](tq52pSocCom& l) { return l.setNote(std::string(201, 'n')); }},
  };
  for (const auto& r : refused) EXPECT_EQ(r.call(*link), 106) << r.name;
  EXPECT_EQ(link->setNote(std::string(200, 'n')), 0);
  EXPECT_EQ(link->setProdType(1), 0);
  // Two calls at the edge of the allowed ranges went through. A count of two therefore shows that
  // none of the ten refused calls reached the line.
  EXPECT_EQ(sim.receivedFrames().size(), 2u);
}

// --- faults ---------------------------------------------------------------------------------

struct FaultCase {
  std::string name;
  std::string fault;  // as the simulator's --fault option takes it
  std::function<int(tq52pSocCom&)> call;
  // What the request returns; 0 where the link copes with the fault.
  int code;
  std::string err;  // the exact standard-error output
};
void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

class PsocFault : public PsocLink, public ::testing::WithParamInterface<FaultCase> {};

// These small wrappers drop the values read, since the fault tests look only at the code and the
// messages.
int sensors(tq52pSocCom& l) {
  PSOC::getSnsrRsp::sensors_t s{};
  return l.getSensors(s);
}
int firmware(tq52pSocCom& l) {
  unsigned v = 0;
  return l.getFwVersion(v);
}
int humidityCalibration(tq52pSocCom& l) {
  float a = 0, b = 0;
  return l.getHumidityCalibParams(a, b);
}
int note(tq52pSocCom& l) {
  std::string n;
  return l.getNote(n);
}
// Stands for the set requests, whose replies are checked differently from those of the get
// requests.
int warning(tq52pSocCom& l) {
  return l.setWarningState(PSOC::setWrnState::WS_WARMUP);
}

TEST_P(PsocFault, GivesItsCodeAndMessage) {
  const auto& c = GetParam();
  board::Misbehaviour m;
  std::string error;
  ASSERT_TRUE(board::parseMisbehaviour(c.fault, m, error)) << error;
  // Set before the request, because the simulator applies it when it answers.
  sim.misbehave(m);
  std::string err;
  const auto start = Clock::now();
  EXPECT_EQ(run(c.call, err), c.code);
  // Compared in full, so a fault with an empty text must print nothing at all.
  EXPECT_EQ(err, c.err);
  EXPECT_LT(msSince(start), 3000);  // does not hang

  // Whatever went wrong, the link stays usable.
  ASSERT_TRUE(sim.waitUntilSent(5s));
  // Nothing clears the fault in between, so it is expected to spoil one reply only. The wait above
  // lets all bytes of that reply go out first, so the second request also proves that leftovers do
  // not disturb it.
  EXPECT_EQ(run(firmware, err), 0);
  EXPECT_EQ(err, "");
}

// Shared by the cases where a well-formed reply lacks records the request asked for.
const char kMismatch[] = "ERROR - response does not match the request!\n";

// The codes fall into groups. 100 is no answer at all, 102 is bytes without a frame start, 103 is
// a frame that fails a check, and 1 is a reply of the wrong kind, which prints nothing. Noise
// ahead of a frame or bytes after it cost nothing: with bytes=7 the link skips the seven strays
// and still returns 0.
INSTANTIATE_TEST_SUITE_P(
    AllFaults, PsocFault,
    ::testing::Values(
        FaultCase{"Silence", "silence", sensors, 100, ""},
        FaultCase{"SilenceToASet", "silence", warning, 100, ""},
        FaultCase{"NoiseBeforeTheFrame", "noise,bytes=7", sensors, 0, ""},
        FaultCase{"NoiseBeforeASetReply", "noise", warning, 0, ""},
        FaultCase{"NoSyncByteAtAll", "garbage,bytes=9", firmware, 102,
                  "ERROR - no valid messaged in the read buffer!\n"},
        FaultCase{"SetReplyToAGet", "service", sensors, 1, ""},
        FaultCase{"GetReplyToASet", "service", warning, 1, ""},
        FaultCase{"BadChecksum", "checksum", sensors, 103, "ERROR - checksum verification failed!\n"},
        FaultCase{"BadChecksumOnASet", "checksum", warning, 103, "ERROR - checksum verification failed!\n"},
        FaultCase{"Address2", "address", firmware, 103, "ERROR - invalid ADDRESS_ID!\n"},
        FaultCase{"TruncatedFrame", "truncate,keep=20", sensors, 103, "ERROR - invalid message size !\n"},
        FaultCase{"ThreeBytesOnly", "truncate,keep=3", firmware, 103,
                  "ERROR - Received message is too small !\n"},
        FaultCase{"TrailingBytes", "trailing,bytes=5", sensors, 0, ""},
        FaultCase{"ShortSensorsReply", "short", sensors, 103, kMismatch},
        FaultCase{"ShortCalibrationReply", "short", humidityCalibration, 103, kMismatch},
        FaultCase{"NoteReplyWithoutItsRecord", "short", note, 103, kMismatch},
        FaultCase{"FirmwareReplyWithoutItsRecord", "short", firmware, 103, kMismatch},
        // The board may leave out the records of a set acknowledgement.
        FaultCase{"SetAcknowledgedWithoutRecords", "short", warning, 0, ""}),
    [](const auto& p) { return p.param.name; });

TEST_F(PsocLink, SilentBoardGivesUpAfterAboutThreeEmptyReads) {
  sim.misbehave({board::Fault::Silence});
  const auto start = Clock::now();
  EXPECT_EQ(sensors(*link), 100);
  // Only the lower bound is checked here, showing that the link waits before giving up; the upper
  // bound is the 3000 ms in PsocFault.
  EXPECT_GE(msSince(start), 200);
}

// A shorter, well-formed reply used to leave values to be read from the previous reply's bytes.
TEST_F(PsocLink, OutValuesStayUntouchedOnAnyFailure) {
  PSOC::getSnsrRsp::sensors_t s{};
  // A full good reply comes first, so the link has old values at hand that a faulty reply could
  // wrongly expose.
  ASSERT_EQ(link->getSensors(s), 0);
  for (const char* fault : {"short", "service", "checksum", "silence", "address"}) {
    board::Misbehaviour m;
    std::string error;
    ASSERT_TRUE(board::parseMisbehaviour(fault, m, error));
    sim.misbehave(m);
    // The simulated board's sensor values are all positive here, so any result other than -1 was
    // written by the failed call.
    PSOC::getSnsrRsp::sensors_t untouched{-1, -1, -1, -1, -1, -1, -1, -1, -1};
    ::testing::internal::CaptureStderr();
    EXPECT_NE(link->getSensors(untouched), 0) << fault;
    ::testing::internal::GetCapturedStderr();
    // Samples the first, the seventh and the last field, so a reply stored only in part is noticed
    // too.
    for (float v : {untouched.relativeHumidity, untouched.tAmb, untouched.windDirection})
      EXPECT_EQ(v, -1) << fault;
  }
}

// A reply that arrives after its request gave up must not be taken for the next one's.
TEST_F(PsocLink, LateReplyDoesNotSpoilTheNextRequest) {
  board::Misbehaviour late{board::Fault::Late};
  // Longer than the link waits for an answer: the request below ends with 100 before the reply is
  // sent.
  late.delayMs = 800;
  sim.misbehave(late);
  PSOC::getSnsrRsp::sensors_t s{};
  EXPECT_EQ(link->getSensors(s), 100);
  ASSERT_TRUE(sim.waitUntilSent(5s));
  std::this_thread::sleep_for(50ms);  // the late reply now waits in the line's input queue
  unsigned version = 0;
  std::string err;
  // The stale sensors reply is already queued when this request starts. Were it taken as the
  // answer, the call would fail or the version would be wrong.
  EXPECT_EQ(run([&](tq52pSocCom& l) { return l.getFwVersion(version); }, err), 0);
  EXPECT_EQ(err, "");
  EXPECT_EQ(version, 0x01020304u);
}

// Requests from several threads never share the line: each gets its own reply.
TEST_F(PsocLink, ConcurrentRequestsAreSerialised) {
  std::vector<std::thread> threads;
  // One counter per thread, each written by its own thread alone and read after the joins, so no
  // lock is needed.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        // Even threads set and odd ones read. If replies were mixed up, a caller would get one of
        // the wrong kind, which the link reports as a nonzero code.
        const int rc = t % 2 == 0 ? link->setWarningState(PSOC::setWrnState::WS_INHIBITED) : sensors(*link);
        if (rc != 0) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
  // Four threads with six requests each make 24 frames; the two setting threads account for the 12
  // warning states.
  EXPECT_EQ(sim.receivedFrames().size(), 24u);
  EXPECT_EQ(sim.warningStates().size(), 12u);
}

// --- opening --------------------------------------------------------------------------------

TEST(PsocLinkOpen, MissingDeviceIsNotConnectedAndSendsNothing) {
  ::testing::internal::CaptureStderr();
  // Built while standard error is captured, since the constructor itself prints the message.
  tq52pSocCom link("/nonexistent/ttyTHS0");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "pSoC serial port failed to open!\n");
  EXPECT_FALSE(link.connected);
  PSOC::getSnsrRsp::sensors_t s{};
  std::string text;
  EXPECT_EQ(link.getSensors(s), 101);
  EXPECT_EQ(link.setWarningState(PSOC::setWrnState::WS_NORMAL), 101);
  EXPECT_EQ(link.getNote(text), 101);
  EXPECT_EQ(link.setSerialNum("ABCDEFGHIJKLMNO"), 101);
  // The value is above 20, and the answer is 106 instead of 101: arguments are checked before the
  // connection.
  EXPECT_EQ(link.set4_20Value(21.0f), 106);
}

// The board's device went away and came back on a new line at the same path (a board that
// restarts, a re-plugged adapter): the link used to stay on the dead line for good, so that no
// 4-20 mA code ever reached the board again; and a code asked for while the board was gone
// never reached it.
TEST(PsocLinkOpen, FindsTheBoardAgainOnceItsLineIsBack) {
  loguru::g_stderr_verbosity = loguru::Verbosity_OFF;
  const auto dir = std::filesystem::temp_directory_path() / ("psoc-replug-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The link is given this path and not the simulator's own, because the line behind it is
  // replaced during the test while the path stays.
  const auto linkPath = (dir / "ttyTHS0").string();
  board::BoardSimulator sim;
  ASSERT_TRUE(sim.start()) << sim.error();
  ASSERT_TRUE(sim.link(linkPath)) << sim.error();
  tq52pSocCom link(linkPath);
  ASSERT_TRUE(link.connected);
  EXPECT_EQ(link.setWarningState(PSOC::setWrnState::WS_NORMAL), 0);

  ASSERT_TRUE(sim.unplug());
  ::testing::internal::CaptureStderr();
  // This code never reaches the board. The next call replaces it, as the link holds on to the
  // latest warning state only.
  EXPECT_EQ(link.setWarningState(PSOC::setWrnState::WS_HIGH_THREAT), 101);
  EXPECT_EQ(link.setWarningState(PSOC::setWrnState::WS_LOW_THREAT), 101);  // still gone
  ASSERT_TRUE(sim.plugBack()) << sim.error();
  // The next request, whatever it is, finds the board again, which then shows the last code
  // asked for while it was gone.
  unsigned version = 0;
  // A read request is used on purpose: it shows that the pending warning state is delivered with
  // the reconnection and needs no further set request.
  EXPECT_EQ(link.getFwVersion(version), 0);
  EXPECT_EQ(version, 0x01020304u);
  // A line replaced between two requests costs no request.
  ASSERT_TRUE(sim.unplug());
  ASSERT_TRUE(sim.plugBack()) << sim.error();
  // No call was made while the line was away, so this one meets the dead line, reopens it and
  // still succeeds.
  EXPECT_EQ(link.setWarningState(PSOC::setWrnState::WS_INHIBITED), 0);
  // Each loss is reported once, although two requests failed during the first.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "pSoC serial line lost!\npSoC serial port reopened.\n"
            "pSoC serial line lost!\npSoC serial port reopened.\n");
  EXPECT_TRUE(link.connected);

  std::vector<int> codes;
  for (const auto& [at, code] : sim.warningStates()) codes.push_back(code);
  // 1 is the first state, 2 the low threat sent on reconnecting and 5 the inhibited state. High
  // threat is absent, and the second reconnection does not send 2 again.
  EXPECT_EQ(codes, (std::vector<int>{1, 2, 5}));
  std::filesystem::remove_all(dir);
}

// A port whose configuration failed after it opened is neither reported as connected nor used.
TEST(PsocLinkOpen, FailedConfigurationClosesThePort) {
  loguru::g_stderr_verbosity = loguru::Verbosity_OFF;
  board::BoardSimulator sim;
  ASSERT_TRUE(sim.start()) << sim.error();
  // All eight rounds expect a failure, so building a link must make at least eight attribute
  // changes. If the configuration takes fewer steps, this bound has to come down with it.
  for (int failing = 1; failing <= 8; ++failing) {  // each attribute change in turn
    // Armed before the constructor, which makes the attribute changes, and after the simulator has
    // started, so that its own setup cannot use up the count.
    termios_hook::failSetAttr(failing);
    ::testing::internal::CaptureStderr();
    tq52pSocCom link(sim.slavePath());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "pSoC serial port configuration failed!\n")
        << failing;
    EXPECT_FALSE(link.connected) << failing;
    // 101 is the same answer as for a missing device, though here the path exists and could be
    // opened.
    EXPECT_EQ(link.setWarningState(PSOC::setWrnState::WS_NORMAL), 101) << failing;
  }
  // There is no fixture to do this here, and an armed failure would spoil the good link below or a
  // later test.
  termios_hook::reset();
  EXPECT_TRUE(sim.receivedFrames().empty());
  // After eight failed attempts the same line still opens and works, so none of them left it
  // blocked.
  tq52pSocCom good(sim.slavePath());
  EXPECT_TRUE(good.connected);
  EXPECT_EQ(good.setWarningState(PSOC::setWrnState::WS_NORMAL), 0);
}

}  // namespace
