// Runs the camera sandbox script and reads its output folder.
#include "quelda/test/CameraRun.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;

namespace Quelda::test {

namespace {

// Builds one shell command line for the sandbox script, waits for it to end, then loads the files
// it left in the output folder into strings. The query methods parse those strings anew at each
// call and read no files; they answer with a negative number or an empty list when nothing
// matches. The checks at the end return assertion results that carry the offending text, and the
// media checks judge ffprobe and ffmpeg by what they print. The helper here wraps a text in single
// quotes and turns a ' inside it into '\'', so that the shell reads it as one word.
std::string quoted(std::string const& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace

// A file that cannot be opened gives an empty string, just as an empty file does, so a run that
// ended early leaves empty fields instead of throwing.
std::string slurp(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Collects standard output alone and leaves the exit status out of the result; callers that judge
// by error text add 2>&1 to the command.
std::string capture(std::string const& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

CameraRun runCamera(CameraOptions const& o) {
  CameraRun run;
  run.out = o.out;
  // Emptied before the run, so that nothing read afterwards can stem from an earlier one.
  fs::remove_all(run.out);
  fs::create_directories(run.out);
  // For the folder /tmp/run this is /tmp/run.conf: beside the folder, not in it.
  const fs::path extra = run.out.string() + ".conf";
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the script starts.
  std::ofstream(extra) << o.configExtra;
  std::ostringstream command;
  command << SOURCE_DIR << "/scripts/camera-sandbox.sh --out " << quoted(run.out) << " --build " << BUILD_DIR
          << " --private-network --quiet --duration " << o.duration << " --warmup " << o.warmup
          << " --scene " << quoted(o.scene) << " --config-extra " << quoted(extra);
  // An empty option adds no argument, which leaves the choice to the script.
  if (!o.override.empty()) command << " --override " << quoted(o.override);
  if (!o.stopSignal.empty()) command << " --stop-signal " << o.stopSignal;
  if (!o.cardSize.empty()) command << " --card-size " << quoted(o.cardSize);
  for (auto const& u : o.until) command << " --until " << quoted(u);
  for (auto const& [when, action] : o.at) command << " --at " << quoted(when) << ' ' << quoted(action);
  // The shell opens this file before the script starts, so the output folder must exist by now.
  command << " > " << quoted(run.out / "sandbox.out") << " 2>&1";
  const int status = std::system(command.str().c_str());
  // Stays -1 when the shell could not be started or was ended by a signal.
  run.scriptStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.log = slurp(run.out / "var-log" / "ondralabs.log");
  run.board = slurp(run.out / "board.out");
  run.actions = slurp(run.out / "actions.log");
  run.stderrText = slurp(run.out / "quelda.out");
  const std::string exitStatus = slurp(run.out / "quelda.status");
  // A missing or empty status file gives -1. The number may be followed by a newline, but text
  // that starts with no number makes stoi throw.
  run.status = exitStatus.empty() ? -1 : std::stoi(exitStatus);
  return run;
}

std::vector<int> CameraRun::codes() const {
  std::vector<int> codes;
  for (auto const& [ms, code] : timedCodes()) codes.push_back(code);
  return codes;
}

std::vector<std::pair<long, int>> CameraRun::timedCodes() const {
  std::vector<std::pair<long, int>> codes;
  std::istringstream in(board);
  std::string line;
  // The whole line must be two numbers: "1500 12" gives the pair (1500, 12), and lines with other
  // words are passed over.
  const std::regex entry("^([0-9]+) ([0-9]+)$");
  while (std::getline(in, line)) {
    // This line opens a new answer, so the codes gathered so far belong to an older one and are
    // dropped.
    if (line.find("warning states") != std::string::npos) {
      codes.clear();
      continue;
    }
    std::smatch m;
    if (std::regex_match(line, m, entry)) codes.emplace_back(std::stol(m[1]), std::stoi(m[2]));
  }
  return codes;
}

double CameraRun::logTime(std::string const& text) const {
  const auto at = log.find(text);
  if (at == std::string::npos) return -1;
  const auto lineStart = log.rfind('\n', at);
  // Goes back from the match to the start of its line and takes the first '(' there. strtod skips
  // the blanks after it and stops at the 's', so "( 12.345s)" gives 12.345.
  const auto open = log.find('(', lineStart == std::string::npos ? 0 : lineStart);
  // A '(' after the match is no stamp of this line's start, and may even lie on a later line.
  if (open == std::string::npos || open > at) return -1;
  return std::strtod(log.c_str() + open + 1, nullptr);
}

std::vector<double> CameraRun::logTimes(std::string const& text) const {
  std::vector<double> times;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(text) == std::string::npos) continue;
    const auto open = line.find('(');
    // The same rule as in logTime, but a line without a stamp before the text is left out of the
    // list.
    if (open != std::string::npos && open < line.find(text))
      times.push_back(std::strtod(line.c_str() + open + 1, nullptr));
  }
  return times;
}

double CameraRun::actionTime(std::string const& text, double after) const {
  // "12 s: core fault nak,count=0"
  std::istringstream in(actions);
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(" s: ");
    // Searching from the separator on keeps `text` from matching the time in front of it.
    if (colon == std::string::npos || line.find(text, colon) == std::string::npos) continue;
    const double t = std::strtod(line.c_str(), nullptr);
    // With `after` at 13, an action done at 12 is passed over and the search goes on.
    if (t >= after) return t;
  }
  return -1;
}

double CameraRun::lastLogTime() const {
  double last = -1;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    const auto open = line.find('(');
    // A line without '(' leaves the stamp of an earlier line in place.
    if (open != std::string::npos) last = std::strtod(line.c_str() + open + 1, nullptr);
  }
  return last;
}

::testing::AssertionResult inOrder(std::string const& text, std::vector<std::string> const& lines) {
  std::size_t from = 0;
  for (auto const& line : lines) {
    auto at = text.find(line, from);
    if (at == std::string::npos) return ::testing::AssertionFailure() << "missing, or out of order: \"" << line << "\"";
    // The next search starts behind this match, so a text listed twice must occur twice.
    from = at + line.size();
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult wholeVideo(fs::path const& file) {
  // ffprobe decodes every frame (-count_frames) and prints any error among its answers.
  const std::string probe = capture(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=codec_name,nb_read_frames "
      "-show_entries format=duration -of default=nw=1:nk=1 " + quoted(file) + " 2>&1");
  std::istringstream lines(probe);
  std::string codec, frames, duration, more;
  std::getline(lines, codec);
  std::getline(lines, frames);
  std::getline(lines, duration);
  // A good file gives exactly three lines, such as h264, 300 and 10.0. An error printed among them
  // shifts the fields or adds a fourth line, and either fails here.
  if (codec != "h264" || std::atoi(frames.c_str()) <= 0 || std::strtod(duration.c_str(), nullptr) <= 0 ||
      std::getline(lines, more))
    return ::testing::AssertionFailure() << file << ": " << probe;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult wholeEventFiles(fs::path const& card) {
  for (const char* folder : {"events", "emissions"}) {
    std::error_code ec;
    // With `ec` given, a folder that cannot be opened yields no entries instead of an exception.
    for (auto const& e : fs::directory_iterator(card / folder, ec)) {
      const auto ext = e.path().extension();
      if (ext == ".tmp") {
        // A flow log still being written keeps its ".log.tmp" name by design; every line of
        // it is whole. Nothing else is left unfinished.
        const std::string text = slurp(e.path());
        // For "a.log.tmp" the stem is "a.log", whose extension is ".log". The test of the first
        // words comes before back(), which must not be called on an empty text.
        if (e.path().stem().extension() != ".log" || text.rfind("File created on: ", 0) != 0 || text.back() != '\n')
          return ::testing::AssertionFailure() << "left unfinished: " << e.path();
        continue;
      }
      if (ext == ".mp4") {
        if (auto whole = wholeVideo(e.path()); !whole) return whole;
      } else if (ext == ".jpg") {
        // Decodes the picture to nowhere; at this log level a good one prints nothing, so any
        // output counts as a failure.
        const std::string decode = capture("ffmpeg -v error -i " + quoted(e.path()) + " -f null - 2>&1");
        if (!decode.empty() || fs::file_size(e.path()) == 0)
          return ::testing::AssertionFailure() << e.path() << ": " << decode;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace Quelda::test
