// What every fuzz program shares: the failed check, the private folder its files are written
// to, and the writing of an input into a file.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

namespace Fuzz {

// A failed check ends the run like a crash, so the fuzzer keeps the input.
inline void check(bool condition) {
  if (!condition) __builtin_trap();
}

// The links print each fault on std::cerr; thousands of lines a second would only slow the
// fuzzer.
inline void silenceStdErrStream() {
  std::cerr.rdbuf(nullptr);
}

// A private folder under $TMPDIR (or /tmp), made with mkdtemp and removed with what it holds
// at exit; nothing is written anywhere else.
class ScratchFolder {
public:
  explicit ScratchFolder(std::string const& prefix) {
    char const* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    _path = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(_path, ignored);
  }
  ScratchFolder(ScratchFolder const&) = delete;
  ScratchFolder& operator=(ScratchFolder const&) = delete;

  std::string const& path() const { return _path; }
  std::string file(std::string const& name) const { return _path + "/" + name; }

private:
  std::string _path;
};

// Writes the whole input as `file`; false when it could not.
inline bool writeFile(std::string const& file, std::uint8_t const* data, std::size_t size) {
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (f == nullptr) return false;
  bool const ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace Fuzz
