// The operator's console: answers read from the standard input the way `std::cin >>` and
// `std::getline` read them, but stoppable, so a screen left by the machine never hangs in a read.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace TVX {

class Console {
public:
  // The console of the process (standard input and output).
  static Console& instance();

  // Reads from `fd` from now on (tests hand in a pipe).
  void useInput(int fd);

  // Every read below returns nothing when `keepGoing` turns false or the input has ended.
  using KeepGoing = std::function<bool()>;
  // The next blank-delimited word, across line ends (as `>>` reads).
  std::optional<std::string> word(KeepGoing const& keepGoing);
  // The rest of the current line (as `std::getline` reads it).
  std::optional<std::string> line(KeepGoing const& keepGoing);
  // Drops the rest of the current line.
  void discardLine(KeepGoing const& keepGoing);
  bool ended() const { return eof; }

  // Writes to the standard output and flushes.
  void print(std::string const& text);

private:
  Console() = default;
  // Makes at least one more byte available; false at the end of input or when told to stop.
  bool fill(KeepGoing const& keepGoing);

  std::mutex mutex;  // one reader at a time
  std::atomic<int> fd{0};
  std::string buffer;
  std::atomic<bool> eof{false};
};

}  // namespace TVX
