// A group of maps is never rewritten while another thread reads it: with a reader of an
// earlier frame holding the group, its producer (a detection worker on a small map, or the
// frame loop on the simulators) drops its step and leaves the group's maps and number as
// they were; once the reader lets go, the producer writes again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "IRContext.hpp"
#include "IRWorkers.hpp"
#include "ir_rig.hpp"
#include "quelda/test/QueldaSM.hpp"

namespace IRTest {
namespace {

using Quelda::IR::MapGuard;
using Quelda::SM::IRContext;

constexpr unsigned kSide = 32;
constexpr unsigned kPixels = kSide * kSide;
constexpr std::uint32_t kUntouched = 0x5A5A5A5Au;  // a bit pattern no step writes

template <class T>
std::shared_ptr<T> deviceMap() {
  std::vector<std::uint32_t> host(kPixels, kUntouched);
  T* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, kPixels * 4), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(p, host.data(), kPixels * 4, cudaMemcpyHostToDevice), cudaSuccess);
  return std::shared_ptr<T>(p, [](T* q) { (void)cudaFree(q); });
}

template <class T>
bool untouched(std::shared_ptr<T> const& map) {
  std::vector<std::uint32_t> host(kPixels);
  EXPECT_EQ(cudaMemcpy(host.data(), map.get(), kPixels * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  for (std::uint32_t v : host)
    if (v != kUntouched) return false;
  return true;
}

// The detection workers on a small map with their own algorithm objects.
struct WorkerBench {
  WorkerBench()
      : host(Quelda::FrameConfig{2 * kSide, kSide, 2 * kSide, 2 * kSide * kSide * 2}),
        config(""),
        context(std::make_shared<IRContext>(config, host.snapshotRequest, host.flowRate, host.lastOverallFlow,
                                            host.emissionsAlarmArmed, host.emissionsImageFlag, root)),
        c(*context) {
    const Quelda::FrameConfig map{kSide, kSide, kSide, kPixels * 4};
    c.map = map;
    c.mapPixels = kPixels;
    c.criticalErrorEvent = host.event("criticalErrorEvent");
    for (auto* own : {&c.safetyDetectionDone, &c.emissionsDetectionDone, &c.motionMaskDone})
      *own = std::make_shared<TARN::Event>();
    c.badPxlsMap = deviceMap<unsigned>();
    std::vector<std::uint32_t> ones(kPixels, 1u);
    (void)cudaMemcpy(c.badPxlsMap.get(), ones.data(), kPixels * 4, cudaMemcpyHostToDevice);
    std::vector<float> scene(kPixels);
    for (unsigned i = 0; i < kPixels; ++i) scene[i] = 290.0f + static_cast<float>(i % 7);
    c.ibDetectionImage = deviceMap<float>();
    c.obDetectionImage = deviceMap<float>();
    (void)cudaMemcpy(c.ibDetectionImage.get(), scene.data(), kPixels * 4, cudaMemcpyHostToDevice);
    (void)cudaMemcpy(c.obDetectionImage.get(), scene.data(), kPixels * 4, cudaMemcpyHostToDevice);
    c.safetyStrength = deviceMap<float>();
    c.safetyGasMask = deviceMap<unsigned>();
    c.emissionsStrength = deviceMap<float>();
    c.motionMaskMap = deviceMap<unsigned>();
    c.safetyDetection = std::make_shared<Quelda::Algo::Detection>(map, config.safetyDetection, false);
    c.safetyClassifier =
        std::make_shared<Quelda::Algo::SafetyClassifier>(map, config.safetyClassifier, false);
    c.emissionsDetection = std::make_shared<Quelda::Algo::Detection>(map, config.emissionsDetection, false);
    c.motionMask = std::make_shared<Quelda::Algo::MotionMask>(map, config.motionMask, c.badPxlsMap, false);
    c.stamps.detection = 7;
  }

  Quelda::SM::QueldaSM host;
  Quelda::Config config;
  std::string root = "/tmp/";
  std::shared_ptr<IRContext> context;
  IRContext& c;
};

struct ProducerCase {
  char const* name;
  std::function<std::function<void()>(std::weak_ptr<IRContext>)> worker;
  MapGuard IRContext::MapGuards::*held;  // the group a reader holds
  bool heldForWriting;                   // by the frame loop writing its next frame instead
  std::atomic<std::uint32_t> IRContext::FrameStamps::*stamp;  // the group the worker writes
  std::function<bool(IRContext const&)> untouchedMaps;
};

void PrintTo(ProducerCase const& c, std::ostream* out) {
  *out << c.name;
}

class WorkerProducer : public ::testing::TestWithParam<ProducerCase> {};

TEST_P(WorkerProducer, LeavesAHeldGroupAsItWasAndWritesItOnceFree) {
  ProducerCase const& p = GetParam();
  WorkerBench bench;
  IRContext& c = bench.c;
  std::function<void()> run = p.worker(bench.context);
  {
    MapGuard& guard = c.guards.*(p.held);
    MapGuard::Hold hold = p.heldForWriting ? guard.write() : guard.read();
    ASSERT_TRUE(hold);
    run();
    EXPECT_EQ((c.stamps.*(p.stamp)).load(), 0u) << "the group took a number while held";
    EXPECT_TRUE(p.untouchedMaps(c)) << "the group's maps were rewritten while held";
  }
  run();
  EXPECT_EQ((c.stamps.*(p.stamp)).load(), 7u);
  EXPECT_FALSE(p.untouchedMaps(c));
  EXPECT_EQ(bench.host.journal().count("criticalErrorEvent"), 0u);
}

using Guards = IRContext::MapGuards;
using Stamps = IRContext::FrameStamps;
namespace S = Quelda::SM::IRSubsysStates;

template <class Worker>
std::function<void()> make(std::weak_ptr<IRContext> context) {
  return Worker(std::move(context));
}

bool safetyMapsUntouched(IRContext const& c) {
  return untouched(c.safetyGasMask) && untouched(c.safetyStrength);
}
bool emissionsUntouched(IRContext const& c) {
  return untouched(c.emissionsStrength);
}
bool motionUntouched(IRContext const& c) {
  return untouched(c.motionMaskMap);
}

INSTANTIATE_TEST_SUITE_P(
    HeldGroups, WorkerProducer,
    ::testing::Values(
        // The safety-map worker of the last frame still reads the gas mask.
        ProducerCase{"SafetyDetectionUnderSafetyMap", make<S::Safety::Detection>, &Guards::safetyMask, false,
                     &Stamps::safetyMask, safetyMapsUntouched},
        ProducerCase{"EmissionsDetectionUnderEmissionsMap", make<S::Emissions::Detection>,
                     &Guards::emissionsStrength, false, &Stamps::emissionsStrength, emissionsUntouched},
        ProducerCase{"MotionMaskUnderMapWorkers", make<S::MotionMask::MotionMaskGen>, &Guards::motionMask,
                     false, &Stamps::motionMask, motionUntouched},
        // The frame loop writes the next detection images: this frame's are gone.
        ProducerCase{"SafetyDetectionDuringNextImages", make<S::Safety::Detection>, &Guards::detection, true,
                     &Stamps::safetyMask, safetyMapsUntouched},
        ProducerCase{"EmissionsDetectionDuringNextImages", make<S::Emissions::Detection>, &Guards::detection,
                     true, &Stamps::emissionsStrength, emissionsUntouched},
        ProducerCase{"MotionMaskDuringNextImages", make<S::MotionMask::MotionMaskGen>, &Guards::detection,
                     true, &Stamps::motionMask, motionUntouched},
        // The frame loop rewrites the bad-pixels map (a hot-spots mask request).
        ProducerCase{"MotionMaskDuringBadPixels", make<S::MotionMask::MotionMaskGen>, &Guards::badPixels,
                     true, &Stamps::motionMask, motionUntouched}),
    [](::testing::TestParamInfo<ProducerCase> const& p) { return std::string(p.param.name); });

::testing::Environment* const kMedia = ::testing::AddGlobalTestEnvironment(new PrivateMedia);

struct LoopCase {
  char const* name;
  MapGuard IRContext::MapGuards::*held;
  std::function<std::vector<std::uint32_t>(IRContext&)> written;  // what shows the group rewritten
};

template <std::atomic<std::uint32_t> IRContext::FrameStamps::*Stamp>
std::vector<std::uint32_t> number(IRContext& x) {
  return {(x.stamps.*Stamp).load()};
}

// The meteorology record copies the host map out while it holds it.
std::vector<std::uint32_t> hostCopy(IRContext& x) {
  std::vector<std::uint32_t> out(x.mapPixels);
  std::memcpy(out.data(), x.obTempHostCopy.get(), x.mapPixels * 4);
  return out;
}

void PrintTo(LoopCase const& c, std::ostream* out) {
  *out << c.name;
}

// The live machine at 30 frames/s: its frame loop and workers come round often while held.
RigOptions thirtyFramesASecond() {
  RigOptions options;
  options.framesPerSecond = 30.0;
  options.framePeriod = std::chrono::microseconds(33333);
  return options;
}

// A read hold on `guard`, taken as soon as its writer lets go; empty after 5 s.
MapGuard::Hold readHold(MapGuard& guard) {
  MapGuard::Hold hold;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!(hold = guard.read()) && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  return hold;
}

// Waits until `done` holds; false once `bound` has passed without.
bool waitUntil(std::function<bool()> const& done, std::chrono::seconds bound) {
  const auto limit = std::chrono::steady_clock::now() + bound;
  while (!done() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

class FrameLoopProducer : public ::testing::TestWithParam<LoopCase> {};

// A worker of an earlier frame (or the meteorology record) holds a group the frame loop
// writes: the loop drops that step for its frames (counted) and the group keeps its frame's
// maps until the reader lets go.
TEST_P(FrameLoopProducer, DropsItsStepWhileAnEarlierFrameReadsTheGroup) {
  IR_REQUIRE_PRIVATE_MEDIA();
  LoopCase const& p = GetParam();
  Rig rig(thirtyFramesASecond());
  ASSERT_TRUE(rig.runToRoutine());
  IRContext& x = rig.context();
  MapGuard& guard = x.guards.*(p.held);
  std::vector<std::uint32_t> before;
  {
    MapGuard::Hold hold = readHold(guard);
    ASSERT_TRUE(hold);
    before = p.written(x);
    const std::uint64_t drops = guard.drops();
    EXPECT_TRUE(waitUntil([&] { return guard.drops() >= drops + 3; }, std::chrono::seconds(5)))
        << "the frame loop never found the group held";
    EXPECT_TRUE(p.written(x) == before) << "the group was rewritten under its reader";
  }
  EXPECT_TRUE(waitUntil([&] { return p.written(x) != before; }, std::chrono::seconds(5)))
      << "the frame loop did not write the group again";
}

INSTANTIATE_TEST_SUITE_P(
    HeldGroups, FrameLoopProducer,
    ::testing::Values(LoopCase{"DetectionImages", &Guards::detection, number<&Stamps::detection>},
                      LoopCase{"Quantification", &Guards::quantified, number<&Stamps::quantified>},
                      LoopCase{"OutBandHostCopy", &Guards::obTempHostCopy, hostCopy}),
    [](::testing::TestParamInfo<LoopCase> const& p) { return std::string(p.param.name); });

// The maps the views draw, with their bytes.
using ViewMaps = std::vector<std::pair<unsigned char*, std::size_t>>;

struct ViewMapCase {
  char const* name;
  MapGuard Quelda::ViewMapGuards::*guard;
  std::function<ViewMaps(Quelda::SM::QueldaSM&)> maps;
};

void PrintTo(ViewMapCase const& c, std::ostream* out) {
  *out << c.name;
}

void fillViewMaps(ViewMaps const& maps, unsigned char byte) {
  for (auto const& [map, bytes] : maps) ASSERT_EQ(cudaMemset(map, byte, bytes), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

bool viewMapsHold(ViewMaps const& maps, unsigned char byte) {
  for (auto const& [map, bytes] : maps) {
    std::vector<unsigned char> host(bytes);
    if (cudaMemcpy(host.data(), map, bytes, cudaMemcpyDeviceToHost) != cudaSuccess) return false;
    for (unsigned char b : host)
      if (b != byte) return false;
  }
  return true;
}

class ViewMapWriter : public ::testing::TestWithParam<ViewMapCase> {};

// While the views copy a map they draw, its writer (the frame loop or a map worker of the
// live machine) leaves it as it is, counting the drop; once the views let go, it writes the
// map again.
TEST_P(ViewMapWriter, LeavesAMapTheViewsCopyAsItWas) {
  IR_REQUIRE_PRIVATE_MEDIA();
  ViewMapCase const& p = GetParam();
  Rig rig(thirtyFramesASecond());
  ASSERT_TRUE(rig.runToRoutine());
  MapGuard& guard = (*rig.host.viewMapGuards).*(p.guard);
  const ViewMaps maps = p.maps(rig.host);
  constexpr unsigned char kMark = 0x5A;
  {
    MapGuard::Hold hold = readHold(guard);
    ASSERT_TRUE(hold);
    fillViewMaps(maps, kMark);  // what the views copied
    const std::uint64_t drops = guard.drops();
    EXPECT_TRUE(waitUntil([&] { return guard.drops() >= drops + 3; }, std::chrono::seconds(10)))
        << "the writer never found the map held";
    EXPECT_TRUE(viewMapsHold(maps, kMark)) << "the map was rewritten while the views copied it";
  }
  EXPECT_TRUE(waitUntil([&] { return !viewMapsHold(maps, kMark); }, std::chrono::seconds(10)))
      << "the writer did not write the map again";
  EXPECT_EQ(rig.journal().count("criticalErrorEvent"), 0u);
}

template <class T>
std::pair<unsigned char*, std::size_t> bytesOf(std::shared_ptr<T> const& map, std::size_t bytes) {
  return {reinterpret_cast<unsigned char*>(map.get()), bytes};
}

std::size_t mapBytes(Quelda::SM::QueldaSM const& host) {
  return host.mapConfig.size;
}

using ViewGuards = Quelda::ViewMapGuards;

INSTANTIATE_TEST_SUITE_P(
    Views, ViewMapWriter,
    ::testing::Values(
        ViewMapCase{"HeatAndHotSpotsMaps", &ViewGuards::frameMaps,
                    [](Quelda::SM::QueldaSM& h) {
                      return ViewMaps{bytesOf(h.obHeatMapImage, mapBytes(h) / 4),
                                      bytesOf(h.hotSpotsMap, mapBytes(h))};
                    }},
        ViewMapCase{"SafetyMap", &ViewGuards::safetyMap,
                    [](Quelda::SM::QueldaSM& h) { return ViewMaps{bytesOf(h.safetyMap, mapBytes(h))}; }},
        ViewMapCase{"EmissionsMap", &ViewGuards::emissionsMap,
                    [](Quelda::SM::QueldaSM& h) { return ViewMaps{bytesOf(h.emissionsMap, mapBytes(h))}; }},
        ViewMapCase{
            "BadPixelsOverlay", &ViewGuards::badPixelsOverlay,
            [](Quelda::SM::QueldaSM& h) { return ViewMaps{bytesOf(h.badPixelsOverlay, mapBytes(h))}; }}),
    [](::testing::TestParamInfo<ViewMapCase> const& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace IRTest
