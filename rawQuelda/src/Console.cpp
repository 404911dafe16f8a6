// Console reads that wait in short polls, so a stop request is seen within 100 ms.
#include "rawquelda/Console.hpp"

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <iostream>

namespace TVX {

Console& Console::instance() {
  static Console console;
  return console;
}

void Console::useInput(int input) {
  std::lock_guard<std::mutex> lock(mutex);
  fd = input;
  buffer.clear();
  eof = false;
}

bool Console::fill(KeepGoing const& keepGoing) {
  while (!eof) {
    if (keepGoing && !keepGoing()) return false;
    pollfd p{fd, POLLIN, 0};
    int const ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      eof = true;
      break;
    }
    if (ready == 0) continue;
    char chunk[256];
    ssize_t const n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      eof = true;
      break;
    }
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }
  return false;
}

std::optional<std::string> Console::word(KeepGoing const& keepGoing) {
  std::lock_guard<std::mutex> lock(mutex);
  size_t start = 0;
  for (;;) {
    while (start < buffer.size() && std::isspace(static_cast<unsigned char>(buffer[start]))) ++start;
    if (start < buffer.size()) break;
    buffer.clear();
    start = 0;
    if (!fill(keepGoing)) return std::nullopt;
  }
  size_t end = start;
  for (;;) {
    while (end < buffer.size() && !std::isspace(static_cast<unsigned char>(buffer[end]))) ++end;
    if (end < buffer.size() || !fill(keepGoing)) break;
  }
  if (end == start) return std::nullopt;
  std::string result = buffer.substr(start, end - start);
  buffer.erase(0, end);
  return result;
}

std::optional<std::string> Console::line(KeepGoing const& keepGoing) {
  std::lock_guard<std::mutex> lock(mutex);
  size_t end;
  while ((end = buffer.find('\n')) == std::string::npos) {
    if (!fill(keepGoing)) {
      if (!eof || buffer.empty()) return std::nullopt;
      std::string rest = buffer;
      buffer.clear();
      return rest;
    }
  }
  std::string result = buffer.substr(0, end);
  buffer.erase(0, end + 1);
  return result;
}

void Console::discardLine(KeepGoing const& keepGoing) {
  std::lock_guard<std::mutex> lock(mutex);
  size_t end;
  while ((end = buffer.find('\n')) == std::string::npos) {
    buffer.clear();
    if (!fill(keepGoing)) return;
  }
  buffer.erase(0, end + 1);
}

void Console::print(std::string const& text) {
  std::cout << text << std::flush;
}

}  // namespace TVX
