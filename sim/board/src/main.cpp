// board_sim: serves a simulated board controller on a pseudo-terminal until stopped.
#include <chrono>
#include <string>

#include "board_sim/board.h"
#include "sim_pty/program.h"

namespace {

// Builds one simulator object and a table of commands around it, then hands both to the shared
// program loop. The set command changes the board's values, while the frames and warnings commands
// print its logs with times relative to the start. Commands hold the board by reference, so the
// board has to outlive the program object. Controls are registered before the loop starts, and the
// loop's result becomes the exit status.
const char kUsage[] =
    "Usage: board_sim [--pty-link PATH] [--fault FAULT]... [--set KEY=VALUE]... [-v LEVEL]\n"
    "  --pty-link PATH  also reach the slave through the symbolic link PATH\n"
    "  --fault FAULT    misbehave on the next reply, e.g. silence  late,delay=1500  noise,bytes=5\n"
    "                   kinds: silence late noise garbage service checksum address truncate trailing\n"
    "                   short; keys: param count delay bytes keep\n"
    "  --set KEY=VALUE  preset a value, e.g. rh=nan  tamb=215  serial=ABCDEFGHIJKLMNO  "
    "mac=00:11:22:33:44:55\n"
    "                   keys: rh pressure temp1..temp4 tamb wind-speed wind-dir rh-offset rh-slope\n"
    "                   tamb-offset tamb-linear tamb-squared loop-value loop-offset loop-gain warning led\n"
    "                   product firmware mac serial note\n"
    "Prints the slave's path, then takes lines on standard input:\n"
    "  fault FAULT | clear | set KEY=VALUE | state | frames | warnings | quit\n"
    "  unplug          the board goes: its pseudo-terminal closes and the link goes with it\n"
    "  plug            the board is back, on a new pseudo-terminal at the same link\n";

// Signed, so a time before the start comes out negative; parts of a millisecond are cut off, so
// 1.9 ms gives 1.
long long msSince(sim::Clock::time_point start, sim::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count();
}

}  // namespace

int main(int argc, char* argv[]) {
  using namespace sim::board;
  // Declared before the program because the lambdas below capture it by reference and locals are
  // destroyed in reverse order.
  BoardSimulator board;
  sim::Program program{"board_sim", kUsage, {}, {}};
  sim::addOptionAndControl(program, "set", [&board](const std::string& assignment, std::string& error) {
    // The callback given to updateState carries its result out through this flag, and applySetting
    // fills the error text the same way.
    bool ok = false;
    board.updateState([&](BoardState& s) { ok = applySetting(s, assignment, error); });
    return ok;
  });
  program.controls.push_back({"frames", [&board](const std::string&, std::ostream& out) {
                                // The log is returned by value, so the count and the lines printed
                                // below come from the same snapshot.
                                const auto frames = board.receivedFrames();
                                out << frames.size() << " frames\n";
                                for (const auto& f : frames)
                                  out << msSince(board.startedAt(), f.at) << " " << hex(f.bytes) << "\n";
                              }});
  program.controls.push_back({"warnings", [&board](const std::string&, std::ostream& out) {
                                const auto states = board.warningStates();
                                out << states.size() << " warning states\n";
                                // The code is a uint8_t, which a stream would print as a
                                // character; the unary plus promotes it to int so that 7 appears
                                // as "7".
                                for (const auto& [at, code] : states)
                                  out << msSince(board.startedAt(), at) << " " << +code << "\n";
                              }});
  sim::addSimulatorControls(program, board, parseMisbehaviour, describe);
  sim::addPlugControls(program, board);
  return sim::runProgram(argc, argv, board, program);
}
