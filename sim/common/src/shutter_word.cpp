// The shared shutter word: a 4-byte file mapped shared, read and written atomically.
#include "sim_shutter/shutter_word.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {

ShutterWord::ShutterWord(const std::string& path) {
  // Without O_TRUNC, a word already stored by another process or an earlier run is kept.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    error_ = path + ": " + std::strerror(errno);
    return;
  }
  struct stat st {};
  // Grows a short file only; the added bytes are zero, so a new file reads as not closed. Touching
  // a mapped page wholly beyond the file's end would raise SIGBUS.
  if (::fstat(fd, &st) != 0 || (st.st_size < static_cast<off_t>(sizeof(std::uint32_t)) &&
                                ::ftruncate(fd, sizeof(std::uint32_t)) != 0)) {
    error_ = path + ": " + std::strerror(errno);
    ::close(fd);
    return;
  }
  // The mapping stays valid after the descriptor is closed.
  void* p = ::mmap(nullptr, sizeof(std::uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) {
    error_ = path + ": " + std::strerror(errno);
    return;
  }
  word_ = static_cast<std::uint32_t*>(p);
}

ShutterWord::~ShutterWord() {
  if (word_ != nullptr) ::munmap(word_, sizeof(std::uint32_t));
}

// Any non-zero word counts as closed; without a mapping the answer is false.
bool ShutterWord::closed() const {
  return word_ != nullptr && __atomic_load_n(word_, __ATOMIC_ACQUIRE) != 0;
}

// The release store pairs with the acquire load in closed(): a reader that sees the new value also
// sees what the writer stored before it.
void ShutterWord::set(bool closed) {
  if (word_ != nullptr) __atomic_store_n(word_, closed ? 1u : 0u, __ATOMIC_RELEASE);
}

}  // namespace sim
