// The whole detection pipeline on synthetic sequences: a plume that grows and ends gives
// gas, then low, then high threat and nothing after it; the negative controls (identical
// bands, an object moving in both bands, ambient air as warm as the scene, gas over bad
// pixels) give nothing; the GPU layer's stream modes agree.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "algo_test_support.hpp"
#include "plume_expectations.hpp"
#include "replay/Pipeline.hpp"
#include "replay/Sources.hpp"
#include "simscene/options.hpp"

namespace {

using namespace algo_tests;
using namespace plume_tests;
using SimScene::SceneConfig;

SceneConfig sceneOf(std::string const& settings) {
  SceneConfig c;
  std::string error;
  EXPECT_TRUE(SimScene::parseOptions(settings, c, &error)) << error;
  return c;
}

// Runs `frames` frames of a scene through the pipeline (after its shutter calibration) and
// returns the levels; `edit` may change each frame before it enters.
std::vector<unsigned> levelsOf(SceneConfig const& c, std::size_t frames,
                               std::function<void(Replay::Frame&)> const& edit = {}) {
  const SimScene::Scene scene(c);
  scene_tests::CalibrationFolder folder(scene);
  EXPECT_TRUE(folder.written);
  Quelda::Config config("");
  Replay::relocateCalibration(config, folder.root());
  Replay::Pipeline pipeline(config, false);
  EXPECT_TRUE(pipeline.ready()) << pipeline.error();
  auto source = Replay::sceneSource(c, config.preProcess.numFramesForDLShutter, frames);
  std::string error;
  std::vector<Replay::Frame> shutter(source->shutterFrames());
  for (std::size_t k = 0; k < shutter.size(); ++k) EXPECT_TRUE(source->shutterFrame(k, shutter[k], error));
  EXPECT_TRUE(pipeline.calibrate(shutter)) << pipeline.error();
  std::vector<unsigned> levels;
  Replay::Frame frame;
  for (std::size_t k = 0; k < frames; ++k) {
    EXPECT_TRUE(source->frame(k, frame, error));
    if (edit) edit(frame);
    const Replay::FrameResult r = pipeline.process(frame);
    EXPECT_TRUE(r.processed) << k << ": " << r.failure;
    levels.push_back(r.level);
  }
  return levels;
}

TEST(Pipeline, APlumeGivesGasThenLowThenHighThreatAndNothingAfterItEnds) {
  SKIP_WHOLE_SEQUENCES();
  expectPlumeLevels(levelsOf(sceneOf(kPlumeScene), kPlumeFrames));
}

// A full-grown plume from the first frame, in each control, would be a high threat.
constexpr char kFullPlume[] = "seed=7 plume=120,80,30,10 flicker=0.25";
constexpr std::size_t kControlFrames = 70;

struct ControlCase {
  const char* name;
  std::string settings;
  bool identicalBands;  // the in-band half replaced by the out-band image
};

class NegativeControls : public GpuFixture, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(NegativeControls, DetectNothing) {
  SKIP_WHOLE_SEQUENCES();
  const ControlCase& c = GetParam();
  std::function<void(Replay::Frame&)> edit;
  if (c.identicalBands) {
    edit = [](Replay::Frame& f) { setBand(f.raw, bandOf(f.raw, SimScene::outBandRawPixel), SimScene::inBandRawPixel); };
  }
  const std::vector<unsigned> levels = levelsOf(sceneOf(c.settings), kControlFrames, edit);
  EXPECT_EQ(levels, std::vector<unsigned>(kControlFrames, kNone));
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, NegativeControls,
    ::testing::Values(ControlCase{"IdenticalBands", kFullPlume, true},
                      ControlCase{"ObjectMovingInBothBands", "seed=7 object=20,80,3,0 object-contrast=12", false},
                      // Air as warm as a scene of little texture: no pixel has the contrast
                      // the inhibition test asks for.
                      ControlCase{"AmbientAsWarmAsTheScene", std::string(kFullPlume) + " ambient=40,45 texture=0.5",
                                  false},
                      ControlCase{"GasOverBadPixels", std::string(kFullPlume) + " bad-block=85,45,70,70", false}),
    caseName);

// The control scenes do detect the plume where nothing hides it: the controls fail for the
// reason they name.
TEST(NegativeControlReference, TheFullPlumeAloneIsAHighThreat) {
  SKIP_WHOLE_SEQUENCES();
  const std::vector<unsigned> levels = levelsOf(sceneOf(kFullPlume), kControlFrames);
  EXPECT_EQ(std::count(levels.begin() + kFirstPossible + 10, levels.end(), kHigh),
            static_cast<long>(kControlFrames - kFirstPossible - 10));
}

// The GPU layer's synchronous and asynchronous streams and the default stream give the same
// frames.
TEST(PipelineModes, SynchronousAsynchronousAndDefaultStreamAgree) {
  SKIP_WHOLE_SEQUENCES();
  const SceneConfig c = sceneOf("seed=3 plume=120,80,25,10 flicker=0.25 object=20,40,3,0");
  auto run = [&](gpucpu::StreamMode mode, bool useDefaultStream) {
    gpucpu::setStreamMode(mode);
    const SimScene::Scene scene(c);
    scene_tests::CalibrationFolder folder(scene);
    Quelda::Config config("");
    Replay::relocateCalibration(config, folder.root());
    Replay::Pipeline pipeline(config, useDefaultStream);
    auto source = Replay::sceneSource(c, config.preProcess.numFramesForDLShutter, 45);
    std::string error;
    std::vector<Replay::Frame> shutter(source->shutterFrames());
    for (std::size_t k = 0; k < shutter.size(); ++k) source->shutterFrame(k, shutter[k], error);
    EXPECT_TRUE(pipeline.calibrate(shutter)) << pipeline.error();
    std::vector<std::uint8_t> all;
    Replay::Frame frame;
    for (std::size_t k = 0; k < source->frames(); ++k) {
      source->frame(k, frame, error);
      const Replay::FrameResult r = pipeline.process(frame);
      all.push_back(static_cast<std::uint8_t>(r.level & 0xFF));
      for (Replay::MapKind kind : {Replay::MapKind::safety, Replay::MapKind::emissions, Replay::MapKind::motion,
                                   Replay::MapKind::validContrast, Replay::MapKind::concentration}) {
        const auto image = pipeline.image(kind);
        all.insert(all.end(), image.begin(), image.end());
      }
    }
    gpucpu::setStreamMode(gpucpu::StreamMode::async);
    return all;
  };
  const auto async = run(gpucpu::StreamMode::async, false);
  EXPECT_EQ(run(gpucpu::StreamMode::sync, false), async);
  EXPECT_EQ(run(gpucpu::StreamMode::async, true), async);
}

}  // namespace
