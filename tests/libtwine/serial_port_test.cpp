// The serial port against a pseudo-terminal: settings, open rules, timed reads, full writes.
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "termios_hook.h"
#include "sim_pty/pty.h"
#include "twine/serial_port.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using TWN::RCode;
using TWN::SerialPort;

// Checks TWN::SerialPort by letting it drive the slave side of a pseudo-terminal while the test
// plays the device on the master side. Fixtures built on SerialPortOnPty own the terminal,
// linkPort opens it with one fixed configuration, and peerWrite and peerRead move bytes at the far
// end. Tables of cases send setters, refused values, bad paths and timed reads through one test
// body each; single tests cover the rest. The termios hook is shared by the whole program, so the
// fixture resets it around a test, and a failure has to be armed before the call it is meant for.
const std::ios_base::openmode kReadWrite = std::ios_base::in | std::ios_base::out;

long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The terminal is a member and the ports are locals of the test bodies, so a port is destroyed
// before the terminal it is opened on.
class SerialPortOnPty : public ::testing::Test {
protected:
  explicit SerialPortOnPty(bool raw = true) : pty(raw) {}

  void SetUp() override {
    // A hook setting left over from an earlier test would change what the port reads back or make
    // one of its attribute changes fail.
    termios_hook::reset();
    ASSERT_TRUE(pty.isOpen()) << pty.error();
  }
  void TearDown() override { termios_hook::reset(); }

  // The port as both device links configure theirs.
  std::unique_ptr<SerialPort> linkPort() {
    // The last two arguments are VMIN 0 and VTIME 1: a single read of the terminal returns with
    // nothing after a tenth of a second of silence instead of blocking.
    return std::make_unique<SerialPort>(pty.slavePath(), kReadWrite, TWN::BAUD_57600, TWN::CHAR_SIZE_8,
                                        TWN::FLOW_NONE, TWN::PARITY_NONE, TWN::STOP_BITS_1, 0, 1);
  }

  void peerWrite(const std::string& bytes) {
    // The bytes must go out in one write call; a short count fails the test. ASSERT_EQ returns
    // from this helper alone, so the calling test carries on after a failure.
    ASSERT_EQ(::write(pty.master(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // What the peer receives within `timeout`, at most `size` bytes.
  std::string peerRead(std::size_t size, std::chrono::milliseconds timeout) {
    std::string out;
    // The deadline covers the whole call and is not renewed by arriving bytes. A result shorter
    // than `size` therefore means that time ran out or the master could not be read.
    const auto end = Clock::now() + timeout;
    while (out.size() < size && Clock::now() < end) {
      pollfd p{pty.master(), POLLIN, 0};
      // Waiting in slices of 20 ms brings the loop back to its deadline check even when the line
      // stays silent.
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      // Capping the read at what is still wanted leaves later bytes in the terminal for the next
      // peerRead.
      const ssize_t n = ::read(pty.master(), buf, std::min(sizeof buf, size - out.size()));
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  sim::Pty pty;
};

// --- settings -------------------------------------------------------------------------------

struct SettingCase {
  std::string name;
  std::function<RCode(SerialPort&)> set;
  std::function<int(SerialPort&, RCode*)> get;
  // Held as a plain int so that rates, sizes, flow modes, parities and raw VMIN/VTIME values fit
  // in one table; the getters cast their results to match.
  int expected;
};
void PrintTo(const SettingCase& c, std::ostream* os) { *os << c.name; }

// Builds 35 cases: 17 rates, 4 character sizes, 3 flow modes, 3 parities, 2 stop-bit settings and
// VMIN and VTIME at 3 values each. The names become parts of the test names, so they must be
// unique and made of letters, digits or underscores.
std::vector<SettingCase> settingCases() {
  std::vector<SettingCase> cases;
  for (int rate : {50, 75, 110, 134, 150, 200, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200,
                   230400}) {
    const auto baud = static_cast<TWN::BaudRate>(rate);
    cases.push_back({"Baud" + std::to_string(rate), [baud](SerialPort& p) { return p.setBaudRate(baud); },
                     [](SerialPort& p, RCode* c) { return static_cast<int>(p.getBaudRate(c)); }, rate});
  }
  for (int bits : {5, 6, 7, 8}) {
    const auto size = static_cast<TWN::CharSize>(bits);
    cases.push_back({"CharSize" + std::to_string(bits), [size](SerialPort& p) { return p.setCharSize(size); },
                     [](SerialPort& p, RCode* c) { return static_cast<int>(p.getCharSize(c)); }, bits});
  }
  // Indexed by the enumeration's numeric value, so the order of the names must follow it: 0 is no
  // flow control, 1 software, 2 hardware.
  const char* flowNames[] = {"FlowNone", "FlowSoftware", "FlowHardware"};
  for (int flow : {2, 1, 0}) {
    const auto f = static_cast<TWN::FlowCtrl>(flow);
    cases.push_back({flowNames[flow], [f](SerialPort& p) { return p.setFlowCtrl(f); },
                     [](SerialPort& p, RCode* c) { return static_cast<int>(p.getFlowCtrl(c)); }, flow});
  }
  // Also indexed by value: 0 is none, 1 odd, 2 even.
  const char* parityNames[] = {"ParityNone", "ParityOdd", "ParityEven"};
  for (int parity : {1, 2, 0}) {
    const auto v = static_cast<TWN::Parity>(parity);
    cases.push_back({parityNames[parity], [v](SerialPort& p) { return p.setParity(v); },
                     [](SerialPort& p, RCode* c) { return static_cast<int>(p.getParity(c)); }, parity});
  }
  for (int stop : {2, 1}) {
    const auto v = static_cast<TWN::StopBits>(stop);
    cases.push_back({"StopBits" + std::to_string(stop), [v](SerialPort& p) { return p.setStopBits(v); },
                     [](SerialPort& p, RCode* c) { return static_cast<int>(p.getStopBits(c)); }, stop});
  }
  // 0 and 255 are the ends of an unsigned char. 255 is also what the getters give on failure, so
  // for that case only the returned code proves success.
  for (int v : {0, 1, 255}) {
    const auto value = static_cast<unsigned char>(v);
    cases.push_back({"VMin" + std::to_string(v), [value](SerialPort& p) { return p.setVMin(value); },
                     [](SerialPort& p, RCode* c) { return static_cast<int>(p.getVMin(c)); }, v});
    cases.push_back({"VTime" + std::to_string(v), [value](SerialPort& p) { return p.setVTime(value); },
                     [](SerialPort& p, RCode* c) { return static_cast<int>(p.getVTime(c)); }, v});
  }
  return cases;
}

class SettingRoundTrip : public SerialPortOnPty, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(SettingRoundTrip, GetterReturnsWhatTheSetterApplied) {
  // Turned on before the port exists so that its own configuration is remembered too. Without it
  // CharSize5 would fail: the setter asks for 5 bits, but the pseudo-terminal would read back 8.
  termios_hook::keepFrameBits(true);
  auto port = linkPort();
  ASSERT_EQ(port->lastCode(), TWN::RC_SUCCESS);
  EXPECT_EQ(GetParam().set(*port), TWN::RC_SUCCESS);
  // Starts as something other than success, so a getter that never stores its code is caught.
  RCode code = TWN::RC_TIMEOUT;
  EXPECT_EQ(GetParam().get(*port, &code), GetParam().expected);
  EXPECT_EQ(code, TWN::RC_SUCCESS);
  EXPECT_EQ(port->lastCode(), TWN::RC_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(AllValues, SettingRoundTrip, ::testing::ValuesIn(settingCases()),
                         [](const auto& p) { return p.param.name; });

struct RefusedCase {
  std::string name;
  std::function<RCode(SerialPort&)> set;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedSetting : public SerialPortOnPty, public ::testing::WithParamInterface<RefusedCase> {};

// A value outside its enumeration is refused before the port is touched, open or not.
TEST_P(RefusedSetting, GivesInvalidAndChangesNothing) {
  // A closed port answers RC_NOT_OPEN to a legal value, so RC_INVALID here shows that the range
  // check comes before the open check.
  SerialPort closed;
  EXPECT_EQ(GetParam().set(closed), TWN::RC_INVALID);

  auto port = linkPort();
  EXPECT_EQ(GetParam().set(*port), TWN::RC_INVALID);
  EXPECT_EQ(port->lastCode(), TWN::RC_INVALID);
  // The values linkPort configured must still be in force after the refusal.
  EXPECT_EQ(port->getBaudRate(), TWN::BAUD_57600);
  EXPECT_EQ(port->getFlowCtrl(), TWN::FLOW_NONE);
  EXPECT_EQ(port->getParity(), TWN::PARITY_NONE);
  EXPECT_EQ(port->getStopBits(), TWN::STOP_BITS_1);
}

// The cases sit just outside the accepted ranges, such as 4 and 9 around 5 to 8 bits, or -1 and 3
// around flow modes 0 to 2. 1800 is a standard termios rate that the port does not offer, and
// 460800 lies above its highest, 230400.
INSTANTIATE_TEST_SUITE_P(
    OutOfRange, RefusedSetting,
    ::testing::Values(RefusedCase{"Baud0", [](SerialPort& p) { return p.setBaudRate(TWN::BaudRate(0)); }},
                      RefusedCase{"Baud1800", [](SerialPort& p) { return p.setBaudRate(TWN::BaudRate(1800)); }},
                      RefusedCase{"Baud460800", [](SerialPort& p) { return p.setBaudRate(TWN::BaudRate(460800)); }},
                      RefusedCase{"CharSize4", [](SerialPort& p) { return p.setCharSize(TWN::CharSize(4)); }},
                      RefusedCase{"CharSize9", [](SerialPort& p) { return p.setCharSize(TWN::CharSize(9)); }},
                      RefusedCase{"Flow3", [](SerialPort& p) { return p.setFlowCtrl(TWN::FlowCtrl(3)); }},
                      RefusedCase{"FlowMinus1", [](SerialPort& p) { return p.setFlowCtrl(TWN::FlowCtrl(-1)); }},
                      RefusedCase{"Parity3", [](SerialPort& p) { return p.setParity(TWN::Parity(3)); }},
                      RefusedCase{"StopBits0", [](SerialPort& p) { return p.setStopBits(TWN::StopBits(0)); }},
                      RefusedCase{"StopBits3", [](SerialPort& p) { return p.setStopBits(TWN::StopBits(3)); }}),
    [](const auto& p) { return p.param.name; });

TEST(SerialPortClosed, EveryOperationReportsNotOpen) {
  SerialPort port;
  char buf[4] = {};
  RCode code = TWN::RC_SUCCESS;
  EXPECT_EQ(port.read(buf, sizeof buf, 10, &code), 0u);
  EXPECT_EQ(code, TWN::RC_NOT_OPEN);
  EXPECT_EQ(port.write(buf, sizeof buf, &code), 0u);
  EXPECT_EQ(code, TWN::RC_NOT_OPEN);
  // The setters get legal values on purpose: an illegal one would be answered with RC_INVALID
  // before the open state mattered. The name is kept beside each call to tell which one failed.
  const std::vector<std::pair<const char*, std::function<RCode()>>> ops = {
      {"close", [&] { return port.close(); }},
      {"flush", [&] { return port.flush(TWN::DIR_BOTH); }},
      {"setDefaultPortModes", [&] { return port.setDefaultPortModes(); }},
      {"setBaudRate", [&] { return port.setBaudRate(TWN::BAUD_9600); }},
      {"setCharSize", [&] { return port.setCharSize(TWN::CHAR_SIZE_8); }},
      {"setFlowCtrl", [&] { return port.setFlowCtrl(TWN::FLOW_NONE); }},
      {"setParity", [&] { return port.setParity(TWN::PARITY_NONE); }},
      {"setStopBits", [&] { return port.setStopBits(TWN::STOP_BITS_1); }},
      {"setVMin", [&] { return port.setVMin(0); }},
      {"setVTime", [&] { return port.setVTime(1); }},
  };
  for (const auto& [name, op] : ops) EXPECT_EQ(op(), TWN::RC_NOT_OPEN) << name;

  EXPECT_EQ(port.getBaudRate(&code), TWN::BaudRate(-1));
  EXPECT_EQ(code, TWN::RC_NOT_OPEN);
  EXPECT_EQ(port.getCharSize(&code), TWN::CharSize(-1));
  EXPECT_EQ(port.getFlowCtrl(&code), TWN::FlowCtrl(-1));
  EXPECT_EQ(port.getParity(&code), TWN::Parity(-1));
  EXPECT_EQ(port.getStopBits(&code), TWN::StopBits(-1));
  // There is no spare value to signal failure here, since 255 is a legal setting as well; callers
  // have to look at the code.
  EXPECT_EQ(port.getVMin(&code), 255);
  EXPECT_EQ(port.getVTime(&code), 255);
  EXPECT_EQ(code, TWN::RC_NOT_OPEN);
  // Asking whether the port is open is a valid question on a closed port, so the code is success
  // while the answer is false.
  EXPECT_FALSE(port.isOpen(&code));
  EXPECT_EQ(code, TWN::RC_SUCCESS);
}

// --- opening --------------------------------------------------------------------------------

TEST_F(SerialPortOnPty, OpenOnAnOpenPortKeepsTheDescriptor) {
  auto port = linkPort();
  EXPECT_EQ(port->open(pty.slavePath(), kReadWrite), TWN::RC_ALREADY_OPEN);
  EXPECT_TRUE(port->isOpen());
  // Traffic still passes after the refused open, which shows that the first descriptor was neither
  // replaced nor closed.
  EXPECT_EQ(port->write("ok", 2), 2u);
  EXPECT_EQ(peerRead(2, 1s), "ok");
  EXPECT_EQ(port->close(), TWN::RC_SUCCESS);
  EXPECT_EQ(port->close(), TWN::RC_NOT_OPEN);
}

// Drops CAP_SYS_ADMIN, which lets a process open a terminal in exclusive use regardless.
bool dropSysAdmin() {
  // Version 3 of the capability interface spreads the set over two 32-bit words, hence the array
  // of two; pid 0 means the caller itself.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // Clears one bit in the word that holds it. CAP_SYS_ADMIN is 21, so that is bit 21 of word 0;
  // the other bits go back as capget reported them.
  data[CAP_SYS_ADMIN / 32].effective &= ~(1u << (CAP_SYS_ADMIN % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

// The open code a child process without CAP_SYS_ADMIN gets for `path`; -1000 if it could not try.
int openInChild(const std::string& path) {
  // The capability is dropped in a child so that the test program keeps its own for the tests that
  // follow.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // _exit skips the exit handlers and buffered output inherited from the parent. An exit status
    // holds only 0 to 255, so the open code, zero or negative, travels negated and is negated
    // again by the parent; 100 is kept for a failed drop.
    if (!dropSysAdmin()) ::_exit(100);
    SerialPort port;
    ::_exit(-port.open(path, kReadWrite));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status to decode, so it counts as not having tried.
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 100) return -1000;
  return -WEXITSTATUS(status);
}

TEST_F(SerialPortOnPty, ExclusiveUseRefusesASecondOpener) {
  auto port = linkPort();
  ASSERT_TRUE(port->isOpen());
  // The parent's port stays open during the call; the refusal comes from the exclusive use it
  // holds on the terminal.
  EXPECT_EQ(openInChild(pty.slavePath()), TWN::RC_OPEN_FAILED);
}

struct BadPathCase {
  std::string name;
  // Receives the scratch directory, creates in it whatever the case needs and returns the path to
  // open.
  std::function<std::string(const std::filesystem::path& dir)> make;
};
void PrintTo(const BadPathCase& c, std::ostream* os) { *os << c.name; }

class SerialPortBadPath : public ::testing::TestWithParam<BadPathCase> {};

TEST_P(SerialPortBadPath, OpenFailsAndLeavesThePortClosed) {
  // The process id keeps test programs running at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("twine-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = GetParam().make(dir);
  SerialPort port;
  EXPECT_EQ(port.open(path, kReadWrite), TWN::RC_OPEN_FAILED);
  EXPECT_FALSE(port.isOpen());

  // The configuring constructor reports a failed open through lastCode and leaves an object that
  // can still be called, here answering reads with RC_NOT_OPEN.
  SerialPort configured(path, kReadWrite, TWN::BAUD_57600, TWN::CHAR_SIZE_8, TWN::FLOW_NONE, TWN::PARITY_NONE,
                        TWN::STOP_BITS_1, 0, 1);
  EXPECT_EQ(configured.lastCode(), TWN::RC_OPEN_FAILED);
  EXPECT_FALSE(configured.isOpen());
  char buf[2];
  RCode code;
  EXPECT_EQ(configured.read(buf, 2, 10, &code), 0u);
  EXPECT_EQ(code, TWN::RC_NOT_OPEN);
  std::filesystem::remove_all(dir);
}

// A missing path and a directory already fail in the system's open for writing. A regular file
// opens without trouble, so refusing it takes a check that the path is a terminal.
INSTANTIATE_TEST_SUITE_P(
    NotATerminal, SerialPortBadPath,
    ::testing::Values(BadPathCase{"Missing", [](const auto& dir) { return (dir / "missing").string(); }},
                      BadPathCase{"RegularFile",
                                  [](const auto& dir) {
                                    const auto p = dir / "file";
                                    // The stream is a temporary, so the file is written and closed
                                    // before its path is handed out.
                                    std::ofstream(p) << "x";
                                    return p.string();
                                  }},
                      BadPathCase{"Directory", [](const auto& dir) { return dir.string(); }}),
    [](const auto& p) { return p.param.name; });

TEST_F(SerialPortOnPty, OpenModeSelectsTheAccess) {
  RCode code;
  char buf[1];
  {
    // Each port lives in its own block and is gone before the next one opens the same slave.
    SerialPort readOnly;
    ASSERT_EQ(readOnly.open(pty.slavePath(), std::ios_base::in), TWN::RC_SUCCESS);
    EXPECT_EQ(readOnly.write("x", 1, &code), 0u);
    EXPECT_EQ(code, TWN::RC_SYSTEM_ERROR);
  }
  {
    SerialPort writeOnly;
    ASSERT_EQ(writeOnly.open(pty.slavePath(), std::ios_base::out), TWN::RC_SUCCESS);
    EXPECT_EQ(writeOnly.write("w", 1, &code), 1u);
    EXPECT_EQ(peerRead(1, 1s), "w");
    // Reading without read access is a system error, not a timeout, although no byte arrives in
    // either case.
    EXPECT_EQ(writeOnly.read(buf, 1, 50, &code), 0u);
    EXPECT_EQ(code, TWN::RC_SYSTEM_ERROR);
  }
  // The accepted modes need in, out or both. Append, truncate, binary alone and an empty mode are
  // refused without opening anything.
  for (auto mode : {std::ios_base::app, kReadWrite | std::ios_base::trunc, std::ios_base::binary,
                    std::ios_base::openmode()}) {
    SerialPort port;
    EXPECT_EQ(port.open(pty.slavePath(), mode), TWN::RC_INVALID);
    EXPECT_FALSE(port.isOpen());
  }
}

TEST_F(SerialPortOnPty, ConstructorStopsAtTheFirstFailingStepAndStaysOpen) {
  // The pty starts raw with VMIN 1, VTIME 0 and one stop bit.
  SerialPort port(pty.slavePath(), kReadWrite, TWN::BaudRate(1800), TWN::CHAR_SIZE_8, TWN::FLOW_NONE,
                  TWN::PARITY_NONE, TWN::STOP_BITS_2, 0, 1);
  EXPECT_EQ(port.lastCode(), TWN::RC_INVALID);
  EXPECT_TRUE(port.isOpen());
  // The refused rate comes before these settings. Had the constructor gone on, they would read 2,
  // 0 and 1 as passed, instead of the terminal's initial 1, 1 and 0.
  EXPECT_EQ(port.getStopBits(), TWN::STOP_BITS_1);
  EXPECT_EQ(port.getVMin(), 1);
  EXPECT_EQ(port.getVTime(), 0);
}

class SerialPortOnCookedPty : public SerialPortOnPty {
protected:
  SerialPortOnCookedPty() : SerialPortOnPty(false) {}
};

// Canonical input, echo, CR/NL translation, signals and XON/XOFF would each alter some byte.
TEST_F(SerialPortOnCookedPty, DefaultModesPassEveryByteUnchanged) {
  SerialPort port;
  ASSERT_EQ(port.open(pty.slavePath(), kReadWrite), TWN::RC_SUCCESS);
  ASSERT_EQ(port.setDefaultPortModes(), TWN::RC_SUCCESS);
  // These must follow setDefaultPortModes: while the terminal is still canonical, VMIN and VTIME
  // are refused.
  ASSERT_EQ(port.setVMin(0), TWN::RC_SUCCESS);
  ASSERT_EQ(port.setVTime(1), TWN::RC_SUCCESS);
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));

  peerWrite(all);
  std::string in(256, '\0');
  RCode code;
  EXPECT_EQ(port.read(in.data(), 256, 1000, &code), 256u);
  EXPECT_EQ(in, all);
  EXPECT_EQ(port.write(all.data(), 256), 256u);
  // Asks for twice the expected bytes so that extras would show, such as echoed input or a CR
  // added before NL. As they never come, the call lasts its full 500 ms.
  EXPECT_EQ(peerRead(512, 500ms), all);
}

TEST_F(SerialPortOnCookedPty, ReadControlsAreRefusedInCanonicalMode) {
  SerialPort port;
  ASSERT_EQ(port.open(pty.slavePath(), kReadWrite), TWN::RC_SUCCESS);
  RCode code;
  EXPECT_EQ(port.setVMin(0), TWN::RC_INVALID);
  EXPECT_EQ(port.setVTime(1), TWN::RC_INVALID);
  EXPECT_EQ(port.getVMin(&code), 255);
  EXPECT_EQ(code, TWN::RC_INVALID);
  EXPECT_EQ(port.getVTime(&code), 255);
  EXPECT_EQ(code, TWN::RC_INVALID);
}

TEST_F(SerialPortOnPty, FlowControlChangedBehindThePortIsNotRecognised) {
  auto port = linkPort();
  ASSERT_EQ(port->setFlowCtrl(TWN::FLOW_SOFTWARE), TWN::RC_SUCCESS);
  EXPECT_EQ(port->getFlowCtrl(), TWN::FLOW_SOFTWARE);
  // Another program changes only the start character (the master shares the slave's attributes).
  termios t{};
  ASSERT_EQ(::tcgetattr(pty.master(), &t), 0);
  t.c_cc[VSTART] = 0x12;
  ASSERT_EQ(::tcsetattr(pty.master(), TCSANOW, &t), 0);
  RCode code;
  EXPECT_EQ(port->getFlowCtrl(&code), TWN::FlowCtrl(-1));
  EXPECT_EQ(code, TWN::RC_INVALID);
  // Only one of XON and XOFF set.
  t.c_iflag = (t.c_iflag | IXON) & ~IXOFF;
  ASSERT_EQ(::tcsetattr(pty.master(), TCSANOW, &t), 0);
  EXPECT_EQ(port->getFlowCtrl(&code), TWN::FlowCtrl(-1));
  EXPECT_EQ(code, TWN::RC_INVALID);
}

TEST_F(SerialPortOnPty, FailedAttributeChangeReportsSystemError) {
  auto port = linkPort();
  // Armed after linkPort, whose own attribute changes would otherwise use up the count. A failure
  // fires once, so it is armed again for the second setter; the getters in between change no
  // attributes.
  termios_hook::failSetAttr(1);
  EXPECT_EQ(port->setStopBits(TWN::STOP_BITS_2), TWN::RC_SYSTEM_ERROR);
  EXPECT_EQ(port->getStopBits(), TWN::STOP_BITS_1);
  termios_hook::failSetAttr(1);
  EXPECT_EQ(port->setBaudRate(TWN::BAUD_9600), TWN::RC_SYSTEM_ERROR);
  EXPECT_EQ(port->getBaudRate(), TWN::BAUD_57600);
}

// --- reading --------------------------------------------------------------------------------

struct PeerStep {
  // Counted from the end of the previous step, so delays of 100 and 150 put the second write at
  // about 250 ms.
  int delayMs;  // before writing
  std::string bytes;
};

struct ReadCase {
  std::string name;
  std::vector<PeerStep> peer;
  unsigned size;
  // Longest wait for the first byte; 0 waits without limit.
  unsigned limitMs;
  std::string expected;
  RCode code;
  long long minMs;  // the read must not end before this
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class TimedRead : public SerialPortOnPty, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(TimedRead, EndsByItsRules) {
  const auto& c = GetParam();
  auto port = linkPort();
  // The peer writes from its own thread because read blocks the test's thread and some bytes must
  // arrive while it waits.
  std::thread peer([&] {
    for (const auto& step : c.peer) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step.delayMs));
      peerWrite(step.bytes);
    }
  });
  std::string buf(c.size + 1, '\0');
  RCode code = TWN::RC_SUCCESS;
  const auto start = Clock::now();
  const unsigned n = port->read(buf.data(), c.size, c.limitMs, &code);
  const auto elapsed = msSince(start);
  // Joined before the checks, as the peer may still be writing after the read has ended: in
  // LongPauseEndsTheRead its second part comes later.
  peer.join();
  EXPECT_EQ(buf.substr(0, n), c.expected);
  EXPECT_EQ(code, c.code);
  EXPECT_EQ(port->lastCode(), c.code);
  EXPECT_GE(elapsed, c.minMs);
  EXPECT_LT(elapsed, 5000);  // does not hang
}

// Pauses of 50 and 150 ms are joined while 900 ms ends the read, so the quiet gap lies between the
// last two. In LimitAppliesOnlyToTheFirstByte "cd" arrives at about 250 ms, past the limit of 200,
// and is still read. The unlimited case expects 1100 ms for a byte sent after 1200, because the
// clock starts slightly after the peer.
INSTANTIATE_TEST_SUITE_P(
    Rules, TimedRead,
    ::testing::Values(
        ReadCase{"NothingArrivesTimesOut", {}, 10, 300, "", TWN::RC_TIMEOUT, 300},
        ReadCase{"PartialReplyEndsAfterQuietGap", {{0, "abcd"}}, 10, 3000, "abcd", TWN::RC_SUCCESS, 0},
        ReadCase{"CompleteCountEndsAtOnce", {{0, "abcdef"}}, 6, 3000, "abcdef", TWN::RC_SUCCESS, 0},
        ReadCase{"ShortPauseIsJoined", {{0, "abc"}, {50, "def"}}, 10, 1000, "abcdef", TWN::RC_SUCCESS, 0},
        ReadCase{"LongPauseEndsTheRead", {{0, "abc"}, {900, "def"}}, 10, 1000, "abc", TWN::RC_SUCCESS, 0},
        ReadCase{"LimitAppliesOnlyToTheFirstByte", {{100, "ab"}, {150, "cd"}}, 4, 200, "abcd", TWN::RC_SUCCESS, 0},
        ReadCase{"ZeroLimitWaitsForTheFirstByte", {{1200, "late"}}, 4, 0, "late", TWN::RC_SUCCESS, 1100},
        ReadCase{"ZeroSizeReadsNothing", {}, 0, 100, "", TWN::RC_SUCCESS, 0}),
    [](const auto& p) { return p.param.name; });

TEST_F(SerialPortOnPty, WriteToASlowReaderDeliversEveryByteInOrder) {
  auto port = linkPort();
  // Far more than a pseudo-terminal buffers, so the write has to wait for the reader again and
  // again and carry on where it stopped.
  std::string data(64 * 1024, '\0');
  // Each block of 256 bytes holds every byte value and starts one higher than the block before:
  // index 0 gives 0, index 256 gives 1793, which is 1 as a byte. A lost or swapped block therefore
  // shows.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 256);
  std::string received;
  std::thread reader([&] {
    while (received.size() < data.size()) {
      std::this_thread::sleep_for(1ms);
      const std::string part = peerRead(std::min<std::size_t>(512, data.size() - received.size()), 2s);
      // Two seconds without a byte end the loop, so the join below returns even if the write falls
      // short.
      if (part.empty()) break;
      received += part;
    }
  });
  RCode code = TWN::RC_TIMEOUT;
  EXPECT_EQ(port->write(data.data(), static_cast<unsigned>(data.size()), &code), data.size());
  EXPECT_EQ(code, TWN::RC_SUCCESS);
  reader.join();
  EXPECT_EQ(received, data);
}

TEST_F(SerialPortOnPty, FlushDiscardsTheChosenQueues) {
  auto port = linkPort();
  char buf[8];
  RCode code;
  peerWrite("stale");
  // Gives the bytes time to reach the slave's input queue; a flush before that would find nothing
  // to discard.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(port->flush(TWN::DirectionIndicator(0)), TWN::RC_SUCCESS);
  // Takes one of the five bytes and leaves four queued for the next flush to discard.
  EXPECT_EQ(port->read(buf, 1, 200, &code), 1u);  // nothing was discarded
  EXPECT_EQ(port->flush(TWN::DIR_INPUT), TWN::RC_SUCCESS);
  EXPECT_EQ(port->read(buf, sizeof buf, 200, &code), 0u);
  EXPECT_EQ(code, TWN::RC_TIMEOUT);
  peerWrite("more");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(port->flush(TWN::DIR_BOTH), TWN::RC_SUCCESS);
  EXPECT_EQ(port->read(buf, sizeof buf, 200, &code), 0u);
  EXPECT_EQ(code, TWN::RC_TIMEOUT);
}

// When the peer closes its end the line hangs up: reads see no byte, writes and flushes fail.
TEST_F(SerialPortOnPty, PeerClosingHangsUpTheLine) {
  auto port = linkPort();
  pty.close();
  char buf[4];
  RCode code;
  EXPECT_EQ(port->write("x", 1, &code), 0u);
  EXPECT_EQ(code, TWN::RC_SYSTEM_ERROR);
  // A hung-up terminal reads as end of file, which the port reports like silence. Only the write,
  // the flush and the attribute calls tell the two apart.
  EXPECT_EQ(port->read(buf, sizeof buf, 200, &code), 0u);
  EXPECT_EQ(code, TWN::RC_TIMEOUT);
  EXPECT_EQ(port->flush(TWN::DIR_INPUT), TWN::RC_SYSTEM_ERROR);
  EXPECT_EQ(port->getBaudRate(&code), TWN::BaudRate(-1));
  EXPECT_EQ(code, TWN::RC_SYSTEM_ERROR);
  // The port does not close itself on a hang-up; it keeps its descriptor until close is called.
  EXPECT_TRUE(port->isOpen());
  EXPECT_EQ(port->close(), TWN::RC_SUCCESS);
}

}  // namespace
