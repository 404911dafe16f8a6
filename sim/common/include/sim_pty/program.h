// What the simulator programs share: --pty-link and --help, control lines on standard input, and
// the stop at SIGINT, SIGTERM or "quit".
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "sim_pty/device.h"

namespace sim {

// An option of one program that takes an argument; false (with `error` set) refuses the
// command line.
struct ProgramOption {
  const char* name;
  std::function<bool(const std::string& argument, std::string& error)> take;
};

// A control line: its first word, and what it does with the rest of the line.
struct ControlLine {
  const char* word;
  std::function<void(const std::string& rest, std::ostream& out)> run;
};

struct Program {
  std::string name;  // "board_sim": begins its error messages
  std::string usage;
  std::vector<ProgramOption> options;  // beside --pty-link PATH and --help
  std::vector<ControlLine> controls;   // beside quit
};

// "ok", or "error: " and `error`, as a line.
void printResult(std::ostream& out, bool ok, const std::string& error);

// Answers control lines from `in` on `out` until the input ends (false) or a line says "quit"
// (true). A line's rest goes to its control without the blanks after the word.
bool serveControlLines(std::istream& in, std::ostream& out, const std::vector<ControlLine>& controls);

// `take` as the option --NAME ARG and as the control line "NAME ARG", which it answers with
// `printResult`.
void addOptionAndControl(Program& program, const char* name,
                         const std::function<bool(const std::string& argument, std::string& error)>& take);

// The control lines "unplug" (the device goes: its pseudo-terminal closes and its link goes)
// and "plug" (it is back on a new pseudo-terminal at the same link).
void addPlugControls(Program& program, PtyDevice& device);

// --fault FAULT and "fault FAULT", and the control lines "clear" and "state", for a simulator
// whose misbehaviours `parse` reads and whose state `describe` prints.
template <class State, class Misbehaviour>
void addSimulatorControls(Program& program, Simulator<State, Misbehaviour>& device,
                          bool (*parse)(const std::string&, Misbehaviour&, std::string&),
                          std::string (*describe)(const State&)) {
  addOptionAndControl(program, "fault", [&device, parse](const std::string& text, std::string& error) {
    Misbehaviour m;
    if (!parse(text, m, error)) return false;
    device.misbehave(m);
    return true;
  });
  program.controls.push_back({"clear", [&device](const std::string&, std::ostream& out) {
                                device.clearMisbehaviours();
                                printResult(out, true, "");
                              }});
  program.controls.push_back({"state", [&device, describe](const std::string&, std::ostream& out) {
                                out << describe(device.state()) << "\n";
                              }});
}

// Runs the program around `device`: initialises the logger (which takes -v LEVEL), takes the
// options in command-line order, starts the device, prints "pty: PATH" (and "link: PATH"),
// answers control lines on standard input, and at SIGINT, SIGTERM or "quit" stops the device
// and ends the process with status 0. Returns 0 after --help, 2 after a bad command line and
// 1 when the line cannot be set up.
int runProgram(int argc, char* argv[], PtyDevice& device, const Program& program);

}  // namespace sim
