// Pseudo-terminal pair for simulated serial devices.
#include "sim_pty/pty.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sim {

Pty::Pty(bool raw) {
  open(raw);
}

// Refuses a second open, which would lose the first descriptor. After close() it can be called
// again; master_ is set only when every step has succeeded.
bool Pty::open(bool raw) {
  if (master_ >= 0) {
    error_ = "the pseudo-terminal is open";
    return false;
  }
  error_.clear();
  const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error_ = std::string("posix_openpt: ") + std::strerror(errno);
    return false;
  }
  char name[128];
  if (::grantpt(fd) != 0 || ::unlockpt(fd) != 0 || ::ptsname_r(fd, name, sizeof name) != 0) {
    error_ = std::string("pty set-up: ") + std::strerror(errno);
    ::close(fd);
    return false;
  }
  if (raw) {
    // On Linux the master's attributes are the slave's.
    termios t{};
    // Raw mode turns off echo, line editing and newline translation, so bytes pass unchanged.
    // Failing to set it does not fail the open.
    if (::tcgetattr(fd, &t) == 0) {
      ::cfmakeraw(&t);
      ::tcsetattr(fd, TCSANOW, &t);
    }
  }
  master_ = fd;
  slavePath_ = name;
  return true;
}

Pty::~Pty() {
  close();
}

bool Pty::link(const std::string& linkPath) {
  if (master_ < 0) return false;
  struct stat st {};
  // lstat looks at the link itself, so a dangling link left by an earlier run is found and
  // replaced, while a regular file or directory is kept.
  if (::lstat(linkPath.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      error_ = linkPath + " exists and is not a symbolic link";
      return false;
    }
    ::unlink(linkPath.c_str());
  }
  if (::symlink(slavePath_.c_str(), linkPath.c_str()) != 0) {
    error_ = "symlink " + linkPath + ": " + std::strerror(errno);
    return false;
  }
  // Recorded only after symlink succeeds, so close() never removes a path this object did not
  // create.
  linkPath_ = linkPath;
  return true;
}

// Resets both members, so a repeated call, such as the destructor's, does nothing.
void Pty::close() {
  if (!linkPath_.empty()) {
    ::unlink(linkPath_.c_str());
    linkPath_.clear();
  }
  if (master_ >= 0) {
    ::close(master_);
    master_ = -1;
  }
}

}  // namespace sim
