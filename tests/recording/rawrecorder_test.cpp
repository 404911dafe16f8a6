// The raw recorder on temporary folders: the warm-up gate, recorded IR files with their
// headers, visible thinning, snapshots, failures, and start/stop under two producer threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "jpeg_decode.hpp"
#include "quelda/recording/RawFile.hpp"
#include "quelda/recording/RawRecorder.hpp"
#include "recording_test_support.hpp"

namespace {

using namespace Quelda;
using namespace std::chrono_literals;
using recording_tests::caseName;
using recording_tests::LogCapture;
using recording_tests::TempFolder;
namespace fs = std::filesystem;

constexpr unsigned kIRWidth = 320;
constexpr unsigned kIRHeight = 240;
constexpr unsigned kVisWidth = 64;
constexpr unsigned kVisHeight = 48;
// The last value is the buffer size in bytes: 320 x 240 pixels at 4 bytes each, 307200.
constexpr FrameConfig kIR{kIRWidth, kIRHeight, kIRWidth, kIRWidth* kIRHeight * 4};
// Two bytes per pixel, so 64 x 48 gives 6144 bytes.
constexpr FrameConfig kVis{kVisWidth, kVisHeight, kVisWidth, kVisWidth* kVisHeight * 2};

// One captured frame: its bytes and the buffer record pointing at them.
struct Frame {
  std::vector<unsigned char> bytes;
  // The record points into this frame's own bytes, so it is valid only while the frame lives and
  // its vector is not resized. Several tests destroy the frame right after queueing it, which
  // relies on the recorder being done with the pointer when the call returns.
  KRL::FrameBuffer buffer() { return {bytes.data(), static_cast<std::uint32_t>(bytes.size()), timestamp}; }
  std::uint64_t timestamp = 0;
};

// The seed shifts the whole pattern, so images of frames with different seeds differ in every byte
// and cannot be mistaken for each other.
Frame irFrame(unsigned seed, std::uint64_t timestamp) {
  Frame f;
  f.bytes.resize(kIR.size);
  for (std::size_t i = 0; i < f.bytes.size(); ++i) f.bytes[i] = static_cast<unsigned char>(i * 13 + seed);
  f.timestamp = timestamp;
  return f;
}

Frame visFrame(std::uint64_t timestamp) {
  Frame f;
  f.bytes.resize(kVis.size);
  // Walks in pairs, chroma then luma. The size is even, so i + 1 stays inside the vector.
  for (std::size_t i = 0; i < f.bytes.size(); i += 2) {
    f.bytes[i] = 128;      // U or V: grey
    f.bytes[i + 1] = 180;  // Y
  }
  f.timestamp = timestamp;
  return f;
}

SensorData sensorsFor(unsigned seed) {
  SensorData s;
  // Only this value depends on the seed, and it tells which call's sensor data ended up in a
  // header.
  s.relativeHumidity = 40.0F + static_cast<float>(seed);
  s.pressure = 1013.0F;
  s.internalTemp1 = 21.0F;
  s.internalTemp2 = 22.0F;
  s.internalTemp3 = 23.0F;
  s.internalTemp4 = 24.0F;
  s.tAmb = 15.5F;
  s.windSpeed = 3.25F;
  s.windDirection = 270.0F;
  return s;
}

TCompData tcompFor(bool active) {
  TCompData t;
  // Set for inactive compensation as well, so a stored -1 proves that the recorder withheld the
  // range and not that the input lacked one.
  t.range = 2;
  t.word1 = 0x1111;
  t.word2 = 0x2222;
  t.value = 0x0333;
  t.status = active ? kTCompActive : 7;
  return t;
}

class RawRecorderTest : public ::testing::Test {
protected:
  // Only the snapshot folder is made in advance. The recording folder is left to startRecording(),
  // and tests check that it does so.
  RawRecorderTest() { fs::create_directory(folder.at("snapshot")); }

  std::unique_ptr<RawRecorder> makeRecorder() {
    // 0xAA55 comes back as recorderTag in the recorded headers.
    return std::make_unique<RawRecorder>(kIR, kVis, 0xAA55, folder.at("rawrec/"), folder.at("snapshot/"));
  }
  // Sets the warm-up flag directly, since startRecording() refuses while it is false.
  std::unique_ptr<RawRecorder> makeWarmRecorder() {
    auto recorder = makeRecorder();
    recorder->irWarmupDone = true;
    return recorder;
  }
  std::set<std::string> recorded() const { return folder.names("rawrec"); }

  // Reads a file back through RawReader. The image is copied out because the reader, and with it
  // the buffer, ends with this call; pass null when only the header matters.
  RawFile::RawHeader headerOf(std::string const& path, std::vector<unsigned char>* image = nullptr) {
    RawReader reader(path);
    RawFile::RawHeader header{};
    // EXPECT and not ASSERT: the fatal form needs a function that returns void.
    EXPECT_EQ(reader.header(header), 0) << path;
    if (image != nullptr && reader.isLoaded())
      image->assign(reader.image(), reader.image() + reader.imageSize());
    return header;
  }

  // Recorders are locals of the test bodies, so they are destroyed before this member.
  TempFolder folder;
};

TEST_F(RawRecorderTest, StartsOnlyAfterTheIRWarmUp) {
  auto recorder = makeRecorder();
  EXPECT_FALSE(recorder->startRecording());
  EXPECT_FALSE(recorder->isActiveRecording());
  // A refused start must not touch the disk either.
  EXPECT_FALSE(fs::exists(folder.at("rawrec")));

  recorder->irWarmupDone = true;
  EXPECT_TRUE(recorder->startRecording());
  EXPECT_TRUE(recorder->isActiveRecording());
  EXPECT_TRUE(fs::is_directory(folder.at("rawrec")));
  EXPECT_TRUE(recorder->stopRecording());
  EXPECT_FALSE(recorder->isActiveRecording());
}

TEST_F(RawRecorderTest, NewRecordingEmptiesTheFolderOnce) {
  // Emptying removes files but leaves subfolders: ir_00001.raw goes and keep stays.
  fs::create_directories(folder.at("rawrec/keep"));
  recording_tests::writeAll(folder.at("rawrec/ir_00001.raw"), "old");
  auto recorder = makeWarmRecorder();
  ASSERT_TRUE(recorder->startRecording());
  EXPECT_EQ(recorded(), (std::set<std::string>{"keep"}));

  Frame f = irFrame(1, 1000);
  recorder->queueFrameIR(f.buffer(), false, sensorsFor(1), tcompFor(true));
  EXPECT_TRUE(recorder->startRecording());  // already recording: nothing emptied
  // Stopping waits until the queued frames are on disk, which is why the folder can be checked
  // right after it without polling. Most tests here depend on this.
  ASSERT_TRUE(recorder->stopRecording());
  EXPECT_EQ(recorded(), (std::set<std::string>{"keep", "ir_00001.raw"}));
}

TEST_F(RawRecorderTest, StopWhileIdleSaysNothing) {
  auto recorder = makeWarmRecorder();
  // Created after the recorder, so only what the stop itself logs is captured.
  LogCapture log;
  EXPECT_TRUE(recorder->stopRecording());
  EXPECT_TRUE(log.at(loguru::Verbosity_INFO).empty());
  EXPECT_TRUE(log.problems().empty());
}

TEST_F(RawRecorderTest, FolderThatCannotBeMadeRefusesTheRecording) {
  // A plain file already has the folder's name, so creating the directory fails.
  recording_tests::writeAll(folder.at("rawrec"), "a file where the folder should be");
  auto recorder = makeWarmRecorder();
  LogCapture log;
  EXPECT_FALSE(recorder->startRecording());
  EXPECT_FALSE(recorder->isActiveRecording());
  EXPECT_EQ(log.count("Failed to ensure recording directory is ready for a new recording."), 1U);
}

// IR frames arrive with visible frames in between; every header field is read back.
TEST_F(RawRecorderTest, RecordedIRFilesCarryTheirHeaders) {
  auto recorder = makeWarmRecorder();
  ASSERT_TRUE(recorder->startRecording());
  LogCapture log;
  std::vector<Frame> ir;
  // Capture times run 1000007, 2000007 and so on. The odd 7 would be lost if the time were rounded
  // anywhere on the way.
  for (unsigned i = 1; i <= 5; ++i) ir.push_back(irFrame(i, 1000000ULL * i + 7));
  // 150 ms and 300 ms lie far enough apart for the thinning to keep both frames.
  Frame v1 = visFrame(150000);
  Frame v2 = visFrame(300000);

  recorder->queueFrameIR(ir[0].buffer(), false, sensorsFor(1), tcompFor(true));
  // The second frame alone has the flag set, which changes its file name to ir_00002.nuc.raw but
  // not its place in the numbering.
  recorder->queueFrameIR(ir[1].buffer(), true, sensorsFor(2), tcompFor(false));
  // Both visible frames go in between IR frames 2 and 3. IR frames 1 and 2 must therefore carry
  // visFrameNumber 0, and frames 3 to 5 must carry 2.
  recorder->queueFrameVIS(v1.buffer());
  recorder->queueFrameVIS(v2.buffer());
  for (unsigned i = 3; i <= 5; ++i)
    recorder->queueFrameIR(ir[i - 1].buffer(), false, sensorsFor(i), tcompFor(i % 2 == 1));
  ASSERT_TRUE(recorder->stopRecording());

  EXPECT_EQ(log.count("Finished recording raw frames."), 1U);
  EXPECT_EQ(log.count("Recorded 5 IR frames, and 2 VIS frames."), 1U);
  auto const names = recorded();
  for (unsigned i = 1; i <= 5; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, i == 2 ? "ir_%05u.nuc.raw" : "ir_%05u.raw", i);
    ASSERT_EQ(names.count(name), 1U) << name;
    std::vector<unsigned char> image;
    RawFile::RawHeader const h = headerOf(folder.at(std::string("rawrec/") + name), &image);
    SCOPED_TRACE(name);
    EXPECT_EQ(h.headerVersion, 1);
    EXPECT_EQ(h.headerVariant, 1);
    EXPECT_EQ(h.headerSize, 92);
    EXPECT_EQ(h.recorderTag, 0xAA55U);
    EXPECT_EQ(h.frameNumber, static_cast<int>(i));
    EXPECT_EQ(h.visFrameNumber, i <= 2 ? 0 : 2);
    EXPECT_EQ(h.captureTime, 1000000ULL * i + 7);
    EXPECT_EQ(h.width, kIRWidth);
    EXPECT_EQ(h.height, kIRHeight);
    EXPECT_EQ(h.bitsPerPixel, 32U);
    // 320 pixels of 4 bytes make 1280 bytes per line.
    EXPECT_EQ(h.bytesPerLine, kIRWidth * 4);
    float sensors[9];
    // Copies all nine values out of the header before comparing. Index 0 is the humidity with the
    // seed in it, 6 is tAmb and 8 is the wind direction.
    std::memcpy(sensors, h.sensors, sizeof sensors);
    EXPECT_EQ(sensors[0], 40.0F + static_cast<float>(i));
    EXPECT_EQ(sensors[6], 15.5F);
    EXPECT_EQ(sensors[8], 270.0F);
    EXPECT_EQ(h.tcompRange, i % 2 == 1 ? 2 : -1);  // the range only while compensation is active
    EXPECT_EQ(h.tcompValue, 0x0333);
    EXPECT_EQ(h.tcompWord2, 0x2222);
    EXPECT_EQ(h.tcompWord1, 0x1111);
    EXPECT_EQ(image, ir[i - 1].bytes);
  }
}

TEST_F(RawRecorderTest, FramesWithoutBytesAreIgnored) {
  auto recorder = makeWarmRecorder();
  ASSERT_TRUE(recorder->startRecording());
  Frame f = irFrame(1, 1000);
  // Two kinds of empty frame are tried: a valid pointer with length 0, and a null pointer with a
  // length of 100.
  KRL::FrameBuffer empty = f.buffer();
  empty._length = 0;
  // The time of 200 ms would pass the thinning, so a missing visible file is due to the null
  // pointer.
  KRL::FrameBuffer nothing{nullptr, 100, 200000};
  recorder->queueFrameIR(empty, false, sensorsFor(1), tcompFor(true));
  recorder->queueFrameIR(nothing, false, sensorsFor(1), tcompFor(true));
  recorder->queueFrameVIS(nothing);
  recorder->snapFrameIR(nothing, sensorsFor(1), tcompFor(true));
  recorder->queueFrameIR(f.buffer(), false, sensorsFor(1), tcompFor(true));
  ASSERT_TRUE(recorder->stopRecording());
  // The good frame gets number 1, so ignored frames use up no number.
  EXPECT_EQ(recorded(), (std::set<std::string>{"ir_00001.raw"}));
  EXPECT_TRUE(folder.names("snapshot").empty());
}

TEST_F(RawRecorderTest, FramesOutsideARecordingAreNotQueued) {
  auto recorder = makeWarmRecorder();
  Frame f = irFrame(1, 1000);
  // Late enough to be kept by the thinning, so only the idle state can turn it away.
  Frame v = visFrame(500000);
  recorder->queueFrameIR(f.buffer(), false, sensorsFor(1), tcompFor(true));
  recorder->queueFrameVIS(v.buffer());
  ASSERT_TRUE(recorder->startRecording());
  ASSERT_TRUE(recorder->stopRecording());
  // A frame queued after the stop must not wait for the next recording; the second start and stop
  // would write it out.
  recorder->queueFrameIR(f.buffer(), false, sensorsFor(1), tcompFor(true));
  ASSERT_TRUE(recorder->startRecording());
  ASSERT_TRUE(recorder->stopRecording());
  EXPECT_TRUE(recorded().empty());
}

TEST_F(RawRecorderTest, UnwritableFrameIsLoggedAndTheRecordingGoesOn) {
  auto recorder = makeWarmRecorder();
  ASSERT_TRUE(recorder->startRecording());
  LogCapture log;
  // Removes the folder under a running recording, so the next write fails.
  fs::remove_all(folder.at("rawrec"));
  Frame f = irFrame(1, 1000);
  recorder->queueFrameIR(f.buffer(), false, sensorsFor(1), tcompFor(true));
  // The handler may still be writing frame 1 when the folder comes back.
  for (int i = 0; i < 2000 && log.problems().empty(); ++i) std::this_thread::sleep_for(1ms);
  // The wait above lasts up to about two seconds, until the failure is logged. Bringing the folder
  // back earlier could let frame 1 be written after all.
  fs::create_directory(folder.at("rawrec"));
  recorder->queueFrameIR(f.buffer(), false, sensorsFor(1), tcompFor(true));
  ASSERT_TRUE(recorder->stopRecording());
  EXPECT_EQ(log.count("Failed to save Raw IR frame at path: " + folder.at("rawrec/ir_00001.raw")), 1U);
  // The failed frame keeps its number, so the next one becomes ir_00002.raw and the gap in the
  // folder marks the loss.
  EXPECT_EQ(recorded(), (std::set<std::string>{"ir_00002.raw"}));
}

TEST_F(RawRecorderTest, IRSnapshotLeavesTheRecordingAlone) {
  auto recorder = makeWarmRecorder();
  ASSERT_TRUE(recorder->startRecording());
  Frame f = irFrame(3, 4242);
  recorder->queueFrameIR(f.buffer(), false, sensorsFor(1), tcompFor(true));
  // Taken between two recorded frames, with its own sensor seed. If snapshots shared the frame
  // counter, the following frame would be number 3.
  recorder->snapFrameIR(f.buffer(), sensorsFor(9), tcompFor(false));
  recorder->queueFrameIR(f.buffer(), false, sensorsFor(2), tcompFor(true));
  ASSERT_TRUE(recorder->stopRecording());

  EXPECT_EQ(recorded(), (std::set<std::string>{"ir_00001.raw", "ir_00002.raw"}));
  EXPECT_EQ(headerOf(folder.at("rawrec/ir_00002.raw")).frameNumber, 2);
  auto const snaps = folder.names("snapshot");
  ASSERT_EQ(snaps.size(), 1U);
  std::string const name = *snaps.begin();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(ir_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.raw)"))) << name;
  std::vector<unsigned char> image;
  RawFile::RawHeader const h = headerOf(folder.at("snapshot/" + name), &image);
  // A snapshot belongs to no recording, so both frame numbers are -1.
  EXPECT_EQ(h.frameNumber, -1);
  EXPECT_EQ(h.visFrameNumber, -1);
  EXPECT_EQ(h.captureTime, 4242U);
  // The range is -1 here because compensation was passed as inactive, by the same rule as for
  // recorded frames.
  EXPECT_EQ(h.tcompRange, -1);
  EXPECT_EQ(image, f.bytes);
}

TEST_F(RawRecorderTest, IRSnapshotNeedsNeitherWarmUpNorRecording) {
  auto recorder = makeRecorder();
  Frame f = irFrame(3, 4242);
  recorder->snapFrameIR(f.buffer(), sensorsFor(9), tcompFor(true));
  // Checked without waiting: an IR snapshot is on disk when the call returns, unlike a visible
  // one.
  EXPECT_EQ(folder.names("snapshot").size(), 1U);
}

TEST_F(RawRecorderTest, IRSnapshotIntoAMissingFolderIsLogged) {
  // Plain remove is enough because the folder is still empty.
  fs::remove(folder.at("snapshot"));
  auto recorder = makeRecorder();
  LogCapture log;
  Frame f = irFrame(3, 4242);
  recorder->snapFrameIR(f.buffer(), sensorsFor(9), tcompFor(true));
  auto const warnings = log.at(loguru::Verbosity_WARNING);
  ASSERT_EQ(warnings.size(), 1U);
  // The rest of the path is a time stamp, so only its beginning is compared. rfind with position 0
  // returns 0 exactly when the text starts with the given string.
  EXPECT_EQ(warnings[0].rfind("Failed to save Snapshot IR frame at path: " + folder.at("snapshot/ir_"), 0),
            0U);
}

// --- Visible frames: thinning to one per 100 ms of capture time, JPEG files ---

struct ThinningCase {
  char const* name;
  std::vector<std::uint64_t> captureTimes;  // microseconds
  // Numbers count the frames that were kept, not those offered, so they run without gaps.
  std::set<std::string> files;
};

void PrintTo(ThinningCase const& c, std::ostream* os) {
  *os << c.name;
}

// A frame is kept when it is at least 100000 µs after the last kept one, or after 0 for the first.
// In UnevenSpacing 219999 is 99999 after 120000 and is dropped, 220000 is kept, 330000 is kept,
// 429000 is 99000 later and dropped, 431000 is kept: four files. In ClockGoingBackIsIgnored 300000
// is dropped; unsigned subtraction from 500000 would wrap to a huge gap and wrongly keep it.
std::vector<ThinningCase> const kThinningCases = {
    {"EveryOtherFrameAt50ms",
     {100000, 150000, 200000, 250000, 300000},
     {"vis_00001.jpg", "vis_00002.jpg", "vis_00003.jpg"}},
    {"FirstFrameNeedsAtLeast100ms", {40000, 100000, 150000}, {"vis_00001.jpg"}},
    {"UnevenSpacing",
     {120000, 219999, 220000, 330000, 429000, 431000},
     {"vis_00001.jpg", "vis_00002.jpg", "vis_00003.jpg", "vis_00004.jpg"}},
    {"ClockGoingBackIsIgnored", {500000, 300000, 600000}, {"vis_00001.jpg", "vis_00002.jpg"}},
};

// Adds the parameter through WithParamInterface, since TestWithParam would bring in a second Test
// base beside the one of the fixture.
class RawRecorderThinning : public RawRecorderTest, public ::testing::WithParamInterface<ThinningCase> {};

TEST_P(RawRecorderThinning, KeepsOneVisibleFramePer100ms) {
  ThinningCase const& c = GetParam();
  auto recorder = makeWarmRecorder();
  ASSERT_TRUE(recorder->startRecording());
  for (std::uint64_t t : c.captureTimes) {
    Frame v = visFrame(t);
    recorder->queueFrameVIS(v.buffer());
  }
  // Queued after all visible frames, so that its header holds the final count of kept ones.
  Frame f = irFrame(1, 1000);
  recorder->queueFrameIR(f.buffer(), false, sensorsFor(1), tcompFor(true));
  ASSERT_TRUE(recorder->stopRecording());

  std::set<std::string> expected = c.files;
  expected.insert("ir_00001.raw");
  EXPECT_EQ(recorded(), expected);
  EXPECT_EQ(headerOf(folder.at("rawrec/ir_00001.raw")).visFrameNumber, static_cast<int>(c.files.size()));
  for (auto const& name : c.files) {
    recording_tests::DecodedImage const image = recording_tests::decodeJpeg(folder.at("rawrec/" + name));
    // Stops here on a failed decode, as the sizes below would mean nothing.
    ASSERT_TRUE(image.ok) << name;
    EXPECT_EQ(image.width, kVisWidth);
    EXPECT_EQ(image.height, kVisHeight);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RawRecorderThinning, ::testing::ValuesIn(kThinningCases), caseName);

// More visible frames than the encoder's pool holds, queued at once: all are written.
TEST_F(RawRecorderTest, EveryQueuedVisibleFrameIsWritten) {
  auto recorder = makeWarmRecorder();
  ASSERT_TRUE(recorder->startRecording());
  LogCapture log;
  constexpr unsigned kFrames = 30;
  for (unsigned i = 1; i <= kFrames; ++i) {
    // Frames are exactly 100 ms apart, the smallest gap the thinning keeps, so all 30 must be
    // written.
    Frame v = visFrame(100000ULL * i);
    recorder->queueFrameVIS(v.buffer());
  }
  ASSERT_TRUE(recorder->stopRecording());
  EXPECT_EQ(recorded().size(), kFrames);
  EXPECT_EQ(log.count("Recorded 0 IR frames, and 30 VIS frames."), 1U);
}

// Without a camera the visible geometry announces width x height bytes for UYVY mock-ups;
// their images are written all the same.
TEST_F(RawRecorderTest, MockUpFramesAreRecorded) {
  // 64 x 48 gives 3072 bytes, half of what two bytes per pixel need.
  FrameConfig const mockUp{kVisWidth, kVisHeight, kVisWidth, kVisWidth * kVisHeight};
  // Built by hand because makeRecorder() always passes the full visible geometry.
  RawRecorder recorder(kIR, mockUp, 0xAA55, folder.at("rawrec/"), folder.at("snapshot/"));
  recorder.irWarmupDone = true;
  ASSERT_TRUE(recorder.startRecording());
  for (unsigned i = 1; i <= 3; ++i) {
    Frame v = visFrame(100000ULL * i);
    // Cuts the frame to the announced 3072 bytes, so buffer and geometry agree.
    v.bytes.resize(mockUp.size);
    recorder.queueFrameVIS(v.buffer());
  }
  ASSERT_TRUE(recorder.stopRecording());
  EXPECT_EQ(recorded(), (std::set<std::string>{"vis_00001.jpg", "vis_00002.jpg", "vis_00003.jpg"}));
  for (auto const& name : recorded())
    EXPECT_TRUE(recording_tests::decodeJpeg(folder.at("rawrec/" + name)).ok);
}

TEST_F(RawRecorderTest, VisibleSnapshotIsATimeStampedJpeg) {
  auto recorder = makeRecorder();
  Frame v = visFrame(5);
  recorder->snapFrameVIS(v.buffer());
  // The image is renamed into place once whole.
  auto const written = [](std::set<std::string> const& names) {
    // Requires exactly one file with the final extension, so a temporary name seen before the
    // rename does not end the wait.
    return names.size() == 1 && fs::path(*names.begin()).extension() == ".jpg";
  };
  std::set<std::string> names;
  // The file appears some time after the call, so the folder is polled, for at least 20 seconds
  // before giving up. The loop ends as soon as the image is there.
  for (int i = 0; i < 20000 && !written(names); ++i) {
    std::this_thread::sleep_for(1ms);
    names = folder.names("snapshot");
  }
  ASSERT_EQ(names.size(), 1U);
  std::string const name = *names.begin();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(vis_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.jpg)"))) << name;
  EXPECT_TRUE(recording_tests::decodeJpeg(folder.at("snapshot/" + name)).ok);
}

// A recorder released while recording stops first: its threads never outlive it and the
// frames already queued are written.
TEST_F(RawRecorderTest, ReleasedWhileRecordingWritesWhatWasQueued) {
  auto recorder = makeWarmRecorder();
  ASSERT_TRUE(recorder->startRecording());
  Frame f = irFrame(1, 1000);
  for (int i = 0; i < 3; ++i) recorder->queueFrameIR(f.buffer(), false, sensorsFor(1), tcompFor(true));
  // Runs the destructor without a stop before it. The folder is checked at once, so the destructor
  // itself has to finish the three writes.
  recorder.reset();
  EXPECT_EQ(recorded(), (std::set<std::string>{"ir_00001.raw", "ir_00002.raw", "ir_00003.raw"}));
}

// Two frame threads queue without pause while recordings start and stop. After every stop
// the folder holds exactly the IR frames 1..n of that recording, n as logged: a frame that
// slipped in after the drain would show up in the next recording with an old number.
TEST_F(RawRecorderTest, StartStopWhileTwoThreadsQueue) {
  auto recorder = makeWarmRecorder();
  std::atomic<bool> run{true};
  // Runs through starts and stops alike; frames offered while idle are dropped by the recorder.
  std::thread irProducer([&] {
    Frame f = irFrame(1, 1000);
    while (run) {
      recorder->queueFrameIR(f.buffer(), false, sensorsFor(1), tcompFor(true));
      std::this_thread::sleep_for(50us);
    }
  });
  std::thread visProducer([&] {
    std::uint64_t t = 0;
    Frame v = visFrame(0);
    while (run) {
      // Steps of 50 ms make the thinning drop every other frame at a steady pace, so both outcomes
      // are exercised. The time keeps growing across recordings.
      t += 50000;
      v.timestamp = t;
      recorder->queueFrameVIS(v.buffer());
      std::this_thread::sleep_for(200us);
    }
  });

  for (int cycle = 0; cycle < 12; ++cycle) {
    // A fresh capture per cycle, so the lines checked below belong to this recording only.
    LogCapture log;
    ASSERT_TRUE(recorder->startRecording());
    // From 5 ms in the first cycle to 38 ms in the last, so stops fall at varying points of the
    // producers' work.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 3 * cycle));
    ASSERT_TRUE(recorder->stopRecording());

    std::set<std::string> names = recorded();
    std::set<std::string> expected;
    unsigned irFiles = 0;
    for (auto const& name : names)
      if (name.rfind("ir_", 0) == 0) ++irFiles;
    // Builds the names from the count alone. Files 1, 2 and 7 would give a count of 3 and expect
    // 1, 2 and 3, so a gap or a stray number fails the comparison.
    for (unsigned i = 1; i <= irFiles; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "ir_%05u.raw", i);
      expected.insert(name);
    }
    // Visible files are accepted under whatever number they have; files with any other prefix
    // still make the sets differ.
    for (auto const& name : names)
      if (name.rfind("vis_", 0) == 0) expected.insert(name);
    EXPECT_EQ(names, expected) << "cycle " << cycle;
    auto const info = log.at(loguru::Verbosity_INFO);
    ASSERT_FALSE(info.empty());
    // The summary must be the last INFO line. Only its IR part is compared, as the number of
    // visible frames is not checked here.
    EXPECT_EQ(info.back().rfind("Recorded " + std::to_string(irFiles) + " IR frames", 0), 0U)
        << info.back() << ", cycle " << cycle;
  }
  // The flag is cleared before joining, or the loops would never end. Both threads use the
  // recorder by reference and must be finished before it is destroyed.
  run = false;
  irProducer.join();
  visProducer.join();
}

}  // namespace
