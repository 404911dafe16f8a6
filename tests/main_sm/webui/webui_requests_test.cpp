// Every request over the real socket: request bytes -> reply bytes -> call received, with
// the targets serving, refusing or gone, from our client and from socat.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "webui_fixture.hpp"

namespace webui_tests {
namespace {

using namespace Quelda::SM::WebUI;

// Serves as a payload and as an expected reply. NaN is not equal to itself, so replies are
// compared as hex text and not as floats.
float const kNaN = std::numeric_limits<float>::quiet_NaN();
float const kInf = std::numeric_limits<float>::infinity();

// A SET reply is three bytes with the status last. For the alarm delay, field 209, a refused
// payload gives 81 d1 fe.
Bytes set(std::uint8_t field, std::uint8_t status) {
  return {WEBUI_SET_REPLY, field, status};
}

// One request and what it must cause. The same row serves all target modes: the expectations for
// refusing targets are derived from it in the test, while those for expired targets have their own
// column.
struct Row {
  // Becomes part of the gtest name, so it must be unique in the table and use letters, digits or
  // underscores only.
  char const* name;
  // Built with Request, or given as raw bytes for kinds and fields that must be rejected. In
  // AlarmDelayTruncated the header of 2 bytes and the integer of 4 make 6, and cut(2) leaves 4,
  // which is what its log line reports.
  Bytes request;
  // A GET reply has the two header bytes and then 4 bytes for each value, so the six live readings
  // make 26 bytes.
  Bytes reply;                     // targets serving; empty: no reply
  // In order of arrival and with the values as the target got them: a duration of 30.7 is expected
  // as 30. GET rows list nothing, because the fakes' getters do not record calls.
  std::vector<std::string> calls;  // what the targets received
  // A bad payload is answered with 0xFE here too, which shows that the payload is checked before
  // the target is looked up. A good payload gives 0xFF, or 0xFD for the 4-20 mA override. GET
  // requests answer NaN for readings and -1 for recording states.
  Bytes replyWhenGone;             // every target expired
  // The empty default means that no log line is checked for the row.
  char const* log = "";            // a line that must be logged (targets serving)
};

// clang-format off
std::vector<Row> const kRows = {
  // SET fields.
  {"TargetRange", Request(WEBUI_SET, WUI_TARGET_RANGE).f32(150.5f), set(WUI_TARGET_RANGE, 0), {"IR.setRange(150.5)"}, set(WUI_TARGET_RANGE, 0xFF)},
  {"TargetRangeNaN", Request(WEBUI_SET, WUI_TARGET_RANGE).f32(kNaN), set(WUI_TARGET_RANGE, 0xFE), {}, set(WUI_TARGET_RANGE, 0xFE)},
  {"Override", Request(WEBUI_SET, WUI_420_OVERRIDE).f32(12.0f), set(WUI_420_OVERRIDE, 0), {"triggerWSOverride(12)"}, set(WUI_420_OVERRIDE, 0xFD)},
  {"OverrideAbove20", Request(WEBUI_SET, WUI_420_OVERRIDE).f32(25.0f), set(WUI_420_OVERRIDE, 0xFE), {}, set(WUI_420_OVERRIDE, 0xFE)},
  {"OverrideNaN", Request(WEBUI_SET, WUI_420_OVERRIDE).f32(kNaN), set(WUI_420_OVERRIDE, 0xFE), {}, set(WUI_420_OVERRIDE, 0xFE)},
  {"RoiCenter", Request(WEBUI_SET, WUI_ROI_CENTER).i32(100).i32(60), set(WUI_ROI_CENTER, 0), {"IR.setCenterCoord(100, 60)"}, set(WUI_ROI_CENTER, 0xFF), "Received request to update ROI to <100, 60>"},
  {"RoiCenterNegative", Request(WEBUI_SET, WUI_ROI_CENTER).i32(-1).i32(60), set(WUI_ROI_CENTER, 0xFE), {}, set(WUI_ROI_CENTER, 0xFE)},
  {"VisOrientation", Request(WEBUI_SET, WUI_VIS_ORIENTATION).u8(1), set(WUI_VIS_ORIENTATION, 0), {"IR.setRotVis(1)", "VIS.setRotVis(1)"}, set(WUI_VIS_ORIENTATION, 0xFF), "Received request to set VIS orientation to rotated 180 degrees."},
  {"VisOrientationNative", Request(WEBUI_SET, WUI_VIS_ORIENTATION).u8(0), set(WUI_VIS_ORIENTATION, 0), {"IR.setRotVis(0)", "VIS.setRotVis(0)"}, set(WUI_VIS_ORIENTATION, 0xFF)},
  {"SafetyParams", Request(WEBUI_SET, WUI_SAFETY_PARAMS).f32(1.5f).f32(2.5f).i32(10).i32(20), set(WUI_SAFETY_PARAMS, 0), {"IR.setSafetyParams(1.5, 2.5, 10, 20)"}, set(WUI_SAFETY_PARAMS, 0xFF), "Received request to set safety params to: 1.5, 2.5, 10, 20."},
  {"SafetyParamsInfinite", Request(WEBUI_SET, WUI_SAFETY_PARAMS).f32(kInf).f32(2.5f).i32(10).i32(20), set(WUI_SAFETY_PARAMS, 0xFE), {}, set(WUI_SAFETY_PARAMS, 0xFE)},
  {"InhibitRoiRecordingStart", Request(WEBUI_SET, WUI_INHIBIT_ROI_RECORDING).i32(1), set(WUI_INHIBIT_ROI_RECORDING, 0), {"IR.setInhibitROIRecordingStatus(1)"}, set(WUI_INHIBIT_ROI_RECORDING, 0xFF), "Inhibition ROI recording started successfully!"},
  // Any value but 0 starts the recording, and the log says so.
  {"InhibitRoiRecordingTwo", Request(WEBUI_SET, WUI_INHIBIT_ROI_RECORDING).i32(2), set(WUI_INHIBIT_ROI_RECORDING, 0), {"IR.setInhibitROIRecordingStatus(2)"}, set(WUI_INHIBIT_ROI_RECORDING, 0xFF), "Received request to start inhibition ROI recording."},
  {"InhibitRoiRecordingStop", Request(WEBUI_SET, WUI_INHIBIT_ROI_RECORDING).i32(0), set(WUI_INHIBIT_ROI_RECORDING, 0), {"IR.setInhibitROIRecordingStatus(0)"}, set(WUI_INHIBIT_ROI_RECORDING, 0xFF), "Inhibition ROI recording stopped successfully!"},
  {"AlarmDelay", Request(WEBUI_SET, WUI_ALARM_DELAY).i32(10), set(WUI_ALARM_DELAY, 0), {"setDelay(10)"}, set(WUI_ALARM_DELAY, 0xFF), "Received request to update 4-20 alarm delay to 10 seconds."},
  {"AlarmDelayNegative", Request(WEBUI_SET, WUI_ALARM_DELAY).i32(-1), set(WUI_ALARM_DELAY, 0xFE), {}, set(WUI_ALARM_DELAY, 0xFE), "Refused request from WebUI: the alarm delay is negative."},
  // Missing payload bytes never read as zeros.
  {"AlarmDelayTruncated", Request(WEBUI_SET, WUI_ALARM_DELAY).i32(10).cut(2), set(WUI_ALARM_DELAY, 0xFE), {}, set(WUI_ALARM_DELAY, 0xFE), "Incomplete SET request from WebUI for field 209: 4 of 6 bytes."},
  {"AlarmDelayNoPayload", Request(WEBUI_SET, WUI_ALARM_DELAY), set(WUI_ALARM_DELAY, 0xFE), {}, set(WUI_ALARM_DELAY, 0xFE)},
  {"OverrideTruncated", Request(WEBUI_SET, WUI_420_OVERRIDE).f32(12.0f).cut(1), set(WUI_420_OVERRIDE, 0xFE), {}, set(WUI_420_OVERRIDE, 0xFE)},
  {"AlarmDelayPadded", Request(WEBUI_SET, WUI_ALARM_DELAY).i32(10).pad(994), set(WUI_ALARM_DELAY, 0), {"setDelay(10)"}, set(WUI_ALARM_DELAY, 0xFF)},
  {"AlarmDelayOversized", Request(WEBUI_SET, WUI_ALARM_DELAY).i32(10).pad(4000), set(WUI_ALARM_DELAY, 0), {"setDelay(10)"}, set(WUI_ALARM_DELAY, 0xFF)},
  {"RawRecordingStart", Request(WEBUI_SET, WUI_RAW_RECORDING).i32(1), set(WUI_RAW_RECORDING, 0), {"startRecording()"}, set(WUI_RAW_RECORDING, 0xFF), "RAW frames recording started successfully!"},
  {"RawRecordingFive", Request(WEBUI_SET, WUI_RAW_RECORDING).i32(5), set(WUI_RAW_RECORDING, 0), {"startRecording()"}, set(WUI_RAW_RECORDING, 0xFF), "Received request to start RAW frames recording."},
  {"RawRecordingStop", Request(WEBUI_SET, WUI_RAW_RECORDING).i32(0), set(WUI_RAW_RECORDING, 0), {"stopRecording()"}, set(WUI_RAW_RECORDING, 0xFF), "Received request to stop RAW frames recording."},
  {"Snapshot", Request(WEBUI_SET, WUI_SNAPSHOT), set(WUI_SNAPSHOT, 0), {"takeSnap()"}, set(WUI_SNAPSHOT, 0xFF), "Snapshot successfully taken!"},
  {"HSThreshold", Request(WEBUI_SET, WUI_HS_THRESHOLD).f32(55.0f), set(WUI_HS_THRESHOLD, 0), {"IR.setHSThresh(55)"}, set(WUI_HS_THRESHOLD, 0xFF)},
  {"HSThresholdNaN", Request(WEBUI_SET, WUI_HS_THRESHOLD).f32(kNaN), set(WUI_HS_THRESHOLD, 0xFE), {}, set(WUI_HS_THRESHOLD, 0xFE)},
  {"BlueMaskOverlay", Request(WEBUI_SET, WUI_BLUE_MASK_OVERLAY).u8(1), set(WUI_BLUE_MASK_OVERLAY, 0), {"VIS.setBMEnable(1)"}, set(WUI_BLUE_MASK_OVERLAY, 0xFF), "Blue-mask overlay was enabled successfully!"},
  {"InhibitTesting", Request(WEBUI_SET, WUI_INHIBIT_TESTING).u8(0), set(WUI_INHIBIT_TESTING, 0), {"IR.setInhibitTestingStatus(0)"}, set(WUI_INHIBIT_TESTING, 0xFF), "Received request to disable inhibition testing."},
  {"EmissionsAccDuration", Request(WEBUI_SET, WUI_EMISSIONS_ACC_DURATION).f32(30.7f), set(WUI_EMISSIONS_ACC_DURATION, 0), {"IR.setEmissionsAccDuration(30)"}, set(WUI_EMISSIONS_ACC_DURATION, 0xFF), "Received request to set long-term emissions accumulation duration to 30 minutes."},
  {"EmissionsAccDurationNegative", Request(WEBUI_SET, WUI_EMISSIONS_ACC_DURATION).f32(-1.0f), set(WUI_EMISSIONS_ACC_DURATION, 0xFE), {}, set(WUI_EMISSIONS_ACC_DURATION, 0xFE)},
  {"EmissionsAccDurationNaN", Request(WEBUI_SET, WUI_EMISSIONS_ACC_DURATION).f32(kNaN), set(WUI_EMISSIONS_ACC_DURATION, 0xFE), {}, set(WUI_EMISSIONS_ACC_DURATION, 0xFE)},
  {"EmissionsAccDurationHuge", Request(WEBUI_SET, WUI_EMISSIONS_ACC_DURATION).f32(5e9f), set(WUI_EMISSIONS_ACC_DURATION, 0xFE), {}, set(WUI_EMISSIONS_ACC_DURATION, 0xFE)},
  {"MovementMasking", Request(WEBUI_SET, WUI_MOVEMENT_MASKING).u8(1), set(WUI_MOVEMENT_MASKING, 0), {"IR.setMovementMaskStatus(1)"}, set(WUI_MOVEMENT_MASKING, 0xFF)},
  {"MotionMaskSensitivity", Request(WEBUI_SET, WUI_MOTION_MASK_SENSITIVITY).i32(2), set(WUI_MOTION_MASK_SENSITIVITY, 0), {"IR.setMotionMaskSensitivity(2)"}, set(WUI_MOTION_MASK_SENSITIVITY, 0xFF), "Received request to set motion mask sensitivity to High."},
  {"MotionMaskSensitivityFour", Request(WEBUI_SET, WUI_MOTION_MASK_SENSITIVITY).i32(4), set(WUI_MOTION_MASK_SENSITIVITY, 0xFE), {}, set(WUI_MOTION_MASK_SENSITIVITY, 0xFE), "Received request to set motion mask sensitivity to Unsupported."},
  {"MotionMaskSensitivityNegative", Request(WEBUI_SET, WUI_MOTION_MASK_SENSITIVITY).i32(-1), set(WUI_MOTION_MASK_SENSITIVITY, 0xFE), {}, set(WUI_MOTION_MASK_SENSITIVITY, 0xFE)},
  {"HSOverlay", Request(WEBUI_SET, WUI_HS_OVERLAY).u8(1), set(WUI_HS_OVERLAY, 0), {"VIS.setHSOverlayEnable(1)"}, set(WUI_HS_OVERLAY, 0xFF)},
  {"EmissionsOverlay", Request(WEBUI_SET, WUI_EMISSIONS_OVERLAY).u8(0), set(WUI_EMISSIONS_OVERLAY, 0), {"VIS.setShowEmissionsEnable(0)"}, set(WUI_EMISSIONS_OVERLAY, 0xFF), "Emissions overlay was disabled successfully!"},
  {"ToggleIROverride", Request(WEBUI_SET, WUI_TOGGLE_IR_OVERRIDE), set(WUI_TOGGLE_IR_OVERRIDE, 0), {"VIS.toggleIROverride()"}, set(WUI_TOGGLE_IR_OVERRIDE, 0xFF)},
  {"WarmupOverride", Request(WEBUI_SET, WUI_WARMUP_OVERRIDE), set(WUI_WARMUP_OVERRIDE, 0), {"IR.warmupOverride()"}, set(WUI_WARMUP_OVERRIDE, 0xFF)},
  {"FATrigger", Request(WEBUI_SET, WUI_FA_TRIGGER).i32(1).f32(150.0f).i32(5), set(WUI_FA_TRIGGER, 0), {"IR.setFATrigger(1, 150, 5)"}, set(WUI_FA_TRIGGER, 0xFF)},
  {"FATriggerUnknownType", Request(WEBUI_SET, WUI_FA_TRIGGER).i32(3).f32(150.0f).i32(5), set(WUI_FA_TRIGGER, 0xFE), {}, set(WUI_FA_TRIGGER, 0xFE)},
  {"FATriggerNaN", Request(WEBUI_SET, WUI_FA_TRIGGER).i32(2).f32(kNaN).i32(5), set(WUI_FA_TRIGGER, 0xFE), {}, set(WUI_FA_TRIGGER, 0xFE)},
  {"HSMaskReset", Request(WEBUI_SET, WUI_HS_MASK_RESET), set(WUI_HS_MASK_RESET, 0), {"IR.maskFileDeleted()"}, set(WUI_HS_MASK_RESET, 0xFF)},
  {"HSMaskCreate", Request(WEBUI_SET, WUI_HS_MASK_CREATE), set(WUI_HS_MASK_CREATE, 0), {"IR.generateNewHSMask()"}, set(WUI_HS_MASK_CREATE, 0xFF)},
  // GET fields.
  {"LiveReadings", Request(WEBUI_GET, WUI_LIVE_READINGS), reply(WEBUI_GET_REPLY, WUI_LIVE_READINGS, {21.5f, 12.25f, 55.5f, 40.5f, 41.5f, 42.5f}), {}, reply(WEBUI_GET_REPLY, WUI_LIVE_READINGS, {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN})},
  {"InhibitRoiRecordingStatus", Request(WEBUI_GET, WUI_INHIBIT_ROI_RECORDING), words(WEBUI_GET_REPLY, WUI_INHIBIT_ROI_RECORDING, {1}), {}, words(WEBUI_GET_REPLY, WUI_INHIBIT_ROI_RECORDING, {-1})},
  {"RawRecordingStatus", Request(WEBUI_GET, WUI_RAW_RECORDING), words(WEBUI_GET_REPLY, WUI_RAW_RECORDING, {0}), {}, words(WEBUI_GET_REPLY, WUI_RAW_RECORDING, {-1})},
  {"FrameRates", Request(WEBUI_GET, WUI_FRAME_RATES), reply(WEBUI_GET_REPLY, WUI_FRAME_RATES, {30.0f, 15.0f}), {}, reply(WEBUI_GET_REPLY, WUI_FRAME_RATES, {kNaN, kNaN})},
  // Payload bytes after a GET are ignored.
  {"FrameRatesPadded", Request(WEBUI_GET, WUI_FRAME_RATES).pad(8), reply(WEBUI_GET_REPLY, WUI_FRAME_RATES, {30.0f, 15.0f}), {}, reply(WEBUI_GET_REPLY, WUI_FRAME_RATES, {kNaN, kNaN})},
  // Unknown kinds and fields: logged, no reply.
  {"UnknownKind", Bytes{0x55, WUI_ALARM_DELAY, 10, 0, 0, 0}, {}, {}, {}, "Unknown request arrived from WebUI: 85"},
  {"SetKindAlone", Bytes{WEBUI_SET}, {}, {}, {}, "WebUI requested SET for unsupported field: 0"},
  {"SetOfUnknownField", Bytes{WEBUI_SET, 0x00, 1, 2, 3, 4}, {}, {}, {}, "WebUI requested SET for unsupported field: 0"},
  {"SetOfReadOnlyField", Bytes{WEBUI_SET, WUI_LIVE_READINGS}, {}, {}, {}, "WebUI requested SET for unsupported field: 195"},
  {"GetOfWriteOnlyField", Bytes{WEBUI_GET, WUI_TARGET_RANGE}, {}, {}, {}, "WebUI requested GET for unsupported field: 192"},
  {"ReplyKindAsRequest", Bytes{WEBUI_SET_REPLY, WUI_ALARM_DELAY, 0}, {}, {}, {}, "Unknown request arrived from WebUI: 129"},
  {"Nothing", Bytes{}, {}, {}, {}, "No message was received."},
};
// clang-format on

enum class Targets { Serving, Refusing, Gone };
// Socat is an independent client, so the protocol is not proved only by code that shares the
// tests' own socket handling.
enum class Client { Ours, Socat };

// Holds a copy of the row, so a case does not depend on the table once it has been made.
struct Case {
  Row row;
  Targets targets;
  Client client;
};

// Without this, gtest would print the whole parameter as raw bytes in a failure message.
void PrintTo(Case const& c, std::ostream* os) {
  *os << c.row.name;
}

class Requests : public ServerFixture, public ::testing::WithParamInterface<Case> {};

// Works out the expected reply and calls for the target mode, sends the request through the chosen
// client, then compares the reply, the recorded calls and, with serving targets, the log.
TEST_P(Requests, ReplyAndCallAsTabled) {
  Case const& c = GetParam();
  // Must come before start(), which reads the flag while it makes the weak pointers.
  gone = c.targets == Targets::Gone;
  // All three fakes get the same answer, so a refusal can come from whichever target the row
  // reaches.
  ir->result = vis->result = services->result = c.targets != Targets::Refusing;
  start();
  // Fatal, since nothing below can be judged without a listening socket.
  ASSERT_TRUE(server->isListening());

  // Starts from the serving outcome and changes only where the mode matters. With refusing
  // targets, a row without calls keeps its reply, because it is a GET or was rejected before it
  // reached a target.
  Bytes expected = c.row.reply;
  std::vector<std::string> expectedCalls = c.row.calls;
  if (c.targets == Targets::Gone) {
    expected = c.row.replyWhenGone;
    // An expired target cannot be called, so even a valid request must leave the call log empty.
    expectedCalls.clear();
  } else if (c.targets == Targets::Refusing && !expectedCalls.empty()) {
    // The first refusal ends the request: the visible side is not turned after the IR side
    // refused.
    expected[2] = WEBUI_FAILED;
    // The refused call itself is still recorded. VisOrientation lists an IR and a VIS call, and
    // only the IR one remains. Rows with calls are all SET rows, so their reply has the status
    // byte at index 2 that is replaced above.
    expectedCalls.resize(1);
  }

  Bytes got;
  if (c.client == Client::Socat) {
    auto answer = exchangeWithSocat(path, c.row.request);
    // Also taken when the client's temporary folder could not be made. The case is then skipped
    // and not failed.
    if (!answer) GTEST_SKIP() << "socat is not installed";
    got = *answer;
  } else {
    Exchange e = ask(path, c.row.request);
    // Without this check a failed connection would leave an empty reply, which is just what rows
    // such as UnknownKind expect.
    ASSERT_TRUE(e.connected) << std::strerror(e.error);
    got = e.reply;
  }
  // Hex text makes a mismatch readable byte by byte and compares NaN by its bits.
  EXPECT_EQ(hex(got), hex(expected));
  // An exact comparison including order, so an extra call fails the case as surely as a missing
  // one.
  EXPECT_EQ(calls.calls(), expectedCalls);
  if (c.targets == Targets::Serving && *c.row.log) {
    // Waits instead of looking once, so a line logged after the client has its reply is still
    // found.
    EXPECT_TRUE(log.waitFor(c.row.log)) << c.row.log;
  }
}

// Pairs every row with one target mode and one client, so a new row joins all four suites without
// further changes.
std::vector<Case> cases(Targets targets, Client client) {
  std::vector<Case> out;
  for (auto const& row : kRows) out.push_back({row, targets, client});
  return out;
}

// The row name is enough, because the suite prefix tells the modes apart, as in
// Serving/Requests.ReplyAndCallAsTabled/TargetRange and the same name under Gone.
auto const caseName = [](::testing::TestParamInfo<Case> const& info) {
  return std::string(info.param.row.name);
};

// The plain case: TargetRange sends 150.5, gets status 0 and leaves IR.setRange(150.5) in the call
// log.
INSTANTIATE_TEST_SUITE_P(Serving, Requests, ::testing::ValuesIn(cases(Targets::Serving, Client::Ours)),
                         caseName);
// TargetRange now expects WEBUI_FAILED with the same single call, while TargetRangeNaN keeps 0xFE
// because it never gets as far as the target.
INSTANTIATE_TEST_SUITE_P(Refusing, Requests, ::testing::ValuesIn(cases(Targets::Refusing, Client::Ours)),
                         caseName);
// TargetRange now expects 0xFF and no call, while TargetRangeNaN still expects 0xFE.
INSTANTIATE_TEST_SUITE_P(Gone, Requests, ::testing::ValuesIn(cases(Targets::Gone, Client::Ours)), caseName);
// Run with serving targets only, since this suite is about the other client and not about the
// targets. The row Nothing gives socat an empty input file.
INSTANTIATE_TEST_SUITE_P(Socat, Requests, ::testing::ValuesIn(cases(Targets::Serving, Client::Socat)),
                         caseName);

// Published values are read with the bounded wait: a value that never becomes a number is
// answered as NaN instead of holding the server; +infinity (IR warm-up) is a number.
class PublishedValues : public ServerFixture {};

// Spoils one value of each reply and leaves its neighbours alone, to show that a missing number
// costs only its own place.
TEST_F(PublishedValues, ValuesThatNeverBecomeNumbersAreAnsweredAsNaN) {
  // Only the IR side is spoiled, so the second frame rate must still arrive as 15.
  ir->frameRate = kNaN;
  ir->roiTemp = kInf;
  sensors->tAmb = kNaN;
  start();
  // The comparison is by bytes, so the NaN must have the pattern 0x7FC00000, which travels as 00
  // 00 c0 7f.
  EXPECT_EQ(hex(ask(path, Request(WEBUI_GET, WUI_FRAME_RATES)).reply),
            hex(reply(WEBUI_GET_REPLY, WUI_FRAME_RATES, {kNaN, 15.0f})));
  // The ROI temperature comes first and the ambient one second. Infinity passes the wait as a
  // number, while the NaN in second place does not hold back the humidity and the three zones
  // behind it.
  EXPECT_EQ(hex(ask(path, Request(WEBUI_GET, WUI_LIVE_READINGS)).reply),
            hex(reply(WEBUI_GET_REPLY, WUI_LIVE_READINGS, {kInf, kNaN, 55.5f, 40.5f, 41.5f, 42.5f})));
}

}  // namespace
}  // namespace webui_tests

// The private /tmp must be in place before any fixture binds the server's real socket path, so the
// environment is registered before the tests run.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new webui_tests::PrivateTmp);
  return RUN_ALL_TESTS();
}
