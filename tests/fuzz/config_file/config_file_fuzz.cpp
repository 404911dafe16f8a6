// Fuzzes the configuration file: each input is written as the file and read by Config,
// through libconfuse and the option tables with their value rules. A file that fails to
// parse must leave the defaults in force.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "loguru.hpp"
#include "quelda/core/Config.hpp"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

void discard(void*, loguru::Message const&) {}

// A private folder for the file, removed at exit; nothing is written anywhere else.
struct Folder {
  Folder() {
    loguru::g_stderr_verbosity = loguru::Verbosity_OFF;
    // Every line is still formatted (a callback wants it), none is printed.
    loguru::add_callback("fuzz", &discard, nullptr, loguru::Verbosity_9);
    char const* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/config-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
    file = path + "/quelda.conf";
  }
  ~Folder() {
    ::unlink(file.c_str());
    ::rmdir(path.c_str());
  }
  std::string path;
  std::string file;
};

bool write(std::string const& file, std::uint8_t const* data, std::size_t size) {
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (f == nullptr) return false;
  bool const ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

// The members the file can set, one of each kind and section, as the defaults hold them.
bool holdsDefaults(Quelda::Config const& c, Quelda::Config const& d) {
  return c.configuredStoragePath == d.configuredStoragePath && c.description == d.description &&
         c.alarmDelay.load() == d.alarmDelay.load() && c.maxSavedEvents == d.maxSavedEvents &&
         c.faTrigger.load() == d.faTrigger.load() && c.faOverallThresh.load() == d.faOverallThresh.load() &&
         c.enableVideoInAccumulationEvents == d.enableVideoInAccumulationEvents && c.visWidth == d.visWidth &&
         c.renderer.visRegFile == d.renderer.visRegFile;
}

}  // namespace

// libconfuse (not built here) leaks the argument list of a function call whose arguments do
// not parse, a few bytes per failed file; the program reads its file once.
extern "C" char const* __lsan_default_suppressions() {
  return "leak:libconfuse.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  static Folder folder;
  static Quelda::Config const defaults(folder.path + "/no-such-file");
  if (!write(folder.file, data, size)) std::abort();
  Quelda::Config const config(folder.file);
  check(config.loaded);
  if (config.parseFailed) check(holdsDefaults(config, defaults));
  return 0;
}
