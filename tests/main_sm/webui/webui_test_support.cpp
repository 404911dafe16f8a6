// Fakes, client, log capture and private namespace for the Web-UI server tests.
#include "webui_test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "quelda/test/Sandbox.hpp"

namespace webui_tests {

// The lock is needed because a fake records calls while it serves the server, and the test reads
// the list from its own thread.
void CallLog::add(std::string call) {
  std::lock_guard<std::mutex> lock(_mutex);
  _calls.push_back(std::move(call));
}

// Returns a copy, so the caller can compare it without holding the lock while further calls
// arrive.
std::vector<std::string> CallLog::calls() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _calls;
}

void CallLog::clear() {
  std::lock_guard<std::mutex> lock(_mutex);
  _calls.clear();
}

std::string num(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
  return text;
}

// --- fakes ---------------------------------------------------------------------------------

bool FakeIR::call(std::string text) {
  // Recorded before the result is returned, so a refused call shows up in the log as well.
  _log.add("IR." + text);
  return result;
}
// The wait is bounded: a NaN that never changes is given up after `waitBound` and does not block
// the caller for ever.
float FakeIR::getTemp() {
  return Quelda::waitForNumber(roiTemp, waitBound);
}
bool FakeIR::setCenterCoord(unsigned x, unsigned y) {
  return call("setCenterCoord(" + std::to_string(x) + ", " + std::to_string(y) + ")");
}
// The number is recorded as received, so a request with 2 shows as 2 and is not reduced to 1.
bool FakeIR::setInhibitROIRecordingStatus(unsigned s) {
  return call("setInhibitROIRecordingStatus(" + std::to_string(s) + ")");
}
// Getters record nothing, which is why GET requests are expected to leave the call log empty.
bool FakeIR::isInhibitROIRecordingActive() {
  return roiRecording;
}
bool FakeIR::setRange(float r) {
  return call("setRange(" + num(r) + ")");
}
// std::to_string has no overload for bool and promotes it to int, so the text holds 1 or 0.
bool FakeIR::setRotVis(bool r) {
  return call("setRotVis(" + std::to_string(r) + ")");
}
float FakeIR::getFrameRate() {
  return Quelda::waitForNumber(frameRate, waitBound);
}
bool FakeIR::setHSThresh(float c) {
  return call("setHSThresh(" + num(c) + ")");
}
bool FakeIR::setInhibitTestingStatus(bool on) {
  return call("setInhibitTestingStatus(" + std::to_string(on) + ")");
}
// The parameter is whole minutes, so any fraction is gone before the call is recorded.
bool FakeIR::setEmissionsAccDuration(unsigned m) {
  return call("setEmissionsAccDuration(" + std::to_string(m) + ")");
}
bool FakeIR::setMovementMaskStatus(bool on) {
  return call("setMovementMaskStatus(" + std::to_string(on) + ")");
}
bool FakeIR::setMotionMaskSensitivity(unsigned s) {
  return call("setMotionMaskSensitivity(" + std::to_string(s) + ")");
}
bool FakeIR::warmupOverride() {
  return call("warmupOverride()");
}
bool FakeIR::setFATrigger(unsigned type, float threshold, unsigned duration) {
  return call("setFATrigger(" + std::to_string(type) + ", " + num(threshold) + ", " +
              std::to_string(duration) + ")");
}
bool FakeIR::maskFileDeleted() {
  return call("maskFileDeleted()");
}
bool FakeIR::generateNewHSMask() {
  return call("generateNewHSMask()");
}
bool FakeIR::setSafetyParams(float a, float b, unsigned c, unsigned d) {
  return call("setSafetyParams(" + num(a) + ", " + num(b) + ", " + std::to_string(c) + ", " +
              std::to_string(d) + ")");
}

// The prefix tells the two cameras apart in the shared log, since both have a setRotVis.
bool FakeVIS::call(std::string text) {
  _log.add("VIS." + text);
  return result;
}
bool FakeVIS::setRotVis(bool r) {
  return call("setRotVis(" + std::to_string(r) + ")");
}
float FakeVIS::getFrameRate() {
  return Quelda::waitForNumber(frameRate, std::chrono::milliseconds(300));
}
bool FakeVIS::setBMEnable(bool on) {
  return call("setBMEnable(" + std::to_string(on) + ")");
}
bool FakeVIS::setHSOverlayEnable(bool on) {
  return call("setHSOverlayEnable(" + std::to_string(on) + ")");
}
bool FakeVIS::setShowEmissionsEnable(bool on) {
  return call("setShowEmissionsEnable(" + std::to_string(on) + ")");
}
bool FakeVIS::toggleIROverride() {
  return call("toggleIROverride()");
}

// No prefix here, so the expected texts are bare, such as "setDelay(10)".
bool FakeServices::call(std::string text) {
  _log.add(std::move(text));
  return result;
}
bool FakeServices::startRecording() {
  return call("startRecording()");
}
bool FakeServices::stopRecording() {
  return call("stopRecording()");
}
bool FakeServices::isActiveRecording() {
  return recording;
}
bool FakeServices::setDelay(unsigned s) {
  return call("setDelay(" + std::to_string(s) + ")");
}
bool FakeServices::takeSnap() {
  // Sleeps on the caller's thread before recording, so a slow snapshot holds up its caller and
  // appears in the log only when it is done.
  std::this_thread::sleep_for(snapDuration);
  return call("takeSnap()");
}
bool FakeServices::triggerWSOverride(float v) {
  return call("triggerWSOverride(" + num(v) + ")");
}

// --- log capture ---------------------------------------------------------------------------

namespace {
// Adding and removing the callback go by this one id, so only one LogCapture should be alive at a
// time.
constexpr char const* kCaptureId = "webui-test";
}

// The stderr level is process-wide and keeps the terminal to warnings and worse, while the
// callback still gets everything up to level 9. `this` is registered, so the object must stay
// where it is.
LogCapture::LogCapture() {
  loguru::g_stderr_verbosity = loguru::Verbosity_WARNING;
  loguru::add_callback(kCaptureId, &record, this, loguru::Verbosity_9);
}

// Unregistered before the members go, because the callback writes to them.
LogCapture::~LogCapture() {
  loguru::remove_callback(kCaptureId);
}

void LogCapture::record(void* self, loguru::Message const& m) {
  auto* capture = static_cast<LogCapture*>(self);
  std::lock_guard<std::mutex> lock(capture->_mutex);
  // The text is copied, because the message belongs to loguru and lasts only for the callback.
  capture->_lines.emplace_back(m.verbosity, m.message);
}

bool LogCapture::contains(std::string const& line) const {
  std::lock_guard<std::mutex> lock(_mutex);
  for (auto const& [v, text] : _lines)
    if (text == line) return true;
  return false;
}

// A line shorter than the prefix does not match, and an empty prefix matches any captured line.
bool LogCapture::containsStart(std::string const& prefix) const {
  std::lock_guard<std::mutex> lock(_mutex);
  for (auto const& [v, text] : _lines)
    if (text.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

// Looks before it checks the deadline, so even a zero timeout gets one try. The lock is taken anew
// for each look and is free during the sleep, or record() could not add the awaited line.
bool LogCapture::waitForStart(std::string const& prefix, std::chrono::milliseconds timeout) const {
  auto const deadline = std::chrono::steady_clock::now() + timeout;
  while (!containsStart(prefix)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool LogCapture::waitFor(std::string const& line, std::chrono::milliseconds timeout) const {
  auto const deadline = std::chrono::steady_clock::now() + timeout;
  while (!contains(line)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<std::string> LogCapture::at(loguru::Verbosity verbosity) const {
  std::lock_guard<std::mutex> lock(_mutex);
  std::vector<std::string> out;
  for (auto const& [v, text] : _lines)
    if (v == verbosity) out.push_back(text);
  return out;
}

// --- clients -------------------------------------------------------------------------------

int connectTo(std::string const& path, int& error) {
  error = 0;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and its last byte is left out of the copy, so the path is always
  // terminated. It has to fit in sun_path to reach the right socket.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
    // Saved before close(), which may overwrite errno.
    error = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the request, then collects bytes until the server closes or the time is up. A timeout is
// not reported separately: the reply is simply shorter or empty.
Exchange ask(std::string const& path, Bytes const& request, bool halfClose,
             std::chrono::milliseconds timeout) {
  Exchange out;
  int fd = connectTo(path, out.error);
  if (fd < 0) return out;
  out.connected = true;
  std::size_t sent = 0;
  // send() may take only part of the data, so it continues from what was accepted. An empty
  // request skips the loop and just connects.
  while (sent < request.size()) {
    // Without MSG_NOSIGNAL, writing to a socket that the server has already closed would kill the
    // test program with SIGPIPE.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // A failed send does not end the exchange, since a reply may already be waiting to be read.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  // Tells the server that the request is complete while this side can still read the reply.
  if (halfClose) ::shutdown(fd, SHUT_WR);
  auto const deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Recomputed for each round, so the timeout limits the whole reply and not each piece of it.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    std::uint8_t buffer[256];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // The end of the reply: the server closed (a reset when it left request bytes unread).
    if (n <= 0) break;
    out.reply.insert(out.reply.end(), buffer, buffer + n);
  }
  ::close(fd);
  return out;
}

// No value means that the exchange could not be run. An empty reply is a value and means that the
// server sent nothing.
std::optional<Bytes> exchangeWithSocat(std::string const& path, Bytes const& request) {
  if (std::system("command -v socat >/dev/null 2>&1") != 0) return std::nullopt;
  // mkdtemp() writes the final name over the X characters, so this must be a writable array.
  char dir[] = "/tmp/webui-socat-XXXXXX";
  if (!::mkdtemp(dir)) return std::nullopt;
  std::string const in = std::string(dir) + "/request";
  std::string const out = std::string(dir) + "/reply";
  {
    // The inner block closes the file, which flushes it before socat opens it.
    std::ofstream file(in, std::ios::binary);
    file.write(reinterpret_cast<char const*>(request.data()), static_cast<std::streamsize>(request.size()));
  }
  // socat half-closes once the request is sent and copies the reply until the server closes.
  std::string const command =
      "socat -t 5 -T 10 STDIO UNIX-CONNECT:" + path + " <" + in + " >" + out + " 2>/dev/null";
  // The exit status is not used, as the caller judges the exchange by the reply bytes.
  std::system(command.c_str());
  std::ifstream file(out, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  Bytes reply((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::remove(in.c_str());
  // Both files must go first, because rmdir() removes only empty folders.
  std::remove(out.c_str());
  ::rmdir(dir);
  return reply;
}

// --- bytes ---------------------------------------------------------------------------------

namespace {
// Lowest byte first whatever the host's own order, so 10 becomes 0a 00 00 00.
void appendWord(Bytes& bytes, std::uint32_t w) {
  for (unsigned i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
}
// Copies the bits without converting the value: 12.0 gives 0x41400000, which is sent as 00 00 40
// 41.
std::uint32_t bitsOf(float v) {
  std::uint32_t w;
  std::memcpy(&w, &v, sizeof w);
  return w;
}
}  // namespace

Request& Request::f32(float v) {
  appendWord(_bytes, bitsOf(v));
  return *this;
}

Request& Request::i32(std::int32_t v) {
  // The cast wraps modulo 2^32, so -1 goes out as ff ff ff ff.
  appendWord(_bytes, static_cast<std::uint32_t>(v));
  return *this;
}

// NaN has many bit patterns, so each one is written as the same quiet NaN to make the byte
// comparison definite.
Bytes reply(std::uint8_t kind, std::uint8_t field, std::vector<float> values) {
  Bytes bytes{kind, field};
  for (float v : values) appendWord(bytes, std::isnan(v) ? 0x7FC00000u : bitsOf(v));
  return bytes;
}

Bytes words(std::uint8_t kind, std::uint8_t field, std::vector<std::int32_t> values) {
  Bytes bytes{kind, field};
  for (auto v : values) appendWord(bytes, static_cast<std::uint32_t>(v));
  return bytes;
}

// Two digits for each byte with a space between, and an empty string for no bytes, so a missing
// reply is easy to see in a failure.
std::string hex(Bytes const& bytes) {
  std::ostringstream out;
  char b[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(b, sizeof b, "%02x", bytes[i]);
    out << (i ? " " : "") << b;
  }
  return out.str();
}

// --- namespace -----------------------------------------------------------------------------

bool PrivateTmp::_ready = false;
// Holds the reason when SetUp() stops early and `_ready` stays false.
std::string PrivateTmp::_why;

// The namespaces are entered before the mounts, so that the mounts are made inside them. `_ready`
// is set last, when every step that can stop the setup has succeeded.
void PrivateTmp::SetUp() {
  if (!Quelda::test::enterPrivateNamespaces(false, &_why)) return;
  // /media is covered as well, because the snapshot tests create /media/sdcard.
  if (!Quelda::test::mountTmpfs("/tmp") || !Quelda::test::mountTmpfs("/media")) {
    _why = "mounting a private /tmp or /media failed";
    return;
  }
  // World-writable and sticky, as the real /tmp.
  ::chmod("/tmp", 01777);
  _ready = true;
}

}  // namespace webui_tests
