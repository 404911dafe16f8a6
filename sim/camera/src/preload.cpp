// Preloadable library that serves simulated "/dev/video*" nodes to an unmodified program
// (LD_PRELOAD). Only the configured nodes are served; every other path, descriptor and
// mapping goes to the C library. Descriptors of simulated nodes are event descriptors that
// are readable while a filled buffer waits, so poll, select and epoll need no interposing.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "simcam/device_table.hpp"
#include "simcam/environment.hpp"

using SimCam::DeviceTable;

namespace {

const std::string kDevFolder = "/dev";

// Made by the library's constructor, once the process's environment is in place; calls
// that arrive earlier (from a sanitizer's start-up, say) all go to the C library.
std::atomic<DeviceTable*> simulated{nullptr};

__attribute__((constructor)) void setUpSimulatedCameras() {
  // Never destroyed: programs may still call in from their own exit handlers.
  auto* t = new DeviceTable();
  const std::string error = SimCam::configure(*t, SimCam::settingsFromEnvironment());
  if (!error.empty()) std::fprintf(stderr, "simcam: %s; no simulated cameras\n", error.c_str());
  simulated.store(t, std::memory_order_release);
}

// The table, when it is ready and serves the descriptor.
DeviceTable* servingFd(int fd) {
  DeviceTable* t = simulated.load(std::memory_order_acquire);
  return t != nullptr && t->servesFd(fd) ? t : nullptr;
}

// The next library's `name` (the C library's, or a sanitizer's interceptor), looked up once
// into `cache`. No function-local static with a guard: a sanitizer's own start-up calls in
// here (its symbolizer maps memory and opens files) before its guard interceptors can run.
template <typename Function>
Function next(void*& cache, const char* name) {
  void* symbol = __atomic_load_n(&cache, __ATOMIC_ACQUIRE);
  if (symbol == nullptr) {
    symbol = ::dlsym(RTLD_NEXT, name);
    __atomic_store_n(&cache, symbol, __ATOMIC_RELEASE);
  }
  return reinterpret_cast<Function>(symbol);
}

#define NEXT(name, type)                            \
  static void* next_##name = nullptr;               \
  const auto real = next<type>(next_##name, #name); \
  if (real == nullptr) {                            \
    errno = ENOSYS;                                 \
  }

DeviceTable* served(const char* path) {
  DeviceTable* t = simulated.load(std::memory_order_acquire);
  return t != nullptr && path != nullptr && path[0] == '/' && t->servesPath(path) ? t : nullptr;
}

// The path a simulated entry leads to, when it leads to another simulated entry.
DeviceTable* servedTarget(const char* path, std::string& target) {
  DeviceTable* t = served(path);
  if (t == nullptr) return nullptr;
  target = t->resolve(path);
  return t->servesPath(target) ? t : nullptr;
}

// Opens a simulated node (a descriptor, or -1 with errno); -2 when the path is not simulated.
int openServed(const char* path, int flags) {
  std::string target;
  DeviceTable* t = servedTarget(path, target);
  return t != nullptr ? t->open(target, flags) : -2;
}

mode_t modeArgument(int flags, va_list args) {
  return ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) ? static_cast<mode_t>(va_arg(args, int))
                                                                      : 0;
}

template <typename Out>
void copyStat(const struct stat& in, Out* out) {
  std::memset(out, 0, sizeof(*out));
  out->st_dev = in.st_dev;
  out->st_ino = in.st_ino;
  out->st_mode = in.st_mode;
  out->st_nlink = in.st_nlink;
  out->st_uid = in.st_uid;
  out->st_gid = in.st_gid;
  out->st_rdev = in.st_rdev;
  out->st_size = in.st_size;
  out->st_blksize = in.st_blksize;
  out->st_blocks = in.st_blocks;
}

// Stat of a simulated path: -2 when the path is not simulated (the caller asks the system).
template <typename Out>
int statServed(const char* path, Out* out, bool follow) {
  DeviceTable* t = served(path);
  if (t == nullptr) return -2;
  const std::string target = follow ? t->resolve(path) : std::string(path);
  if (!t->servesPath(target)) return -2;
  struct stat st {};
  if (t->stat(target, &st) == -1) return -1;
  copyStat(st, out);
  return 0;
}

template <typename Out>
int fstatServed(int fd, Out* out) {
  DeviceTable* t = servingFd(fd);
  if (t == nullptr) return -2;
  struct stat st {};
  if (t->fstat(fd, &st) == -1) return -1;
  copyStat(st, out);
  return 0;
}

// Listings of "/dev" get the simulated entries after the real ones; real entries of the
// same names are hidden behind them.
struct Listing {
  std::vector<std::string> names;
  size_t next = 0;
  dirent entry{};
  dirent64 entry64{};
};
std::mutex listingsMutex;
std::map<DIR*, Listing>& listings() {
  static auto* map = new std::map<DIR*, Listing>();
  return *map;
}

bool isDevFolder(const char* path) {
  if (path == nullptr) return false;
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p == kDevFolder;
}

template <typename Entry>
Entry* nextListed(DIR* dir, Entry* (*real)(DIR*), Entry Listing::*slot) {
  {
    std::lock_guard<std::mutex> lock(listingsMutex);
    if (listings().count(dir) == 0) return real(dir);
  }
  while (Entry* entry = real(dir)) {
    std::lock_guard<std::mutex> lock(listingsMutex);
    const auto& names = listings()[dir].names;
    if (std::find(names.begin(), names.end(), entry->d_name) == names.end()) return entry;
  }
  std::lock_guard<std::mutex> lock(listingsMutex);
  Listing& listing = listings()[dir];
  if (listing.next >= listing.names.size()) return nullptr;
  Entry& out = listing.*slot;
  std::memset(&out, 0, sizeof(out));
  const std::string& name = listing.names[listing.next++];
  out.d_ino = 1000 + listing.next;
  out.d_reclen = sizeof(out);
  out.d_type = DT_CHR;
  std::snprintf(out.d_name, sizeof(out.d_name), "%s", name.c_str());
  return &out;
}

// Tools such as v4l2-ctl learn what a node is from its "uevent" file in sysfs.
FILE* simulatedUevent(const char* path) {
  unsigned major = 0;
  unsigned minor = 0;
  char rest[16] = {};
  if (path == nullptr || std::sscanf(path, "/sys/dev/char/%u:%u/%15s", &major, &minor, rest) != 3 ||
      major != 81 || std::strcmp(rest, "uevent") != 0) {
    return nullptr;
  }
  DeviceTable* t = simulated.load(std::memory_order_acquire);
  const std::string node = t != nullptr ? t->nodeForMinor(minor) : std::string();
  if (node.empty()) return nullptr;
  const std::string text = "MAJOR=81\nMINOR=" + std::to_string(minor) + "\nDEVNAME=" + node.substr(5) + "\n";
  // A real descriptor: C++ streams read the descriptor beneath the FILE.
  const int fd = ::memfd_create("simcam-uevent", MFD_CLOEXEC);
  if (fd == -1) return nullptr;
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return nullptr;
  }
  FILE* file = ::fdopen(fd, "r");
  if (file == nullptr) ::close(fd);
  return file;
}

}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))
// Each entry point is defined under a name of its own and exported under the C library's name.
#define INTERPOSE(ret, name, params)              \
  EXPORT ret simcam_##name params __asm__(#name); \
  ret simcam_##name params

#define OPEN_WITH_MODE(name, params, args, type)   \
  INTERPOSE(int, name, params) {                   \
    va_list list;                                  \
    va_start(list, flags);                         \
    const mode_t mode = modeArgument(flags, list); \
    va_end(list);                                  \
    const int result = openServed(path, flags);    \
    if (result != -2) return result;               \
    NEXT(name, type);                              \
    return real != nullptr ? real args : -1;       \
  }
OPEN_WITH_MODE(open, (const char* path, int flags, ...), (path, flags, mode), int (*)(const char*, int, ...))
OPEN_WITH_MODE(open64, (const char* path, int flags, ...), (path, flags, mode),
               int (*)(const char*, int, ...))
OPEN_WITH_MODE(openat, (int dirfd, const char* path, int flags, ...), (dirfd, path, flags, mode),
               int (*)(int, const char*, int, ...))
OPEN_WITH_MODE(openat64, (int dirfd, const char* path, int flags, ...), (dirfd, path, flags, mode),
               int (*)(int, const char*, int, ...))

// The checked variants that _FORTIFY_SOURCE builds call.
#define OPEN_CHECKED(name, params, args, type)  \
  INTERPOSE(int, name, params) {                \
    const int result = openServed(path, flags); \
    if (result != -2) return result;            \
    NEXT(name, type);                           \
    return real != nullptr ? real args : -1;    \
  }
OPEN_CHECKED(__open_2, (const char* path, int flags), (path, flags), int (*)(const char*, int))
OPEN_CHECKED(__open64_2, (const char* path, int flags), (path, flags), int (*)(const char*, int))
OPEN_CHECKED(__openat_2, (int dirfd, const char* path, int flags), (dirfd, path, flags),
             int (*)(int, const char*, int))
OPEN_CHECKED(__openat64_2, (int dirfd, const char* path, int flags), (dirfd, path, flags),
             int (*)(int, const char*, int))

#define FOPEN(name)                                              \
  INTERPOSE(FILE*, name, (const char* path, const char* mode)) { \
    if (FILE* file = simulatedUevent(path)) return file;         \
    NEXT(name, FILE* (*)(const char*, const char*));             \
    return real != nullptr ? real(path, mode) : nullptr;         \
  }
FOPEN(fopen)
FOPEN(fopen64)

INTERPOSE(int, close, (int fd)) {
  if (DeviceTable* t = servingFd(fd)) return t->close(fd);
  NEXT(close, int (*)(int));
  return real != nullptr ? real(fd) : -1;
}

INTERPOSE(int, ioctl, (int fd, unsigned long request, ...)) {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (DeviceTable* t = servingFd(fd)) return t->ioctl(fd, request, arg);
  NEXT(ioctl, int (*)(int, unsigned long, ...));
  return real != nullptr ? real(fd, request, arg) : -1;
}

// An anonymous mapping (no descriptor) is never a camera's and is not looked up: the look-up
// takes the table's lock, and a sanitizer that reports from inside the table (a free under its
// lock) maps memory for its symbolizer on the thread that holds the lock.
INTERPOSE(void*, mmap, (void* addr, size_t length, int prot, int flags, int fd, off_t offset)) {
  if (DeviceTable* t = fd < 0 ? nullptr : servingFd(fd))
    return t->mmap(addr, length, prot, flags, fd, offset);
  NEXT(mmap, void* (*)(void*, size_t, int, int, int, off_t));
  return real != nullptr ? real(addr, length, prot, flags, fd, offset) : MAP_FAILED;
}

INTERPOSE(void*, mmap64, (void* addr, size_t length, int prot, int flags, int fd, off64_t offset)) {
  if (DeviceTable* t = fd < 0 ? nullptr : servingFd(fd))
    return t->mmap(addr, length, prot, flags, fd, static_cast<off_t>(offset));
  NEXT(mmap64, void* (*)(void*, size_t, int, int, int, off64_t));
  return real != nullptr ? real(addr, length, prot, flags, fd, offset) : MAP_FAILED;
}

INTERPOSE(int, munmap, (void* addr, size_t length)) {
  DeviceTable* t = simulated.load(std::memory_order_acquire);
  if (t != nullptr && t->servesMapping(addr)) return t->munmap(addr, length);
  NEXT(munmap, int (*)(void*, size_t));
  return real != nullptr ? real(addr, length) : -1;
}

#define STAT_PATH(name, type, follow)                   \
  INTERPOSE(int, name, (const char* path, type* buf)) { \
    const int result = statServed(path, buf, follow);   \
    if (result != -2) return result;                    \
    NEXT(name, int (*)(const char*, type*));            \
    return real != nullptr ? real(path, buf) : -1;      \
  }
STAT_PATH(stat, struct stat, true)
STAT_PATH(stat64, struct stat64, true)
STAT_PATH(lstat, struct stat, false)
STAT_PATH(lstat64, struct stat64, false)

#define STAT_FD(name, type)                      \
  INTERPOSE(int, name, (int fd, type* buf)) {    \
    const int result = fstatServed(fd, buf);     \
    if (result != -2) return result;             \
    NEXT(name, int (*)(int, type*));             \
    return real != nullptr ? real(fd, buf) : -1; \
  }
STAT_FD(fstat, struct stat)
STAT_FD(fstat64, struct stat64)

#define STAT_AT(name, type)                                                   \
  INTERPOSE(int, name, (int dirfd, const char* path, type* buf, int flags)) { \
    int result = -2;                                                          \
    if ((flags & AT_EMPTY_PATH) != 0 && path != nullptr && path[0] == '\0') { \
      result = fstatServed(dirfd, buf);                                       \
    } else {                                                                  \
      result = statServed(path, buf, (flags & AT_SYMLINK_NOFOLLOW) == 0);     \
    }                                                                         \
    if (result != -2) return result;                                          \
    NEXT(name, int (*)(int, const char*, type*, int));                        \
    return real != nullptr ? real(dirfd, path, buf, flags) : -1;              \
  }
STAT_AT(fstatat, struct stat)
STAT_AT(fstatat64, struct stat64)

// The versioned entry points that programs built against older C libraries call.
#define XSTAT_PATH(name, type, follow)                           \
  INTERPOSE(int, name, (int ver, const char* path, type* buf)) { \
    const int result = statServed(path, buf, follow);            \
    if (result != -2) return result;                             \
    NEXT(name, int (*)(int, const char*, type*));                \
    return real != nullptr ? real(ver, path, buf) : -1;          \
  }
XSTAT_PATH(__xstat, struct stat, true)
XSTAT_PATH(__xstat64, struct stat64, true)
XSTAT_PATH(__lxstat, struct stat, false)
XSTAT_PATH(__lxstat64, struct stat64, false)

#define XSTAT_FD(name, type)                           \
  INTERPOSE(int, name, (int ver, int fd, type* buf)) { \
    const int result = fstatServed(fd, buf);           \
    if (result != -2) return result;                   \
    NEXT(name, int (*)(int, int, type*));              \
    return real != nullptr ? real(ver, fd, buf) : -1;  \
  }
XSTAT_FD(__fxstat, struct stat)
XSTAT_FD(__fxstat64, struct stat64)

#define XSTAT_AT(name, type)                                                           \
  INTERPOSE(int, name, (int ver, int dirfd, const char* path, type* buf, int flags)) { \
    const int result = statServed(path, buf, (flags & AT_SYMLINK_NOFOLLOW) == 0);      \
    if (result != -2) return result;                                                   \
    NEXT(name, int (*)(int, int, const char*, type*, int));                            \
    return real != nullptr ? real(ver, dirfd, path, buf, flags) : -1;                  \
  }
XSTAT_AT(__fxstatat, struct stat)
XSTAT_AT(__fxstatat64, struct stat64)

INTERPOSE(int, statx, (int dirfd, const char* path, int flags, unsigned int mask, struct statx* buf)) {
  struct stat st {};
  int result = -2;
  if ((flags & AT_EMPTY_PATH) != 0 && path != nullptr && path[0] == '\0') {
    result = fstatServed(dirfd, &st);
  } else {
    result = statServed(path, &st, (flags & AT_SYMLINK_NOFOLLOW) == 0);
  }
  if (result == 0) {
    std::memset(buf, 0, sizeof(*buf));
    buf->stx_mask = STATX_BASIC_STATS;
    buf->stx_blksize = static_cast<__u32>(st.st_blksize);
    buf->stx_nlink = static_cast<__u32>(st.st_nlink);
    buf->stx_uid = st.st_uid;
    buf->stx_gid = st.st_gid;
    buf->stx_mode = static_cast<__u16>(st.st_mode);
    buf->stx_ino = st.st_ino;
    buf->stx_size = static_cast<__u64>(st.st_size);
    buf->stx_rdev_major = major(st.st_rdev);
    buf->stx_rdev_minor = minor(st.st_rdev);
    buf->stx_dev_major = major(st.st_dev);
    buf->stx_dev_minor = minor(st.st_dev);
  }
  if (result != -2) return result;
  NEXT(statx, int (*)(int, const char*, int, unsigned int, struct statx*));
  return real != nullptr ? real(dirfd, path, flags, mask, buf) : -1;
}

INTERPOSE(ssize_t, readlink, (const char* path, char* buf, size_t size)) {
  if (DeviceTable* t = served(path)) return t->readlink(path, buf, size);
  NEXT(readlink, ssize_t(*)(const char*, char*, size_t));
  return real != nullptr ? real(path, buf, size) : -1;
}

INTERPOSE(DIR*, opendir, (const char* path)) {
  NEXT(opendir, DIR * (*)(const char*));
  if (real == nullptr) return nullptr;
  DIR* dir = real(path);
  DeviceTable* t = simulated.load(std::memory_order_acquire);
  if (dir != nullptr && t != nullptr && isDevFolder(path) && t->servesFolder(kDevFolder)) {
    std::lock_guard<std::mutex> lock(listingsMutex);
    listings()[dir].names = t->list(kDevFolder);
  }
  return dir;
}

INTERPOSE(dirent*, readdir, (DIR * dir)) {
  NEXT(readdir, dirent * (*)(DIR*));
  return real != nullptr ? nextListed(dir, real, &Listing::entry) : nullptr;
}

INTERPOSE(dirent64*, readdir64, (DIR * dir)) {
  NEXT(readdir64, dirent64 * (*)(DIR*));
  return real != nullptr ? nextListed(dir, real, &Listing::entry64) : nullptr;
}

INTERPOSE(int, closedir, (DIR * dir)) {
  {
    std::lock_guard<std::mutex> lock(listingsMutex);
    listings().erase(dir);
  }
  NEXT(closedir, int (*)(DIR*));
  return real != nullptr ? real(dir) : -1;
}
