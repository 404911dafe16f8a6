// The in-memory serial line of the link fuzz programs (see line_port.hpp). It defines the
// members of TWN::SerialPort the links use, so a fuzz program built with the link's sources
// and this file, without libtwine, talks to fuzz bytes instead of a device.
#include "line_port.hpp"

#include <algorithm>
#include <cstring>
#include <deque>

#include "twine/serial_port.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LINE_PORT_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define LINE_PORT_ASAN 1
#endif
#if defined(LINE_PORT_ASAN)
#include <sanitizer/asan_interface.h>
#define LINE_POISON(p, n) __asan_poison_memory_region((p), (n))
#define LINE_UNPOISON(p, n) __asan_unpoison_memory_region((p), (n))
#else
#define LINE_POISON(p, n) static_cast<void>(0)
#define LINE_UNPOISON(p, n) static_cast<void>(0)
#endif

namespace FuzzLine {
namespace {

struct Line {
  std::deque<std::vector<std::uint8_t>> replies;  // one per request still to come
  std::vector<std::uint8_t> arriving;             // the reply to the last request
  std::size_t next = 0;                           // first byte of `arriving` not yet read
  char* receive = nullptr;                        // the link's receive buffer, once seen
  std::size_t receiveSize = 0;
  std::size_t written = 0;
};

Line& line() {
  static Line l;
  return l;
}

}  // namespace

std::vector<Exchange> split(std::uint8_t const* data, std::size_t size) {
  std::vector<Exchange> out;
  std::size_t at = 0;
  while (at < size) {
    Exchange e{data[at++], {}};
    std::size_t length = 0;
    if (at < size) length = std::size_t{data[at++]} << 8;
    if (at < size) length |= data[at++];
    length = std::min(length, size - at);
    e.reply.assign(data + at, data + at + length);
    at += length;
    out.push_back(std::move(e));
  }
  return out;
}

void start(std::vector<Exchange> exchanges, std::size_t receiveSize) {
  Line& l = line();
  l = Line{};
  for (auto& e : exchanges) l.replies.push_back(std::move(e.reply));
  l.receiveSize = receiveSize;
}

void finish() {
  Line& l = line();
  if (l.receive != nullptr) LINE_UNPOISON(l.receive, l.receiveSize);
  l.receive = nullptr;
}

std::size_t requestsWritten() {
  return line().written;
}

}  // namespace FuzzLine

namespace TWN {

SerialPort::SerialPort(const std::string&, const std::ios_base::openmode&, const BaudRate&, const CharSize&,
                       const FlowCtrl&, const Parity&, const StopBits&, const unsigned char&, const unsigned char&)
    : fd_(0) {}

SerialPort::~SerialPort() = default;

RCode SerialPort::close() {
  fd_ = -1;
  return code_ = RC_SUCCESS;
}

bool SerialPort::isOpen(RCode* code) {
  if (code != nullptr) *code = RC_SUCCESS;
  return fd_ >= 0;
}

// Bytes still arriving from an earlier reply are dropped with it when the next request goes
// out (see write), as the links' input flush drops them.
RCode SerialPort::flush(DirectionIndicator) {
  return code_ = RC_SUCCESS;
}

unsigned SerialPort::write(const char*, unsigned length, RCode* code) {
  FuzzLine::Line& l = FuzzLine::line();
  ++l.written;
  l.arriving.clear();
  l.next = 0;
  if (!l.replies.empty()) {
    l.arriving = std::move(l.replies.front());
    l.replies.pop_front();
  }
  code_ = RC_SUCCESS;
  if (code != nullptr) *code = code_;
  return length;
}

// Hands over what is left of the reply, at most `size` bytes; a line with nothing left stays
// silent until the time limit.
unsigned SerialPort::read(char* buffer, unsigned size, unsigned, RCode* code) {
  FuzzLine::Line& l = FuzzLine::line();
  if (l.receive == nullptr) l.receive = buffer;
  if (buffer == l.receive) LINE_POISON(l.receive, l.receiveSize);
  const std::size_t left = l.arriving.size() - l.next;
  const auto n = static_cast<unsigned>(std::min<std::size_t>(size, left));
  if (n == 0) {
    code_ = size == 0 ? RC_SUCCESS : RC_TIMEOUT;
  } else {
    LINE_UNPOISON(buffer, n);
    std::memcpy(buffer, l.arriving.data() + l.next, n);
    l.next += n;
    code_ = RC_SUCCESS;
  }
  if (code != nullptr) *code = code_;
  return n;
}

}  // namespace TWN
