// rawQuelda's life: signal handlers, the clock script, the machine from start-up to release.
#include "rawquelda/Program.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "gpu/runtime.hpp"
#include "loguru.hpp"
#include "rawquelda/RAWQueldaSM.hpp"

std::condition_variable cvar;
std::mutex cvar_m;
bool cv_exit = false;

std::string exec(char const* command) {
  std::string result;
  FILE* pipe = ::popen(command, "r");
  if (pipe == nullptr) throw std::runtime_error("popen() failed!");
  char piece[128];
  while (std::fgets(piece, sizeof piece, pipe) != nullptr) result += piece;
  ::pclose(pipe);
  return result;
}

void SIGSEGV_Handler(int) {
  LOG_F(ERROR, "Received SIGSEGV");
  std::_Exit(EXIT_FAILURE);
}

void SIGABRT_Handler(int) {
  LOG_F(ERROR, "Received SIGABRT");
}

void SIGANY_Handler(int signal) {
  LOG_F(ERROR, "Interrupt signal %d received!", signal);
}

namespace TVX {

int runProgram() {
  std::signal(SIGSEGV, SIGSEGV_Handler);
  std::signal(SIGABRT, SIGABRT_Handler);
  std::signal(SIGTERM, SIGANY_Handler);
  std::signal(SIGINT, SIGANY_Handler);
  LOG_F(9, "Signal handlers successfully set.");

  try {
    (void)exec("sudo /usr/local/ondralabs/scripts/set_clocks.sh up");
  } catch (std::exception const&) {
    LOG_F(ERROR, "Unable to raise clocks.");
  }

  std::unique_lock<std::mutex> lock(cvar_m);
  cv_exit = false;
  LOG_F(INFO, "Creating RAWQuelda state-machine");
  int argc = 0;
  auto machine = std::make_shared<SM::RAWQueldaSM>(argc, nullptr, cvar, cv_exit);
  if (machine->isAssembled()) {
    LOG_F(INFO, "Activating RAWQuelda state-machine");
    machine->activate();
    LOG_F(INFO, "RAWQuelda state-machine activated!");
    cvar.wait(lock, [] { return cv_exit; });
    LOG_F(INFO, "De-activating RAWQuelda state-machine");
    machine->deactivate();
  }
  machine.reset();
  cudaDeviceReset();
  LOG_F(INFO, "Exiting");
  lock.unlock();
  return 0;
}

}  // namespace TVX
