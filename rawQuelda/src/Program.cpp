// rawQuelda's life: signal handlers, the clock script, the machine from start-up to release.
#include "rawquelda/Program.hpp"

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <thread>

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

namespace {

// SIGINT, SIGTERM and SIGHUP are blocked in every thread (the mask is inherited, so this runs
// before any other thread starts) and taken by one thread of their own, where logging is
// safe. A hang-up (the console's session dropped) is only logged: the end of input that
// comes with it ends the program through the menu, with a recording stopped and kept.
class SignalThread {
public:
  SignalThread() {
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    thread = std::thread([this] { run(); });
  }
  ~SignalThread() {
    stop = true;
    thread.join();
  }
  SignalThread(SignalThread const&) = delete;
  SignalThread& operator=(SignalThread const&) = delete;

private:
  void run() {
    loguru::set_thread_name("signals");
    timespec const poll{0, 100000000};  // how soon a stop is seen
    while (!stop) {
      int const received = ::sigtimedwait(&signals, nullptr, &poll);
      if (received > 0) SIGANY_Handler(received);
    }
  }

  sigset_t signals;
  std::atomic<bool> stop{false};
  std::thread thread;
};

}  // namespace

namespace TVX {

int runProgram() {
  SignalThread signalThread;
  std::signal(SIGSEGV, SIGSEGV_Handler);
  std::signal(SIGABRT, SIGABRT_Handler);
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
