// The C library's system calls behind KRL::SystemCalls, and the switch that replaces them.
#include "reel/system_calls.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace KRL {

// Callers reach the system through systemCalls(), which picks the object set by setSystemCalls()
// or else a shared default. The default's methods forward straight to the C library; only
// listFolder does work of its own, turning a directory stream into a list of names.
SystemCalls::~SystemCalls() = default;

int SystemCalls::open(const char* path, int flags) {
  return ::open(path, flags);
}
int SystemCalls::close(int fd) {
  return ::close(fd);
}
int SystemCalls::ioctl(int fd, unsigned long request, void* arg) {
  return ::ioctl(fd, request, arg);
}
void* SystemCalls::mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  return ::mmap(addr, length, prot, flags, fd, offset);
}
int SystemCalls::munmap(void* addr, size_t length) {
  return ::munmap(addr, length);
}
int SystemCalls::stat(const char* path, struct stat* st) {
  return ::stat(path, st);
}
ssize_t SystemCalls::readlink(const char* path, char* buf, size_t size) {
  return ::readlink(path, buf, size);
}

bool SystemCalls::listFolder(const char* path, std::vector<std::string>& names) {
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return false;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    // Copied at once, since the next readdir or closedir may invalidate the entry; earlier
    // contents of names stay.
    names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return true;
}

void* SystemCalls::dlopen(const char* file, int mode) {
  return ::dlopen(file, mode);
}

namespace {
// Built on first use, so static initialisers elsewhere can already call it.
SystemCalls& libraryCalls() {
  static SystemCalls calls;
  return calls;
}
std::atomic<SystemCalls*> replacement{nullptr};
}  // namespace

SystemCalls& systemCalls() {
  // One load serves both test and dereference, so a concurrent switch cannot slip a null between
  // them.
  SystemCalls* calls = replacement.load(std::memory_order_acquire);
  return calls != nullptr ? *calls : libraryCalls();
}

// A null result means the default was in force; passing it back restores that.
SystemCalls* setSystemCalls(SystemCalls* calls) {
  return replacement.exchange(calls, std::memory_order_acq_rel);
}

}  // namespace KRL
