// The board simulator program as a child process, talked to through its standard input/output.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace sim::board {

class SimProgram {
public:
  // Starts the program with `args`; its standard error goes where the test's goes.
  explicit SimProgram(const std::vector<std::string>& args);
  // Kills the program if it still runs.
  ~SimProgram();

  SimProgram(const SimProgram&) = delete;
  SimProgram& operator=(const SimProgram&) = delete;

  bool started() const { return pid_ > 0; }
  // The next line it prints, without the newline; empty at the end of its output.
  std::string line();
  // Writes one control line.
  void say(const std::string& text);
  // The frames it received, as hexadecimal bytes without their times ("frames" control line).
  std::vector<std::string> frames();
  // Waits for it to end; its exit status, or -1 when a signal ended it.
  int wait();

private:
  pid_t pid_ = -1;
  bool exited_ = false;
  FILE* toChild_ = nullptr;
  FILE* fromChild_ = nullptr;
};

}  // namespace sim::board
