// Helpers of the algorithm-object tests: geometries, device buffers shared the way the IR
// subsystem shares them, captured log lines and the synthetic scene's calibration folder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "gpu/runtime.hpp"
#include "loguru.hpp"
#include "quelda/core/Config.hpp"
#include "quelda/core/FrameConfig.hpp"
#include "quelda/core/Records.hpp"
#include "scene_test_support.hpp"
#include "simscene/calibration.hpp"
#include "simscene/scene.hpp"
#include "stream_modes.hpp"

#if defined(GPU_USE_CUDA)
// A real GPU injects no faults: tests of failure paths skip.
namespace gpucpu {
enum class FaultSite { allocation, copy, launch, synchronisation, event, creation };
inline void injectFault(FaultSite, unsigned, cudaError_t) {}
}  // namespace gpucpu
#define SKIP_WITHOUT_FAULT_INJECTION() GTEST_SKIP() << "the GPU runtime injects no faults"
#else
#define SKIP_WITHOUT_FAULT_INJECTION() static_cast<void>(0)
#endif

namespace algo_tests {

using Quelda::FrameConfig;

inline constexpr FrameConfig kRawGeometry{SimScene::kIRWidth, SimScene::kIRHeight, SimScene::kIRWidth,
                                          SimScene::kIRPixels * 4};
inline constexpr FrameConfig kMapGeometry{SimScene::kMapWidth, SimScene::kMapHeight, SimScene::kMapWidth,
                                          SimScene::kMapPixels * 4};
inline constexpr unsigned kMapPixels = SimScene::kMapPixels;

// Name generator for parameter tables with a `name` field.
inline auto const caseName = [](auto const& info) { return std::string(info.param.name); };

inline std::string modeText(gpucpu::StreamMode mode) {
  return mode == gpucpu::StreamMode::async ? "Async" : "Sync";
}

// Tables run in both stream modes of the GPU layer: (mode, case) parameters, named after both.
template <class Case>
using ModeAnd = std::tuple<gpucpu::StreamMode, Case>;
template <class Case>
auto modesAnd(std::initializer_list<Case> cases) {
  return ::testing::Combine(::testing::Values(gpucpu::StreamMode::async, gpucpu::StreamMode::sync),
                            ::testing::ValuesIn(std::vector<Case>(cases)));
}
inline auto const modeAndCaseName = [](auto const& info) {
  return modeText(std::get<0>(info.param)) + std::get<1>(info.param).name;
};

// Fixtures that choose the GPU layer's stream mode; the default mode and a clean layer are
// restored after each test.
class GpuFixture : public ::testing::Test {
protected:
  void TearDown() override {
    gpucpu::clearFaults();
    (void)cudaDeviceSynchronize();
    (void)cudaGetLastError();
    gpucpu::setStreamMode(gpucpu::StreamMode::async);
  }
};

// Calls from several threads at once, in the stream mode of the parameter. Each stream runs
// its blocks on its own worker thread only: a host thread that runs blocks with barriers
// keeps a fiber per GPU thread, too many for ThreadSanitizer.
class ThreadsFixture : public GpuFixture, public ::testing::WithParamInterface<gpucpu::StreamMode> {
protected:
  void SetUp() override {
    gpucpu::setStreamMode(GetParam());
#if !defined(GPU_USE_CUDA)
    gpucpu::setBlockParallelism(1);
#endif
  }
  void TearDown() override {
    GpuFixture::TearDown();
#if !defined(GPU_USE_CUDA)
    gpucpu::setBlockParallelism(0);
#endif
  }
};

// The map of the thread tests: small, since the lock is what they check and the filters are
// slow under sanitizers.
inline constexpr FrameConfig kThreadsMap{32, 16, 32, 32 * 16 * 4};
inline constexpr unsigned kThreadsPixels = 32 * 16;

// A device buffer owned the way the IR subsystem owns its maps: a shared pointer whose
// deleter frees the device memory. Objects receive it as a weak pointer.
template <class T>
std::shared_ptr<T> deviceBuffer(std::size_t count) {
  T* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, std::max<std::size_t>(count, 1) * sizeof(T)), cudaSuccess);
  return std::shared_ptr<T>(p, [](T* q) { (void)cudaFree(q); });
}

template <class T>
std::shared_ptr<T> deviceCopy(std::vector<T> const& values) {
  auto buffer = deviceBuffer<T>(values.size());
  EXPECT_EQ(cudaMemcpy(buffer.get(), values.data(), values.size() * sizeof(T), cudaMemcpyHostToDevice),
            cudaSuccess);
  return buffer;
}

template <class T>
std::vector<T> download(T const* device, std::size_t count) {
  std::vector<T> host(count);
  EXPECT_EQ(cudaMemcpy(host.data(), device, count * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  return host;
}

// Log lines captured while it lives.
class LogCapture {
public:
  LogCapture() : _id("algo-test-" + std::to_string(counter()++)) {
    loguru::add_callback(_id.c_str(), &LogCapture::onLine, this, loguru::Verbosity_MAX);
  }
  ~LogCapture() { loguru::remove_callback(_id.c_str()); }
  LogCapture(LogCapture const&) = delete;
  LogCapture& operator=(LogCapture const&) = delete;

  // Lines whose message equals `text`.
  std::size_t count(std::string const& text) const {
    std::lock_guard<std::mutex> lock(_mutex);
    return static_cast<std::size_t>(std::count(_lines.begin(), _lines.end(), text));
  }
  bool contains(std::string const& text) const { return count(text) > 0; }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _lines;
  }

private:
  static std::atomic<unsigned>& counter() {
    static std::atomic<unsigned> n{0};
    return n;
  }
  static void onLine(void* self, loguru::Message const& m) {
    auto* capture = static_cast<LogCapture*>(self);
    std::lock_guard<std::mutex> lock(capture->_mutex);
    capture->_lines.emplace_back(m.message);
  }

  std::string _id;
  mutable std::mutex _mutex;
  std::vector<std::string> _lines;
};

// The pre-processing configuration with its files in a scene's calibration folder.
inline Quelda::Algo::PreProcessConfig preProcessConfig(std::string const& folder) {
  Quelda::Algo::PreProcessConfig c = Quelda::Config::_defaultPreprocCfg;
  c.bandsTransformFile = folder + "/" + SimScene::CalibPath::kBandsTransform;
  c.tcompFitCoeffsFile = folder + "/" + SimScene::CalibPath::kTCompFit;
  c.dlToTempFitCoeffsFile = folder + "/" + SimScene::CalibPath::kDLToTempFit;
  c.dlNormalizeCoeffsFile = folder + "/" + SimScene::CalibPath::kDLNormalisation;
  return c;
}

// The configurations of the objects that read the scene's calibration folder.
inline Quelda::Algo::QuantificationConfig quantificationConfig(std::string const& folder) {
  Quelda::Algo::QuantificationConfig c = Quelda::Config::_defaultQuantificationCfg;
  c.transAtmoCoeffsFile = folder + "/" + SimScene::CalibPath::kAtmosphere;
  c.curveFitsCoeffsFile = folder + "/" + SimScene::CalibPath::kCurveFits;
  c.fitGrCoeffsFile = folder + "/" + SimScene::CalibPath::kConcentrationFit;
  return c;
}
inline Quelda::Algo::RendererConfig rendererConfig(std::string const& folder) {
  Quelda::Algo::RendererConfig c = Quelda::Config::_defaultRendererCfg;
  c.visRegFile = folder + "/" + SimScene::CalibPath::kVisRegistration;
  c.innerRectFile = folder + "/" + SimScene::CalibPath::kInnerRectangle;
  return c;
}

// A calibration file made missing (readBlob -3) or one byte short (-2), and the ERROR line
// the object that reads it logs.
struct FileFault {
  const char* name;
  const char* path;  // below the calibration folder
  const char* kind;  // as the log line names the file
  bool missing;      // else one byte short
};
inline void damage(std::string const& folder, FileFault const& f) {
  const std::string path = folder + "/" + f.path;
  if (f.missing) {
    std::filesystem::remove(path);
  } else {
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 1);
  }
}
inline std::string faultLine(FileFault const& f) {
  return std::string("Configuration error: ") + f.kind + " file fault (" + (f.missing ? "-3" : "-2") + ").";
}

inline void setTComp(Quelda::TCompData& t, std::uint16_t range, std::uint16_t value) {
  t.range = range;
  t.value = value;
  t.status = Quelda::kTCompActive;
}

using RawFrame = std::vector<std::uint32_t>;
using Map = std::vector<float>;
inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A raw word as the camera's DL: its low 14 bits, NaN for the invalid mark.
inline float dl(std::uint32_t word) {
  word &= 0x3FFF;
  return word == SimScene::kBadPixelWord ? kNaN : static_cast<float>(word);
}

// One band of a raw frame as a map (out-band, or the in-band half before registration),
// given where map pixel (x, y) of that band sits in the frame; and the way back.
using BandPixel = SimScene::RawPixel (*)(std::uint32_t x, std::uint32_t y);
inline Map bandOf(RawFrame const& raw, BandPixel pixel) {
  Map map(kMapPixels);
  for (unsigned y = 0; y < SimScene::kMapHeight; ++y)
    for (unsigned x = 0; x < SimScene::kMapWidth; ++x) {
      const auto p = pixel(x, y);
      map[y * SimScene::kMapWidth + x] = dl(raw[p.y * SimScene::kIRWidth + p.x]);
    }
  return map;
}
inline void setBand(RawFrame& raw, Map const& map, BandPixel pixel) {
  for (unsigned y = 0; y < SimScene::kMapHeight; ++y)
    for (unsigned x = 0; x < SimScene::kMapWidth; ++x) {
      const auto p = pixel(x, y);
      raw[p.y * SimScene::kIRWidth + p.x] =
          static_cast<std::uint32_t>(std::lround(map[y * SimScene::kMapWidth + x]));
    }
}

// Bitwise equality of two float vectors, NaN included.
inline bool sameBits(std::vector<float> const& a, std::vector<float> const& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

}  // namespace algo_tests
