// Namespaces and mounts for test programs.
#include "quelda/test/Sandbox.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace Quelda::test {

namespace {

// Wraps the Linux namespace and mount calls. A process enters its private namespaces first, then
// mounts a tmpfs where it needs room for new entries, and then binds files or shadows whole
// folders. A refused mount or namespace call ends the function with false and leaves the steps
// already done in place. The helper here adds the text of errno, so it must directly follow the
// call that failed.
bool fail(std::string* why, std::string const& what) {
  if (why) *why = what + ": " + std::strerror(errno);
  return false;
}

// The socket carries no traffic; it is only a handle for the interface requests.
bool loopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  if (ok) {
    // Adds to the flags just read, so that the others keep their values.
    req.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

bool enterPrivateNamespaces(bool network, std::string* why) {
  if (::unshare(CLONE_NEWNS) != 0) return fail(why, "unshare(CLONE_NEWNS)");
  // Private first, so that no mount made below reaches the host.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail(why, "mount --make-rprivate /");
  if (network) {
    if (::unshare(CLONE_NEWNET) != 0) return fail(why, "unshare(CLONE_NEWNET)");
    if (!loopbackUp()) return fail(why, "bringing up lo");
  }
  return true;
}

bool mountTmpfs(std::string const& dir) {
  std::error_code ec;
  // An error here is not reported by itself: without the folder the mount below fails.
  std::filesystem::create_directories(dir, ec);
  return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") == 0;
}

bool bindOver(std::string const& source, std::string const& target) {
  struct stat st {};
  // The kind of the source decides what is created, since a folder can be bound only over a folder
  // and a file only over a non-folder.
  if (::stat(source.c_str(), &st) != 0) return false;
  if (::access(target.c_str(), F_OK) != 0) {
    if (S_ISDIR(st.st_mode)) {
      std::error_code ec;
      std::filesystem::create_directories(target, ec);
    } else {
      // Merely a mount point: its own empty content is hidden by the source.
      int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return false;
      ::close(fd);
    }
  }
  return ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

bool shadowDir(std::string const& dir, std::string const& hold, std::vector<std::string> const& skip) {
  namespace fs = std::filesystem;
  // "/dev" becomes "_dev", so several shadowed folders can share one `hold`.
  std::string flat = dir;
  std::replace(flat.begin(), flat.end(), '/', '_');
  std::string keep = hold + "/" + flat;
  std::error_code ec;
  fs::create_directories(keep, ec);
  // The originals must be bound elsewhere before the tmpfs covers them. MS_REC brings along mounts
  // further down, such as /dev/pts.
  if (::mount(dir.c_str(), keep.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return false;
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") != 0) return false;
  for (auto const& entry : fs::directory_iterator(keep, ec)) {
    std::string name = entry.path().filename().string();
    if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
    std::string target = dir + "/" + name;
    // Other processes may remove an entry meanwhile (a busy /tmp): one that has gone is left out.
    if (entry.is_symlink(ec)) {
      // Links are copied, because a bind mount would follow them; they are tested first because
      // is_directory follows them too.
      fs::copy_symlink(entry.path(), target, ec);
    } else if (entry.is_directory(ec)) {
      fs::create_directory(target, ec);
      if (::mount(entry.path().c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 && errno != ENOENT)
        return false;
    } else {
      // Device nodes, sockets and plain files alike are bound over an empty file.
      int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
      if (::mount(entry.path().c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0 && errno != ENOENT)
        return false;
    }
  }
  return true;
}

}  // namespace Quelda::test
