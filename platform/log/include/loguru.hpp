// Logger used by every program and library of the camera: printf-style lines with date,
// time, uptime, thread name, source location and verbosity, to stderr, files and callbacks.
// It offers the calls and names of the loguru logging library, so either can be linked.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "loguru_export.h"

namespace loguru {

// Verbosity levels: negative levels are problems, 0 is INFO, 1..9 are ever finer detail.
enum NamedVerbosity : int {
  Verbosity_INVALID = -10,
  Verbosity_OFF = -9,  // only as a cut-off: nothing is written
  Verbosity_FATAL = -3,
  Verbosity_ERROR = -2,
  Verbosity_WARNING = -1,
  Verbosity_INFO = 0,
  Verbosity_0 = 0,
  Verbosity_1 = 1,
  Verbosity_2 = 2,
  Verbosity_3 = 3,
  Verbosity_4 = 4,
  Verbosity_5 = 5,
  Verbosity_6 = 6,
  Verbosity_7 = 7,
  Verbosity_8 = 8,
  Verbosity_9 = 9,
  Verbosity_MAX = 9,
};
using Verbosity = int;

enum FileMode { Truncate, Append };

// One log line as handed to callbacks; the strings live only for the call.
struct Message {
  Verbosity verbosity;
  const char* filename;
  unsigned line;
  const char* preamble;     // date, time, uptime, thread, file:line, verbosity
  const char* indentation;  // one ". " per open scope of the thread
  const char* prefix;       // "" or e.g. "ABORT: "
  const char* message;
};

using log_handler_t = void (*)(void* user_data, const Message& message);
using close_handler_t = void (*)(void* user_data);
using flush_handler_t = void (*)(void* user_data);

// Which fatal signals init() makes the logger report before the process dies.
struct SignalOptions {
  bool sigabrt = true;
  bool sigbus = true;
  bool sigfpe = true;
  bool sigill = true;
  bool sigint = true;
  bool sigsegv = true;
  bool sigterm = true;
  static SignalOptions none() {
    SignalOptions o;
    o.sigabrt = o.sigbus = o.sigfpe = o.sigill = o.sigint = o.sigsegv = o.sigterm = false;
    return o;
  }
};

struct Options {
  const char* verbosity_flag = "-v";  // removed from argv by init(); nullptr: not parsed
  const char* main_thread_name = "main thread";
  SignalOptions signal_options = SignalOptions();
};

// Cut-off for stderr; messages above it are not printed there. Set before threads start.
LOGURU_EXPORT extern Verbosity g_stderr_verbosity;
// Preamble columns, all on by default.
LOGURU_EXPORT extern bool g_preamble_date;
LOGURU_EXPORT extern bool g_preamble_time;
LOGURU_EXPORT extern bool g_preamble_uptime;
LOGURU_EXPORT extern bool g_preamble_thread;
LOGURU_EXPORT extern bool g_preamble_file;
LOGURU_EXPORT extern bool g_preamble_verbose;
LOGURU_EXPORT extern bool g_preamble_pipe;

// Parses and removes the verbosity switch ("-v 9", "-v9", "-v=9", "-vWARNING", "-vOFF")
// from argv, names the calling thread and installs the chosen fatal-signal reporters.
LOGURU_EXPORT void init(int& argc, char* argv[], const Options& options = Options());
// Closes every file and callback.
LOGURU_EXPORT void shutdown();

// Logs everything up to `verbosity` to `path` (parent folders are created).
LOGURU_EXPORT bool add_file(const char* path, FileMode mode, Verbosity verbosity);
LOGURU_EXPORT void add_callback(const char* id, log_handler_t callback, void* user_data,
                                Verbosity verbosity, close_handler_t on_close = nullptr,
                                flush_handler_t on_flush = nullptr);
LOGURU_EXPORT bool remove_callback(const char* id);
// Removes every callback, log files included (used by the daily log rotation).
LOGURU_EXPORT void remove_all_callbacks();
LOGURU_EXPORT void flush();

// Names the calling thread in every line it logs from now on.
LOGURU_EXPORT void set_thread_name(const char* name);
LOGURU_EXPORT void get_thread_name(char* buffer, unsigned long length, bool right_align_hex_id);

// The highest verbosity any sink wants; the macros skip formatting above it.
LOGURU_EXPORT Verbosity current_verbosity_cutoff();

LOGURU_EXPORT void log(Verbosity verbosity, const char* file, unsigned line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
LOGURU_EXPORT void vlog(Verbosity verbosity, const char* file, unsigned line, const char* format,
                        va_list args) __attribute__((format(printf, 4, 0)));
// Logs at FATAL with the given prefix and ends the process.
[[noreturn]] LOGURU_EXPORT void log_and_abort(int stack_trace_skip, const char* expr, const char* file,
                                              unsigned line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// A scope logged as "{ text" on entry and "} <seconds> s: text" on exit, indenting the
// lines of its thread in between.
class LOGURU_EXPORT LogScopeRAII {
public:
  LogScopeRAII() = default;
  LogScopeRAII(Verbosity verbosity, const char* file, unsigned line, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  ~LogScopeRAII();
  LogScopeRAII(LogScopeRAII&& other) noexcept;
  LogScopeRAII(const LogScopeRAII&) = delete;
  LogScopeRAII& operator=(const LogScopeRAII&) = delete;
  LogScopeRAII& operator=(LogScopeRAII&&) = delete;

private:
  Verbosity _verbosity = Verbosity_INVALID;
  const char* _file = nullptr;
  unsigned _line = 0;
  bool _active = false;
  long long _start_ns = 0;
  char _name[256] = {};
};

}  // namespace loguru

#define LOGURU_CONCAT_IMPL(a, b) a##b
#define LOGURU_CONCAT(a, b) LOGURU_CONCAT_IMPL(a, b)
#define LOGURU_ANONYMOUS_VARIABLE(str) LOGURU_CONCAT(str, __LINE__)

#define VLOG_F(verbosity, ...)                                                                   \
  (((verbosity) > loguru::current_verbosity_cutoff()) && ((verbosity) != loguru::Verbosity_FATAL)) \
      ? (void)0                                                                                  \
      : loguru::log((verbosity), __FILE__, __LINE__, __VA_ARGS__)
#define LOG_F(verbosity_name, ...) VLOG_F(loguru::Verbosity_##verbosity_name, __VA_ARGS__)

#define VLOG_IF_F(verbosity, cond, ...) \
  ((cond) == false) ? (void)0 : VLOG_F(verbosity, __VA_ARGS__)
#define LOG_IF_F(verbosity_name, cond, ...) \
  VLOG_IF_F(loguru::Verbosity_##verbosity_name, cond, __VA_ARGS__)

#define VLOG_SCOPE_F(verbosity, ...)                                                     \
  loguru::LogScopeRAII LOGURU_ANONYMOUS_VARIABLE(loguru_scope_) =                        \
      ((verbosity) > loguru::current_verbosity_cutoff())                                 \
          ? loguru::LogScopeRAII()                                                       \
          : loguru::LogScopeRAII((verbosity), __FILE__, __LINE__, __VA_ARGS__)
#define LOG_SCOPE_F(verbosity_name, ...) VLOG_SCOPE_F(loguru::Verbosity_##verbosity_name, __VA_ARGS__)

#define ABORT_F(...) loguru::log_and_abort(0, "ABORT: ", __FILE__, __LINE__, __VA_ARGS__)
