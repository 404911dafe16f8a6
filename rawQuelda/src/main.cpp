// rawQuelda: the service staff's console program for raw IR recordings and snapshots.
#include <fcntl.h>
#include <unistd.h>

#include "loguru.hpp"
#include "rawquelda/Program.hpp"

namespace {

constexpr char const* kLogPath = "/var/log/ondra-tvx.log";

// What the libraries print on the standard error stream (reply faults of the board link,
// GStreamer's warnings, the clock script's complaints) joins the log file instead of landing
// between the operator's prompts; without a log file it is dropped.
void keepErrorsOffTheConsole() {
  int target = ::open(kLogPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (target < 0) target = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (target < 0) return;
  ::dup2(target, STDERR_FILENO);
  ::close(target);
}

}  // namespace

int main(int argc, char** argv) {
  // The console belongs to the dialogue: the log goes to its file only.
  loguru::g_stderr_verbosity = loguru::Verbosity_OFF;
  loguru::g_preamble_file = false;
  loguru::init(argc, argv);
  loguru::add_file(kLogPath, loguru::Append, loguru::Verbosity_MAX);
  keepErrorsOffTheConsole();
  return TVX::runProgram();
}
