// One run of the whole camera (the unchanged quelda on the simulated devices) in the camera
// sandbox, and what the whole-program tests read from it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace Quelda::test {

struct CameraOptions {
  std::filesystem::path out;   // output folder (emptied first)
  int duration = 300;          // seconds; with `until`, the limit
  int warmup = 5;
  std::string scene = "seed=7 plume=120,80,30,10 plume-time=400,700,80";
  std::string configExtra;     // lines appended to quelda.conf
  std::vector<std::string> until;  // the run ends once the log has matched each
  // --at WHEN ACTION of the sandbox: "N" or "N@REGEX", and "board|core|signal|sh ...".
  std::vector<std::pair<std::string, std::string>> at;
  std::string override;        // "SECONDS=VALUE"
  std::string stopSignal;      // the signal that ends the run (TERM)
  std::string cardSize;        // size of the storage card's tmpfs (the sandbox's 512m)
};

struct CameraRun {
  std::filesystem::path out;
  int scriptStatus = -1;
  std::string log;    // var-log/ondralabs.log, every level
  std::string board;  // the board simulator's answers
  int status = -1;    // quelda's exit status (128 + N for a signal)
  std::string actions;
  std::string stderrText;  // quelda.out: quelda's standard error (the device links' own lines)

  // The 4-20 mA codes of the board simulator's last answer, in order.
  std::vector<int> codes() const;
  // The same codes with the milliseconds since the board simulator started (a little before
  // quelda) at which each arrived.
  std::vector<std::pair<long, int>> timedCodes() const;
  // Seconds after the run's start at which the log first has a line containing `text`
  // (its "( 12.345s)" stamp), or a negative number.
  double logTime(std::string const& text) const;
  // The stamps of every log line containing `text`, in order.
  std::vector<double> logTimes(std::string const& text) const;
  // Whole seconds after the run's start at which the first action containing `text` was done
  // (actions.log), at or after `after` seconds; a negative number when none was.
  double actionTime(std::string const& text, double after = 0) const;
  // The stamp of the log's last line.
  double lastLogTime() const;
};

// Runs the sandbox; SOURCE_DIR and BUILD_DIR are the project's.
CameraRun runCamera(CameraOptions const& options);

std::string slurp(std::filesystem::path const& path);
// Standard output of a shell command.
std::string capture(std::string const& command);
// Whether `lines` appear in `text` in this order.
::testing::AssertionResult inOrder(std::string const& text, std::vector<std::string> const& lines);
// An event video is whole: an H.264 stream that decodes, with a duration.
::testing::AssertionResult wholeVideo(std::filesystem::path const& file);
// Every file of the card's events/ and emissions/ folders is whole: videos and pictures
// decode, and the only ".tmp" is a flow log of whole lines.
::testing::AssertionResult wholeEventFiles(std::filesystem::path const& card);

}  // namespace Quelda::test
