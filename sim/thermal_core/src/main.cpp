// thermal_core_sim: serves a simulated thermal camera core on a pseudo-terminal until stopped.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "loguru.hpp"
#include "thermal_core_sim/thermal_core.h"

namespace {

const char kUsage[] =
    "Usage: thermal_core_sim [--pty-link PATH] [--fault SPEC]... [--nv ID=VALUE]... [-v LEVEL]\n"
    "  --pty-link PATH  also reach the slave through the symbolic link PATH\n"
    "  --fault SPEC     misbehave, e.g. nak,cmd=0x81  late,delay=1500  split,chunk=2,gap=150\n"
    "                   kinds: nak err errtext ackid length replyid checksum startbyte corrupt\n"
    "                   silence missingack late split truncate; keys: cmd id count delay chunk gap keep text\n"
    "  --nv ID=VALUE    preset a non-volatile parameter\n"
    "Prints the slave's path, then takes lines on standard input:\n"
    "  fault SPEC | clear | state | frames | quit\n";

std::string describe(const sim::CoreState& s) {
  std::ostringstream out;
  out << "shutter=" << (s.shutterClosed ? "closed" : "open") << " tcomp=" << s.tcompOn
      << " autocalib=" << s.autoCalibOn << " autocalib-activity=" << s.autoCalibActive
      << " fieldcalib=" << s.fieldCalibKind << "x" << s.fieldCalibrations << " agc-gain=" << s.agcGain
      << " agc-level=" << s.agcLevel << " pattern=" << s.testPattern << " video=" << s.videoSource
      << " defective-pixels=" << s.defectivePixels.size();
  for (const auto& [id, value] : s.nonVolatile) out << " nv[" << id << "]=" << value;
  return out.str();
}

bool presetNv(sim::ThermalCoreSimulator& core, const std::string& arg) {
  const auto eq = arg.find('=');
  if (eq == std::string::npos) return false;
  try {
    const unsigned long id = std::stoul(arg.substr(0, eq), nullptr, 0);
    const unsigned long value = std::stoul(arg.substr(eq + 1), nullptr, 0);
    if (id > 0xffff || value > 0xffff) return false;
    core.updateState([&](sim::CoreState& s) {
      s.nonVolatile[static_cast<std::uint16_t>(id)] = static_cast<std::uint16_t>(value);
    });
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Control lines from standard input; "quit" ends the program like a signal does.
void control(sim::ThermalCoreSimulator& core) {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "fault") {
      std::string spec, error;
      in >> spec;
      sim::Misbehaviour m;
      if (sim::parseMisbehaviour(spec, m, error)) {
        core.misbehave(m);
        std::cout << "ok" << std::endl;
      } else {
        std::cout << "error: " << error << std::endl;
      }
    } else if (word == "clear") {
      core.clearMisbehaviours();
      std::cout << "ok" << std::endl;
    } else if (word == "state") {
      std::cout << describe(core.state()) << std::endl;
    } else if (word == "frames") {
      for (const auto& f : core.receivedFrames()) {
        for (std::size_t i = 0; i < f.size(); ++i) std::printf("%s%02x", i ? " " : "", f[i]);
        std::printf("\n");
      }
      std::fflush(stdout);
    } else if (word == "quit") {
      ::kill(::getpid(), SIGTERM);
      return;
    } else if (!word.empty()) {
      std::cout << "error: unknown command '" << word << "'" << std::endl;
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

  sim::ThermalCoreSimulator core;
  std::string linkPath;
  static const option longOptions[] = {{"pty-link", required_argument, nullptr, 'l'},
                                       {"fault", required_argument, nullptr, 'f'},
                                       {"nv", required_argument, nullptr, 'n'},
                                       {"help", no_argument, nullptr, 'h'},
                                       {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "h", longOptions, nullptr)) != -1) {
    std::string error;
    sim::Misbehaviour m;
    switch (c) {
      case 'l':
        linkPath = optarg;
        break;
      case 'f':
        if (!sim::parseMisbehaviour(optarg, m, error)) {
          std::cerr << "thermal_core_sim: " << error << "\n" << kUsage;
          return 2;
        }
        core.misbehave(m);
        break;
      case 'n':
        if (!presetNv(core, optarg)) {
          std::cerr << "thermal_core_sim: bad --nv '" << optarg << "'\n" << kUsage;
          return 2;
        }
        break;
      case 'h':
        std::cout << kUsage;
        return 0;
      default:
        std::cerr << kUsage;
        return 2;
    }
  }
  if (optind < argc) {
    std::cerr << kUsage;
    return 2;
  }

  if (!core.start()) {
    std::cerr << "thermal_core_sim: cannot open a pseudo-terminal: " << core.error() << std::endl;
    return 1;
  }
  if (!linkPath.empty() && !core.link(linkPath)) {
    std::cerr << "thermal_core_sim: " << core.error() << std::endl;
    return 1;
  }
  std::cout << "pty: " << core.slavePath() << std::endl;
  if (!linkPath.empty()) std::cout << "link: " << linkPath << std::endl;

  std::thread(control, std::ref(core)).detach();
  int signal = 0;
  sigwait(&stopSignals, &signal);
  LOG_F(INFO, "thermal core simulator stopping (signal %d)", signal);
  core.stop();
  loguru::flush();
  std::cout.flush();
  // The control thread may still be blocked on standard input: leave without destroying
  // what it refers to.
  _exit(0);
}
