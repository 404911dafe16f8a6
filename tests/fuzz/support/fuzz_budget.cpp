// Shares the time scripts/test.sh --fuzz gives every fuzz program among all of them.
//
// The script runs each program of the manifest in turn with the same -max_total_time=T; the
// whole run should last about T, not T per program. libFuzzer reads its flags only after
// LLVMFuzzerInitialize, so this hook rewrites that flag to T divided by the number of programs
// in the manifest (at least one second). Runs without the flag (merges, replays of one input)
// are left alone.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#ifndef FUZZ_MANIFEST_PATH
#error "FUZZ_MANIFEST_PATH names the list of fuzz programs"
#endif

namespace {

constexpr char kFlag[] = "-max_total_time=";

std::size_t programsInManifest() {
  std::ifstream in(FUZZ_MANIFEST_PATH);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find_first_not_of(" \t") != std::string::npos) ++count;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  std::size_t const programs = programsInManifest();
  if (programs <= 1) return 0;
  for (int i = 1; i < *argc; ++i) {
    char const* arg = (*argv)[i];
    if (std::strncmp(arg, kFlag, sizeof kFlag - 1) != 0) continue;
    long const total = std::strtol(arg + sizeof kFlag - 1, nullptr, 10);
    if (total <= 0) continue;  // 0 is libFuzzer's "no limit"
    long const share = total / static_cast<long>(programs) > 0 ? total / static_cast<long>(programs) : 1;
    // The flag's storage lives as long as the process, as libFuzzer expects of argv.
    static std::string rewritten;
    rewritten = kFlag + std::to_string(share);
    (*argv)[i] = rewritten.data();
    std::fprintf(stderr, "fuzz budget: %lds of %lds shared by %zu programs\n", share, total, programs);
  }
  return 0;
}
