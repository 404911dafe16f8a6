// rawQuelda: the service staff's console program for raw IR recordings and snapshots.
#include "loguru.hpp"
#include "rawquelda/Program.hpp"

int main(int argc, char** argv) {
  // The console belongs to the dialogue: the log goes to its file only.
  loguru::g_stderr_verbosity = loguru::Verbosity_OFF;
  loguru::g_preamble_file = false;
  loguru::init(argc, argv);
  loguru::add_file("/var/log/ondra-tvx.log", loguru::Append, loguru::Verbosity_MAX);
  return TVX::runProgram();
}
