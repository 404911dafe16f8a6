// The whole camera: the unchanged quelda on the simulated devices in the camera sandbox (the
// demo's own script), from boot through warm-up and routine to a gas plume and back, with a
// Web-UI override, and a SIGTERM that ends it in order.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string slurp(fs::path const& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int runCommand(std::string const& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string capture(std::string const& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

// The codes of the board simulator's last answer to "warnings", in order.
std::vector<int> warningCodes(std::string const& boardOut) {
  std::vector<int> codes;
  std::istringstream in(boardOut);
  std::string line;
  std::regex entry("^[0-9]+ ([0-9]+)$");
  while (std::getline(in, line)) {
    if (line.find("warning states") != std::string::npos) {
      codes.clear();
      continue;
    }
    std::smatch m;
    if (std::regex_match(line, m, entry)) codes.push_back(std::stoi(m[1]));
  }
  return codes;
}

// Whether `lines` appear in `text` in this order.
::testing::AssertionResult inOrder(std::string const& text, std::vector<std::string> const& lines) {
  std::size_t from = 0;
  for (auto const& line : lines) {
    auto at = text.find(line, from);
    if (at == std::string::npos) return ::testing::AssertionFailure() << "missing, or out of order: \"" << line << "\"";
    from = at + line.size();
  }
  return ::testing::AssertionSuccess();
}

struct CameraRun {
  fs::path out;
  int scriptStatus = -1;
  std::string log, board;
  int status = -1;
};

// One run of the camera sandbox, examined part by part below (ctest runs each test in a
// process of its own, so the run and its checks are one test).
class WholeCamera : public ::testing::Test {
protected:
  static void runCamera() {
    run.out = fs::path(SCRATCH_DIR) / ("camera-" + std::to_string(::getpid()));
    fs::remove_all(run.out);
    fs::create_directories(run.out);
    std::ofstream extra(run.out.string() + ".conf");
    extra << CAMERA_CONFIG_EXTRA;
    extra.close();
    std::ostringstream command;
    command << SOURCE_DIR << "/scripts/camera-sandbox.sh --out " << run.out << " --build " << BUILD_DIR
            << " --private-network --quiet --duration " << CAMERA_DURATION << " --warmup " << CAMERA_WARMUP
            << " --scene '" << CAMERA_SCENE << "' --override " << CAMERA_OVERRIDE << " --config-extra "
            << run.out.string() << ".conf"
            // Ends once the plume's event is over and its video closed; the duration is the limit.
            << " --until 'Safety event completed' --until 'Event Recorder - Running::exit'"
            << " > " << run.out / "sandbox.out" << " 2>&1";
    run.scriptStatus = runCommand(command.str());
    run.log = slurp(run.out / "var-log" / "ondralabs.log");
    run.board = slurp(run.out / "board.out");
    std::string status = slurp(run.out / "quelda.status");
    run.status = status.empty() ? -1 : std::stoi(status);
  }

  static void bootsThroughWarmUpIntoRoutine();
  static void plumeRaisesThreatCodesAndAlertsThenTheLineReturnsToNormal();
  static void eventVideoAndEmissionsPictureAreWritten();
  static void webUiOverrideIsServedAndEnds();
  static void sigtermEndsTheProgramInOrder();

  static CameraRun run;
};

CameraRun WholeCamera::run;

void WholeCamera::bootsThroughWarmUpIntoRoutine() {
  SCOPED_TRACE("BootsThroughWarmUpIntoRoutine");
  EXPECT_TRUE(inOrder(run.log, {"### Delaying startup by 20 seconds! ###", "Creating Quelda state-machine",
                                "Activating Quelda state-machine", "Quelda is initializing.",
                                "Quelda initialization completed successfully!.",
                                "Quelda is performing built-In testing (BIT).", "storage tests passed.",
                                "Quelda BIT completed successfully!.", "Quelda entered operational state!",
                                "Quelda has begun Warm-up!", "Quelda has completed Warm-up!",
                                "Quelda has entered routine operational state!"}));
  EXPECT_EQ(run.log.find("Quelda encountered a critical error!"), std::string::npos);
  std::vector<int> codes = warningCodes(run.board);
  ASSERT_FALSE(codes.empty()) << run.board;
  EXPECT_EQ(codes.front(), 12);
  EXPECT_NE(std::find(codes.begin(), codes.end(), 7), codes.end());
  EXPECT_NE(std::find(codes.begin(), codes.end(), 1), codes.end());
}

void WholeCamera::plumeRaisesThreatCodesAndAlertsThenTheLineReturnsToNormal() {
  SCOPED_TRACE("PlumeRaisesThreatCodesAndAlertsThenTheLineReturnsToNormal");
  std::vector<int> codes = warningCodes(run.board);
  auto threat = std::find_if(codes.begin(), codes.end(), [](int c) { return c == 2 || c == 3; });
  ASSERT_NE(threat, codes.end()) << run.board;
  EXPECT_NE(std::find(codes.begin(), codes.end(), 3), codes.end()) << "no high threat";
  EXPECT_EQ(codes.back(), 1) << run.board;
  EXPECT_TRUE(inOrder(run.log, {"Quelda has entered routine operational state!", "Gas was detected.",
                                "Threat level: LOW", "ONVIF: low-threat alert started"}));
  EXPECT_TRUE(inOrder(run.log, {"Threat level: HIGH", "ONVIF: high-threat alert started",
                                "ONVIF: high-threat alert stopped", "Safety event completed."}));
}

void WholeCamera::eventVideoAndEmissionsPictureAreWritten() {
  SCOPED_TRACE("EventVideoAndEmissionsPictureAreWritten");
  std::vector<fs::path> videos, pictures;
  for (auto const& e : fs::directory_iterator(run.out / "sdcard" / "events"))
    if (e.path().extension() == ".mp4") videos.push_back(e.path());
  for (auto const& e : fs::directory_iterator(run.out / "sdcard" / "emissions"))
    if (e.path().extension() == ".jpg") pictures.push_back(e.path());
  ASSERT_FALSE(videos.empty());
  for (auto const& v : videos) {
    EXPECT_NE(v.filename().string().rfind("Event_", 0), std::string::npos) << v;
    std::string codec = capture("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name "
                                "-of default=nw=1:nk=1 '" + v.string() + "'");
    EXPECT_EQ(codec, "h264\n") << v;
  }
  EXPECT_FALSE(pictures.empty());
  std::string thumbnails = slurp(run.out / "thumbnails.log");
  for (auto const& v : videos) EXPECT_NE(thumbnails.find(v.filename().string()), std::string::npos) << v;
}

void WholeCamera::webUiOverrideIsServedAndEnds() {
  SCOPED_TRACE("WebUiOverrideIsServedAndEnds");
  std::string reply = slurp(run.out / "override.reply");
  EXPECT_EQ(reply, std::string("\x81\xC1\x00", 3));
  // The server answers while the override's state is entered on a transition's thread.
  EXPECT_TRUE(inOrder(run.log, {"Received request to temporarily override 4-20 value with",
                                "4-20 value override succeeded."}));
  EXPECT_TRUE(inOrder(run.log, {"Received request to temporarily override 4-20 value with",
                                "Warning-state (4-20 signal) override started.",
                                "Warning-state (4-20 signal) override ended."}));
}

void WholeCamera::sigtermEndsTheProgramInOrder() {
  SCOPED_TRACE("SigtermEndsTheProgramInOrder");
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(inOrder(run.log, {"Interrupt signal 15 received!", "Allowing a few seconds for process to terminate...",
                                "Attempting to restart the process...", "De-activating Quelda state-machine",
                                "State machine resources released successfully!", "Exiting"}));
}

TEST_F(WholeCamera, RunsFromBootToAPlumeAndBackAndStopsInOrder) {
  if (::geteuid() != 0) GTEST_SKIP() << "the camera sandbox needs root (private namespaces)";
  runCamera();
  ASSERT_EQ(run.scriptStatus, 0) << slurp(run.out / "sandbox.out");
  bootsThroughWarmUpIntoRoutine();
  plumeRaisesThreatCodesAndAlertsThenTheLineReturnsToNormal();
  eventVideoAndEmissionsPictureAreWritten();
  webUiOverrideIsServedAndEnds();
  sigtermEndsTheProgramInOrder();
}

}  // namespace
