// Test seam over tcgetattr/tcsetattr: defined in the test program, these take precedence over
// the C library's for every library the program loads, and pass through to the real calls.
#include "termios_hook.h"

#include <dlfcn.h>
#include <termios.h>

#include <cerrno>
#include <map>
#include <mutex>

namespace {

using GetAttr = int (*)(int, struct termios*);
using SetAttr = int (*)(int, int, const struct termios*);

struct Hook {
  std::mutex mutex;
  bool keep = false;
  int failIn = 0;
  std::map<int, tcflag_t> frameBits;  // CSIZE | PARENB as last applied, per descriptor
};

Hook& hook() {
  static Hook h;
  return h;
}

GetAttr realGet() {
  static const auto f = reinterpret_cast<GetAttr>(dlsym(RTLD_NEXT, "tcgetattr"));
  return f;
}

SetAttr realSet() {
  static const auto f = reinterpret_cast<SetAttr>(dlsym(RTLD_NEXT, "tcsetattr"));
  return f;
}

constexpr tcflag_t kFrameBits = CSIZE | PARENB;

}  // namespace

namespace termios_hook {

void keepFrameBits(bool on) {
  std::lock_guard<std::mutex> lock(hook().mutex);
  hook().keep = on;
  hook().frameBits.clear();
}

void failSetAttr(int n) {
  std::lock_guard<std::mutex> lock(hook().mutex);
  hook().failIn = n;
}

void reset() {
  keepFrameBits(false);
  failSetAttr(0);
}

}  // namespace termios_hook

extern "C" int tcgetattr(int fd, struct termios* t) {
  const int rc = realGet()(fd, t);
  std::lock_guard<std::mutex> lock(hook().mutex);
  const auto it = hook().frameBits.find(fd);
  if (rc == 0 && hook().keep && it != hook().frameBits.end()) t->c_cflag = (t->c_cflag & ~kFrameBits) | it->second;
  return rc;
}

extern "C" int tcsetattr(int fd, int action, const struct termios* t) {
  {
    std::lock_guard<std::mutex> lock(hook().mutex);
    if (hook().failIn > 0 && --hook().failIn == 0) {
      errno = EIO;
      return -1;
    }
  }
  const int rc = realSet()(fd, action, t);
  std::lock_guard<std::mutex> lock(hook().mutex);
  if (rc == 0 && hook().keep) hook().frameBits[fd] = t->c_cflag & kFrameBits;
  return rc;
}
