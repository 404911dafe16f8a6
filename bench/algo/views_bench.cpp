// Cost of the three 800 x 600 views of one visible period: the live view with its layers
// and text, the emissions picture over the stored frame and the safety picture, after the
// frame's upload. Process CPU of every thread and wall time per period (62.5 ms at 16 fps).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "gpu/runtime.hpp"
#include "kernels/layers_array.h"
#include "loguru.hpp"
#include "quelda/algo/Renderer.hpp"
#include "quelda/core/FileUtils.hpp"

namespace {

constexpr Quelda::FrameConfig kVis{960, 540, 960, 960 * 540 * 2};
constexpr Quelda::FrameConfig kMap{240, 160, 240, 240 * 160 * 4};
constexpr Quelda::FrameConfig kResult{800, 600, 800, 800 * 600 * 4};
constexpr std::size_t kMapPixels = 240 * 160;

// A device map with a blob of `value` in the middle and some scattered marks.
unsigned* deviceMap(unsigned value, unsigned marks) {
  std::vector<unsigned> host(kMapPixels, 0);
  for (unsigned y = 60; y < 110; ++y)
    for (unsigned x = 90; x < 160; ++x) host[y * 240 + x] = value;
  for (unsigned i = 0; i < kMapPixels; i += marks) host[i] = 1;
  unsigned* map = nullptr;
  (void)cudaMalloc(&map, kMapPixels * sizeof(unsigned));
  (void)cudaMemcpy(map, host.data(), kMapPixels * sizeof(unsigned), cudaMemcpyHostToDevice);
  return map;
}

void BM_ThreeViews(benchmark::State& state) {
  loguru::g_stderr_verbosity = loguru::Verbosity_ERROR;
  std::string folder = (std::filesystem::temp_directory_path() / "views-bench-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    state.SkipWithError("cannot make a folder for the calibration");
    return;
  }
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } remove{folder};
  // Visible 960 x 540 onto the 240 x 160 map (three times the coefficients), whole frame shown.
  const float registration[12] = {0, 3.0f * 240 / 960, 0, 0, 0, 0, 0, 0, 3.0f * 160 / 540, 0, 0, 0};
  const std::uint32_t rect[4] = {0, 0, 539, 959};
  if (Quelda::writeBlob(folder + "/visreg.bin", sizeof registration, registration) != 0 ||
      Quelda::writeBlob(folder + "/innerrect.bin", sizeof rect, rect) != 0) {
    state.SkipWithError("cannot write the calibration");
    return;
  }
  Quelda::Algo::RendererConfig config;
  config.resWidth = kResult.width;
  config.resHeight = kResult.height;
  config.visRegFile = folder + "/visreg.bin";
  config.innerRectFile = folder + "/innerrect.bin";
  config.enableBlueMaskOverlay = true;
  config.enableHotspotsOverlay = true;
  Quelda::Algo::Renderer renderer(kVis, kMap, kResult, config, false);
  if (!renderer.isInitialized()) {
    state.SkipWithError("the renderer did not start");
    return;
  }
  std::vector<unsigned char> frame(kVis.size);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = i % 2 == 0 ? 128 : static_cast<unsigned char>(i / 2 % 251);
  unsigned* const detection = deviceMap(2, 97);
  unsigned* const hotSpots = deviceMap(0, 211);
  unsigned* const emissions = deviceMap(180, 131);
  unsigned* const blueMask = deviceMap(1, 389);
  layers_array layers{};
  layers.layers[0] = {detection, LAYER_DETECTION_CLASSES, true};
  layers.layers[1] = {hotSpots, LAYER_MAGENTA_MARKS, true};
  layers.layers[2] = {blueMask, LAYER_BLUE_MARKS, true};
  layers.count = 3;
  const float4 white = make_float4(255, 255, 255, 255), clear = make_float4(0, 0, 0, 0);
  std::vector<unsigned char> live(kResult.width * kResult.height * 3 / 2), emissionsOut(live.size()),
      safetyOut(live.size());
  std::uint64_t period = 0;
  for (auto _ : state) {
    const bool keep = period++ % 16 == 0;  // a frame kept now and then for the emissions picture
    std::vector<Quelda::Algo::text_overlay> texts{{"System OK", 20, 20, white, clear, 0}};
    std::string emissionsText = "Estimated overall flow: 1.25 liters.", safetyText = "Gas detected";
    int failed = renderer.uploadFrame(frame.data(), keep);
    failed |= renderer.waitForFrameUploadCompletion();
    failed |= renderer.renderAugmentedVis(layers, live.data(), texts);
    failed |= renderer.renderEmissionAugmentedVis(emissions, blueMask, emissionsOut.data(), emissionsText, white,
                                                  false, true);
    failed |= renderer.renderSaftyAugmentedVis(detection, hotSpots, safetyOut.data(), safetyText, white);
    if (failed != 0) {
      state.SkipWithError("a rendering failed");
      break;
    }
  }
  for (unsigned* map : {detection, hotSpots, emissions, blueMask}) (void)cudaFree(map);
  state.counters["visible_period_ms"] = 62.5;
}

}  // namespace

BENCHMARK(BM_ThreeViews)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
