// The thermal-core simulator: protocol answers on its pty, misbehaviour options, life cycle,
// frame log, and the program as the demo runs it.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrel/drs_com.h"
#include "loguru.hpp"
#include "thermal_core_sim/thermal_core.h"
#include "twine/serial_port.h"

namespace {

using namespace std::chrono_literals;
using sim::Bytes;

// A bare client on the slave: writes raw bytes and reads what comes back.
class RawClient {
public:
  // The line is opened raw at 57600 baud with 8 data bits, no parity and one stop bit. A failed
  // open shows through ok(), which SetUp asserts before a test sends anything.
  explicit RawClient(const std::string& path)
      : port_(path, std::ios_base::in | std::ios_base::out, TWN::BAUD_57600, TWN::CHAR_SIZE_8, TWN::FLOW_NONE,
              TWN::PARITY_NONE, TWN::STOP_BITS_1, 0, 1) {}
  bool ok() { return port_.lastCode() == TWN::RC_SUCCESS && port_.isOpen(); }
  void send(const Bytes& b) { port_.write(reinterpret_cast<const char*>(b.data()), static_cast<unsigned>(b.size())); }
  // Everything that arrives until the line is quiet (or nothing within `limitMs`).
  Bytes receive(unsigned limitMs = 500) {
    // One call returns at most 1024 bytes. The longest reply expected here is two acknowledgements
    // of 6 bytes each.
    char buf[1024];
    const unsigned n = port_.read(buf, sizeof buf, limitMs);
    return Bytes(buf, buf + n);
  }

private:
  TWN::SerialPort port_;
};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The second parameter names the command being answered, so a test can tell which command an
// acknowledgement belongs to.
Bytes ack(std::uint8_t id) { return sim::makeFrame(sim::rsp::kAck, {0, id}); }

// Each test gets its own running core and one raw client on its line, so shutter state, stored
// values and pending misbehaviours don't carry over between tests.
class ThermalCore : public ::testing::Test {
protected:
  void SetUp() override {
    loguru::g_stderr_verbosity = loguru::Verbosity_OFF;
    ASSERT_TRUE(core.start()) << core.error();
    client = std::make_unique<RawClient>(core.slavePath());
    ASSERT_TRUE(client->ok());
  }
  // Declared before the client, so it is destroyed after it: members go in reverse order.
  sim::ThermalCoreSimulator core;
  std::unique_ptr<RawClient> client;
};

// A frame is 0x01, the id, the parameter count, the parameters and a checksum that brings the byte
// sum to 0 modulo 256. For the first one 01 + 81 + 02 + 00 + 01 = 0x85, and 0x100 - 0x85 = 0x7b.
TEST_F(ThermalCore, FrameChecksumMakesEveryByteSumToZero) {
  EXPECT_EQ(sim::makeFrame(0x81, {0, 1}), (Bytes{0x01, 0x81, 0x02, 0x00, 0x01, 0x7b}));
  EXPECT_EQ(ack(0x81), (Bytes{0x01, 0x02, 0x02, 0x00, 0x81, 0x7a}));
}

// Each row breaks one thing. The row with four parameters has a valid checksum, so the count alone
// is wrong, and the noise holds no 0x01 that could pass for a start byte.
TEST_F(ThermalCore, AnswersMalformedCommandsAsACoreWould) {
  struct {
    const char* name;
    Bytes command;
    Bytes reply;
  } cases[] = {
      {"unknown command: NAK", sim::makeFrame(0x99, {}), sim::makeFrame(sim::rsp::kNak, {0, 0x99})},
      {"bad checksum: NAK", {0x01, 0x81, 0x02, 0x00, 0x01, 0x00}, sim::makeFrame(sim::rsp::kNak, {0, 0x81})},
      {"wrong parameter count: ERR", sim::makeFrame(0x81, {0, 1, 2, 3}), sim::makeFrame(sim::rsp::kErr, {0, 0x81})},
      {"noise before the frame is skipped", cat({{0xff, 0x13, 0x00}, sim::makeFrame(0x81, {0, 1})}), ack(0x81)},
  };
  for (const auto& c : cases) {
    client->send(c.command);
    EXPECT_EQ(client->receive(), c.reply) << c.name;
  }
  // The command behind the noise is a valid one with parameter 1, which closes the shutter.
  EXPECT_TRUE(core.state().shutterClosed);
  // Every complete frame is logged as it came, the bad checksum included.
  const auto frames = core.receivedFrames();
  // One frame per row: the three noise bytes add no entry of their own.
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[1], (Bytes{0x01, 0x81, 0x02, 0x00, 0x01, 0x00}));
}

TEST_F(ThermalCore, ReassemblesACommandSentInPieces) {
  // The parameters are two big-endian words, address 0x0010 and value 0xbeef. With start byte, id,
  // count and checksum the frame has 8 bytes, sent 20 ms apart, so the core has to keep a partial
  // frame for about 160 ms.
  const Bytes cmd = sim::makeFrame(0xB0, {0x00, 0x10, 0xbe, 0xef});
  for (std::size_t i = 0; i < cmd.size(); ++i) {
    client->send({cmd[i]});
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(client->receive(), ack(0xB0));
  EXPECT_EQ(core.state().nonVolatile.at(0x10), 0xbeef);
}

TEST_F(ThermalCore, LogsEveryReceivedFrame) {
  struct Lines {
    // Loguru runs a callback on the thread that logs, which need not be the test's thread.
    std::mutex mutex;
    std::vector<std::string> text;
  } lines;
  loguru::add_callback(
      "frames",
      [](void* user, const loguru::Message& m) {
        auto* l = static_cast<Lines*>(user);
        std::lock_guard<std::mutex> lock(l->mutex);
        l->text.emplace_back(m.message);
      },
      &lines, loguru::Verbosity_INFO);
  client->send(sim::makeFrame(0x81, {0, 1}));
  // Waiting for the reply gives the core time to handle and log the frame before the callback is
  // removed.
  EXPECT_EQ(client->receive(), ack(0x81));
  // Loguru keeps a raw pointer to the local lines, so the callback must go before they do. It is
  // removed before the mutex is taken because the callback takes that mutex while loguru holds its
  // own lock; the opposite order could deadlock.
  loguru::remove_callback("frames");
  std::lock_guard<std::mutex> lock(lines.mutex);
  EXPECT_NE(std::find(lines.text.begin(), lines.text.end(), "thermal core: received 01 81 02 00 01 7b"),
            lines.text.end());
}

TEST_F(ThermalCore, MisbehavioursApplyToMatchingCommandsAsOftenAsAsked) {
  sim::Misbehaviour nakShutter{sim::Fault::Nak};
  nakShutter.commandId = 0x81;
  // Two refusals, then the misbehaviour is used up and the third shutter command is acknowledged.
  nakShutter.count = 2;
  core.misbehave(nakShutter);
  const Bytes shutter = sim::makeFrame(0x81, {0, 1});
  const Bytes gain = sim::makeFrame(0x32, {0, 5});
  // Sent first to show that a command with another id doesn't use up one of the two refusals.
  client->send(gain);
  EXPECT_EQ(client->receive(), ack(0x32));  // another command is left alone
  for (int i = 0; i < 2; ++i) {
    client->send(shutter);
    EXPECT_EQ(client->receive(), sim::makeFrame(sim::rsp::kNak, {0, 0x81}));
  }
  client->send(shutter);
  EXPECT_EQ(client->receive(), ack(0x81));

  sim::Misbehaviour always{sim::Fault::AckOtherId};
  // A count of 0 means no limit. With no command id set it also applies to the gain command, and
  // the acknowledgement names the id plus one: 0x33 for 0x32.
  always.count = 0;
  core.misbehave(always);
  for (int i = 0; i < 3; ++i) {
    client->send(gain);
    EXPECT_EQ(client->receive(), ack(0x33));
  }
  core.clearMisbehaviours();
  client->send(gain);
  EXPECT_EQ(client->receive(), ack(0x32));
}

// A core answers in order: the reply to a later command never overtakes a late one.
TEST_F(ThermalCore, LateReplyKeepsItsPlace) {
  sim::Misbehaviour late{sim::Fault::Late};
  late.delayMs = 400;
  core.misbehave(late);
  client->send(sim::makeFrame(0x81, {0, 1}));
  client->send(sim::makeFrame(0x32, {0, 5}));
  // The limit of 1500 ms leaves room for the 400 ms delay. Both replies are compared as one byte
  // sequence, so a swapped order fails as well as a missing reply.
  EXPECT_EQ(client->receive(1500), cat({ack(0x81), ack(0x32)}));
}

TEST_F(ThermalCore, ServesTheNextClientAfterOneCloses) {
  // Two open clients on one line would compete for the same reply bytes, so the fixture's client
  // goes first.
  client.reset();
  for (int round = 0; round < 3; ++round) {
    drsCom link(core.slavePath());
    ASSERT_TRUE(link.connected);
    // Rounds 0, 1 and 2 close, open and close the shutter, so it ends closed. The state belongs to
    // the core and outlives each client.
    EXPECT_EQ(link.shutterSet(round % 2 == 0), 0) << round;
  }
  EXPECT_TRUE(core.state().shutterClosed);
}

TEST(ThermalCoreLifeCycle, StartStopCyclesRemoveTheirLinks) {
  loguru::g_stderr_verbosity = loguru::Verbosity_OFF;
  // The process id keeps test processes that run at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("tcsim-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto linkPath = (dir / "ttyTHS2").string();
  for (int i = 0; i < 3; ++i) {
    sim::ThermalCoreSimulator core;
    ASSERT_TRUE(core.start()) << core.error();
    ASSERT_TRUE(core.link(linkPath)) << core.error();
    drsCom link(linkPath);
    EXPECT_TRUE(link.connected);
    EXPECT_EQ(link.tcompSet(false), 0);
    core.stop();
    // symlink_status looks at the link itself. Following it would report a dangling link as absent
    // and hide one left behind.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(linkPath)));
    // The client is still open when the core stops, and its next command returns 3, unlike the 2
    // it gives for a missing reply.
    EXPECT_EQ(link.tcompSet(true), 3);  // the line hung up
  }
  // A link never replaces a file that is not a link.
  std::ofstream(dir / "file") << "keep";
  sim::ThermalCoreSimulator core;
  EXPECT_FALSE(core.link((dir / "file").string()));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "file"));
  std::filesystem::remove_all(dir);
}

// --- misbehaviour options ------------------------------------------------------------------

TEST(MisbehaviourText, ParsesKindsAndKeys) {
  sim::Misbehaviour m;
  std::string error;
  // Commas separate the keys, and numbers may be hexadecimal, as in cmd=0x81, or decimal.
  ASSERT_TRUE(sim::parseMisbehaviour("split,chunk=3,gap=250,cmd=0x81,count=0", m, error)) << error;
  EXPECT_EQ(m.fault, sim::Fault::Split);
  EXPECT_EQ(m.chunkBytes, 3u);
  EXPECT_EQ(m.gapMs, 250u);
  EXPECT_EQ(m.commandId, 0x81);
  EXPECT_EQ(m.count, 0u);
  ASSERT_TRUE(sim::parseMisbehaviour("errtext,text=lens cap on", m, error)) << error;
  EXPECT_EQ(m.fault, sim::Fault::ErrText);
  EXPECT_EQ(m.text, "lens cap on");
  for (const char* kind : {"nak", "err", "errtext", "ackid", "length", "replyid", "checksum", "startbyte", "corrupt",
                           "silence", "missingack", "late", "split", "truncate"}) {
    // Each name must survive the round trip through parser and faultName, so a fault added to one
    // table but not the other shows up once it is listed here.
    ASSERT_TRUE(sim::parseMisbehaviour(kind, m, error)) << kind;
    EXPECT_EQ(sim::faultName(m.fault), kind);
  }
}

TEST(MisbehaviourText, RefusesWhatItDoesNotKnow) {
  // Among the refused texts are a key without a value, an id of 0x100 that doesn't fit one byte, a
  // negative delay and a number with trailing characters.
  for (const char* fault : {"", "explode", "nak,cmd", "nak,cmd=0x100", "late,delay=-5", "late,delay=abc",
                           "nak,colour=red", "split,gap=1x"}) {
    sim::Misbehaviour m;
    // A marker value: a refused text must leave the caller's object as it was, even when the fault
    // name before the bad key was valid.
    m.delayMs = 7;
    std::string error;
    EXPECT_FALSE(sim::parseMisbehaviour(fault, m, error)) << fault;
    EXPECT_FALSE(error.empty()) << fault;
    EXPECT_EQ(m.delayMs, 7u) << fault;
  }
}

// --- the program ----------------------------------------------------------------------------

// The simulator program with pipes to its standard input and output.
class Program {
public:
  // After the fork each side closes the pipe ends that belong to the other. If the parent kept the
  // child's write end, line() would block instead of seeing end of file once the child is gone.
  explicit Program(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<char*> argv{const_cast<char*>(THERMAL_CORE_SIM_PROGRAM)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      // execv finds the end of the arguments by this null pointer.
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The streams take over the descriptors, so fclose in the destructor closes the pipes too.
    toChild_ = ::fdopen(in[1], "w");
    fromChild_ = ::fdopen(out[0], "r");
  }
  // A test that leaves early on a failed assertion still ends its child here. After wait() the
  // kill is skipped, since the process id may already belong to another process.
  ~Program() {
    if (toChild_ != nullptr) std::fclose(toChild_);
    if (fromChild_ != nullptr) std::fclose(fromChild_);
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Blocks until a line arrives. An empty string stands for end of file as well as for a blank
  // line, and a line over 511 characters comes back in pieces.
  std::string line() {
    char buf[512];
    if (std::fgets(buf, sizeof buf, fromChild_) == nullptr) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  void say(const std::string& text) {
    std::fputs((text + "\n").c_str(), toChild_);
    // A stream on a pipe is fully buffered. Without the flush the command would stay in this
    // process and a following line() would wait forever.
    std::fflush(toChild_);
  }
  // Blocks until the child ends. The result is its exit code, 127 if the program could not be
  // executed, or -1 if a signal ended it.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

private:
  // Stays -1 if a pipe or the fork fails. The destructor tests for a positive value because
  // kill(-1) would signal every process it may reach.
  pid_t pid_ = -1;
  bool exited_ = false;
  FILE* toChild_ = nullptr;
  FILE* fromChild_ = nullptr;
};

TEST(ThermalCoreProgram, ServesALinkAndTakesControlLines) {
  const auto dir = std::filesystem::temp_directory_path() / ("tcsim-cli-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto linkPath = (dir / "ttyTHS2").string();
  Program program({"--pty-link", linkPath, "--nv", "0x10=0x1234", "--fault", "nak,cmd=0x27", "-vOFF"});
  // Reading both start-up lines also orders the test: the link has been announced before the
  // client opens it.
  EXPECT_EQ(program.line().rfind("pty: /dev/pts/", 0), 0u);
  EXPECT_EQ(program.line(), "link: " + linkPath);

  drsCom link(linkPath);
  ASSERT_TRUE(link.connected);
  unsigned short value = 0;
  EXPECT_EQ(link.getNonVolatileParam(0x10, value), 0);
  EXPECT_EQ(value, 0x1234);
  ::testing::internal::CaptureStderr();
  // The refusal set up on the command line for 0x27 reaches the caller as 7, while the shutter
  // command after it, with another id, succeeds.
  EXPECT_EQ(link.fieldCalibration(drsCom::FIELD_CALIB_SHUTTER), 7);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(link.shutterSet(true), 0);

  program.say("state");
  const std::string state = program.line();
  EXPECT_NE(state.find("shutter=closed"), std::string::npos) << state;
  // The state line is decimal: 0x10 is 16 and 0x1234 is 4096 + 512 + 48 + 4 = 4660.
  EXPECT_NE(state.find("nv[16]=4660"), std::string::npos) << state;
  program.say("fault silence,cmd=0x81");
  EXPECT_EQ(program.line(), "ok");
  program.say("fault bogus");
  EXPECT_EQ(program.line().rfind("error: ", 0), 0u);
  // The refused control line left the earlier silence in force, so no reply comes and the client
  // returns 2.
  EXPECT_EQ(link.shutterSet(false), 2);
  program.say("frames");
  // The first logged frame is the read of address 0x10 from above. Its first five bytes sum to
  // 0xc8, which gives the checksum 0x38.
  EXPECT_EQ(program.line(), "01 b5 02 00 10 38");

  program.say("quit");
  EXPECT_EQ(program.wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(linkPath)));
  std::filesystem::remove_all(dir);
}

// A control line's misbehaviour keeps its whole text, blanks included.
TEST(ThermalCoreProgram, FaultLineCarriesATextWithBlanks) {
  Program program({"-vOFF"});
  const std::string pty = program.line();
  // Asserted because substr(5) throws on a string shorter than the prefix.
  ASSERT_EQ(pty.rfind("pty: ", 0), 0u);
  drsCom link(pty.substr(5));
  ASSERT_TRUE(link.connected);
  program.say("fault errtext,text=lens cap on");
  EXPECT_EQ(program.line(), "ok");
  ::testing::internal::CaptureStderr();
  // An error reply carrying text returns 8, apart from the 7 of a plain refusal, and the text is
  // printed unchanged.
  EXPECT_EQ(link.shutterSet(true), 8);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ERROR - ERR String response received: lens cap on\n");
  program.say("quit");
  EXPECT_EQ(program.wait(), 0);
}

TEST(ThermalCoreProgram, RefusesABadOption) {
  Program program({"--fault", "explode"});
  // A bad fault on the command line ends the program with 2, whereas a bad control line is
  // answered with an error and the program runs on.
  EXPECT_EQ(program.wait(), 2);
}

}  // namespace
