// The command line, control input and stop that the simulator programs share.
#include "sim_pty/program.h"

#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <thread>

#include "loguru.hpp"

namespace sim {
namespace {

constexpr int kPtyLink = 'l';
constexpr int kHelp = 'h';
// getopt_long's value of the program's own option i.
constexpr int kFirstOwnOption = 256;

}  // namespace

void printResult(std::ostream& out, bool ok, const std::string& error) {
  out << (ok ? std::string("ok") : "error: " + error) << "\n";
}

// Returns true only for "quit"; end of input gives false, which lets the caller tell a request to
// stop from a closed standard input.
bool serveControlLines(std::istream& in, std::ostream& out, const std::vector<ControlLine>& controls) {
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    std::string rest;
    // Skips the blanks after the word, so "w  a b" leaves rest as "a b". With nothing after the
    // word the read fails and rest stays empty.
    std::getline(words >> std::ws, rest);
    if (word == "quit") return true;
    // A blank line counts as known and gets no answer.
    bool known = word.empty();
    for (const auto& c : controls) {
      if (word == c.word) {
        c.run(rest, out);
        known = true;
        break;
      }
    }
    if (!known) printResult(out, false, "unknown command '" + word + "'");
    // Whoever drives the program through a pipe waits for each answer, which would otherwise sit
    // in the buffer.
    out.flush();
  }
  return false;
}

void addOptionAndControl(Program& program, const char* name,
                         const std::function<bool(const std::string& argument, std::string& error)>& take) {
  program.options.push_back({name, take});
  // Captures its own copy of take, so the control still works after the caller's function object
  // is gone.
  program.controls.push_back({name, [take](const std::string& rest, std::ostream& out) {
                                std::string error;
                                const bool ok = take(rest, error);
                                printResult(out, ok, error);
                              }});
}

// Both controls keep a reference to device, which must therefore outlive program.controls.
void addPlugControls(Program& program, PtyDevice& device) {
  program.controls.push_back({"unplug", [&device](const std::string&, std::ostream& out) {
                                const bool ok = device.unplug();
                                printResult(out, ok, "it is not plugged in");
                              }});
  program.controls.push_back({"plug", [&device](const std::string&, std::ostream& out) {
                                // Read once before plugBack(), because the reply must describe the
                                // state the command found. When the device is already running,
                                // plugBack() is not called at all.
                                const bool wasRunning = device.running();
                                const bool ok = !wasRunning && device.plugBack();
                                printResult(out, ok, wasRunning ? "it is plugged in" : device.error());
                              }});
}

int runProgram(int argc, char* argv[], PtyDevice& device, const Program& program) {
  loguru::Options logOptions;
  logOptions.signal_options = loguru::SignalOptions::none();
  // Runs before getopt_long because loguru takes its own "-v" arguments out of argv, and they
  // would otherwise be rejected as unknown options.
  loguru::init(argc, argv, logOptions);

  // SIGINT and SIGTERM are taken by sigwait below, in no other thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Threads inherit the mask of the thread that creates them, so this must precede the start of
  // any thread. A thread with these signals unblocked could receive one and end the process
  // without device.stop().
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::vector<option> longOptions = {{"pty-link", required_argument, nullptr, kPtyLink},
                                     {"help", no_argument, nullptr, kHelp}};
  for (std::size_t i = 0; i < program.options.size(); ++i) {
    // Option i returns 256 + i, above any character value, so it cannot collide with 'l', 'h' or
    // the '?' of an error.
    longOptions.push_back(
        {program.options[i].name, required_argument, nullptr, kFirstOwnOption + static_cast<int>(i)});
  }
  // getopt_long finds the end of the table by this all-zero entry.
  longOptions.push_back({nullptr, 0, nullptr, 0});

  std::string linkPath;
  int c;
  while ((c = getopt_long(argc, argv, "h", longOptions.data(), nullptr)) != -1) {
    // Negative for the shared options and for '?' (63 - 256 = -193), so an unknown option falls
    // through to the usage text.
    const int own = c - kFirstOwnOption;
    if (c == kPtyLink) {
      linkPath = optarg;
    } else if (c == kHelp) {
      std::cout << program.usage;
      return 0;
    } else if (own >= 0 && own < static_cast<int>(program.options.size())) {
      std::string error;
      if (!program.options[static_cast<std::size_t>(own)].take(optarg, error)) {
        std::cerr << program.name << ": " << error << "\n" << program.usage;
        return 2;
      }
    } else {
      std::cerr << program.usage;
      return 2;
    }
  }
  if (optind < argc) {
    std::cerr << program.usage;
    return 2;
  }

  // Opened only after the whole command line is accepted, so help and usage errors leave no
  // terminal or link behind. Usage errors exit with 2, device errors with 1.
  if (!device.start()) {
    std::cerr << program.name << ": cannot open a pseudo-terminal: " << device.error() << std::endl;
    return 1;
  }
  if (!linkPath.empty() && !device.link(linkPath)) {
    std::cerr << program.name << ": " << device.error() << std::endl;
    return 1;
  }
  std::cout << "pty: " << device.slavePath() << std::endl;
  if (!linkPath.empty()) std::cout << "link: " << linkPath << std::endl;

  // SIGTERM is blocked everywhere, so a "quit" arriving before sigwait stays pending rather than
  // being lost. At end of input the thread just finishes and the program runs on until a signal
  // comes.
  std::thread([&program] {
    // "quit" ends the program as a signal does.
    if (serveControlLines(std::cin, std::cout, program.controls)) ::kill(::getpid(), SIGTERM);
  }).detach();
  int signal = 0;
  sigwait(&stopSignals, &signal);
  LOG_F(INFO, "%s stopping (signal %d)", device.title().c_str(), signal);
  device.stop();
  // _exit runs no exit handlers or static destructors, so the log and standard output must be
  // flushed by hand.
  loguru::flush();
  std::cout.flush();
  // The control thread may still be blocked on standard input: leave without destroying what
  // it refers to.
  _exit(0);
}

}  // namespace sim
