// Cost of the pre-processing of one IR frame, from the upload to the heat-map image and the
// temperature maps, on a frame of the synthetic scene; the thermal core delivers one every
// 111 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "gpu/runtime.hpp"
#include "loguru.hpp"
#include "quelda/algo/PreProcess.hpp"
#include "quelda/core/Config.hpp"
#include "simscene/calibration.hpp"
#include "simscene/scene.hpp"

#if !defined(GPU_USE_CUDA)
#include "gpu/cpu/control.hpp"
#endif

namespace {

using Quelda::FrameConfig;

// The row pitch equals the width, so rows have no padding; the last field is the size in bytes, at
// 4 bytes per pixel.
constexpr FrameConfig kRaw{SimScene::kIRWidth, SimScene::kIRHeight, SimScene::kIRWidth, SimScene::kIRPixels * 4};
constexpr FrameConfig kMap{SimScene::kMapWidth, SimScene::kMapHeight, SimScene::kMapWidth, SimScene::kMapPixels * 4};

// Takes a count of elements, not bytes. The caller owns the memory and must release it with
// cudaFree.
template <class T>
T* deviceArray(std::size_t count) {
  T* p = nullptr;
  (void)cudaMalloc(&p, count * sizeof(T));
  return p;
}

// A calibrated pre-processing object over the scene's calibration folder, and its output maps.
class Pipeline {
public:
  // A failing step returns early and leaves _ready false. The object still counts as constructed,
  // so the destructor runs and clears up whatever was made by then.
  explicit Pipeline(SimScene::SceneConfig const& config) : _scene(config) {
    std::string pattern = (std::filesystem::temp_directory_path() / "algo-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    // Set after mkdtemp has succeeded, so that the destructor removes a folder this object really
    // created.
    _folder = pattern;
    if (!SimScene::writeCalibration(_folder, _scene, false, nullptr)) return;
    Quelda::Algo::PreProcessConfig c = Quelda::Config::_defaultPreprocCfg;
    c.bandsTransformFile = _folder + "/" + SimScene::CalibPath::kBandsTransform;
    c.tcompFitCoeffsFile = _folder + "/" + SimScene::CalibPath::kTCompFit;
    c.dlToTempFitCoeffsFile = _folder + "/" + SimScene::CalibPath::kDLToTempFit;
    c.dlNormalizeCoeffsFile = _folder + "/" + SimScene::CalibPath::kDLNormalisation;
    const std::vector<unsigned> valid = _scene.validPixelMap();
    // Device memory must not go through delete, hence the cudaFree deleter.
    _badPixels = std::shared_ptr<unsigned>(deviceArray<unsigned>(valid.size()), [](unsigned* p) { cudaFree(p); });
    (void)cudaMemcpy(_badPixels.get(), valid.data(), valid.size() * sizeof(unsigned), cudaMemcpyHostToDevice);
    _pre = std::make_unique<Quelda::Algo::PreProcess>(kRaw, kMap, c, _badPixels, _roiX, _roiY, false);
    _tcomp.range = config.ambient.tcompRange;
    _tcomp.value = config.ambient.tcompValue;
    if (!_pre->isInitialized() || _pre->reset(_tcomp) != 0) return;
    for (unsigned k = 0; k < c.numFramesForDLShutter; ++k) {
      // The shutter frames are uploaded with the flag true, while frame() uploads its scene frame
      // with false. They must all be processed before _ready is set.
      const auto shutter = _scene.renderShutter(k);
      if (_pre->uploadDLFrame(shutter.data(), true) != 0 || _pre->processShutter(_tcomp) != 0) return;
    }
    _frame = _scene.renderIR(0);
    _ready = true;
  }
  ~Pipeline() {
    // Released by hand first: _pre is declared before _roiX and _roiY, so the default order would
    // destroy them while it still exists. The maps it writes to are also freed after it.
    _pre.reset();
    for (void* p : _maps) (void)cudaFree(p);
    std::error_code ignored;
    if (!_folder.empty()) std::filesystem::remove_all(_folder, ignored);
  }

  // Must be checked before frame(), which uses _pre without a null test.
  bool ready() const { return _ready; }

  // One frame as the IR frame loop runs it.
  bool frame() {
    float roiOut = 0, roiIn = 0, probe = 0;
    // The steps stop at the first failure, and their order matters: the heat-map image is made
    // from the _outBand map that prepForDetection receives just before. The three floats are
    // required outputs that nobody reads here.
    return _pre->uploadDLFrame(_frame.data(), false) == 0 &&
           _pre->prepForDetection(_inBand, _outBand, roiOut, roiIn, probe) == 0 &&
           _pre->makeOBHeatMapImage(_outBand, _image) == 0 &&
           _pre->prepForQuantification(_tcomp, _inTemp, _outTemp, _hot) == 0;
  }

private:
  template <class T>
  T* map() {
    T* p = deviceArray<T>(SimScene::kMapPixels);
    _maps.push_back(p);
    return p;
  }

  SimScene::Scene _scene;
  std::string _folder;
  std::shared_ptr<unsigned> _badPixels;
  std::unique_ptr<Quelda::Algo::PreProcess> _pre;
  Quelda::TCompData _tcomp;
  Quelda::SharedValue<int> _roiX{120};
  Quelda::SharedValue<int> _roiY{80};
  std::vector<std::uint32_t> _frame;
  // Must stay declared above the map pointers: their initialisers call map(), which appends to
  // this vector, and members are initialised in order of declaration.
  std::vector<void*> _maps;
  float* _inBand = map<float>();
  float* _outBand = map<float>();
  float* _inTemp = map<float>();
  float* _outTemp = map<float>();
  unsigned* _hot = map<unsigned>();
  unsigned char* _image = map<unsigned char>();
  bool _ready = false;
};

// Argument 0: streams with worker threads (the layer's default); 1: work on the calling thread.
void BM_PreProcessFrame(benchmark::State& state) {
#if !defined(GPU_USE_CUDA)
  // Chosen before the pipeline is built. In a CUDA build the argument changes nothing.
  gpucpu::setStreamMode(state.range(0) == 0 ? gpucpu::StreamMode::async : gpucpu::StreamMode::sync);
#endif
  loguru::g_stderr_verbosity = loguru::Verbosity_WARNING;
  SimScene::SceneConfig scene;
  scene.plume.enabled = true;
  scene.object.enabled = true;
  Pipeline pipeline(scene);
  if (!pipeline.ready() || !pipeline.frame()) {  // the first frame also decides the focus
    state.SkipWithError("pre-processing could not be set up");
    return;
  }
  for (auto _ : state) {
    if (!pipeline.frame()) {
      // SkipWithError does not leave the loop by itself, so the break is needed.
      state.SkipWithError("a frame failed");
      break;
    }
  }
#if !defined(GPU_USE_CUDA)
  // The mode is a global setting; this puts the default back for benchmarks that run later.
  gpucpu::setStreamMode(gpucpu::StreamMode::async);
#endif
}
// With argument 0 the work runs on worker threads, which the calling thread's CPU time would miss,
// so real time is the measure.
BENCHMARK(BM_PreProcessFrame)->ArgName("sync")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
