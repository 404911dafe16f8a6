// Looks the C library's calls up past this object (dlsym RTLD_NEXT).
#include "libc_calls.hpp"

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SimCam::Libc {

namespace {
// Forwards each call to the next definition of its name after this object in the search order, or
// to the normally linked function when the lookup finds none. Each wrapper looks its function up
// on first use and keeps the pointer in a local static, whose initialisation is thread-safe.
template <typename Function>
Function next(const char* name, Function fallback) {
  void* symbol = ::dlsym(RTLD_NEXT, name);
  return symbol != nullptr ? reinterpret_cast<Function>(symbol) : fallback;
}
}  // namespace

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  static const auto call = next("mmap", &::mmap);
  return call(addr, length, prot, flags, fd, offset);
}

int munmap(void* addr, size_t length) {
  static const auto call = next("munmap", &::munmap);
  return call(addr, length);
}

int close(int fd) {
  static const auto call = next("close", &::close);
  return call(fd);
}

int stat(const char* path, struct stat* buf) {
  static const auto call = next("stat", &::stat);
  return call(path, buf);
}

}  // namespace SimCam::Libc
