// quelda: the camera's main program. Without arguments it runs the camera until a
// terminating signal; "-C" / "--check-config" only checks the configuration file.
#include <execinfo.h>
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "gpu/runtime.hpp"
#include "loguru.hpp"
#include "quelda/core/Config.hpp"
#include "quelda/sm/QueldaSM.hpp"

namespace {

char const* const kConfigPath = "/etc/ondralabs/quelda.conf";
char const* const kSystemLog = "/var/log/ondralabs.log";

std::condition_variable cvar;
std::mutex cvar_m;
bool exitRequested = false;

// The orderly exit: the request is raised under cvar_m, which is then held for 5 s so the
// main thread begins its shut-down only afterwards.
void requestExit() {
  std::lock_guard<std::mutex> lock(cvar_m);
  exitRequested = true;
  cvar.notify_one();
  LOG_F(ERROR, "Allowing a few seconds for process to terminate...");
  std::this_thread::sleep_for(std::chrono::seconds(5));
  LOG_F(ERROR, "Attempting to restart the process...");
}

}  // namespace

// SIGINT, SIGTERM and SIGABRT are blocked in every thread and taken here, on a thread of
// their own, so that the logging, the mutex and the sleep run outside signal context.
void signalHandler(int sig) {
  LOG_F(ERROR, "Interrupt signal %d received!", sig);
  requestExit();
}

void signalHandlerFATAL(int sig) {
  LOG_F(ERROR, "Interrupt signal %d received!", sig);
  void* frames[100];
  int count = ::backtrace(frames, 100);
  LOG_F(ERROR, "backtrace() returned %d addresses.", count);
  char** symbols = ::backtrace_symbols(frames, count);
  if (!symbols) {
    LOG_F(ERROR, "backtrace_symbols() returned no strings.");
  } else {
    LOG_F(ERROR, "Stacktrace:");
    for (int i = 0; i < count; ++i) LOG_F(ERROR, "%s", symbols[i]);
    std::free(symbols);
  }
  LOG_F(ERROR, "This is a FATAL error. Terminating.");
  {
    std::lock_guard<std::mutex> lock(cvar_m);
    exitRequested = true;
    cvar.notify_one();
    LOG_F(ERROR, "Allowing a few seconds for process to terminate...");
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }
  LOG_F(FATAL, "Attempting to restart the process...");
}

void signalLogAndIgnore(int sig) { LOG_F(WARNING, "### Interrupt signal %d received!", sig); }

namespace {

sigset_t terminatingSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGABRT);
  return set;
}

// Waits for the terminating signals of the whole process. A fatal log line aborts on the
// thread that wrote it: abort() unblocks SIGABRT there and the signal is that thread's own,
// so the process ends without passing through here.
void signalThread() {
  loguru::set_thread_name("signals");
  sigset_t set = terminatingSignals();
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    signalHandler(sig);
  }
}

void installHandlers() {
  sigset_t set = terminatingSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction fatal {};
  fatal.sa_handler = signalHandlerFATAL;
  sigemptyset(&fatal.sa_mask);
  ::sigaction(SIGSEGV, &fatal, nullptr);
  struct sigaction trap {};
  trap.sa_handler = signalLogAndIgnore;
  sigemptyset(&trap.sa_mask);
  ::sigaction(SIGTRAP, &trap, nullptr);
  std::thread(signalThread).detach();
}

}  // namespace

int normalOperation(int argc, char** argv) {
  loguru::g_preamble_file = false;
  loguru::Options options;
  options.verbosity_flag = "-v";
  options.main_thread_name = "main thread";
  // The terminating signals are ours; the logger keeps reporting the other fatal ones.
  options.signal_options.sigabrt = false;
  options.signal_options.sigint = false;
  options.signal_options.sigterm = false;
  options.signal_options.sigsegv = false;
  loguru::init(argc, argv, options);
  installHandlers();
  loguru::add_file(kSystemLog, loguru::Append, loguru::Verbosity_9);

  LOG_F(INFO, "### Delaying startup by 20 seconds! ###");
  std::this_thread::sleep_for(std::chrono::seconds(20));

  LOG_F(INFO, "Creating Quelda state-machine");
  auto machine = std::make_shared<Quelda::SM::QueldaSM>(kConfigPath);
  LOG_F(INFO, "Activating Quelda state-machine");
  machine->activate();
  {
    std::unique_lock<std::mutex> lock(cvar_m);
    cvar.wait(lock, [] { return exitRequested; });
  }
  LOG_F(INFO, "De-activating Quelda state-machine");
  machine->deactivate();
  machine.reset();
  LOG_F(INFO, "Exiting");
  cudaDeviceReset();
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) return normalOperation(argc, argv);

  static option const longOptions[] = {{"check-config", no_argument, nullptr, 'C'}, {nullptr, 0, nullptr, 0}};
  bool checked = false;
  int opt;
  while ((opt = ::getopt_long(argc, argv, "+:C", longOptions, nullptr)) != -1) {
    switch (opt) {
      case 'C':
        if (Quelda::Config::check(kConfigPath) != 0) return -2;
        checked = true;
        break;
      case ':':
        std::fprintf(stderr, "missing argument: %c\n", optopt);
        break;
      default:
        std::printf("Usage: %s[-C|--check-config]\n", argv[0]);
        break;
    }
  }
  if (checked && optind >= argc) {
    std::printf("All well!\n");
    return 0;
  }
  std::printf("Error occurred!\n");
  return -1;
}
