// The Web-UI server state: the socket with its access rights, and the worker that accepts
// one connection at a time, reads one whole request, serves it and replies.
#include "quelda/main_sm/webui/WebUIServer.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "loguru.hpp"

#ifndef SO_PEERGROUPS
// Headers that predate this option leave it undefined. The guard keeps a header's own value
// whenever there is one.
#define SO_PEERGROUPS 59
#endif

namespace Quelda::SM::QueldaSMStates {

namespace {

// Closes a connection however serving it ends.
class Connection {
public:
  explicit Connection(int fd) : _fd(fd) {}
  ~Connection() { ::close(_fd); }
  // A copy would close the same descriptor twice, and by the second close that number could
  // already belong to another open file.
  Connection(Connection const&) = delete;
  Connection& operator=(Connection const&) = delete;
  int fd() const { return _fd; }

private:
  int _fd;
};

// Looks up a group by name. ERANGE means the entry did not fit, so the buffer doubles (4096, then
// 8192) and the lookup repeats. An unknown name and any other error both leave `found` null; the
// result is then false and `gid` is untouched.
bool groupId(char const* name, gid_t& gid) {
  std::vector<char> buffer(4096);
  group entry{};
  group* found = nullptr;
  while (::getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (!found) return false;
  gid = found->gr_gid;
  return true;
}

// Rounds down to whole milliseconds and turns a negative duration into 0, because poll() takes a
// negative timeout as "wait forever".
int pollMs(std::chrono::steady_clock::duration d) {
  auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::max<long long>(0, ms));
}

}  // namespace

// The targets are matched to WebUITargets by position. Several neighbours share a type, such as
// the two IRotVis180 and the two IFrameRate pointers, so swapping them would still compile.
WebUIServer::WebUIServer(
    PassKey<QueldaSM>, std::weak_ptr<SensorData> sensorData, std::weak_ptr<SoMSensorData> somSensorData,
    std::weak_ptr<DataEx::IInhibitionROI> inhibitionROI, std::weak_ptr<DataEx::IRange> range,
    std::weak_ptr<DataEx::IRotVis180> irRotVis, std::weak_ptr<DataEx::IRotVis180> visRotVis,
    std::weak_ptr<DataEx::IAlarmDelay> alarmDelay, std::weak_ptr<DataEx::IFrameRate> irFrameRate,
    std::weak_ptr<DataEx::IFrameRate> visFrameRate, std::weak_ptr<DataEx::IHSThresh> hsThresh,
    std::weak_ptr<DataEx::ILayersEnable> layersEnable, std::weak_ptr<DataEx::IInhibitionTest> inhibitionTest,
    std::weak_ptr<DataEx::IEmissionsAcc> emissionsAcc, std::weak_ptr<DataEx::IRawRecorder> rawRecorder,
    std::weak_ptr<DataEx::IMovementMask> movementMask, std::weak_ptr<DataEx::ISnapshot> snapshot,
    std::weak_ptr<DataEx::IToggleIR> toggleIR, std::weak_ptr<DataEx::IWarmupOverride> warmupOverride,
    std::weak_ptr<DataEx::IFATrigger> faTrigger, std::weak_ptr<DataEx::IHSMask> hsMask,
    std::weak_ptr<DataEx::ISafetyParams> safetyParams, std::weak_ptr<DataEx::IWSOverride> wsOverride,
    std::string sensorsCalibPath, std::weak_ptr<tq52pSocCom> board,
    std::weak_ptr<TARN::Event> criticalErrorEvent)
    : _handler(WebUITargets{std::move(sensorData),   std::move(somSensorData),    std::move(inhibitionROI),
                            std::move(range),        std::move(irRotVis),         std::move(visRotVis),
                            std::move(alarmDelay),   std::move(irFrameRate),      std::move(visFrameRate),
                            std::move(hsThresh),     std::move(layersEnable),     std::move(inhibitionTest),
                            std::move(emissionsAcc), std::move(rawRecorder),      std::move(movementMask),
                            std::move(snapshot),     std::move(toggleIR),         std::move(warmupOverride),
                            std::move(faTrigger),    std::move(hsMask),           std::move(safetyParams),
                            std::move(wsOverride),   std::move(sensorsCalibPath), std::move(board)}),
      _criticalErrorEvent(std::move(criticalErrorEvent)) {
  // A failure in here does not stop construction: it is logged, `_listening` keeps its value, and
  // work() checks that before it serves.
  openSocket();
}

WebUIServer::~WebUIServer() {
  // A state left without exit() (a machine torn down early) must not leave its worker behind.
  _run = false;
  // The worker polls and accepts on `_socket`, so it has to be finished before the descriptor is
  // closed.
  if (_worker.joinable()) _worker.join();
  if (_socket >= 0) ::close(_socket);
  // Only a socket this server made is removed: whatever else sits at the path is not ours.
  if (_bound) ::unlink(kSocketPath);
}

void WebUIServer::openSocket() {
  char const* path = kSocketPath;
  struct stat st {};
  // lstat() looks at a symbolic link itself, where stat() would report on its target and hide the
  // link from the check below.
  if (::lstat(path, &st) == 0) {
    // Only a stale socket of this user goes; a file, a link or another user's socket could
    // be someone's attempt to take the name, and is left alone.
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
      LOG_F(ERROR, "%s exists and is not a socket of this user; it is left in place.", path);
      LOG_F(ERROR, "Unable to delete stuck socket for WebUIServer");
      return;
    }
    // bind() fails on a path that already exists, even when no process uses the old socket any
    // more.
    if (::unlink(path) != 0) {
      LOG_F(ERROR, "Unable to delete stuck socket for WebUIServer");
      return;
    }
  }

  // Non-blocking, so that accept4() returns at once if the client that woke poll() has already
  // gone.
  _socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (_socket < 0) {
    LOG_F(ERROR, "Unable to open server socket for WebUIServer");
    return;
  }

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The strict comparison leaves room for the terminating null that the copy below includes.
  static_assert(std::char_traits<char>::length(kSocketPath) < sizeof address.sun_path, "the path fits");
  std::memcpy(address.sun_path, path, std::strlen(path) + 1);
  if (::bind(_socket, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
    LOG_F(ERROR, "Unable to assign name to server socket for WebUIServer");
    return;
  }
  // Set right after bind() so that the destructor removes the path even when one of the later
  // steps fails.
  _bound = true;

  // Until its group and mode are set, peers that reach the socket are still turned away by
  // the check of every connection's credentials.
  if (!groupId(kGroup, _group) || ::lchown(path, static_cast<uid_t>(-1), _group) != 0) {
    LOG_F(ERROR, "Unable to change group ownership of socket for WebUIServer");
    return;
  }
  // The mode follows the change of group, so its group bits never apply to the group the socket
  // was created with.
  if (::chmod(path, kSocketMode) != 0) {
    LOG_F(ERROR, "Unable to set access mode of socket for WebUIServer");
    return;
  }
  // Listening comes last because clients cannot connect before it. The zero backlog asks for the
  // shortest queue, in keeping with a worker that serves one connection at a time.
  if (::listen(_socket, 0) != 0) {
    LOG_F(ERROR, "Failed to start listening on socket for WebUIServer");
    return;
  }
  _listening = true;
  LOG_F(INFO, "WebUIServer is listening to connections");
}

void WebUIServer::entry() {
  VLOG_F(9, "WebUIServer sub-system started!");
  std::lock_guard<std::mutex> lock(_mutex);
  // A worker that has returned by itself is still joinable, so a new one starts only after exit()
  // has joined it.
  if (_worker.joinable()) return;
  // Must be set before the thread starts, or work() could see false and leave at once.
  _run = true;
  _worker = std::thread([this] { work(); });
}

// Waits for the worker with the mutex held, so a concurrent entry() cannot start a second one
// meanwhile. The socket stays open for the next entry(). Calling this from the worker thread
// itself would make it wait for itself.
void WebUIServer::exit() {
  std::lock_guard<std::mutex> lock(_mutex);
  _run = false;
  if (_worker.joinable()) _worker.join();
  VLOG_F(9, "WebUIServer sub-system stopped!");
}

void WebUIServer::work() {
  loguru::set_thread_name("WebUIServer sub-system");
  if (!_listening) {
    LOG_F(ERROR, "WebUIServer sub-system is not listening on socket!");
    return;
  }
  while (_run) {
    pollfd waiting{_socket, POLLIN, 0};
    // The timeout bounds how long a cleared `_run` can go unnoticed while no client connects.
    int const ready = ::poll(&waiting, 1, static_cast<int>(kPollPeriod.count()));
    if (ready < 0) {
      if (errno != EINTR) LOG_F(ERROR, "Error (%d) while awaiting for connections.", errno);
      continue;
    }
    if (ready == 0) continue;

    // On Linux the accepted socket does not inherit the non-blocking mode: reads below ask for it
    // per call, while sends may block up to their time limit.
    int const connection = ::accept4(_socket, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      int const error = errno;
      // The client may have gone between the wake-up and the accept: nothing to serve.
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) continue;
      LOG_F(ERROR, "Error (%d) while attempting to accept incoming connection.", error);
      // With no descriptors left, the waiting connection stays queued and poll() would report it
      // again immediately. The worker raises the critical error, if its event still exists, and
      // ends instead of spinning.
      if (error == EMFILE) {
        if (auto event = _criticalErrorEvent.lock()) event->fire();
        return;
      }
      continue;
    }
    serveConnection(connection);
  }
}

bool WebUIServer::peerAllowed(int connection) const {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    LOG_F(WARNING, "Unable to identify WebUI peer (error %d); connection refused.", errno);
    return false;
  }
  // `_group` is valid here: connections are served only when `_listening` is set, which requires
  // the group lookup to have succeeded.
  if (peer.uid == 0 || peer.gid == _group) return true;
  // The peer's supplementary groups, starting with room for 64. If it has 100, the kernel answers
  // ERANGE and sets `size` to 400 bytes, so the vector grows to 100 entries and the call repeats.
  std::vector<gid_t> groups(64);
  for (;;) {
    socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
      // Drops the unused entries, whose zeros would otherwise count as membership of group 0.
      groups.resize(size / sizeof(gid_t));
      break;
    }
    // Retrying helps only if the kernel asked for more room than it was given. Any other failure
    // leaves the list empty, which refuses the peer.
    if (errno != ERANGE || size <= groups.size() * sizeof(gid_t)) {
      groups.clear();
      break;
    }
    groups.resize(size / sizeof(gid_t));
  }
  if (std::find(groups.begin(), groups.end(), _group) != groups.end()) return true;
  LOG_F(WARNING, "Refused WebUI connection from uid %u, gid %u (pid %d): neither root nor in group %s.",
        static_cast<unsigned>(peer.uid), static_cast<unsigned>(peer.gid), static_cast<int>(peer.pid), kGroup);
  return false;
}

void WebUIServer::serveConnection(int fd) {
  Connection connection(fd);
  if (!peerAllowed(fd)) return;

  // A client that stops reading cannot hold the worker either.
  timeval sendLimit{static_cast<time_t>(kReceiveTimeout.count() / 1000),
                    static_cast<suseconds_t>((kReceiveTimeout.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);

  // Gather the whole request within the time limit, checking the run flag meanwhile.
  std::uint8_t request[WebUI::kMaxRequestSize] = {};
  std::size_t got = 0;
  bool ended = false;  // the client closed its side
  bool late = false;
  auto const deadline = std::chrono::steady_clock::now() + kReceiveTimeout;
  // The needed size is asked for again each round, as it can depend on the bytes read so far. The
  // buffer relies on it never exceeding kMaxRequestSize.
  while (got < WebUIRequestHandler::wholeRequestSize(request, got)) {
    auto const left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      late = true;
      break;
    }
    if (!_run) return;
    pollfd waiting{fd, POLLIN, 0};
    // With 0.4 ms left pollMs() gives 0, and the added 1 makes this a short wait instead of a
    // burst of polls that return at once.
    int const ready = ::poll(&waiting, 1, std::min(pollMs(left) + 1, static_cast<int>(kPollPeriod.count())));
    if (ready < 0 && errno != EINTR) {
      LOG_F(ERROR, "Error (%d) while receiving request from WebUI.", errno);
      return;
    }
    if (ready <= 0) continue;
    // Asks for no more than the missing bytes, so `got` cannot pass the size just computed.
    std::size_t const want = WebUIRequestHandler::wholeRequestSize(request, got) - got;
    ssize_t const n = ::recv(fd, request + got, want, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      LOG_F(ERROR, "Error (%d) while receiving request from WebUI.", errno);
      return;
    }
    if (n == 0) {
      // The client may have closed only its sending side, so it can still receive a reply to what
      // arrived.
      ended = true;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got == 0) {
    if (late) {
      LOG_F(WARNING, "No request arrived from WebUI within %d ms.",
            static_cast<int>(kReceiveTimeout.count()));
    } else {
      LOG_F(WARNING, "No message was received.");
    }
    return;
  }
  if (late)
    LOG_F(WARNING, "Request from WebUI incomplete after %d ms.", static_cast<int>(kReceiveTimeout.count()));
  // Bytes beyond what the field needs, up to the read limit, are read and ignored.
  if (!ended && !late) {
    // On Linux, closing a Unix socket with unread input makes the client's next read fail with
    // ECONNRESET, which could cost it the reply. A full buffer makes this a zero-length read.
    ssize_t const extra = ::recv(fd, request + got, sizeof request - got, MSG_DONTWAIT);
    if (extra > 0) got += static_cast<std::size_t>(extra);
  }

  // A partial request, cut short by the client or the deadline, is passed on too, with `got`
  // telling its length. Without a reply the connection is simply closed.
  auto const reply = _handler.serve(request, got);
  if (!reply) return;
  std::size_t sent = 0;
  while (sent < reply->size) {
    // A send may take only part: after 60 of 100 bytes the next one starts at offset 60 with 40
    // left. MSG_NOSIGNAL turns a vanished client into an error instead of a SIGPIPE that would end
    // the process. An expired send limit also arrives as an error and drops the rest.
    ssize_t const n = ::send(fd, reply->bytes.data() + sent, reply->size - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      LOG_F(ERROR, "Error (%d) while sending response to WebUI.", errno);
      return;
    }
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace Quelda::SM::QueldaSMStates
