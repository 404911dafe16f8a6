// Builds the main machine from a configuration file and reports what its start-up found, so
// tests can examine the start-up without the program's 20 s delay. With "--activate N" it
// also activates the machine and waits N seconds before it leaves.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "loguru.hpp"
#include "quelda/sm/QueldaSM.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: quelda_startup_probe CONFIG [--activate SECONDS]\n");
    return 2;
  }
  int fakeArgc = 1;
  char* fakeArgv[] = {argv[0], nullptr};
  loguru::g_stderr_verbosity = 9;
  loguru::Options options;
  options.verbosity_flag = nullptr;
  loguru::init(fakeArgc, fakeArgv, options);

  auto machine = std::make_shared<Quelda::SM::QueldaSM>(argv[1]);
  std::printf("storage=%s\nir=%d\nvis=%d\nvisSize=%u\n", machine->storageRoot().c_str(), machine->irOk(),
              machine->visOk(), machine->visFrame().size);
  std::fflush(stdout);
  if (argc >= 4 && std::strcmp(argv[2], "--activate") == 0) {
    machine->activate();
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[3])));
    machine->deactivate();
  }
  machine.reset();
  return 0;
}
