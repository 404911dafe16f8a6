// The logger: formats each line once and hands it to stderr, the log files and the callbacks.
#include "loguru.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace loguru {

// Turns printf-style calls into finished lines and hands them to stderr and a list of callbacks,
// where log files are callbacks too. The message is formatted first, then dispatch adds preamble
// and indentation and serves the sinks under one recursive mutex. Thread name and scope depth are
// kept per thread. Changes to the list refresh an atomic maximum, which lets the macros drop
// unwanted messages without the lock. A FATAL message flushes the sinks and aborts the process.
Verbosity g_stderr_verbosity = Verbosity_INFO;
bool g_preamble_date = true;
bool g_preamble_time = true;
bool g_preamble_uptime = true;
bool g_preamble_thread = true;
bool g_preamble_file = true;
bool g_preamble_verbose = true;
bool g_preamble_pipe = true;

namespace {

struct Callback {
  std::string id;
  log_handler_t handler;
  void* user_data;
  Verbosity verbosity;
  close_handler_t on_close;
  flush_handler_t on_flush;
};

// Uptime counts from the initialisation of this static, not from init(); the steady clock keeps it
// unaffected by changes of the wall clock.
const auto s_start = std::chrono::steady_clock::now();
std::recursive_mutex s_mutex;  // recursive: a callback may log without deadlocking
std::vector<Callback> s_callbacks;
// Starts at OFF, so without callbacks the stderr limit alone decides the cut-off.
std::atomic<int> s_max_callback_verbosity{Verbosity_OFF};

thread_local char t_thread_name[64] = {};
thread_local int t_scope_depth = 0;

// The caller must hold s_mutex. The maximum is recomputed from the whole list because a removal
// can lower it: with sinks at 9 and 0, dropping the first brings it down to 0.
void update_max_verbosity() {
  int max = Verbosity_OFF;
  for (const auto& cb : s_callbacks) max = std::max(max, cb.verbosity);
  s_max_callback_verbosity.store(max);
}

const char* base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

void verbosity_text(Verbosity v, char* out, std::size_t n) {
  switch (v) {
    case Verbosity_FATAL: std::snprintf(out, n, "FATL"); break;
    case Verbosity_ERROR: std::snprintf(out, n, "ERR"); break;
    case Verbosity_WARNING: std::snprintf(out, n, "WARN"); break;
    case Verbosity_INFO: std::snprintf(out, n, "INFO"); break;
    default: std::snprintf(out, n, "%d", v); break;
  }
}

void format_preamble(char* out, std::size_t n, Verbosity verbosity, const char* file, unsigned line) {
  out[0] = '\0';
  std::size_t pos = 0;
  // snprintf returns the length it wanted to write, so pos can pass n after a cut. The check at
  // the top then stops further columns, before n - pos could wrap around to a huge size.
  auto append = [&](const char* fmt, auto... args) {
    if (pos >= n) return;
    int written = std::snprintf(out + pos, n - pos, fmt, args...);
    if (written > 0) pos += static_cast<std::size_t>(written);
  };

  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&secs, &local);

  if (g_preamble_date) {
    append("%04d-%02d-%02d ", 1900 + local.tm_year, 1 + local.tm_mon, local.tm_mday);
  }
  if (g_preamble_time) {
    append("%02d:%02d:%02d.%03lld ", local.tm_hour, local.tm_min, local.tm_sec, ms);
  }
  if (g_preamble_uptime) {
    const double up = std::chrono::duration<double>(std::chrono::steady_clock::now() - s_start).count();
    append("(%8.3fs) ", up);
  }
  if (g_preamble_thread) {
    char name[64];
    get_thread_name(name, sizeof name, false);
    append("[%-16s]", name);
  }
  if (g_preamble_file) {
    char where[96];
    std::snprintf(where, sizeof where, "%s:%u", base_name(file), line);
    append(" %28s ", where);
  }
  if (g_preamble_verbose) {
    char v[16];
    verbosity_text(verbosity, v, sizeof v);
    append("%5s", v);
  }
  if (g_preamble_pipe) append("| ");
}

void write_to_file(void* user_data, const Message& m) {
  auto* file = static_cast<FILE*>(user_data);
  std::fprintf(file, "%s%s%s%s\n", m.preamble, m.indentation, m.prefix, m.message);
  // Flushed after each line, so lines already logged are not lost in the stdio buffer if the
  // process dies.
  std::fflush(file);
}

void close_file(void* user_data) { std::fclose(static_cast<FILE*>(user_data)); }

void flush_file(void* user_data) { std::fflush(static_cast<FILE*>(user_data)); }

// Builds the line once and hands it to every sink that wants it.
void dispatch(Verbosity verbosity, const char* file, unsigned line, const char* prefix, const char* text) {
  char preamble[256];
  format_preamble(preamble, sizeof preamble, verbosity, file, line);

  // Uses the calling thread's own depth; two open scopes give ". . " before the text.
  std::string indentation;
  for (int i = 0; i < t_scope_depth; ++i) indentation += ". ";

  Message message{verbosity, file, line, preamble, indentation.c_str(), prefix, text};

  // Held across all sinks, so lines of different threads do not mix and no other thread can close
  // a file while it is being written.
  std::lock_guard<std::recursive_mutex> lock(s_mutex);
  if (verbosity <= g_stderr_verbosity) {
    std::fprintf(stderr, "%s%s%s%s\n", preamble, indentation.c_str(), prefix, text);
    std::fflush(stderr);
  }
  for (const auto& cb : s_callbacks) {
    // Lower numbers are more severe: a sink at 0 gets ERROR (-2) and INFO (0), but not level 1.
    if (verbosity <= cb.verbosity) cb.handler(cb.user_data, message);
  }
}

std::string vformat(const char* format, va_list args) {
  va_list copy;
  // The first vsnprintf uses up the list it is given, so it works on a copy and leaves args fresh
  // for a second pass.
  va_copy(copy, args);
  char small[512];
  const int needed = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (needed < 0) return std::string("<bad log format>");
  // needed excludes the terminator: 511 characters fit the small buffer, while 512 take the second
  // pass with 513 bytes. The resize afterwards drops the terminator again.
  if (static_cast<std::size_t>(needed) < sizeof small) return std::string(small, static_cast<std::size_t>(needed));
  std::string big(static_cast<std::size_t>(needed) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), format, args);
  big.resize(static_cast<std::size_t>(needed));
  return big;
}

// abort() raises SIGABRT, so if init() installed that reporter, a "Signal: SIGABRT" line follows
// the fatal message.
[[noreturn]] void die() {
  flush();
  std::abort();
}

// Accepts the listed names, in capitals, or a whole number from -9 to 9. Text such as "9x" fails
// because strtol stops before its end; on failure ok is false and the INFO result must not be
// used.
Verbosity parse_verbosity(const char* text, bool& ok) {
  ok = true;
  struct Named { const char* name; Verbosity v; };
  static const Named names[] = {{"OFF", Verbosity_OFF},       {"FATAL", Verbosity_FATAL},
                                {"ERROR", Verbosity_ERROR},   {"WARNING", Verbosity_WARNING},
                                {"INFO", Verbosity_INFO},     {"MAX", Verbosity_MAX}};
  for (const auto& n : names) {
    if (std::strcmp(text, n.name) == 0) return n.v;
  }
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < Verbosity_OFF || value > Verbosity_MAX) {
    ok = false;
    return Verbosity_INFO;
  }
  return static_cast<Verbosity>(value);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGINT: return "SIGINT";
    case SIGSEGV: return "SIGSEGV";
    case SIGTERM: return "SIGTERM";
    default: return "UNKNOWN SIGNAL";
  }
}

// Reports the signal to every sink, then lets it end the process as it would have.
void signal_reporter(int sig) {
  char text[64];
  std::snprintf(text, sizeof text, "Signal: %s", signal_name(sig));
  dispatch(Verbosity_FATAL, "", 0, "", text);
  flush();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  // The default action must be back before raise. The signal is blocked while its handler runs, so
  // the raised one stays pending and ends the process when the handler returns, with the signal as
  // its exit cause.
  sigaction(sig, &dfl, nullptr);
  raise(sig);
}

void install_signal_reporters(const SignalOptions& o) {
  const std::pair<bool, int> table[] = {{o.sigabrt, SIGABRT}, {o.sigbus, SIGBUS},   {o.sigfpe, SIGFPE},
                                        {o.sigill, SIGILL},   {o.sigint, SIGINT},   {o.sigsegv, SIGSEGV},
                                        {o.sigterm, SIGTERM}};
  for (const auto& [wanted, sig] : table) {
    // Signals not asked for keep the handling they had before.
    if (!wanted) continue;
    struct sigaction sa {};
    sa.sa_handler = signal_reporter;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

}  // namespace

// Compacts argv in place, with out trailing in. For {"prog", "-v", "9", "x"} the switch takes "9"
// as its value, "x" moves to index 1, argc becomes 2 and argv[2] is null. If the switch is
// repeated, the last value wins; a missing or invalid value ends the program.
void init(int& argc, char* argv[], const Options& options) {
  if (options.verbosity_flag && *options.verbosity_flag) {
    const std::size_t flag_len = std::strlen(options.verbosity_flag);
    int out = 1;
    for (int in = 1; in < argc; ++in) {
      const char* arg = argv[in];
      if (std::strncmp(arg, options.verbosity_flag, flag_len) != 0) {
        argv[out++] = argv[in];
        continue;
      }
      const char* value = arg + flag_len;
      if (*value == '=') ++value;
      if (*value == '\0') {
        if (in + 1 >= argc) {
          std::fprintf(stderr, "Missing value after %s\n", options.verbosity_flag);
          std::exit(EXIT_FAILURE);
        }
        value = argv[++in];
      }
      bool ok = false;
      const Verbosity v = parse_verbosity(value, ok);
      if (!ok) {
        std::fprintf(stderr, "Invalid verbosity '%s' after %s\n", value, options.verbosity_flag);
        std::exit(EXIT_FAILURE);
      }
      g_stderr_verbosity = v;
    }
    argc = out;
    argv[argc] = nullptr;
  }
  if (options.main_thread_name) set_thread_name(options.main_thread_name);
  install_signal_reporters(options.signal_options);
}

void shutdown() { remove_all_callbacks(); }

bool add_file(const char* path, FileMode mode, Verbosity verbosity) {
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // An error here is not reported by itself; if the folder is missing, fopen fails next and logs
  // the reason.
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  FILE* file = std::fopen(path, mode == Append ? "a" : "w");
  if (!file) {
    LOG_F(ERROR, "Failed to open log file '%s': %s", path, std::strerror(errno));
    return false;
  }
  // The callback list now owns the FILE and closes it through close_file on removal. The path
  // serves as the id, so remove_callback(path) ends this log.
  add_callback(path, write_to_file, file, verbosity, close_file, flush_file);
  return true;
}

void add_callback(const char* id, log_handler_t callback, void* user_data, Verbosity verbosity,
                  close_handler_t on_close, flush_handler_t on_flush) {
  std::lock_guard<std::recursive_mutex> lock(s_mutex);
  // Ids are not checked for duplicates; a null id is stored as an empty one.
  s_callbacks.push_back(Callback{id ? id : "", callback, user_data, verbosity, on_close, on_flush});
  update_max_verbosity();
}

bool remove_callback(const char* id) {
  std::lock_guard<std::recursive_mutex> lock(s_mutex);
  // Finds the first match only, so callbacks added twice under one id need two removals.
  auto it = std::find_if(s_callbacks.begin(), s_callbacks.end(),
                         [&](const Callback& cb) { return cb.id == (id ? id : ""); });
  if (it == s_callbacks.end()) return false;
  // Closed before erasing, since the entry still supplies the handler and its user data.
  if (it->on_close) it->on_close(it->user_data);
  s_callbacks.erase(it);
  update_max_verbosity();
  return true;
}

void remove_all_callbacks() {
  std::lock_guard<std::recursive_mutex> lock(s_mutex);
  for (const auto& cb : s_callbacks) {
    if (cb.on_close) cb.on_close(cb.user_data);
  }
  // Leaves stderr as the only sink; files can be added again afterwards.
  s_callbacks.clear();
  update_max_verbosity();
}

void flush() {
  std::lock_guard<std::recursive_mutex> lock(s_mutex);
  std::fflush(stderr);
  for (const auto& cb : s_callbacks) {
    if (cb.on_flush) cb.on_flush(cb.user_data);
  }
}

// Keeps up to 63 characters. A null or empty name makes get_thread_name fall back to the thread
// id.
void set_thread_name(const char* name) {
  std::snprintf(t_thread_name, sizeof t_thread_name, "%s", name ? name : "");
  // The kernel keeps at most 15 characters; useful in debuggers and top.
  char short_name[16] = {};
  // pthread_setname_np rejects longer names instead of cutting them, so the cut is made here:
  // "camera-controller-1" becomes "camera-controll". The zeroed array supplies the terminator.
  std::memcpy(short_name, t_thread_name, std::min(sizeof short_name - 1, std::strlen(t_thread_name)));
  pthread_setname_np(pthread_self(), short_name);
}

void get_thread_name(char* buffer, unsigned long length, bool right_align_hex_id) {
  if (length == 0) return;
  if (t_thread_name[0] != '\0') {
    std::snprintf(buffer, length, "%s", t_thread_name);
    return;
  }
  const unsigned long id = static_cast<unsigned long>(pthread_self());
  if (right_align_hex_id) {
    // length includes the terminator, so a 17-byte buffer gets the id right-aligned in 16 columns.
    std::snprintf(buffer, length, "%*lX", static_cast<int>(length - 1), id);
  } else {
    std::snprintf(buffer, length, "%lX", id);
  }
}

// Called before a message is formatted, so it takes no lock. With stderr at 0 and a file at 9 it
// returns 9: a level 5 message is formatted, and dispatch then keeps it off stderr.
Verbosity current_verbosity_cutoff() {
  return std::max(g_stderr_verbosity, static_cast<Verbosity>(s_max_callback_verbosity.load()));
}

void vlog(Verbosity verbosity, const char* file, unsigned line, const char* format, va_list args) {
  const std::string text = vformat(format, args);
  dispatch(verbosity, file, line, "", text.c_str());
  // Does not return for FATAL.
  if (verbosity == Verbosity_FATAL) die();
}

void log(Verbosity verbosity, const char* file, unsigned line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog(verbosity, file, line, format, args);
  va_end(args);
}

void log_and_abort(int /*stack_trace_skip*/, const char* expr, const char* file, unsigned line,
                   const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = vformat(format, args);
  va_end(args);
  // Calls dispatch directly because vlog offers no prefix; expr goes in front of the message, as
  // "ABORT: " does for ABORT_F.
  dispatch(Verbosity_FATAL, file, line, expr ? expr : "", text.c_str());
  die();
}

LogScopeRAII::LogScopeRAII(Verbosity verbosity, const char* file, unsigned line, const char* format, ...)
    : _verbosity(verbosity), _file(file), _line(line), _active(true) {
  va_list args;
  va_start(args, format);
  const std::string text = vformat(format, args);
  va_end(args);
  // The text is kept for the closing line, cut to 255 characters.
  std::snprintf(_name, sizeof _name, "%s", text.c_str());
  _start_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now().time_since_epoch())
                  .count();
  const std::string opening = std::string("{ ") + _name;
  dispatch(_verbosity, _file, _line, "", opening.c_str());
  // Raised only after the opening line, and lowered by the destructor before the closing one, so
  // both braces stand at the outer level.
  ++t_scope_depth;
}

LogScopeRAII::LogScopeRAII(LogScopeRAII&& other) noexcept
    : _verbosity(other._verbosity),
      _file(other._file),
      _line(other._line),
      _active(other._active),
      _start_ns(other._start_ns) {
  std::memcpy(_name, other._name, sizeof _name);
  // The source goes inactive so that the scope is closed once. The depth stays as it is, because
  // the scope is still open.
  other._active = false;
}

LogScopeRAII::~LogScopeRAII() {
  // Moved-from scopes and those the macro creates above the cut-off have logged no opening and
  // raised no depth.
  if (!_active) return;
  if (t_scope_depth > 0) --t_scope_depth;
  const long long now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
  char closing[320];
  // Nanoseconds become seconds with three decimals: 1500000000 prints as 1.500.
  std::snprintf(closing, sizeof closing, "} %.3f s: %s", static_cast<double>(now - _start_ns) / 1e9, _name);
  dispatch(_verbosity, _file, _line, "", closing);
}

}  // namespace loguru
