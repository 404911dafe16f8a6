// The board simulator program as a child process, spawned with pipes on both standard streams.
#include "sim_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

// Runs the simulator as a child with its standard input and output on two pipes, and wraps the
// parent's ends in stdio streams. Control lines go out through say() and answers come back through
// line(), one at a time; frames() is built from both. wait() collects the exit status, and the
// destructor kills and collects a child that was not waited for.
extern char** environ;

namespace sim::board {

SimProgram::SimProgram(const std::vector<std::string>& args) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 lose the close-on-exec flag, so the child keeps just these two ends of
  // the pipes; the O_CLOEXEC originals close when it starts.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> argv{const_cast<char*>(BOARD_SIM_PROGRAM)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, BOARD_SIM_PROGRAM, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  toChild_ = ::fdopen(in[1], "w");
  fromChild_ = ::fdopen(out[0], "r");
}

SimProgram::~SimProgram() {
  if (toChild_ != nullptr) std::fclose(toChild_);
  if (fromChild_ != nullptr) std::fclose(fromChild_);
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string SimProgram::line() {
  char buf[1024];
  if (fromChild_ == nullptr || std::fgets(buf, sizeof buf, fromChild_) == nullptr) return "";
  std::string s(buf);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

void SimProgram::say(const std::string& text) {
  if (toChild_ == nullptr) return;
  std::fputs((text + "\n").c_str(), toChild_);
  // The stream to a pipe is buffered; without the flush the child would not see the line while the
  // test waits for its answer.
  std::fflush(toChild_);
}

std::vector<std::string> SimProgram::frames() {
  say("frames");
  std::istringstream header(line());  // "N frames"
  std::size_t n = 0;
  header >> n;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string l = line();
    out.push_back(l.substr(l.find(' ') + 1));  // without the time
  }
  return out;
}

int SimProgram::wait() {
  int status = 0;
  if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
  // The process is collected and its number may be reused, so the destructor must no longer send a
  // signal to it.
  exited_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace sim::board
