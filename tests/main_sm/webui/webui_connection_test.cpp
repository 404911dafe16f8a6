// The socket and its connections: access rights and peers, what may already sit at the
// path, clients that stay silent, stop early or close before the reply, the worker's life
// cycle and running out of descriptors.
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "webui_fixture.hpp"

namespace webui_tests {
namespace {

using namespace Quelda::SM::WebUI;
using namespace std::chrono_literals;

Bytes const kAlarmDelay10 = Request(WEBUI_SET, WUI_ALARM_DELAY).i32(10);
Bytes const kAlarmDelayDone = {WEBUI_SET_REPLY, WUI_ALARM_DELAY, WEBUI_OK};

class Socket : public ServerFixture {};
class Clients : public ServerFixture {};
class LifeCycle : public ServerFixture {};

gid_t wwwData() {
  group* g = ::getgrnam("www-data");
  return g ? g->gr_gid : static_cast<gid_t>(-1);
}

TEST_F(Socket, BelongsToRootAndWwwDataWithMode0660) {
  if (wwwData() == static_cast<gid_t>(-1)) GTEST_SKIP() << "no group www-data on this machine";
  start();
  ASSERT_TRUE(server->isListening());
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, wwwData());
  EXPECT_TRUE(log.contains("WebUIServer is listening to connections"));
}

// --- peers -----------------------------------------------------------------------------------

enum class Peer { Root, NobodyInWwwData, Nobody, NobodyOverridingFileModes };

struct PeerCase {
  char const* name;
  Peer peer;
  int connectError;  // errno of the connect, 0 when it connects
  bool served;
  char const* log;
};

void PrintTo(PeerCase const& c, std::ostream* os) {
  *os << c.name;
}

// Becomes the peer in a forked child and asks for an alarm delay of 10 s; the parent reads
// the connect's errno and the reply through a pipe.
Exchange askAs(Peer peer, std::string const& path) {
  int channel[2];
  if (::pipe(channel) != 0) return {};
  pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    bool ok = true;
    if (peer != Peer::Root) {
      gid_t const www = wwwData();
      ok = ::prctl(PR_SET_KEEPCAPS, 1) == 0 &&
           (peer == Peer::NobodyInWwwData ? ::setgroups(1, &www) : ::setgroups(0, nullptr)) == 0 &&
           ::setgid(65534) == 0 && ::setuid(65534) == 0;
      if (ok && peer == Peer::NobodyOverridingFileModes) {
        // Still nobody, but past the socket file's mode: only the server's own check is left.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        data[0].permitted = data[0].effective = 1u << CAP_DAC_OVERRIDE;
        ok = ::syscall(SYS_capset, &header, data) == 0;
      }
    }
    Exchange e;
    if (ok) {
      e = ask(path, kAlarmDelay10);
    } else {
      e.error = -1;
    }
    ssize_t w = ::write(channel[1], &e.error, sizeof e.error);
    if (!e.reply.empty()) w = ::write(channel[1], e.reply.data(), e.reply.size());
    (void)w;
    ::_exit(0);
  }
  ::close(channel[1]);
  Exchange e;
  e.connected = ::read(channel[0], &e.error, sizeof e.error) == sizeof e.error && e.error == 0;
  std::uint8_t buffer[64];
  ssize_t n;
  while ((n = ::read(channel[0], buffer, sizeof buffer)) > 0)
    e.reply.insert(e.reply.end(), buffer, buffer + n);
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return e;
}

class Peers : public ServerFixture, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(Peers, OnlyRootAndWwwDataAreServed) {
  if (wwwData() == static_cast<gid_t>(-1)) GTEST_SKIP() << "no group www-data on this machine";
  PeerCase const& c = GetParam();
  start();
  Exchange e = askAs(c.peer, path);
  ASSERT_NE(e.error, -1) << "could not become the peer";
  EXPECT_EQ(e.error, c.connectError) << std::strerror(e.error);
  EXPECT_EQ(hex(e.reply), hex(c.served ? kAlarmDelayDone : Bytes{}));
  EXPECT_EQ(calls.calls(), c.served ? std::vector<std::string>{"setDelay(10)"} : std::vector<std::string>{});
  if (*c.log) {
    EXPECT_TRUE(log.waitForStart(c.log)) << c.log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Socket, Peers,
    ::testing::Values(PeerCase{"Root", Peer::Root, 0, true, ""},
                      PeerCase{"NobodyInWwwData", Peer::NobodyInWwwData, 0, true, ""},
                      // The socket file's mode turns it away.
                      PeerCase{"Nobody", Peer::Nobody, EACCES, false, ""},
                      // The server's check of the peer's credentials turns it away.
                      PeerCase{"NobodyOverridingFileModes", Peer::NobodyOverridingFileModes, 0, false,
                               "Refused WebUI connection from uid 65534, gid 65534"}),
    [](::testing::TestParamInfo<PeerCase> const& p) { return std::string(p.param.name); });

// --- what may already sit at the path ----------------------------------------------------

enum class Occupant { StaleSocketOfOurs, RegularFile, Symlink, SocketOfAnotherUser };

struct OccupantCase {
  char const* name;
  Occupant occupant;
  bool replaced;  // the server took the path
};

void PrintTo(OccupantCase const& c, std::ostream* os) {
  *os << c.name;
}

void bindAndLeave(std::string const& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

class Occupants : public ServerFixture, public ::testing::WithParamInterface<OccupantCase> {};

TEST_P(Occupants, OnlyAStaleSocketOfOursIsReplaced) {
  OccupantCase const& c = GetParam();
  switch (c.occupant) {
    case Occupant::StaleSocketOfOurs:
      bindAndLeave(path);
      break;
    case Occupant::RegularFile:
      std::ofstream(path) << "keep me";
      break;
    case Occupant::Symlink:
      std::ofstream("/tmp/elsewhere") << "keep me";
      ASSERT_EQ(::symlink("/tmp/elsewhere", path.c_str()), 0);
      break;
    case Occupant::SocketOfAnotherUser:
      bindAndLeave(path);
      ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
      break;
  }
  struct stat before {};
  ASSERT_EQ(::lstat(path.c_str(), &before), 0);

  start();
  EXPECT_EQ(server->isListening(), c.replaced);
  if (c.replaced) {
    EXPECT_EQ(hex(ask(path, kAlarmDelay10).reply), hex(kAlarmDelayDone));
  } else {
    EXPECT_TRUE(log.contains("Unable to delete stuck socket for WebUIServer"));
    EXPECT_TRUE(log.waitFor("WebUIServer sub-system is not listening on socket!"));
  }
  server->exit();
  server.reset();

  // The server removes only the socket it made.
  struct stat after {};
  if (c.replaced) {
    EXPECT_NE(::lstat(path.c_str(), &after), 0);
  } else {
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Path, Occupants,
    ::testing::Values(OccupantCase{"StaleSocketOfOurs", Occupant::StaleSocketOfOurs, true},
                      OccupantCase{"RegularFile", Occupant::RegularFile, false},
                      OccupantCase{"Symlink", Occupant::Symlink, false},
                      OccupantCase{"SocketOfAnotherUser", Occupant::SocketOfAnotherUser, false}),
    [](::testing::TestParamInfo<OccupantCase> const& p) { return std::string(p.param.name); });

// --- clients -------------------------------------------------------------------------------

// A client that connects and says nothing holds the server only until the receive time-out;
// the next client is served after it.
TEST_F(Clients, SilentClientIsDroppedAndTheNextOneServed) {
  start();
  int error = 0;
  int silent = connectTo(path, error);
  ASSERT_GE(silent, 0) << std::strerror(error);
  auto next = std::async(std::launch::async, [&] { return ask(path, kAlarmDelay10, true, 10s); });
  EXPECT_EQ(hex(next.get().reply), hex(kAlarmDelayDone));
  EXPECT_TRUE(log.contains("No request arrived from WebUI within 1000 ms."));
  std::uint8_t byte;
  EXPECT_EQ(::recv(silent, &byte, 1, 0), 0) << "the silent client is closed without a reply";
  ::close(silent);
}

// A client that sends part of a SET and waits gets the failure status once the time-out
// has passed; the missing bytes are never taken as zeros.
TEST_F(Clients, RequestCutShortWhileTheClientWaitsIsRefused) {
  start();
  Bytes const cut = Request(WEBUI_SET, WUI_ALARM_DELAY).i32(10).cut(3);
  Exchange e = ask(path, cut, /*halfClose=*/false, 10s);
  EXPECT_EQ(hex(e.reply), hex(Bytes{WEBUI_SET_REPLY, WUI_ALARM_DELAY, WEBUI_FAILED}));
  EXPECT_TRUE(calls.calls().empty());
  EXPECT_TRUE(log.contains("Request from WebUI incomplete after 1000 ms."));
}

// A client that closes before its reply: the send fails (logged) instead of raising
// SIGPIPE, which would end this test program, and the server goes on.
TEST_F(Clients, ClientThatClosesBeforeTheReplyDoesNotStopTheServer) {
  services->snapDuration = 200ms;
  start();
  int error = 0;
  int fd = connectTo(path, error);
  ASSERT_GE(fd, 0) << std::strerror(error);
  std::uint8_t const snap[] = {WEBUI_SET, WUI_SNAPSHOT};
  ASSERT_EQ(::send(fd, snap, sizeof snap, MSG_NOSIGNAL), 2);
  ::close(fd);
  EXPECT_TRUE(log.waitFor("Error (32) while sending response to WebUI."));
  EXPECT_EQ(hex(ask(path, kAlarmDelay10).reply), hex(kAlarmDelayDone));
}

// --- life cycle ----------------------------------------------------------------------------

TEST_F(LifeCycle, ServesAgainAfterEveryExitAndEntry) {
  start();
  for (int cycle = 0; cycle < 3; ++cycle) {
    EXPECT_EQ(hex(ask(path, kAlarmDelay10).reply), hex(kAlarmDelayDone)) << "cycle " << cycle;
    server->exit();
    server->entry();
  }
  EXPECT_EQ(calls.calls().size(), 3u);
}

// Leaving the state while a request is served waits for that request only; the worker holds
// no lock that exit() needs.
TEST_F(LifeCycle, ExitDuringASlowRequestReturnsOnceItIsServed) {
  services->snapDuration = 300ms;
  start();
  auto client = std::async(std::launch::async, [&] { return ask(path, Request(WEBUI_SET, WUI_SNAPSHOT)); });
  ASSERT_TRUE(log.waitFor("Received request for a snapshot."));
  auto leaving = std::async(std::launch::async, [&] { server->exit(); });
  ASSERT_EQ(leaving.wait_for(10s), std::future_status::ready) << "exit() hangs";
  EXPECT_EQ(hex(client.get().reply), hex(Bytes{WEBUI_SET_REPLY, WUI_SNAPSHOT, WEBUI_OK}));
  EXPECT_TRUE(log.contains("WebUIServer sub-system stopped!"));
}

// The state as a region of the main machine: entered by activate(), left by deactivate().
class WebUIRegion : public TARN::IStateMachine {
public:
  explicit WebUIRegion(std::shared_ptr<WebUIServer> server) { states["Root"] = std::move(server); }
  std::weak_ptr<TARN::State> getRootState() override { return states["Root"]; }
};

TEST_F(LifeCycle, RunsWhileItsRegionIsActive) {
  start();
  server->exit();
  host.adopt("WebUIServer", std::make_shared<WebUIRegion>(server));
  host.activate();
  EXPECT_EQ(hex(ask(path, kAlarmDelay10).reply), hex(kAlarmDelayDone));
  host.deactivate();
  EXPECT_TRUE(log.contains("WebUIServer sub-system stopped!"));
  server.reset();
}

// Out of descriptors while accepting: the critical error fires and the worker ends.
TEST_F(LifeCycle, RunningOutOfDescriptorsRaisesTheCriticalError) {
#ifdef __SANITIZE_ADDRESS__
  // The address build carries UBSan, whose type checks need descriptors of their own.
  GTEST_SKIP() << "UBSan's checks cannot run with the descriptor table full";
#endif
  start();
  int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 128;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::dup(client)) >= 0;) filler.push_back(fd);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  bool const fired = host.journal().waitFor("criticalErrorEvent", 1, 5s);

  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ::close(client);
  EXPECT_TRUE(fired);
  EXPECT_TRUE(log.waitFor("Error (24) while attempting to accept incoming connection."));
}

}  // namespace
}  // namespace webui_tests

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new webui_tests::PrivateTmp);
  return RUN_ALL_TESTS();
}
