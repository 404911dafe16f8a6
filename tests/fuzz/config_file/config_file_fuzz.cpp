// Fuzzes the configuration file: each input is written as the file and read by Config,
// through libconfuse and the option tables with their value rules. A file that fails to
// parse must leave the defaults in force.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_log.hpp"
#include "fuzz_support.hpp"
#include "quelda/core/Config.hpp"

namespace {

using Fuzz::check;

// The file lives in a private folder.
struct Harness {
  Harness() { Fuzz::silenceLog(); }
  Fuzz::ScratchFolder folder{"config-fuzz"};
  std::string const file = folder.file("quelda.conf");
};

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
  static Harness const h;
  static Quelda::Config const defaults(h.folder.file("no-such-file"));
  if (!Fuzz::writeFile(h.file, data, size)) std::abort();
  Quelda::Config const config(h.file);
  check(config.loaded);
  if (config.parseFailed) check(holdsDefaults(config, defaults));
  return 0;
}
