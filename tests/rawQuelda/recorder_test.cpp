// rawQuelda's recorder: folder names, NUC-gated IR numbering, thinned visible frames, the
// header's link to the latest visible image, and its use from four threads at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quelda/recording/RawFile.hpp"
#include "rawquelda/RawRecorder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr TVX::FrameConfig kIr{320, 240, 320, 320 * 240 * 4};
constexpr TVX::FrameConfig kVis{960, 540, 960, 960 * 540 * 2};

class Recorder : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/rawquelda-recorder-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = std::string(pattern) + "/card with blank/";
    fs::create_directories(root);
    recorder = std::make_unique<TVX::RawRecorder>(kIr, kVis, 0xAA55, root);
  }
  void TearDown() override {
    recorder.reset();
    fs::remove_all(fs::path(root).parent_path().parent_path());
  }

  std::vector<std::string> folders() {
    std::vector<std::string> names;
    for (auto const& e : fs::directory_iterator(root)) names.push_back(e.path().filename().string());
    return names;
  }
  std::set<std::string> files(fs::path const& dir) {
    std::set<std::string> names;
    for (auto const& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  }

  KRL::FrameBuffer irFrame(uint32_t value) {
    ir.assign(kIr.size / 4, value);
    return {ir.data(), kIr.size, ++time};
  }
  KRL::FrameBuffer visFrame(unsigned char luma) {
    vis.assign(kVis.size, static_cast<char>(luma));
    return {vis.data(), kVis.size, ++time};
  }

  std::string root;
  std::unique_ptr<TVX::RawRecorder> recorder;
  std::vector<uint32_t> ir;
  std::vector<char> vis;
  uint64_t time = 1000;
  TVX::SensorData sensors;
  TVX::TCompData tcomp;
};

struct NameCase {
  const char* name;
  std::string given;
  bool accepted;
  std::string suffix;  // of the folder made
};

class RecordingName : public Recorder, public ::testing::WithParamInterface<NameCase> {};

TEST_P(RecordingName, BecomesOneFolderUnderTheCard) {
  auto const& c = GetParam();
  EXPECT_EQ(recorder->prepForRecording(c.given), c.accepted);
  auto const made = folders();
  if (!c.accepted) {
    EXPECT_TRUE(made.empty());
    return;
  }
  ASSERT_EQ(made.size(), 1u);
  std::string const& folder = made[0];
  // "%Y%m%d_%H%M%S_" then the name; the card's own path keeps its blank.
  ASSERT_GE(folder.size(), 16u);
  EXPECT_EQ(folder.substr(16), c.suffix);
  EXPECT_TRUE(fs::is_directory(root + folder + "/IR"));
  EXPECT_TRUE(fs::is_directory(root + folder + "/VIS"));
}

INSTANTIATE_TEST_SUITE_P(Table, RecordingName,
                         ::testing::Values(NameCase{"BlankBecomesUnderscore", "gas leak", true, "gas_leak"},
                                           NameCase{"Empty", "", true, ""},
                                           NameCase{"Slash", "../../etc", false, ""},
                                           NameCase{"Newline", "a\nb", false, ""},
                                           NameCase{"Escape", "a\x1b[2Jb", false, ""}),
                         [](auto const& param) { return std::string(param.param.name); });

TEST_F(Recorder, NucRecordingStartsAtTheFirstNucFrameAndThinsVisibleFrames) {
  ASSERT_TRUE(recorder->prepForRecording("nuc"));
  fs::path const folder = root + folders()[0];
  ASSERT_TRUE(recorder->startRecording(true, 3, true));
  EXPECT_TRUE(recorder->startRecording(false, 1, false)) << "a second start changes nothing";
  // Normal frames before the first NUC frame are neither recorded nor counted.
  recorder->queueFrameIR(irFrame(1), false, sensors, tcomp);
  recorder->queueFrameIR(irFrame(2), true, sensors, tcomp);   // 00001.nuc.raw
  recorder->queueFrameIR(irFrame(3), false, sensors, tcomp);  // 00002.raw
  // Visible frames 1..7 of the recording: 1, 4 and 7 are kept.
  for (int i = 1; i <= 4; ++i) recorder->queueFrameVIS(visFrame(static_cast<unsigned char>(i * 20)));
  recorder->queueFrameIR(irFrame(4), false, sensors, tcomp);  // 00003.raw after the second image
  for (int i = 5; i <= 7; ++i) recorder->queueFrameVIS(visFrame(static_cast<unsigned char>(i * 20)));
  recorder->queueFrameIR(KRL::FrameBuffer{nullptr, 0, 1}, false, sensors, tcomp);  // no frame: ignored
  ASSERT_TRUE(recorder->stopRecording());
  EXPECT_TRUE(recorder->stopRecording()) << "a stop while idle";

  EXPECT_EQ(files(folder / "IR"), (std::set<std::string>{"00001.nuc.raw", "00002.raw", "00003.raw"}));
  EXPECT_EQ(files(folder / "VIS"), (std::set<std::string>{"00001.jpg", "00002.jpg", "00003.jpg"}));
  Quelda::RawReader third((folder / "IR" / "00003.raw").string());
  ASSERT_TRUE(third.isLoaded());
  uint32_t first = 0;
  std::memcpy(&first, third.image(), 4);
  EXPECT_EQ(first, 4u);
  Quelda::RawFile::RawHeader header{};
  ASSERT_EQ(third.header(header), 0);
  EXPECT_EQ(header.frameNumber, 3);
  EXPECT_EQ(header.visFrameNumber, 2);
  // Nothing was measured: the header says so instead of carrying stale or random values.
  EXPECT_TRUE(std::isnan(header.sensors[0]));
  EXPECT_EQ(header.tcompRange, -1);
}

// The temperature-compensation words at header bytes 84-90, read from the file's bytes (the
// header follows a two-byte start mark), in a recorded frame and in a snapshot.
struct TCompCase {
  const char* name;
  std::uint8_t status;
  std::uint16_t range, value, word1, word2;
  std::int16_t at84, at86, at88, at90;
};

class TCompHeader : public Recorder, public ::testing::WithParamInterface<TCompCase> {};

TEST_P(TCompHeader, WordsLandAtTheirOffsets) {
  auto const& c = GetParam();
  tcomp.status = c.status;
  tcomp.range = c.range;
  tcomp.value = c.value;
  tcomp.word1 = c.word1;
  tcomp.word2 = c.word2;
  ASSERT_TRUE(recorder->prepForRecording("tcomp"));
  fs::path const folder = root + folders()[0];
  ASSERT_TRUE(recorder->startRecording(false, 1, false));
  recorder->queueFrameIR(irFrame(7), false, sensors, tcomp);
  ASSERT_TRUE(recorder->stopRecording());
  ASSERT_TRUE(recorder->prepForSnap());
  recorder->snapFrameIR(irFrame(8), sensors, tcomp);
  fs::path snapshot;
  for (auto const& name : folders())
    if (name.size() > 4 && name.compare(name.size() - 4, 4, "_Reg") == 0) snapshot = root + name;
  ASSERT_FALSE(snapshot.empty());
  for (fs::path const& file : {folder / "IR" / "00001.raw", snapshot / "IR" / "0.raw"}) {
    SCOPED_TRACE(file.string());
    std::ifstream in(file, std::ios::binary);
    std::string const bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_GE(bytes.size(), 2u + 92u);
    auto const word = [&](size_t offset) {
      std::int16_t w;
      std::memcpy(&w, bytes.data() + 2 + offset, 2);
      return w;
    };
    EXPECT_EQ(word(84), c.at84);
    EXPECT_EQ(word(86), c.at86);
    EXPECT_EQ(word(88), c.at88);
    EXPECT_EQ(word(90), c.at90);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, TCompHeader,
                         ::testing::Values(
                             // Active: the range as it stands; the second further word before the first.
                             TCompCase{"Active", 31, 3, 0xFF88, 7, 0xFFF7, 3, -120, -9, 7},
                             // Any other status: the range is -1, the other words as they stand.
                             TCompCase{"Inactive", 30, 3, 500, 1, 2, -1, 500, 2, 1},
                             TCompCase{"NeverRead", 0, 0, 0, 0, 0, -1, 0, 0, 0}),
                         [](auto const& param) { return std::string(param.param.name); });

// A card that takes nothing for a while (here: the first file is a FIFO nobody reads yet):
// the queue does not grow without bound; the frames that do not fit are dropped and counted.
TEST_F(Recorder, StalledCardDropsWhatTheQueueCannotHoldAndCountsIt) {
  ASSERT_TRUE(recorder->prepForRecording("stalled"));
  fs::path const irDir = fs::path(root + folders()[0]) / "IR";
  ASSERT_EQ(::mkfifo((irDir / "00001.raw").c_str(), 0600), 0);
  ASSERT_TRUE(recorder->startRecording(false, 1, false));
  constexpr unsigned kFrames = 300;
  for (unsigned i = 1; i <= kFrames; ++i) recorder->queueFrameIR(irFrame(i), false, sensors, tcomp);
  // The card comes back: the writer's first file is read away, the rest is written.
  std::thread card([&] {
    int const fd = ::open((irDir / "00001.raw").c_str(), O_RDONLY);
    char chunk[65536];
    while (fd >= 0 && ::read(fd, chunk, sizeof chunk) > 0) {
    }
    if (fd >= 0) ::close(fd);
  });
  ASSERT_TRUE(recorder->stopRecording());
  card.join();
  auto const counts = recorder->lastCounts();
  EXPECT_EQ(counts.irTaken, kFrames);
  EXPECT_LT(counts.irSaved, kFrames);
  EXPECT_FALSE(counts.allSaved());
  EXPECT_EQ(files(irDir).size(), counts.irSaved);
  // The frames kept are the oldest: the numbers run without a gap from the first.
  EXPECT_TRUE(fs::exists(irDir / "00002.raw"));
  char last[16];
  std::snprintf(last, sizeof last, "%05u.raw", counts.irSaved);
  EXPECT_TRUE(fs::exists(irDir / last)) << last;
}

// Both frame threads queue and snap while the dialogue prepares snapshot folders and starts
// and stops recordings: the cache and the encoder are shared by all of them.
TEST_F(Recorder, FourThreadsShareTheCacheAndTheEncoder) {
  ASSERT_TRUE(recorder->prepForSnap());
  std::atomic<bool> run{true};
  std::thread irThread([&] {
    std::vector<uint32_t> frame(kIr.size / 4, 5);
    uint64_t t = 1;
    while (run) {
      KRL::FrameBuffer fb{frame.data(), kIr.size, ++t};
      recorder->queueFrameIR(fb, false, sensors, tcomp);
      recorder->snapFrameIR(fb, sensors, tcomp);
      std::this_thread::sleep_for(2ms);
    }
  });
  std::thread visThread([&] {
    std::vector<char> frame(kVis.size, 60);
    uint64_t t = 1;
    while (run) {
      KRL::FrameBuffer fb{frame.data(), kVis.size, ++t};
      recorder->queueFrameVIS(fb);
      recorder->snapFrameVIS(fb);
      std::this_thread::sleep_for(5ms);
    }
  });
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(recorder->prepForRecording("round " + std::to_string(round)));
    ASSERT_TRUE(recorder->startRecording(true, 2, false));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(recorder->stopRecording());
    std::this_thread::sleep_for(1s);  // a new second, so the next folder has a name of its own
  }
  run = false;
  irThread.join();
  visThread.join();
  unsigned recordings = 0;
  for (auto const& name : folders()) {
    if (name.find("round") == std::string::npos) continue;
    ++recordings;
    EXPECT_FALSE(files(root + name + "/IR").empty()) << name;
  }
  EXPECT_EQ(recordings, 3u);
}

}  // namespace
