// board_sim: serves a simulated board controller on a pseudo-terminal until stopped.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "board_sim/board.h"
#include "loguru.hpp"

namespace {

const char kUsage[] =
    "Usage: board_sim [--pty-link PATH] [--fault SPEC]... [--set KEY=VALUE]... [-v LEVEL]\n"
    "  --pty-link PATH  also reach the slave through the symbolic link PATH\n"
    "  --fault SPEC     misbehave on the next reply, e.g. silence  late,delay=1500  noise,bytes=5\n"
    "                   kinds: silence late noise garbage service checksum address truncate trailing\n"
    "                   short; keys: param count delay bytes keep\n"
    "  --set KEY=VALUE  preset a value, e.g. rh=nan  tamb=215  serial=ABCDEFGHIJKLMNO  "
    "mac=00:11:22:33:44:55\n"
    "                   keys: rh pressure temp1..temp4 tamb wind-speed wind-dir rh-offset rh-slope\n"
    "                   tamb-offset tamb-linear tamb-squared loop-value loop-offset loop-gain warning led\n"
    "                   product firmware mac serial note\n"
    "Prints the slave's path, then takes lines on standard input:\n"
    "  fault SPEC | clear | set KEY=VALUE | state | frames | warnings | quit\n";

long long msSince(sim::board::Clock::time_point start, sim::board::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count();
}

void answer(bool ok, const std::string& error) {
  std::cout << (ok ? std::string("ok") : "error: " + error) << std::endl;
}

// Control lines from standard input; "quit" ends the program like a signal does.
void control(sim::board::BoardSimulator& board) {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    std::string rest;
    std::getline(in >> std::ws, rest);
    std::string error;
    if (word == "fault") {
      sim::board::Misbehaviour m;
      const bool ok = sim::board::parseMisbehaviour(rest, m, error);
      if (ok) board.misbehave(m);
      answer(ok, error);
    } else if (word == "clear") {
      board.clearMisbehaviours();
      answer(true, error);
    } else if (word == "set") {
      bool ok = false;
      board.updateState([&](sim::board::BoardState& s) { ok = sim::board::applySetting(s, rest, error); });
      answer(ok, error);
    } else if (word == "state") {
      std::cout << sim::board::describe(board.state()) << std::endl;
    } else if (word == "frames") {
      const auto frames = board.receivedFrames();
      std::cout << frames.size() << " frames\n";
      for (const auto& f : frames)
        std::cout << msSince(board.startedAt(), f.at) << " " << sim::board::hex(f.bytes) << "\n";
      std::cout.flush();
    } else if (word == "warnings") {
      const auto states = board.warningStates();
      std::cout << states.size() << " warning states\n";
      for (const auto& [at, code] : states)
        std::cout << msSince(board.startedAt(), at) << " " << +code << "\n";
      std::cout.flush();
    } else if (word == "quit") {
      ::kill(::getpid(), SIGTERM);
      return;
    } else if (!word.empty()) {
      answer(false, "unknown command '" + word + "'");
    }
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  loguru::Options options;
  options.signal_options = loguru::SignalOptions::none();
  loguru::init(argc, argv, options);

  // SIGINT and SIGTERM are taken by sigwait below, in no other thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  sim::board::BoardSimulator board;
  std::string linkPath;
  static const option longOptions[] = {{"pty-link", required_argument, nullptr, 'l'},
                                       {"fault", required_argument, nullptr, 'f'},
                                       {"set", required_argument, nullptr, 's'},
                                       {"help", no_argument, nullptr, 'h'},
                                       {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "h", longOptions, nullptr)) != -1) {
    std::string error;
    sim::board::Misbehaviour m;
    bool ok = true;
    switch (c) {
      case 'l':
        linkPath = optarg;
        break;
      case 'f':
        ok = sim::board::parseMisbehaviour(optarg, m, error);
        if (ok) board.misbehave(m);
        break;
      case 's':
        board.updateState(
            [&](sim::board::BoardState& s) { ok = sim::board::applySetting(s, optarg, error); });
        break;
      case 'h':
        std::cout << kUsage;
        return 0;
      default:
        std::cerr << kUsage;
        return 2;
    }
    if (!ok) {
      std::cerr << "board_sim: " << error << "\n" << kUsage;
      return 2;
    }
  }
  if (optind < argc) {
    std::cerr << kUsage;
    return 2;
  }

  if (!board.start()) {
    std::cerr << "board_sim: cannot open a pseudo-terminal: " << board.error() << std::endl;
    return 1;
  }
  if (!linkPath.empty() && !board.link(linkPath)) {
    std::cerr << "board_sim: " << board.error() << std::endl;
    return 1;
  }
  std::cout << "pty: " << board.slavePath() << std::endl;
  if (!linkPath.empty()) std::cout << "link: " << linkPath << std::endl;

  std::thread(control, std::ref(board)).detach();
  int signal = 0;
  sigwait(&stopSignals, &signal);
  LOG_F(INFO, "board controller simulator stopping (signal %d)", signal);
  board.stop();
  loguru::flush();
  std::cout.flush();
  // The control thread may still be blocked on standard input: leave without destroying
  // what it refers to.
  _exit(0);
}
