// Cost of the whole per-frame IR pipeline (the frame loop's steps and every detection
// worker's, as the replay runs them) on frames of a synthetic plume scene: the process's CPU
// time per frame, against the 111 ms frame period of the thermal core.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <system_error>
#include <string>
#include <vector>

#include "loguru.hpp"
#include "quelda/core/Config.hpp"
#include "replay/Pipeline.hpp"
#include "replay/Sources.hpp"
#include "simscene/calibration.hpp"
#include "simscene/options.hpp"

namespace {

constexpr char kScene[] = "seed=7 plume=120,80,30,10 flicker=0.25 object=20,40,3,0 bad-pixels=40";
constexpr std::size_t kFrames = 64;  // rendered once, replayed in a loop

void BM_PipelinePerFrame(benchmark::State& state) {
  loguru::g_stderr_verbosity = loguru::Verbosity_ERROR;
  SimScene::SceneConfig c;
  SimScene::parseOptions(kScene, c, nullptr);
  std::string folder = (std::filesystem::temp_directory_path() / "pipeline-bench-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr || !SimScene::writeCalibration(folder, SimScene::Scene(c), false, nullptr)) {
    state.SkipWithError("cannot write the calibration");
    return;
  }
  // The objects read their files at construction: the folder can go when they are made.
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } remove{folder};
  Quelda::Config config("");
  Replay::relocateCalibration(config, folder);
  Replay::Pipeline pipeline(config, false);
  auto source = Replay::sceneSource(c, config.preProcess.numFramesForDLShutter, kFrames);
  std::string error;
  std::vector<Replay::Frame> shutter(source->shutterFrames()), frames(kFrames);
  for (std::size_t k = 0; k < shutter.size(); ++k) source->shutterFrame(k, shutter[k], error);
  for (std::size_t k = 0; k < kFrames; ++k) source->frame(k, frames[k], error);
  if (!pipeline.calibrate(shutter)) {
    state.SkipWithError(pipeline.error().c_str());
    return;
  }
  std::size_t k = 0;
  for (auto _ : state) {
    const Replay::FrameResult r = pipeline.process(frames[k++ % kFrames]);
    benchmark::DoNotOptimize(r.level);
  }
  state.counters["frame_period_ms"] = 111.1;
}

}  // namespace

// CPU: the whole process's CPU time (every stream's worker thread included) per frame.
BENCHMARK(BM_PipelinePerFrame)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(5.0);
