// The board-controller simulator: protocol answers on its pty, misbehaviours, frame log,
// settings, life cycle, and the program as the demo runs it.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "board_sim/board.h"
#include "loguru.hpp"
#include "sim_program.h"
#include "twine/serial_port.h"
#include "wren/psoc_com.h"

namespace {

using namespace std::chrono_literals;
using namespace sim::board;

// A bare client on the slave: writes raw bytes and reads what comes back.
class RawClient {
public:
  explicit RawClient(const std::string& path)
      : port_(path, std::ios_base::in | std::ios_base::out, TWN::BAUD_115200, TWN::CHAR_SIZE_8,
              TWN::FLOW_NONE, TWN::PARITY_NONE, TWN::STOP_BITS_1, 0, 1) {}
  bool ok() { return port_.lastCode() == TWN::RC_SUCCESS && port_.isOpen(); }
  // Sends the bytes as they are, with no framing or checking, so a test can put noise, half a
  // frame or a wrong checksum on the line.
  void send(const Bytes& b) {
    port_.write(reinterpret_cast<const char*>(b.data()), static_cast<unsigned>(b.size()));
  }
  // Everything that arrives until the line is quiet (or nothing within `limitMs`).
  Bytes receive(unsigned limitMs = 300) {
    char buf[1024];
    // A read that brings nothing gives n = 0 and so an empty Bytes, which the tests compare
    // against as the board's silence.
    const unsigned n = port_.read(buf, sizeof buf, limitMs);
    return Bytes(buf, buf + n);
  }

private:
  TWN::SerialPort port_;
};

// Concatenates the parts in order. Call sites may mix finished frames with brace lists such as
// {0x00, 0x55}, which convert to Bytes.
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kGetFirmware = makeFrame(kGetRequest, query(param::kFirmwareVersion, 4));
const Bytes kFirmwareReply = makeFrame(kGetResponse, record(param::kFirmwareVersion, {1, 2, 3, 4}));

class Board : public ::testing::Test {
protected:
  void SetUp() override {
    // The verbosity is a global of the process and is not put back, so it stays off for whatever
    // runs afterwards.
    loguru::g_stderr_verbosity = loguru::Verbosity_OFF;
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use board and
    // client without checking them again.
    ASSERT_TRUE(board.start()) << board.error();
    client = std::make_unique<RawClient>(board.slavePath());
    ASSERT_TRUE(client->ok());
  }
  // One request, then whatever arrives. A silent board costs the full default wait of 300 ms, and
  // the empty result stands for that silence.
  Bytes exchange(const Bytes& request) {
    client->send(request);
    return client->receive();
  }
  // Declared before the client and therefore destroyed after it: the client closes its end of the
  // line while the simulator still exists.
  BoardSimulator board;
  std::unique_ptr<RawClient> client;
};

TEST_F(Board, FrameChecksumMakesEveryByteSumToZero) {
  // The third and fourth bytes count what follows them, checksum included: 7 here. Parameter
  // 0x00c1 comes next with size 0x0001 and value 1. The bytes before the last add up to 0x17b, and
  // 0x17b + 0x85 = 0x200, whose low byte is zero.
  EXPECT_EQ(makeFrame(kSetRequest, record(param::kWarningState, {1})),
            (Bytes{0xaa, 0x01, 0x00, 0x07, 0x06, 0x00, 0xc1, 0x00, 0x01, 0x01, 0x85}));
  // A query carries a parameter and the size expected for it, but no value, so the count is 6. The
  // sum before the checksum is 0x16e, and 0x16e + 0x92 = 0x200.
  EXPECT_EQ(makeFrame(kGetRequest, query(param::kFirmwareVersion, 4)),
            (Bytes{0xaa, 0x01, 0x00, 0x06, 0x08, 0x00, 0xb1, 0x00, 0x04, 0x92}));
}

TEST_F(Board, AnswersRequestsAsABoardWould) {
  // The firmware request with its checksum off by one.
  const Bytes badChecksum{0xaa, 0x01, 0x00, 0x06, 0x08, 0x00, 0xb1, 0x00, 0x04, 0x93};
  // The cases run in order on one board, so a value set by one is still there for the next. In
  // "cut set record" the record announces two bytes for 0x00c1 but carries one, so it must be
  // refused as a whole.
  struct {
    const char* name;
    Bytes request;
    Bytes reply;  // empty: the board stays silent
  } cases[] = {
      {"get", kGetFirmware, kFirmwareReply},
      {"records in request order", makeFrame(kGetRequest, join({query(0x13, 4), query(0x12, 4)})),
       makeFrame(kGetResponse, join({record(0x13, floatBytes(1)), record(0x12, floatBytes(0))}))},
      {"set echoes its records", makeFrame(kSetRequest, record(param::kWarningState, {7})),
       makeFrame(kSetResponse, record(param::kWarningState, {7}))},
      {"noise before the request", join({{0x00, 0x13, 0xff}, kGetFirmware}), kFirmwareReply},
      {"bad checksum", badChecksum, {}},
      {"other address", makeFrame(kGetRequest, query(param::kFirmwareVersion, 4), 2), {}},
      {"unknown parameter", makeFrame(kGetRequest, query(0x99, 4)), {}},
      {"wrong size", makeFrame(kGetRequest, query(param::kRelativeHumidity, 2)), {}},
      {"read-only parameter", makeFrame(kSetRequest, record(param::kRelativeHumidity, floatBytes(1))), {}},
      {"empty note", makeFrame(kSetRequest, record(param::kNote, {})), {}},
      {"cut set record", makeFrame(kSetRequest, Bytes{0x00, 0xc1, 0x00, 0x02, 0x01}), {}},
      {"unknown service", makeFrame(7, query(param::kFirmwareVersion, 4)), {}},
  };
  // Comparing the complete bytes also catches a reply that is right but followed by something
  // extra.
  for (const auto& c : cases) EXPECT_EQ(exchange(c.request), c.reply) << c.name;
  // Set by the "set echoes its records" case. The refused requests after it, among them the cut
  // record for the same parameter, must not have changed it.
  EXPECT_EQ(board.state().warningState, 7);
  // One logged frame per case: requests the board does not answer are logged too, even with a bad
  // checksum or another address, while the noise before a request makes no frame of its own.
  EXPECT_EQ(board.receivedFrames().size(), std::size(cases));
}

TEST_F(Board, SetRequestsApplyAllRecordsOrNone) {
  const Bytes both =
      join({record(param::kRhZeroOffset, floatBytes(2)), record(param::kRhSlope, floatBytes(3))});
  // The good record comes first on purpose: a board that applied records while reading them would
  // store 5 before it met the unknown parameter 0x99.
  const Bytes oneBad = join({record(param::kRhZeroOffset, floatBytes(5)), record(0x99, floatBytes(3))});
  EXPECT_EQ(exchange(makeFrame(kSetRequest, both)), makeFrame(kSetResponse, both));
  EXPECT_EQ(exchange(makeFrame(kSetRequest, oneBad)), Bytes{});
  // Still the 2 of the first request, not the 5 of the refused one.
  EXPECT_EQ(board.state().rhZeroOffset, 2.0f);
  EXPECT_EQ(board.state().rhSlope, 3.0f);
}

TEST_F(Board, ReassemblesARequestSplitOnTheLine) {
  // The first three bytes are aa 01 00, so the cut falls inside the two-byte length and the board
  // cannot yet know how long the frame is.
  client->send(Bytes(kGetFirmware.begin(), kGetFirmware.begin() + 3));
  // The pause lets the first part be read by itself, so the board has to keep it until the rest
  // comes.
  std::this_thread::sleep_for(100ms);
  client->send(Bytes(kGetFirmware.begin() + 3, kGetFirmware.end()));
  EXPECT_EQ(client->receive(), kFirmwareReply);
}

// The log keeps every frame with its time, and the warning states that were set.
TEST_F(Board, LogsFramesAndWarningStatesWithTheirTimes) {
  // The fixture's raw client has the same line open, but it does not read during this test, so the
  // replies are left for this link.
  tq52pSocCom link(board.slavePath());
  ASSERT_TRUE(link.connected);
  ASSERT_EQ(link.setWarningState(PSOC::setWrnState::WS_WARMUP), 0);
  PSOC::getSnsrRsp::sensors_t s{};
  ASSERT_EQ(link.getSensors(s), 0);
  ASSERT_EQ(link.setWarningState(PSOC::setWrnState::WS_NORMAL), 0);
  const auto frames = board.receivedFrames();
  ASSERT_EQ(frames.size(), 3u);
  // The first frame may share its clock tick with the start, hence "less or equal". The later ones
  // must be strictly later, because the link waits for one reply before it sends the next request.
  EXPECT_LE(board.startedAt(), frames[0].at);
  EXPECT_LT(frames[0].at, frames[1].at);
  EXPECT_LT(frames[1].at, frames[2].at);
  const auto states = board.warningStates();
  // Three frames but two states: the sensor request between them sets nothing.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].second, 7);
  EXPECT_EQ(states[1].second, 1);
  // A state carries the very time of the frame that set it, so the two logs can be matched. The
  // second state belongs to the third frame, index 2.
  EXPECT_EQ(states[1].first, frames[2].at);
  // One call empties both logs.
  board.clearReceivedFrames();
  EXPECT_TRUE(board.receivedFrames().empty());
  EXPECT_TRUE(board.warningStates().empty());
}

// --- misbehaviours --------------------------------------------------------------------------

TEST_F(Board, EachFaultSpoilsTheReplyItsWay) {
  Bytes badChecksum = kFirmwareReply;
  // Off by one, as the "checksum" fault sends it; the byte is unsigned, so 0xff would wrap to
  // 0x00.
  ++badChecksum.back();
  const Bytes set = makeFrame(kSetRequest, record(param::kLed, {1}));
  // Each name is both the text to parse and the label of the case. The filler bytes run 00 55 13,
  // cut to the number asked for, so two bytes give 00 55. The "service" fault is tried both ways:
  // a get is answered as a set, and a set as a get.
  struct {
    const char* name;
    Bytes request;
    Bytes reply;
  } cases[] = {
      {"silence", kGetFirmware, {}},
      {"noise,bytes=3", kGetFirmware, join({{0x00, 0x55, 0x13}, kFirmwareReply})},
      {"garbage,bytes=2", kGetFirmware, {0x00, 0x55}},
      {"service", kGetFirmware, makeFrame(kSetResponse, record(param::kFirmwareVersion, {1, 2, 3, 4}))},
      {"service", set, makeFrame(kGetResponse, record(param::kLed, {1}))},
      {"checksum", kGetFirmware, badChecksum},
      {"address", kGetFirmware, makeFrame(kGetResponse, record(param::kFirmwareVersion, {1, 2, 3, 4}), 2)},
      {"truncate,keep=5", kGetFirmware, Bytes(kFirmwareReply.begin(), kFirmwareReply.begin() + 5)},
      {"trailing,bytes=2", kGetFirmware, join({kFirmwareReply, {0x00, 0x55}})},
      {"short", kGetFirmware, makeFrame(kGetResponse, {})},
  };
  for (const auto& c : cases) {
    Misbehaviour m;
    std::string error;
    ASSERT_TRUE(parseMisbehaviour(c.name, m, error)) << error;
    // Has to come before the request, since the fault acts on the reply. Without a count it spoils
    // one reply and is then used up, which lets the next case start with a well-behaved board.
    board.misbehave(m);
    EXPECT_EQ(exchange(c.request), c.reply) << c.name;
  }
  // No fault is left over: the same request gets its proper reply again.
  EXPECT_EQ(exchange(kGetFirmware), kFirmwareReply);
}

TEST_F(Board, LateReplyComesAfterItsDelay) {
  Misbehaviour late{Fault::Late};
  late.delayMs = 400;
  board.misbehave(late);
  // Taken before the request is sent, so the measured time cannot come out shorter than the
  // board's own delay.
  const auto start = Clock::now();
  client->send(kGetFirmware);
  // The default limit of 300 ms would give up before the 400 ms are over, so this call waits
  // longer.
  EXPECT_EQ(client->receive(1000), kFirmwareReply);
  EXPECT_GE(Clock::now() - start, 400ms);
}

TEST_F(Board, MisbehavioursMatchByParameterAndCount) {
  Misbehaviour onSensors{Fault::Silence};
  // Limits the fault to requests for this parameter. Requests for others are answered as usual and
  // do not use up the count.
  onSensors.param = param::kRelativeHumidity;
  onSensors.count = 2;
  board.misbehave(onSensors);
  const Bytes getSensor = makeFrame(kGetRequest, query(param::kRelativeHumidity, 4));
  EXPECT_EQ(exchange(kGetFirmware), kFirmwareReply);  // another parameter
  EXPECT_EQ(exchange(getSensor), Bytes{});
  EXPECT_EQ(exchange(getSensor), Bytes{});
  // The third matching request is past the count of 2, so it is answered. The test asks just for
  // some reply, not for a certain reading.
  EXPECT_NE(exchange(getSensor), Bytes{});

  Misbehaviour always{Fault::Silence};
  // A count of 0 means no limit: the fault lasts until the misbehaviours are cleared. Three silent
  // rounds show that it outlives the default of one.
  always.count = 0;
  board.misbehave(always);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(exchange(kGetFirmware), Bytes{}) << i;
  board.clearMisbehaviours();
  EXPECT_EQ(exchange(kGetFirmware), kFirmwareReply);
}

TEST(BoardMisbehaviourText, ParsesKindsAndKeys) {
  Misbehaviour m;
  std::string error;
  // Keys follow the kind, separated by commas, and a number may be hexadecimal: 0x11 is parameter
  // 17.
  ASSERT_TRUE(parseMisbehaviour("late,delay=1500,param=0x11,count=0", m, error)) << error;
  EXPECT_EQ(m.fault, Fault::Late);
  EXPECT_EQ(m.delayMs, 1500u);
  EXPECT_EQ(m.param, 0x11);
  EXPECT_EQ(m.count, 0u);
  for (const char* kind : {"silence", "late", "noise", "garbage", "service", "checksum", "address",
                           "truncate", "trailing", "short"}) {
    ASSERT_TRUE(parseMisbehaviour(kind, m, error)) << kind;
    // faultName gives back the word that was parsed, so names and kinds must stay in step when one
    // is added.
    EXPECT_EQ(faultName(m.fault), kind);
  }
  // No kind, an unknown kind, a key without a value, values that are not whole numbers, a negative
  // delay, an unknown key, and 0x10000, which is one more than 16 bits can hold.
  for (const char* fault : {"", "explode", "noise,bytes", "noise,bytes=x", "late,delay=-5",
                           "silence,param=0x10000", "silence,colour=red", "truncate,keep=1x"}) {
    Misbehaviour unchanged;
    // A marker value: the parser may write its result only when the whole text is good, so 7 must
    // survive each refusal.
    unchanged.delayMs = 7;
    EXPECT_FALSE(parseMisbehaviour(fault, unchanged, error)) << fault;
    EXPECT_FALSE(error.empty()) << fault;
    EXPECT_EQ(unchanged.delayMs, 7u) << fault;
  }
}

// --- settings -------------------------------------------------------------------------------

TEST(BoardSettings, SetsEveryValueFromItsKey) {
  BoardState s;
  std::string error;
  // All of these go into one state, so a key that wrote to another key's field would show in the
  // description compared below.
  for (const char* assignment : {"rh=nan",
                                 "pressure=990.5",
                                 "temp1=1",
                                 "temp2=2",
                                 "temp3=3",
                                 "temp4=4",
                                 "tamb=-125",
                                 "wind-speed=12.5",
                                 "wind-dir=90",
                                 "rh-offset=0.5",
                                 "rh-slope=1.25",
                                 "tamb-offset=2",
                                 "tamb-linear=3",
                                 "tamb-squared=4",
                                 "loop-value=12",
                                 "loop-offset=0.1",
                                 "loop-gain=0.9",
                                 "warning=7",
                                 "led=2",
                                 "product=2",
                                 "firmware=2.10.0.255",
                                 "mac=0A:bb:0c:dd:0e:ff",
                                 "serial=ABCDEFGHIJKLMNO",
                                 "note=two words"}) {
    EXPECT_TRUE(applySetting(s, assignment, error)) << assignment << ": " << error;
  }
  // NaN is not equal to itself, so EXPECT_EQ could not check this value.
  EXPECT_TRUE(std::isnan(s.sensors[0]));
  // The sensors stand in the order of their keys: rh is 0, pressure 1, temp1 to temp4 are 2 to 5,
  // tamb is 6, wind-speed 7 and wind-dir 8.
  EXPECT_EQ(s.sensors[6], -125.0f);
  EXPECT_EQ(s.sensors[8], 90.0f);
  EXPECT_EQ(s.tAmbSquaredGain, 4.0f);
  EXPECT_EQ(s.warningState, 7);
  // One byte per part, the first part highest: 2, 10, 0, 255 become 02 0a 00 ff.
  EXPECT_EQ(s.firmwareVersion, 0x020a00ffu);
  EXPECT_EQ(s.mac, (std::array<std::uint8_t, 6>{0x0a, 0xbb, 0x0c, 0xdd, 0x0e, 0xff}));
  EXPECT_EQ(s.note, "two words");
  // The description uses the same key=value form and order as the settings above; just the MAC
  // address changes, to lower case. The note may hold spaces, and it stands last.
  EXPECT_EQ(
      describe(s),
      "rh=nan pressure=990.5 temp1=1 temp2=2 temp3=3 temp4=4 tamb=-125 wind-speed=12.5 wind-dir=90 "
      "rh-offset=0.5 rh-slope=1.25 tamb-offset=2 tamb-linear=3 tamb-squared=4 loop-value=12 "
      "loop-offset=0.1 loop-gain=0.9 warning=7 led=2 product=2 firmware=2.10.0.255 mac=0a:bb:0c:dd:0e:ff "
      "serial=ABCDEFGHIJKLMNO note=two words");
}

TEST(BoardSettings, RefusesWhatItCannotSet) {
  // Several of these sit just past a limit: 256 does not fit the byte of a warning or a firmware
  // part, and the first MAC address has five bytes instead of six.
  for (const char* assignment : {"rh", "colour=red", "rh=", "rh=1x", "warning=256", "warning=-1",
                                 "firmware=1.2.3", "firmware=1.2.3.256", "mac=00:11:22:33:44",
                                 "mac=00-11-22-33-44-55", "mac=0g:11:22:33:44:55", "serial=SHORT"}) {
    BoardState s;
    std::string error;
    EXPECT_FALSE(applySetting(s, assignment, error)) << assignment;
    EXPECT_FALSE(error.empty()) << assignment;
    // Comparing the whole description with that of a fresh state also catches a value that was
    // written in part before the refusal, or to the wrong field.
    EXPECT_EQ(describe(s), describe(BoardState{})) << assignment;
  }
  BoardState s;
  std::string error;
  // The longest note is 200 characters. The refused 201 must not stop the same state from taking
  // 200 afterwards.
  EXPECT_FALSE(applySetting(s, "note=" + std::string(201, 'n'), error));
  EXPECT_TRUE(applySetting(s, "note=" + std::string(200, 'n'), error));
}

// --- life cycle -----------------------------------------------------------------------------

// One link after the other on the same line, as programs that start and end do.
TEST(BoardLifeCycle, ServesEachNewOpenerAfterAHangUp) {
  loguru::g_stderr_verbosity = loguru::Verbosity_OFF;
  BoardSimulator board;
  ASSERT_TRUE(board.start()) << board.error();
  // A second start is refused while the board runs, and the rounds below show that the running
  // line is not disturbed by it.
  EXPECT_FALSE(board.start());
  for (int round = 0; round < 3; ++round) {
    // Lives for one round: its destruction hangs up the line, and the next round has to find the
    // board answering again on the same path.
    tq52pSocCom link(board.slavePath());
    ASSERT_TRUE(link.connected) << round;
    unsigned version = 0;
    EXPECT_EQ(link.getFwVersion(version), 0) << round;
  }
  // After the stop the pseudo-terminal's number is free for any other process's simulator:
  // opening it again could configure and flush a line another test is using. The opener goes
  // through a link, which the stop removes.
  const auto dir = std::filesystem::temp_directory_path() / ("boardsim-gone-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto linkPath = (dir / "ttyTHS0").string();
  ASSERT_TRUE(board.link(linkPath)) << board.error();
  board.stop();
  EXPECT_FALSE(board.running());
  // symlink_status looks at the link itself. A plain exists() would follow it to the vanished
  // pseudo-terminal and report false even if the link had been left behind.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(linkPath)));
  ::testing::internal::CaptureStderr();
  tq52pSocCom gone(linkPath);
  // The failed open shows as this message and as connected being false; the constructor still
  // returns an object.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "pSoC serial port failed to open!\n");
  EXPECT_FALSE(gone.connected);
  std::filesystem::remove_all(dir);
}

// --- the program ----------------------------------------------------------------------------

TEST(BoardProgram, ServesALinkAndTakesControlLines) {
  const auto dir = std::filesystem::temp_directory_path() / ("boardsim-cli-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto linkPath = (dir / "ttyTHS0").string();
  // The fault is bound to parameter 0xb1, the firmware version, so the sensor and note requests
  // below are answered although it is already waiting.
  SimProgram program({"--pty-link", linkPath, "--set", "tamb=nan", "--set", "note=hello there", "--fault",
                      "silence,param=0xb1", "-vOFF"});
  ASSERT_TRUE(program.started());
  // Output has to be read in the order it is printed, first the pty and then the link. rfind with
  // position 0 tests for a prefix; the pty's number differs from run to run.
  EXPECT_EQ(program.line().rfind("pty: /dev/pts/", 0), 0u);
  EXPECT_EQ(program.line(), "link: " + linkPath);

  tq52pSocCom link(linkPath);
  ASSERT_TRUE(link.connected);
  PSOC::getSnsrRsp::sensors_t s{};
  ASSERT_EQ(link.getSensors(s), 0);
  EXPECT_TRUE(std::isnan(s.tAmb));
  std::string note;
  ASSERT_EQ(link.getNote(note), 0);
  EXPECT_EQ(note, "hello there");
  unsigned version = 0;
  // 100 is what the link returns when no answer comes. The fault is used up by this request.
  EXPECT_EQ(link.getFwVersion(version), 100);
  ASSERT_EQ(link.setWarningState(PSOC::setWrnState::WS_HIGH_THREAT), 0);

  // Every control line is followed by reading its answer, which keeps the test and the program in
  // step; an answer left unread would be taken for the next one's.
  program.say("set rh=12.5");
  EXPECT_EQ(program.line(), "ok");
  program.say("set rh=wet");
  EXPECT_EQ(program.line().rfind("error: ", 0), 0u);
  program.say("fault bogus");
  EXPECT_EQ(program.line().rfind("error: ", 0), 0u);
  program.say("fault checksum");
  EXPECT_EQ(program.line(), "ok");
  ::testing::internal::CaptureStderr();
  // 103 is the link's result for a reply with a wrong checksum. The capture keeps what it prints
  // out of the test's output.
  EXPECT_EQ(link.getSensors(s), 103);
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(link.getSensors(s), 0);
  // The value of the accepted line: the refused "rh=wet" after it left it alone.
  EXPECT_EQ(s.relativeHumidity, 12.5f);
  program.say("state");
  const std::string state = program.line();
  // The space after the number is part of the search, so that 12.5 does not match 12.55, nor
  // warning 3 a 30.
  EXPECT_NE(state.find("rh=12.5 "), std::string::npos) << state;
  EXPECT_NE(state.find("warning=3 "), std::string::npos) << state;

  const auto frames = program.frames();
  // Sensors, note, firmware, warning, then sensors twice. The firmware request at index 2 counts
  // although the board kept silent.
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[2], "aa 01 00 06 08 00 b1 00 04 92");
  EXPECT_EQ(frames[3], "aa 01 00 07 06 00 c1 00 01 03 83");
  program.say("warnings");
  EXPECT_EQ(program.line(), "1 warning states");
  const std::string warning = program.line();
  // Each state is printed as its time, a space and the value; the time is cut off because it
  // cannot be foretold.
  EXPECT_EQ(warning.substr(warning.find(' ') + 1), "3");

  program.say("quit");
  EXPECT_EQ(program.wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(linkPath)));
  std::filesystem::remove_all(dir);
}

// "unplug" and "plug": the board goes away (its line hangs up, its link goes) and comes back on a
// new line at the same link, keeping what it holds.
struct PlugCase {
  std::string name;
  std::vector<std::string> lines;    // control lines, in order
  // Matched to the control lines by index, so both lists need the same length.
  std::vector<std::string> answers;  // the answer to each
  bool served;                       // a link opened at the link path afterwards reaches the board
};

class BoardPlug : public ::testing::TestWithParam<PlugCase> {};

TEST_P(BoardPlug, GoesAndComesBackAtItsLink) {
  const PlugCase& c = GetParam();
  const auto dir = std::filesystem::temp_directory_path() / ("boardsim-plug-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto linkPath = (dir / "ttyTHS0").string();
  SimProgram program({"--pty-link", linkPath, "-vOFF"});
  ASSERT_TRUE(program.started());
  EXPECT_EQ(program.line().rfind("pty: ", 0), 0u);
  EXPECT_EQ(program.line(), "link: " + linkPath);
  {
    tq52pSocCom before(linkPath);
    // Gives the board something to hold before it is unplugged. The link closes at the end of this
    // block, before the first control line.
    ASSERT_EQ(before.setWarningState(PSOC::setWrnState::WS_HIGH_THREAT), 0);
  }

  for (std::size_t i = 0; i < c.lines.size(); ++i) {
    program.say(c.lines[i]);
    EXPECT_EQ(program.line(), c.answers[i]) << c.lines[i];
  }
  // Asks about the link itself, so one left dangling by "unplug" would be noticed.
  EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(linkPath)), c.served);
  ::testing::internal::CaptureStderr();
  tq52pSocCom after(linkPath);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(after.connected, c.served);
  unsigned version = 0;
  // 101 is the result on a link that never connected, unlike the 100 of a connected link that gets
  // no answer.
  EXPECT_EQ(after.getFwVersion(version), c.served ? 0 : 101);
  // What the board holds stays through its absence.
  program.say("warnings");
  EXPECT_EQ(program.line(), "1 warning states");
  // Takes the line of that one state off the output, so that nothing is left unread before "quit".
  program.line();

  program.say("quit");
  EXPECT_EQ(program.wait(), 0);
  std::filesystem::remove_all(dir);
}

// The two refusals also check that a refused line changes nothing: a second "unplug" leaves the
// board away, and "plug" on a present board leaves it served.
INSTANTIATE_TEST_SUITE_P(
    BoardProgram, BoardPlug,
    ::testing::Values(
        PlugCase{"UnplugTakesTheLineAndItsLinkAway", {"unplug"}, {"ok"}, false},
        PlugCase{"PlugServesANewLineAtTheSameLink", {"unplug", "plug"}, {"ok", "ok"}, true},
        PlugCase{"UnplugTwiceIsRefused", {"unplug", "unplug"}, {"ok", "error: it is not plugged in"}, false},
        PlugCase{"PlugWhilePluggedInIsRefused", {"plug"}, {"error: it is plugged in"}, true}),
    [](const auto& p) { return p.param.name; });

TEST(BoardProgram, RefusesABadOption) {
  // A bad value for each of two known options, an unknown option, and an argument that is no
  // option. The program must end by itself with status 2, without any control line.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--fault", "explode"}, {"--set", "rh=wet"}, {"--colour"}, {"stray"}}) {
    SimProgram program(args);
    EXPECT_EQ(program.wait(), 2) << args[0];
  }
}

}  // namespace
