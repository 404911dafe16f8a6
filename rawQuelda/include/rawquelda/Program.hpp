// What rawQuelda's main shares with its machine: the exit hand-shake, the clock script and the
// signal handlers.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

// main waits on `cvar` until the Finishing state sets `cv_exit`; both under `cvar_m`.
extern std::condition_variable cvar;
extern std::mutex cvar_m;
extern bool cv_exit;

// Runs `command` through the shell and returns what it printed; throws std::runtime_error
// ("popen() failed!") when it cannot be started.
std::string exec(char const* command);

void SIGSEGV_Handler(int signal);
void SIGABRT_Handler(int signal);
// Logs SIGINT, SIGTERM and SIGHUP; called on the program's signal thread, not in signal context.
void SIGANY_Handler(int signal);

namespace TVX {

// The whole program after the logger is set up: signal handling, the clock script, the
// machine's life. Returns main's status (always 0).
int runProgram();

}  // namespace TVX
