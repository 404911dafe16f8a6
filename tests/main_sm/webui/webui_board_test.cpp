// The fields served by the board controller and the sensors calibration file, against the
// simulated board: what reaches the board, what the file holds afterwards, and the replies.
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "board_sim/board.h"
#include "quelda/core/FileUtils.hpp"
#include "webui_fixture.hpp"

namespace webui_tests {
namespace {

using namespace Quelda::SM::WebUI;
namespace board = sim::board;

float const kNaN = std::numeric_limits<float>::quiet_NaN();

// Humidity zero offset and slope, ambient-temperature squared gain, linear gain, offset.
std::vector<float> const kCalib = {1.0f, 2.0f, 0.5f, 1.25f, 3.0f};

// Bit patterns, so that NaNs compare equal.
std::vector<std::uint32_t> bits(std::vector<float> const& values) {
  std::vector<std::uint32_t> out(values.size());
  std::memcpy(out.data(), values.data(), values.size() * sizeof(float));
  return out;
}

struct Calibration {
  float offset, linearGain, squaredGain;
};

class BoardFields;

struct BoardCase {
  char const* name;
  Bytes request;
  Bytes reply;
  std::function<void(BoardFields&)> arrange;
  unsigned setRequests = 0;            // set requests that reached the board
  std::vector<float> file = {};        // the calibration file afterwards; empty: as it was
  Calibration tAmb{0.0f, 1.0f, 0.0f};  // the board's ambient-temperature calibration afterwards
  float loopOffset = 0.0f, loopGain = 1.0f;
};

void PrintTo(BoardCase const& c, std::ostream* os) {
  *os << c.name;
}

class Arrange;

class BoardFields : public ServerFixture, public ::testing::WithParamInterface<BoardCase> {
  friend class Arrange;

protected:
  void SetUp() override {
    ServerFixture::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(sim.start()) << sim.error();
    board = std::make_shared<tq52pSocCom>(sim.slavePath());
    ASSERT_TRUE(board->connected);
    calibPath = std::string("/tmp/") + GetParam().name + ".bin";
    writeCalib(kCalib);
  }

  void writeCalib(std::vector<float> const& values) {
    ASSERT_EQ(
        Quelda::writeBlob(calibPath, static_cast<unsigned>(values.size() * sizeof(float)), values.data()), 0);
  }

  std::vector<float> readCalib() {
    std::vector<float> values(5, kNaN);
    if (Quelda::readBlob(calibPath, 20, values.data()) != 0) values.clear();
    return values;
  }

  unsigned setRequestsSeen() {
    unsigned n = 0;
    for (auto const& f : sim.receivedFrames()) n += f.bytes.size() > 4 && f.bytes[4] == board::kSetRequest;
    return n;
  }

  board::BoardSimulator sim;
};

TEST_P(BoardFields, ReachTheBoardAndTheFileAsTabled) {
  BoardCase const& c = GetParam();
  if (c.arrange) c.arrange(*this);
  sim.clearReceivedFrames();
  start();
  EXPECT_EQ(hex(ask(path, c.request).reply), hex(c.reply));
  EXPECT_EQ(setRequestsSeen(), c.setRequests);
  auto const state = sim.state();
  EXPECT_EQ(state.tAmbOffset, c.tAmb.offset);
  EXPECT_EQ(state.tAmbLinearGain, c.tAmb.linearGain);
  EXPECT_EQ(state.tAmbSquaredGain, c.tAmb.squaredGain);
  EXPECT_EQ(state.loopOffset, c.loopOffset);
  EXPECT_EQ(state.loopGain, c.loopGain);
  if (!c.file.empty()) {
    EXPECT_EQ(bits(readCalib()), bits(c.file));
  }
}

// Arrangements before the server starts.
class Arrange {
public:
  static void silentBoard(BoardFields& f) {
    board::Misbehaviour m;
    m.fault = board::Fault::Silence;
    m.count = 0;
    f.sim.misbehave(m);
  }
  static void noBoard(BoardFields& f) { f.board.reset(); }
  static void tAmbNaN(BoardFields& f) { f.sensors->tAmb = kNaN; }
  static void noFile(BoardFields& f) { std::remove(f.calibPath.c_str()); }
  static void nanInFile(BoardFields& f) { f.writeCalib({1.0f, 2.0f, kNaN, 1.25f, 3.0f}); }
  static void shortFile(BoardFields& f) { f.writeCalib({1.0f, 2.0f}); }
  // The file can be read but no longer written.
  static void readOnlyFile(BoardFields& f) {
    ASSERT_EQ(::mount(f.calibPath.c_str(), f.calibPath.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount(nullptr, f.calibPath.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  }
  static void loopSetting(BoardFields& f) {
    f.sim.updateState([](board::BoardState& s) {
      s.loopOffset = 0.25f;
      s.loopGain = 1.5f;
    });
  }
};

// SensorData's tAmb is 12.25 °C: a reference of 14.25 °C adds (14.25 - 12.25) x 10 = 20 to
// the offset 3 of the file.
Bytes const kTAmb1425 = Request(WEBUI_SET, WUI_TAMB_REFERENCE).f32(14.25f);
std::vector<float> const kCalibCorrected = {1.0f, 2.0f, 0.5f, 1.25f, 23.0f};
Calibration const kTAmbSent{23.0f, 1.25f, 0.5f};
Calibration const kTAmbUntouched{0.0f, 1.0f, 0.0f};

Bytes setReply(std::uint8_t field, std::uint8_t status) {
  return {WEBUI_SET_REPLY, field, status};
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Board, BoardFields, ::testing::Values(
  BoardCase{"TAmbReference", kTAmb1425, setReply(WUI_TAMB_REFERENCE, 0), nullptr, 1, kCalibCorrected, kTAmbSent},
  BoardCase{"TAmbReferenceNaN", Request(WEBUI_SET, WUI_TAMB_REFERENCE).f32(kNaN), setReply(WUI_TAMB_REFERENCE, 0xFE), nullptr, 0, kCalib},
  // A bad ambient reading never reaches the board or the file.
  BoardCase{"TAmbReadingNaN", kTAmb1425, setReply(WUI_TAMB_REFERENCE, 0xFE), Arrange::tAmbNaN, 0, kCalib},
  BoardCase{"TAmbFileMissing", kTAmb1425, setReply(WUI_TAMB_REFERENCE, 0xFE), Arrange::noFile, 0},
  BoardCase{"TAmbFileShort", kTAmb1425, setReply(WUI_TAMB_REFERENCE, 0xFE), Arrange::shortFile, 0},
  BoardCase{"TAmbFileHoldsNaN", kTAmb1425, setReply(WUI_TAMB_REFERENCE, 0xFE), Arrange::nanInFile, 0, {1.0f, 2.0f, kNaN, 1.25f, 3.0f}},
  // The board may have taken a setting it never confirmed; the file keeps the old one.
  BoardCase{"TAmbBoardSilent", kTAmb1425, setReply(WUI_TAMB_REFERENCE, 0xFC), Arrange::silentBoard, 1, kCalib, kTAmbSent},
  // The board took the new offset but the file could not be written: reported, not hidden.
  BoardCase{"TAmbFileReadOnly", kTAmb1425, setReply(WUI_TAMB_REFERENCE, 0xFE), Arrange::readOnlyFile, 1, kCalib, kTAmbSent},
  BoardCase{"TAmbBoardGone", kTAmb1425, setReply(WUI_TAMB_REFERENCE, 0xFD), Arrange::noBoard, 0, kCalib},
  BoardCase{"OffsetGainSet", Request(WEBUI_SET, WUI_420_OFFSET_GAIN).f32(0.5f).f32(1.125f), setReply(WUI_420_OFFSET_GAIN, 0), nullptr, 1, {}, kTAmbUntouched, 0.5f, 1.125f},
  // Equal to the board's setting: nothing is sent.
  BoardCase{"OffsetGainUnchanged", Request(WEBUI_SET, WUI_420_OFFSET_GAIN).f32(0.0f).f32(1.0f), setReply(WUI_420_OFFSET_GAIN, 0), nullptr, 0},
  BoardCase{"OffsetGainNaN", Request(WEBUI_SET, WUI_420_OFFSET_GAIN).f32(kNaN).f32(1.0f), setReply(WUI_420_OFFSET_GAIN, 0xFE), nullptr, 0},
  BoardCase{"OffsetGainBoardSilent", Request(WEBUI_SET, WUI_420_OFFSET_GAIN).f32(0.5f).f32(1.125f), setReply(WUI_420_OFFSET_GAIN, 0xFE), Arrange::silentBoard, 0},
  BoardCase{"OffsetGainBoardGone", Request(WEBUI_SET, WUI_420_OFFSET_GAIN).f32(0.5f).f32(1.125f), setReply(WUI_420_OFFSET_GAIN, 0xFD), Arrange::noBoard, 0},
  BoardCase{"OffsetGainRead", Request(WEBUI_GET, WUI_420_OFFSET_GAIN), reply(WEBUI_GET_REPLY, WUI_420_OFFSET_GAIN, {0.25f, 1.5f}), Arrange::loopSetting, 0, {}, kTAmbUntouched, 0.25f, 1.5f},
  BoardCase{"OffsetGainReadBoardSilent", Request(WEBUI_GET, WUI_420_OFFSET_GAIN), reply(WEBUI_GET_REPLY, WUI_420_OFFSET_GAIN, {kNaN, kNaN}), Arrange::silentBoard, 0},
  BoardCase{"OffsetGainReadBoardGone", Request(WEBUI_GET, WUI_420_OFFSET_GAIN), reply(WEBUI_GET_REPLY, WUI_420_OFFSET_GAIN, {kNaN, kNaN}), Arrange::noBoard, 0}
), [](::testing::TestParamInfo<BoardCase> const& p) { return std::string(p.param.name); });
// clang-format on

}  // namespace
}  // namespace webui_tests

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new webui_tests::PrivateTmp);
  return RUN_ALL_TESTS();
}
