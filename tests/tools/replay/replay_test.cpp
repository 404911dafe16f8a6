// The replay program: a recorded 300-frame plume sequence gives the levels the pipeline
// tests expect, alike with synchronous and asynchronous GPU streams; its maps as images;
// its refusals of incomplete command lines and recordings.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plume_expectations.hpp"
#include "quelda/recording/RawFile.hpp"
#include "scene_test_support.hpp"
#include "simscene/options.hpp"
#include "simscene/sequence.hpp"

namespace {

using namespace plume_tests;

// Starts the replay program as a child process and judges it from outside, by its exit status, its
// two output streams and the images it writes. Each test prepares its input in the fixture's
// temporary folder, or names a simulated scene, and calls replay(), which waits for the child and
// returns this record. levelsOf() then turns the printed frame lines into numbers to compare.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string contentOf(std::string const& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the program with `args`, GPUCPU_STREAMS set to `streams`, standard output captured in
// `outFile` and standard error beside it.
Outcome replay(std::vector<std::string> const& args, std::string const& streams, std::string const& outFile) {
  // The redirections and the environment variable are set in the child alone, so the test program
  // keeps its own.
  const pid_t child = fork();
  if (child == 0) {
    FILE* out = std::freopen(outFile.c_str(), "w", stdout);
    // 127 is what shells report for a command that could not be run, and no test here expects it.
    // _exit leaves without flushing buffers or running exit handlers copied from the test program.
    if (out == nullptr || std::freopen((outFile + ".err").c_str(), "w", stderr) == nullptr) _exit(127);
    ::setenv("GPUCPU_STREAMS", streams.c_str(), 1);
    // The first entry is the program's own path and the list must end with a null pointer. The
    // others point into `args`, which outlives the call.
    std::vector<char*> argv{const_cast<char*>(REPLAY_PROGRAM)};
    for (std::string const& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(REPLAY_PROGRAM, argv.data());
    // Reached only when execv fails, since on success it does not return.
    _exit(127);
  }
  Outcome r;
  int status = 0;
  // The status stays -1 when fork failed or a signal ended the child, so it matches no expected
  // status.
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  r.out = contentOf(outFile);
  r.err = contentOf(outFile + ".err");
  return r;
}

// The level column of every frame line.
std::vector<unsigned> levelsOf(std::string const& out) {
  std::vector<unsigned> levels;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // Empty lines and those starting with '#' carry no frame.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::size_t frame = 0;
    std::string level;
    fields >> frame >> level;
    // Frames must be numbered from 0 without a gap: the third frame line has to start with 2.
    EXPECT_EQ(frame, levels.size());
    // A "-" in place of a level becomes 9999, so the frame still takes its place in the list;
    // other text that is no number makes stoul throw.
    levels.push_back(level == "-" ? 9999u : static_cast<unsigned>(std::stoul(level)));
  }
  return levels;
}

class ReplayProgram : public ::testing::Test {
protected:
  // A member of the fixture, which GoogleTest builds anew for each test, so tests do not share
  // files through it.
  scene_tests::TempFolder _folder;
};

TEST_F(ReplayProgram, ARecordedPlumeGivesTheExpectedLevelsInBothStreamModes) {
  SKIP_WHOLE_SEQUENCES();
  SimScene::SceneConfig c;
  ASSERT_TRUE(SimScene::parseOptions(kPlumeScene, c, nullptr));
  const SimScene::Scene scene(c);
  std::string error;
  ASSERT_TRUE(SimScene::writeCalibration(_folder.root(), scene, false, &error)) << error;
  SimScene::SequenceSettings settings;
  settings.frames = kPlumeFrames;
  settings.visible = false;
  ASSERT_TRUE(SimScene::writeSequence(_folder.at("frames"), scene, settings, &error)) << error;

  // The frames lie in a subfolder and the calibration in the root, so the two options name
  // different folders.
  const std::vector<std::string> args = {"--recording", _folder.at("frames"), "--calib", _folder.root()};
  const Outcome async = replay(args, "async", _folder.at("async.txt"));
  // Checked before the levels are read, so a failed run is reported with its output and not as a
  // list of wrong levels.
  ASSERT_EQ(async.status, 0) << async.out;
  expectPlumeLevels(levelsOf(async.out));
  const Outcome sync = replay(args, "sync", _folder.at("sync.txt"));
  ASSERT_EQ(sync.status, 0);
  // Compares the whole text, so a difference in any printed column fails, not just one in the
  // levels.
  EXPECT_EQ(sync.out, async.out);
}

TEST_F(ReplayProgram, WritesEveryMapOfEveryFrameAsAnImage) {
  const Outcome r = replay({"--scene", "seed=2 plume=120,80,20,8", "--frames", "2", "--maps", _folder.at("maps")}, "async",
                       _folder.at("out.txt"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(levelsOf(r.out).size(), 2u);
  // Seven kinds for two frames make 14 files, from safety_00000.pgm to concentration_00001.pgm.
  for (char const* kind : {"safety", "emissions", "motion", "valid", "badpixels", "heatmap", "concentration"}) {
    for (char const* frame : {"00000", "00001"}) {
      const std::string path = _folder.at("maps/") + kind + "_" + frame + ".pgm";
      std::ifstream in(path, std::ios::binary);
      std::string magic, size, depth;
      std::getline(in, magic);
      std::getline(in, size);
      std::getline(in, depth);
      EXPECT_EQ(magic + " " + size + " " + depth, "P5 240 160 255") << path;
      // The header lines "P5", "240 160" and "255" take 3 + 8 + 4 = 15 bytes with their newlines.
      // One byte per pixel follows, 38400 in all, so a file has 38415 bytes.
      EXPECT_EQ(std::filesystem::file_size(path), 15u + 240u * 160u) << path;
    }
  }
}

// Raw files whose header and image describe a smaller frame than the camera's: the upload of
// a whole camera frame must not read past what a file held.
TEST_F(ReplayProgram, RefusesFramesOfAnotherGeometry) {
  SimScene::SceneConfig c;
  ASSERT_TRUE(SimScene::parseOptions("seed=1", c, nullptr));
  std::string error;
  ASSERT_TRUE(SimScene::writeCalibration(_folder.root(), SimScene::Scene(c), false, &error)) << error;
  Quelda::RawFile::RawHeader h{};
  h.headerVersion = 1;
  h.headerVariant = 1;
  h.headerSize = 92;
  // The sizes agree with each other: 4 pixels of 32 bits make 16 bytes per line, and 2 lines make
  // the 32 bytes held by the 8 words below. That leaves the geometry itself as the thing to
  // refuse.
  h.width = 4;
  h.height = 2;
  h.bitsPerPixel = 32;
  h.bytesPerLine = 16;
  std::vector<std::uint32_t> words(8, 8000);
  std::filesystem::create_directories(_folder.at("frames"));
  for (char const* name : {"0.nuc.raw", "1.raw"}) {
    Quelda::RawWriter file(h, reinterpret_cast<unsigned char const*>(words.data()), 32, _folder.at("frames/") + name);
    ASSERT_EQ(file.write(), 0);
  }
  const Outcome r = replay({"--recording", _folder.at("frames"), "--calib", _folder.root()}, "async", _folder.at("out.txt"));
  EXPECT_EQ(r.status, 1);
  // The status alone would not tell this refusal from others that end with 1, so the message is
  // checked too.
  EXPECT_NE(r.err.find("A closed-shutter frame is not of the camera's geometry"), std::string::npos) << r.err;
}

// One command line and the exit status it must end with. `name` becomes part of the test's name,
// so it must be unique and made of letters and digits.
struct RefusalCase {
  const char* name;
  std::vector<std::string> args;
  int status;
};

class Refusals : public ReplayProgram, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, EndWithTheirStatus) {
  const RefusalCase& c = GetParam();
  std::vector<std::string> args;
  // The table of cases is built before any fixture exists, so "DIR" stands for the folder until
  // here. Only an argument that is exactly "DIR" is replaced.
  for (std::string const& a : c.args) args.push_back(a == "DIR" ? _folder.root() : a);
  EXPECT_EQ(replay(args, "async", _folder.at("out.txt")).status, c.status);
}

// Status 2 is expected where the command line itself is at fault, and 1 where its form is accepted
// but the run cannot go ahead, as with three shutter frames. The last argument names each test
// after its case, such as CommandLines/Refusals.EndWithTheirStatus/NoSource.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, Refusals,
    ::testing::Values(RefusalCase{"NoSource", {}, 2}, RefusalCase{"RecordingWithoutCalibration", {"--recording", "DIR"}, 2},
                      RefusalCase{"BothSources", {"--recording", "DIR", "--calib", "DIR", "--scene", "seed=1"}, 2},
                      RefusalCase{"UnknownSceneSetting", {"--scene", "colour=red"}, 2},
                      RefusalCase{"BadFrameCount", {"--scene", "seed=1", "--frames", "-3"}, 2},
                      // An empty recording folder has no calibration files and no shutter frames.
                      RefusalCase{"EmptyRecording", {"--recording", "DIR", "--calib", "DIR"}, 1},
                      RefusalCase{"TooFewShutterFrames", {"--scene", "seed=1", "--shutter-frames", "3"}, 1}),
    [](auto const& case_) { return std::string(case_.param.name); });

}  // namespace
