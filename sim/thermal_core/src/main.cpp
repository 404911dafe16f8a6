// thermal_core_sim: serves a simulated thermal camera core on a pseudo-terminal until stopped.
#include <sstream>
#include <string>

#include "sim_pty/program.h"
#include "thermal_core_sim/thermal_core.h"

namespace {

// Builds one simulator and hands it to the shared program runner together with its options and its
// line commands. The `nv` and `shutter-word` options change the simulator through the reference
// their handlers captured in main, and `frames` reads back its log. Fault texts and the state
// printout go through addSimulatorControls, which is given the parser and `describe`.
const char kUsage[] =
    "Usage: thermal_core_sim [--pty-link PATH] [--fault FAULT]... [--nv ID=VALUE]... [--shutter-word PATH] [-v LEVEL]\n"
    "  --pty-link PATH  also reach the slave through the symbolic link PATH\n"
    "  --fault FAULT    misbehave, e.g. nak,cmd=0x81  late,delay=1500  split,chunk=2,gap=150\n"
    "                   kinds: nak err errtext ackid length replyid checksum startbyte corrupt\n"
    "                   silence missingack late split truncate; keys: cmd id count delay chunk gap keep "
    "text\n"
    "  --nv ID=VALUE    preset a non-volatile parameter\n"
    "  --shutter-word PATH  publish the shutter position for the camera simulator (SIMCAM_SHUTTER_WORD)\n"
    "Prints the slave's path, then takes lines on standard input:\n"
    "  fault FAULT | clear | state | frames | quit\n";

std::string describe(const sim::CoreState& s) {
  std::ostringstream out;
  out << "shutter=" << (s.shutterClosed ? "closed" : "open") << " tcomp=" << s.tcompOn
      << " autocalib=" << s.autoCalibOn << " autocalib-activity=" << s.autoCalibActive
      << " fieldcalib=" << s.fieldCalibKind << "x" << s.fieldCalibrations << " agc-gain=" << s.agcGain
      << " agc-level=" << s.agcLevel << " pattern=" << s.testPattern << " video=" << s.videoSource
      << " defective-pixels=" << s.defectivePixels.size();
  // Ids and values come out in decimal and in ascending id order, as the map is sorted: a preset
  // of 0x10=5 shows as nv[16]=5.
  for (const auto& [id, value] : s.nonVolatile) out << " nv[" << id << "]=" << value;
  return out.str();
}

bool presetNv(sim::ThermalCoreSimulator& core, const std::string& arg) {
  const auto eq = arg.find('=');
  if (eq == std::string::npos) return false;
  try {
    // Base 0 lets the prefix choose the base, so 0x10 is 16 and 010 is 8. Text without a number,
    // or one too large for unsigned long, throws and ends in the handler below as a plain false.
    const unsigned long id = std::stoul(arg.substr(0, eq), nullptr, 0);
    const unsigned long value = std::stoul(arg.substr(eq + 1), nullptr, 0);
    // Checked before the casts to 16 bits, which would otherwise turn id 0x10000 into id 0.
    if (id > 0xffff || value > 0xffff) return false;
    core.updateState([&](sim::CoreState& s) {
      s.nonVolatile[static_cast<std::uint16_t>(id)] = static_cast<std::uint16_t>(value);
    });
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  sim::ThermalCoreSimulator core;
  sim::Program program{"thermal_core_sim", kUsage, {}, {}};
  // The core outlives the handlers' use of it, since it is declared before the program and
  // runProgram returns before either goes away.
  program.options.push_back({"nv", [&core](const std::string& arg, std::string& error) {
                               if (presetNv(core, arg)) return true;
                               error = "bad --nv '" + arg + "'";
                               return false;
                             }});
  program.options.push_back({"shutter-word", [&core](const std::string& arg, std::string& error) {
                               return core.shareShutter(arg, error);
                             }});
  program.controls.push_back({"frames", [&core](const std::string&, std::ostream& out) {
                                for (const auto& f : core.receivedFrames()) out << sim::hex(f) << "\n";
                              }});
  sim::addSimulatorControls(program, core, sim::parseMisbehaviour, describe);
  return sim::runProgram(argc, argv, core, program);
}
