// boardtool run in-process against the simulated board: for each command line and board, what
// it prints on both streams, its exit status and the frames the board received.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "board_sim/board.h"
#include "boardtool/boardtool.h"
#include "loguru.hpp"

namespace {

namespace board = sim::board;

// Each table row gives a command line, a board condition and the exact results expected from
// boardtool::run. The fixture starts a simulator on a pseudo-terminal; the test body puts the
// row's state and faults into it, calls run with the slave path or with a path that cannot be
// opened, and compares both output streams, the returned status and the frames the board logged.
// State and faults have to be in place before run is called, and the frames are read after it
// returns. A separate test calls the address parser directly, without a board.
const char kAbsent[] = "/nonexistent/ttyTHS0";
// Expected on stderr even for -v, which sends no frame, so a failed open is reported whatever the
// options are and does not by itself decide the exit status.
const char kOpenFailure[] = "pSoC serial port failed to open!\n";
// Goes to stdout, not stderr. The word after "Usage: " is argv[0], which the test body sets to
// plain "boardtool".
const char kUsage[] = "Usage: boardtool[-v] [-m|-M mac-address] [-s|-S serial-number] [-n|-N note-string]\n";

// The bytes of each literal frame here add up to a multiple of 256, so a change to one byte needs
// a new last byte. For this one, 0xaa + 0x01 + 0x06 + 0x08 + 0xd1 + 0x06 is 400, and the closing
// 0x70 (112) brings it to 512.
const std::string kGetMac = "aa 01 00 06 08 00 d1 00 06 70";
const std::string kGetSerial = "aa 01 00 06 08 00 e1 00 0f 57";
const std::string kGetNote = "aa 01 00 06 08 00 f1 00 c8 8e";
// One request covers both calibration values, so the humidity cases expect a single frame although
// two lines are printed.
const std::string kGetRhCalib = "aa 01 00 0a 08 00 12 00 04 00 13 00 04 16";
const std::string kGetFirmware = "aa 01 00 06 08 00 b1 00 04 92";

// Builds an expected set request with the simulator's own encoder, which spares writing out long
// values such as the 200-character note. The case SetSerialOf15 spells out as a literal the same
// request that SetSerialUnanswered builds here, so the encoder is also held against fixed bytes.
std::string setFrame(std::uint16_t id, const std::string& value) {
  // The characters go in as they are, with no terminating zero: a 15-character serial number
  // yields 15 value bytes.
  return board::hex(
      board::makeFrame(board::kSetRequest, board::record(id, board::Bytes(value.begin(), value.end()))));
}

// Rows are written as positional initialisers, so reordering or inserting a field means editing
// every row.
struct ToolCase {
  std::string name;
  std::vector<std::string> args;  // after the program name
  bool present;                   // the board is on the line
  // Names understood by board::parseMisbehaviour, such as "silence" or "checksum"; a misspelt one
  // fails the test before the tool runs.
  std::vector<std::string> faults;
  // Changes the simulated board's contents before the run; rows content with the defaults pass
  // asBuilt.
  std::function<void(board::BoardState&)> setup;
  // A std::string compared by length, so it can hold zero bytes: SerialNumberWithZeroBytes expects
  // 16 characters, the second of which is zero.
  std::string out;
  std::string err;
  // The value run returns, not yet cut to eight bits by a process exit, which is why the usage
  // rows have -1 here.
  int status;
  // In order of arrival. An empty list is a check too: nothing may have reached the board, as when
  // a 14-character serial number is refused.
  std::vector<std::string> frames;
};
// GoogleTest finds this by argument-dependent lookup and uses it to describe the parameter;
// without it, the struct would be shown as raw bytes.
void PrintTo(const ToolCase& c, std::ostream* os) {
  *os << c.name;
}

void asBuilt(board::BoardState&) {}

// GoogleTest builds a new fixture object for each row, so board state, faults and logged frames do
// not carry over from one row to the next.
class Tool : public ::testing::TestWithParam<ToolCase> {
protected:
  void SetUp() override {
    // Stderr is compared exactly, so a log line written there during the run would fail the row.
    loguru::g_stderr_verbosity = loguru::Verbosity_OFF;
    // Started here and not in a constructor because ASSERT_TRUE needs a function returning void;
    // when it fails, GoogleTest does not run the test body.
    ASSERT_TRUE(sim.start()) << sim.error();
  }
  board::BoardSimulator sim;
};

TEST_P(Tool, PrintsExitsAndAsksAsExpected) {
  const auto& c = GetParam();
  sim.updateState(c.setup);
  for (const auto& fault : c.faults) {
    board::Misbehaviour m;
    std::string error;
    ASSERT_TRUE(board::parseMisbehaviour(fault, m, error)) << error;
    // Called once per fault, so a row may name several.
    sim.misbehave(m);
  }
  // getopt may reorder the array: every run gets its own copies.
  std::vector<std::string> words{"boardtool"};
  // All the words must be in place before their addresses are taken below: a later insertion could
  // move the strings and leave argv pointing at freed memory.
  words.insert(words.end(), c.args.begin(), c.args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  // Ends the array as a real argv ends. It is not counted in argc, which comes from words.size().
  argv.push_back(nullptr);

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The simulator runs even when the row has the board absent; only the path differs, so the frame
  // check below also shows that the tool did not reach it.
  const int status =
      boardtool::run(static_cast<int>(words.size()), argv.data(), c.present ? sim.slavePath() : kAbsent);
  // Both captures are ended before the first expectation, so that the comparisons work on complete
  // text and later output is no longer held back.
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, c.out);
  EXPECT_EQ(err, c.err);
  EXPECT_EQ(status, c.status);
  // Turned into hex text so that a mismatch prints as readable bytes and can be compared with the
  // literals above.
  std::vector<std::string> frames;
  for (const auto& f : sim.receivedFrames()) frames.push_back(board::hex(f.bytes));
  EXPECT_EQ(frames, c.frames);
}

// The longest note accepted. SetNoteOf201 appends one character and expects a refusal with no
// frame sent.
const std::string kNote200(200, 'n');

INSTANTIATE_TEST_SUITE_P(
    CommandLines, Tool,
    ::testing::Values(
        ToolCase{"VersionWithTheBoardAbsent",
                 {"-v"},
                 false,
                 {},
                 asBuilt,
                 "boardtool version: 1.1.1\n\n",
                 kOpenFailure,
                 0,
                 {}},
        ToolCase{
            "VersionLongOption", {"--version"}, true, {}, asBuilt, "boardtool version: 1.1.1\n\n", "", 0, {}},
        ToolCase{"NoOptions", {}, true, {}, asBuilt, "\n", "", 0, {}},
        ToolCase{"MacAndSerialOnOneLine",
                 {"-m", "-s"},
                 true,
                 {},
                 asBuilt,
                 "00:1A:2B:3C:4D:5ESIM-BOARD-00001\n",
                 "",
                 0,
                 {kGetMac, kGetSerial}},
        ToolCase{
            "MacWithTheBoardAbsent", {"-m"}, false, {}, asBuilt, "00:00:00:00:00:05\n", kOpenFailure, 0, {}},
        ToolCase{"MacWithTheBoardSilent",
                 {"--get-mac-addr"},
                 true,
                 {"silence"},
                 asBuilt,
                 "00:00:00:00:00:05\n",
                 "",
                 0,
                 {kGetMac}},
        // The address goes on the line last byte first.
        ToolCase{"SetMac",
                 {"-M", "00:1a:2B:3c:4D:5e"},
                 true,
                 {},
                 asBuilt,
                 "00:1a:2B:3c:4D:5eMAC address set successfully!\n",
                 "",
                 0,
                 {"aa 01 00 0c 06 00 d1 00 06 5e 4d 3c 2b 1a 00 40"}},
        ToolCase{"SetMacIgnoresWhatFollowsTheSixthGroup",
                 {"--set-mac-addr", "00:11:22:33:44:55:66"},
                 true,
                 {},
                 asBuilt,
                 "00:11:22:33:44:55MAC address set successfully!\n",
                 "",
                 0,
                 {"aa 01 00 0c 06 00 d1 00 06 55 44 33 22 11 00 6d"}},
        ToolCase{"SetMacWithDashes",
                 {"-M", "00-11-22-33-44-55"},
                 true,
                 {},
                 asBuilt,
                 "00-MAC address set failed!",
                 "",
                 1,
                 {}},
        ToolCase{"SetMacCutShort",
                 {"-M", "00:11:2"},
                 true,
                 {},
                 asBuilt,
                 "00:11:2MAC address set failed!",
                 "",
                 1,
                 {}},
        ToolCase{"SetMacBadDigit",
                 {"-M", "00:1g:22:33:44:55"},
                 true,
                 {},
                 asBuilt,
                 "00:1g:MAC address set failed!",
                 "",
                 1,
                 {}},
        ToolCase{"SetMacWithTheBoardAbsent",
                 {"-M", "00:11:22:33:44:55"},
                 false,
                 {},
                 asBuilt,
                 "00:11:22:33:44:55MAC address set failed!",
                 kOpenFailure,
                 1,
                 {}},
        ToolCase{"SetMacMissingArgument", {"-M"}, true, {}, asBuilt, "\n", "missing argument: M\n", 0, {}},
        ToolCase{"MissingArgumentThenGoesOn",
                 {"-V", "--set-note-str"},
                 true,
                 {},
                 asBuilt,
                 "pSoC FW version\t= 1.2.3.4\n\n",
                 "missing argument: N\n",
                 0,
                 {kGetFirmware}},
        ToolCase{"SerialNumberWithZeroBytes",
                 {"-s"},
                 true,
                 {},
                 [](board::BoardState& s) { s.serialNumber = std::string("ABC\0EFGHIJKLMNO", 15); },
                 std::string("ABC\0EFGHIJKLMNO\n", 16),
                 "",
                 0,
                 {kGetSerial}},
        ToolCase{"SerialNumberFails",
                 {"-s", "-m"},
                 true,
                 {"checksum"},
                 asBuilt,
                 "Failed to get serial number!",
                 "ERROR - checksum verification failed!\n",
                 1,
                 {kGetSerial}},
        ToolCase{"SerialNumberWithTheBoardAbsent",
                 {"-s"},
                 false,
                 {},
                 asBuilt,
                 "Failed to get serial number!",
                 kOpenFailure,
                 1,
                 {}},
        ToolCase{"SetSerialOf14",
                 {"-S", "ABCDEFGHIJKLMN"},
                 true,
                 {},
                 asBuilt,
                 "Provided serial number should be exactly 15characters",
                 "",
                 1,
                 {}},
        ToolCase{"SetSerialOf15",
                 {"--set-serial-num", "ABCDEFGHIJKLMNO"},
                 true,
                 {},
                 asBuilt,
                 "Serial number set successfully!\n",
                 "",
                 0,
                 {"aa 01 00 15 06 00 e1 00 0f 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 12"}},
        ToolCase{"SetSerialWithTheBoardAbsent",
                 {"-S", "ABCDEFGHIJKLMNO"},
                 false,
                 {},
                 asBuilt,
                 "Serial number set failed!",
                 kOpenFailure,
                 1,
                 {}},
        ToolCase{"SetSerialUnanswered",
                 {"-S", "ABCDEFGHIJKLMNO"},
                 true,
                 {"silence"},
                 asBuilt,
                 "Serial number set failed!",
                 "",
                 1,
                 {setFrame(0xe1, "ABCDEFGHIJKLMNO")}},
        ToolCase{"Note",
                 {"-n"},
                 true,
                 {},
                 [](board::BoardState& s) { s.note = "on the roof"; },
                 "on the roof\n",
                 "",
                 0,
                 {kGetNote}},
        ToolCase{
            "NoteWithTheBoardAbsent", {"-n"}, false, {}, asBuilt, "Failed to note!", kOpenFailure, 1, {}},
        ToolCase{"NoteReplyTooShort",
                 {"-n"},
                 true,
                 {"short"},
                 asBuilt,
                 "Failed to get note!",
                 "ERROR - response does not match the request!\n",
                 1,
                 {kGetNote}},
        ToolCase{"SetNoteOf201",
                 {"-N", kNote200 + "n"},
                 true,
                 {},
                 asBuilt,
                 "Provided note string can not exceed200characters",
                 "",
                 1,
                 {}},
        ToolCase{"SetNoteOf200",
                 {"-N", kNote200},
                 true,
                 {},
                 asBuilt,
                 "Note set successfully!\n",
                 "",
                 0,
                 {setFrame(0xf1, kNote200)}},
        ToolCase{"SetEmptyNote", {"-N", ""}, true, {}, asBuilt, "Note set failed!", "", 1, {}},
        ToolCase{"SetNoteWithTheBoardAbsent",
                 {"-N", "x"},
                 false,
                 {},
                 asBuilt,
                 "Note set failed!",
                 kOpenFailure,
                 1,
                 {}},
        ToolCase{"HumidityCalibration",
                 {"-c"},
                 true,
                 {},
                 [](board::BoardState& s) {
                   // More digits than the tool prints: the expected text has 0.123457, rounded to
                   // six significant digits.
                   s.rhZeroOffset = 0.123456789f;
                   // Exactly representable, and expected as "1.5" with no padding zeros.
                   s.rhSlope = 1.5f;
                 },
                 "RH Zero offset    = 0.123457\nRH Slope          = 1.5\n\n",
                 "",
                 0,
                 {kGetRhCalib}},
        ToolCase{"HumidityCalibrationFails",
                 {"--get-calib-rh"},
                 true,
                 {"address"},
                 asBuilt,
                 "Failed to get RH calibration parameters!",
                 "ERROR - invalid ADDRESS_ID!\n",
                 1,
                 {kGetRhCalib}},
        ToolCase{"FirmwareVersion",
                 {"--get-firmware-version"},
                 true,
                 {},
                 [](board::BoardState& s) { s.firmwareVersion = 0x0a00ff01; },
                 "pSoC FW version\t= 10.0.255.1\n\n",
                 "",
                 0,
                 {kGetFirmware}},
        ToolCase{"FirmwareVersionWithTheBoardAbsent",
                 {"-V"},
                 false,
                 {},
                 asBuilt,
                 "Failed to get Firmware version - pSoC might not contain firmware!",
                 kOpenFailure,
                 1,
                 {}},
        ToolCase{"FirmwareVersionUnanswered",
                 {"-V"},
                 true,
                 {"silence"},
                 asBuilt,
                 "Failed to get Firmware version - pSoC firmware may be outdated!",
                 "",
                 1,
                 {kGetFirmware}},
        // Options are handled in command-line order until the first failure.
        ToolCase{"StopsAtTheFirstFailure",
                 {"-m", "-S", "short", "-V"},
                 true,
                 {},
                 asBuilt,
                 "00:1A:2B:3C:4D:5EProvided serial number should be exactly 15characters",
                 "",
                 1,
                 {kGetMac}},
        ToolCase{"UnrecognisedOption",
                 {"-m", "-x", "-V"},
                 true,
                 {},
                 asBuilt,
                 "00:1A:2B:3C:4D:5E" + std::string(kUsage),
                 "",
                 -1,
                 {kGetMac}},
        ToolCase{"UnrecognisedLongOption", {"--colour"}, true, {}, asBuilt, kUsage, "", -1, {}}),
    [](const auto& p) { return p.param.name; });

// The echo shows how far parsing got. In "00-11-22-33-44-55" the first group is echoed together
// with its wrong separator, giving "00-", and nothing after it. "0x:11:22:33:44:55" stops at
// "0x:", so a hexadecimal prefix does not count as digits. Text after the sixth group is neither
// echoed nor an error.
TEST(ParseMac, EchoesEachGroupBeforeCheckingIt) {
  struct {
    const char* text;
    bool ok;
    const char* echo;
  } cases[] = {
      {"00:1a:2B:3c:4D:5e", true, "00:1a:2B:3c:4D:5e"},
      {"FF:ff:00:01:02:03 and more", true, "FF:ff:00:01:02:03"},
      {"00-11-22-33-44-55", false, "00-"},
      {"00:11:22:33:44:5", false, "00:11:22:33:44:5"},
      {"00:11:22:33:44", false, "00:11:22:33:44"},
      {"0x:11:22:33:44:55", false, "0x:"},
      {"00:11:22:33:44:5z", false, "00:11:22:33:44:5z"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    // Filled with a value that no failing text has as its first group, so that a write to the
    // first byte would show.
    unsigned char mac[6] = {9, 9, 9, 9, 9, 9};
    std::ostringstream echo;
    EXPECT_EQ(boardtool::parseMac(c.text, mac, echo), c.ok) << c.text;
    EXPECT_EQ(echo.str(), c.echo) << c.text;
    if (!c.ok) {
      // A rejected text must leave the first byte as it was; the other five are not examined.
      EXPECT_EQ(mac[0], 9) << c.text;
    }
  }
  unsigned char mac[6];
  std::ostringstream echo;
  ASSERT_TRUE(boardtool::parseMac("00:1a:2B:3c:4D:5e", mac, echo));
  // The array keeps the order of the text, 0x00 first. The SetMac row expects 5e first on the
  // line, so the reversal happens outside the parser.
  EXPECT_EQ(std::vector<unsigned char>(mac, mac + 6),
            (std::vector<unsigned char>{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}));
}

}  // namespace
