// Pseudo-terminal pair for simulated serial devices: the master end and the slave's path.
#pragma once

#include <string>

namespace sim {

class Pty {
public:
  // Opens a master with posix_openpt. With `raw` set the line starts in raw mode, so that
  // nothing is echoed or translated before the code under test configures it.
  explicit Pty(bool raw = true);
  ~Pty();

  // Opens a new master after `close` (a device plugged in again); false (with `error`) when it
  // cannot or one is open.
  bool open(bool raw = true);

  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool isOpen() const { return master_ >= 0; }
  // Why the pseudo-terminal could not be made; empty when it was.
  const std::string& error() const { return error_; }
  int master() const { return master_; }
  const std::string& slavePath() const { return slavePath_; }

  // Makes `linkPath` a symbolic link to the slave (replacing an existing link, never
  // another kind of file); the link is removed with the pty.
  bool link(const std::string& linkPath);
  const std::string& linkPath() const { return linkPath_; }

  // Closes the master: the slave's holder sees the line hang up.
  void close();

private:
  int master_ = -1;
  std::string slavePath_;
  std::string linkPath_;
  std::string error_;
};

}  // namespace sim
