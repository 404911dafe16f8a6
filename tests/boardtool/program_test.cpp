// boardtool as built, against the simulator program: the tool opens "/dev/ttyTHS0", so each run
// happens in a private mount namespace in which the simulator's pseudo-terminal is bound over
// that path (on a private /dev), leaving the host's /dev alone.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim_program.h"

namespace {

namespace fs = std::filesystem;

// Exit statuses of the child before it becomes boardtool.
constexpr int kNoNamespace = 77;
// Makes the test fail, whereas kNoNamespace makes it skip. Both values must stay apart from the
// statuses the tests expect of boardtool (0, 1 and 255) and from 127, used when execv fails.
constexpr int kNoBinding = 78;

// The status stays -1 if the fork or the wait fails or a signal ends the child; an exit status
// lies between 0 and 255, so the two cannot be confused.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened yields an empty string, not an error.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class Program : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time out of each other's folder.
    dir = fs::temp_directory_path() / ("boardtool-program-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // An empty file to serve as mount point: a device node can only be bound over something that
    // exists and is not a directory.
    std::ofstream(dir / "tty").close();
  }
  // The mounts were made in the child's own namespace, so here "tty" is still an ordinary file
  // that can be removed.
  void TearDown() override { fs::remove_all(dir); }

  // Runs boardtool with `args`; with `slave` empty the private /dev holds no board line.
  Outcome runTool(const std::string& slave, const std::vector<std::string>& args) {
    // Everything the child needs is prepared here: after fork it only makes system calls.
    const std::string tty = (dir / "tty").string();
    // Files need no reader while the child runs, so it cannot block on a full pipe.
    const std::string outPath = (dir / "out").string();
    const std::string errPath = (dir / "err").string();
    // Both the path given to execv and argv[0], hence its appearance in the version and usage
    // texts.
    std::vector<std::string> words{BOARDTOOL_PROGRAM};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
      // Truncated on opening, so a second run in the same test does not see the first one's
      // output.
      const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || err < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0)
        ::_exit(kNoBinding);
      // Private first, so that no mount below reaches the host.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        ::_exit(kNoNamespace);
      // The slave is bound aside before a fresh /dev hides /dev/pts.
      if (!slave.empty() && ::mount(slave.c_str(), tty.c_str(), nullptr, MS_BIND, nullptr) != 0)
        ::_exit(kNoBinding);
      // Also hides any ttyTHS0 the host may have, so that a run without a slave really finds no
      // line.
      if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) ::_exit(kNoBinding);
      if (!slave.empty()) {
        // Creates a plain file in the new tmpfs as the mount point for the line.
        const int node = ::open("/dev/ttyTHS0", O_WRONLY | O_CREAT, 0600);
        if (node < 0) ::_exit(kNoBinding);
        ::close(node);
        // Binds from the copy set aside, since the slave's own path under /dev no longer resolves.
        if (::mount(tty.c_str(), "/dev/ttyTHS0", nullptr, MS_BIND, nullptr) != 0) ::_exit(kNoBinding);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    Outcome outcome;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
      outcome.status = WEXITSTATUS(status);
    // Read only after the wait, when the child has finished writing.
    outcome.out = slurp(dir / "out");
    outcome.err = slurp(dir / "err");
    return outcome;
  }

  fs::path dir;
};

// A macro because GTEST_SKIP and ASSERT_NE return from the function they stand in, which has to be
// the test itself. Use it before judging an outcome.
#define SKIP_WITHOUT_NAMESPACE(outcome)                                                            \
  if ((outcome).status == kNoNamespace) GTEST_SKIP() << "no private mount namespace (needs root)"; \
  ASSERT_NE((outcome).status, kNoBinding) << (outcome).err

TEST_F(Program, TalksToTheSimulatorOnTheBoardLine) {
  sim::board::SimProgram board({"--set", "note=roof east", "--set", "firmware=2.0.1.7", "-vOFF"});
  ASSERT_TRUE(board.started());
  const std::string pty = board.line();
  ASSERT_EQ(pty.rfind("pty: ", 0), 0u) << pty;
  // Drops the five characters of "pty: ", leaving the path to bind.
  const std::string slave = pty.substr(5);

  const Outcome read = runTool(slave, {"-V", "-m", "-s", "-n", "-c"});
  SKIP_WITHOUT_NAMESPACE(read);
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.err, "");
  EXPECT_EQ(read.out,
            "pSoC FW version\t= 2.0.1.7\n00:1A:2B:3C:4D:5ESIM-BOARD-00001roof eastRH Zero offset    = 0\n"
            "RH Slope          = 1\n\n");

  // The address equals the one just read, so frame 5 below shows that it was sent; the serial
  // number does change.
  const Outcome write = runTool(slave, {"--set-mac-addr", "00:1a:2B:3c:4D:5e", "-S", "ABCDEFGHIJKLMNO"});
  SKIP_WITHOUT_NAMESPACE(write);
  EXPECT_EQ(write.status, 0) << write.err;
  EXPECT_EQ(write.out, "00:1a:2B:3c:4D:5eMAC address set successfully!Serial number set successfully!\n");

  const auto frames = board.frames();
  // Five reads from the first run and two writes from the second, so index 5 is the address write.
  // Asserted first because the lines below index the list.
  ASSERT_EQ(frames.size(), 7u);
  EXPECT_EQ(frames[0], "aa 01 00 06 08 00 b1 00 04 92");
  EXPECT_EQ(frames[5], "aa 01 00 0c 06 00 d1 00 06 5e 4d 3c 2b 1a 00 40");
  board.say("state");
  const std::string state = board.line();
  // The trailing space makes sure that the serial number ends after its fifteenth character.
  EXPECT_NE(state.find("mac=00:1a:2b:3c:4d:5e serial=ABCDEFGHIJKLMNO "), std::string::npos) << state;
  board.say("quit");
  EXPECT_EQ(board.wait(), 0);
}

TEST_F(Program, ExitStatusesAsAShellSeesThem) {
  const Outcome absent = runTool("", {"-v"});
  SKIP_WITHOUT_NAMESPACE(absent);
  EXPECT_EQ(absent.status, 0);
  EXPECT_EQ(absent.err, "pSoC serial port failed to open!\n");
  EXPECT_EQ(absent.out, std::string(BOARDTOOL_PROGRAM) + " version: 1.1.1\n\n");

  // Needs no skip check of its own, as the run above has already obtained a namespace.
  const Outcome failing = runTool("", {"-s"});
  EXPECT_EQ(failing.status, 1);
  EXPECT_EQ(failing.out, "Failed to get serial number!");

  const Outcome unknown = runTool("", {"-x"});
  // The -1 that run returns for an unknown option, reduced to eight bits by the process exit.
  EXPECT_EQ(unknown.status, 255);
  EXPECT_EQ(unknown.out, "Usage: " + std::string(BOARDTOOL_PROGRAM) +
                             "[-v] [-m|-M mac-address] [-s|-S serial-number] [-n|-N note-string]\n");
}

}  // namespace
