// Shared records and published values: layouts, zero start, whole-field reads between
// threads, the bounded wait for a published measurement, and the interface shapes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "named_case.hpp"
#include "quelda/core/AlgoConfig.hpp"
#include "quelda/core/DataExchange.hpp"
#include "quelda/core/FrameConfig.hpp"
#include "quelda/core/Records.hpp"
#include "quelda/core/SharedValue.hpp"

namespace {

using core_tests::caseName;

using namespace Quelda;
using namespace std::chrono_literals;

// --- Layouts: the records are copied into files and handed between parts field by field. ---

struct Layout {
  // What a mismatch prints: "SensorData.tAmb" for an offset, "sizeof SensorData" for a size.
  char const* name;
  std::size_t actual;
  std::size_t expected;
};

// The stringised record and field join into one literal, so OFFSET(FrameConfig, pitch, 8) becomes
// {"FrameConfig.pitch", offsetof(FrameConfig, pitch), 8}. `at` is written by hand; deriving it
// from the record would make the comparison always pass.
#define OFFSET(Record, field, at)                   \
  Layout {                                          \
#Record "." #field, offsetof(Record, field), at \
  }
#define SIZE(Record, bytes)                  \
  Layout {                                   \
    "sizeof " #Record, sizeof(Record), bytes \
  }

// Size and offsets together rule out hidden padding: SensorData has nine fields four bytes apart,
// the last at 32, so 36 bytes leave no room for a wrapper to store anything beside its float.
// TCompData packs five two-byte fields into 10 in the same way.
std::vector<Layout> const kLayouts = {
    SIZE(FrameConfig, 16),
    OFFSET(FrameConfig, width, 0),
    OFFSET(FrameConfig, height, 4),
    OFFSET(FrameConfig, pitch, 8),
    OFFSET(FrameConfig, size, 12),
    SIZE(SensorData, 36),
    OFFSET(SensorData, relativeHumidity, 0),
    OFFSET(SensorData, pressure, 4),
    OFFSET(SensorData, internalTemp1, 8),
    OFFSET(SensorData, internalTemp2, 12),
    OFFSET(SensorData, internalTemp3, 16),
    OFFSET(SensorData, internalTemp4, 20),
    OFFSET(SensorData, tAmb, 24),
    OFFSET(SensorData, windSpeed, 28),
    OFFSET(SensorData, windDirection, 32),
    SIZE(TCompData, 10),
    OFFSET(TCompData, range, 0),
    OFFSET(TCompData, word1, 2),
    OFFSET(TCompData, word2, 4),
    OFFSET(TCompData, value, 6),
    OFFSET(TCompData, status, 8),
    SIZE(SoMSensorData, 12),
    OFFSET(SoMSensorData, zone0, 0),
    OFFSET(SoMSensorData, zone1, 4),
    OFFSET(SoMSensorData, zone2, 8),
    SIZE(Algo::DetectionConfig, 8),
    SIZE(Algo::SafetyClassifierConfig, 12),
    SIZE(Algo::EmissionsClassifierConfig, 36),
    OFFSET(Algo::EmissionsClassifierConfig, ifov, 32),
    SIZE(Algo::PostProcessConfig, 76),
    OFFSET(Algo::PostProcessConfig, emissionsMaxAccDuration, 48),
    OFFSET(Algo::PostProcessConfig, highThreatCloudSizeHeight, 72),
    SIZE(Algo::MotionMaskConfig, 44),
    OFFSET(Algo::MotionMaskConfig, motionThreshold, 4),
    OFFSET(Algo::MotionMaskConfig, sensitivity, 40),
    SIZE(Algo::VISQualityEstimationConfig, 32),
};

TEST(RecordLayout, SizesAndOffsets) {
  // EXPECT rather than ASSERT, so one moved field does not hide the mismatches after it.
  for (Layout const& l : kLayouts) EXPECT_EQ(l.actual, l.expected) << l.name;
}

// `make_shared<T>()` value-initialises the record; these are the values a reader gets before
// anything has been written.
TEST(SharedRecords, StartZeroFilled) {
  auto const sensors = std::make_shared<SensorData>();
  auto const tcomp = std::make_shared<TCompData>();
  auto const som = std::make_shared<SoMSensorData>();
  for (float v : {sensors->relativeHumidity.load(), sensors->pressure.load(), sensors->internalTemp1.load(),
                  sensors->internalTemp2.load(), sensors->internalTemp3.load(), sensors->internalTemp4.load(),
                  sensors->tAmb.load(), sensors->windSpeed.load(), sensors->windDirection.load(),
                  som->zone0.load(), som->zone1.load(), som->zone2.load()})
    EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(tcomp->range + tcomp->word1 + tcomp->word2 + tcomp->value + tcomp->status, 0);
}

// Later writes to the live record must not show through a copy already taken. The floats used are
// exact in binary, so plain equality is enough.
TEST(SharedRecords, CopyIsASnapshot) {
  SensorData live{};
  live.tAmb = 21.5f;
  live.windSpeed = 3.0f;
  SensorData const copy = live;
  live.tAmb = 30.0f;
  EXPECT_EQ(copy.tAmb, 21.5f);
  EXPECT_EQ(copy.windSpeed, 3.0f);

  TCompData status{};
  status.status = kTCompActive;
  status.range = 2;
  TCompData const statusCopy = status;
  EXPECT_EQ(statusCopy.status, kTCompActive);
  EXPECT_EQ(statusCopy.range, 2);
}

// The sensors thread rewrites the record while a frame thread copies it: every field a
// reader sees is one the writer wrote (never torn), and ThreadSanitizer sees no race.
TEST(SharedRecords, ReadersSeeWholeFieldsWhileTheWriterUpdates) {
  auto const sensors = std::make_shared<SensorData>();
  std::atomic<bool> running{true};
  std::thread writer([&] {
    // The round runs 1 to 1000 and wraps (1000 % 1000 + 1 = 1), which keeps each written value
    // within the range the reader accepts.
    for (int round = 1; running.load(); round = round % 1000 + 1) {
      // Multiples of 1.5 up to 1500 are exact in a float, so the reader can divide back to a whole
      // number: round 7 is written as 10.5 and 10.5 / 1.5 gives 7.
      float const v = static_cast<float>(round) * 1.5f;
      sensors->relativeHumidity = v;
      sensors->pressure = v;
      sensors->tAmb = v;
      sensors->windDirection = v;
    }
  });
  bool whole = true;
  for (int i = 0; i < 20000 && whole; ++i) {
    // Fields are judged one by one and never against each other: a copy taken in the middle of an
    // update may hold pressure from one round and tAmb from the next.
    SensorData const copy = *sensors;
    for (float v :
         {copy.relativeHumidity.load(), copy.pressure.load(), copy.tAmb.load(), copy.windDirection.load()}) {
      float const round = v / 1.5f;
      // Zero is accepted because the reader may copy the record before the writer's first round.
      whole = whole && round == std::floor(round) && round >= 0.0f && round <= 1000.0f;
    }
  }
  // Must come before the join, as the writer leaves its loop only on this flag.
  running = false;
  writer.join();
  EXPECT_TRUE(whole);
}

// --- The bounded wait for a published measurement. ---

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Infinity counts as a measured number; only NaN stands for "not measured yet".
constexpr float kInf = std::numeric_limits<float>::infinity();

struct WaitCase {
  char const* name;
  float initial;
  float later;  // written by another thread after `delay` (NaN: never)
  std::chrono::milliseconds delay;
  std::chrono::milliseconds bound;
  float expected;  // NaN: the wait gives up
};
// Placed in the namespace of WaitCase so that gtest finds PrintTo by argument-dependent lookup.
PRINT_CASE_BY_NAME(WaitCase)

std::vector<WaitCase> const kWaitCases = {
    {"NumberAtOnce", 12.5f, kNaN, 0ms, 50ms, 12.5f},
    {"InfinityAtOnce", kInf, kNaN, 0ms, 50ms, kInf},
    {"NumberAfterSomeFrames", kNaN, 7.0f, 30ms, 10000ms, 7.0f},
    {"NeverMeasuredGivesUp", kNaN, kNaN, 0ms, 60ms, kNaN},
};

class PublishedWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(PublishedWait, ReturnsTheFirstNumberOrGivesUpAtTheBound) {
  WaitCase const& w = GetParam();
  PublishedFloat value = w.initial;
  // With nothing to publish the thread returns at once, yet it still exists and needs the join
  // below.
  std::thread publisher([&] {
    if (std::isnan(w.later)) return;
    std::this_thread::sleep_for(w.delay);
    value = w.later;
  });
  auto const start = std::chrono::steady_clock::now();
  float const result = waitForNumber(value, w.bound);
  auto const waited = std::chrono::steady_clock::now() - start;
  // Joined before the checks, since the thread holds references to `value` and `w`.
  publisher.join();

  // NaN is unequal to itself, so EXPECT_EQ could never pass for the give-up case.
  if (std::isnan(w.expected)) {
    EXPECT_TRUE(std::isnan(result));
    EXPECT_GE(waited, w.bound);
  } else {
    EXPECT_EQ(result, w.expected);
  }
  // Five seconds of slack absorb a busy machine: the 60 ms case has to be back within 5.06 s.
  EXPECT_LT(waited, w.bound + 5s);  // does not hang
}

// The prefix yields names such as Values/PublishedWait/NumberAtOnce, which keeps these cases apart
// from the plain TEST of the same suite name below.
INSTANTIATE_TEST_SUITE_P(Values, PublishedWait, ::testing::ValuesIn(kWaitCases), caseName);

TEST(PublishedWait, DefaultBoundIsAFewSecondsAndPlainAtomicsWaitAlike) {
  EXPECT_GE(kPublishedValueWait, 1s);
  EXPECT_LE(kPublishedValueWait, 5s);
  std::atomic<float> value{kNaN};
  std::thread publisher([&] {
    std::this_thread::sleep_for(10ms);
    value.store(3.0f);
  });
  // The bound is far above the 10 ms delay, so a slow thread start does not turn the result into
  // NaN.
  EXPECT_EQ(waitForNumber(value, 10s), 3.0f);
  publisher.join();
}

// --- Interfaces: abstract, deleted through the interface, one implementer for several. ---

template <typename... I>
constexpr bool allInterfaces = ((std::is_abstract_v<I> && std::has_virtual_destructor_v<I>)&&...);

// Checked at compile time by a fold over the list, so a single interface that is not abstract or
// lacks a virtual destructor stops the build. A new interface is covered only once it is added
// here.
static_assert(
    allInterfaces<DataEx::IInhibitionROI, DataEx::IRange, DataEx::IRotVis180, DataEx::IFrameRate,
                  DataEx::IHSThresh, DataEx::IInhibitionTest, DataEx::IEmissionsAcc, DataEx::IMovementMask,
                  DataEx::IWarmupOverride, DataEx::IFATrigger, DataEx::IHSMask, DataEx::ISafetyParams,
                  DataEx::ILayersEnable, DataEx::IToggleIR, DataEx::IRawRecorder, DataEx::IAlarmDelay,
                  DataEx::ISnapshot, DataEx::IWSOverride>);

// A visible-camera-like owner serving two roles; the frame rate is not measured yet.
class FakeVis : public DataEx::IRotVis180, public DataEx::IFrameRate {
public:
  bool setRotVis(bool rotate) override {
    rotated = rotate;
    return true;
  }
  // A short bound, because the test lets it run out in full: `frameRate` stays NaN throughout.
  float getFrameRate() override { return waitForNumber(frameRate, 20ms); }
  bool rotated = false;
  PublishedFloat frameRate = kNaN;
};

TEST(DataExchange, RolesShareTheOwnerAndAnUnmeasuredRateAnswersNaN) {
  auto owner = std::make_shared<FakeVis>();
  // Both weak pointers share the owner's control block, so each role reaches the same object
  // without keeping it alive.
  std::weak_ptr<DataEx::IRotVis180> rotation = owner;
  std::weak_ptr<DataEx::IFrameRate> rate = owner;
  ASSERT_TRUE(rotation.lock()->setRotVis(true));
  EXPECT_TRUE(owner->rotated);
  EXPECT_TRUE(std::isnan(rate.lock()->getFrameRate()));
  // This is the last strong reference, as the temporaries from `lock()` ended with their
  // statements; the roles expire together with the owner.
  owner.reset();
  EXPECT_EQ(rate.lock(), nullptr);
}

}  // namespace
