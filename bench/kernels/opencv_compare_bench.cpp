// Our neighbourhood launchers on a 240 x 160 IR map, each beside the same operation from
// OpenCV on the CPU: the 3 x 3 median, a binary open with the 5 x 5 ball (diamond) and the
// 19 x 19 maximum (a grey dilation). Our launchers run as the pipeline runs them: queued on
// an asynchronous stream, then waited for (wall-clock time, as the work runs on the stream's
// thread). The ratio of the two times is the comparison; the CPU column is the process's CPU
// time, every thread's, which is what the comparison means on a busy machine.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "gpu/cpu/control.hpp"
#include "gpu/runtime.hpp"
#include "kernels/cu_max_filter.h"
#include "kernels/cu_median_filter.h"
#include "kernels/cu_spatial_morph.h"

namespace {
constexpr unsigned kWidth = 240, kHeight = 160, kPixels = kWidth * kHeight;

// A smooth float map with some texture, and a mask of blobs and speckles.
std::vector<float> irMap() {
  std::vector<float> v(kPixels);
  for (unsigned y = 0; y < kHeight; ++y)
    for (unsigned x = 0; x < kWidth; ++x)
      v[y * kWidth + x] = static_cast<float>((x * 7 + y * 13) % 97) * 0.5f;
  return v;
}
std::vector<unsigned> mask() {
  std::vector<unsigned> v(kPixels);
  for (unsigned i = 0; i < kPixels; ++i) v[i] = (i * 2654435761u) % 100 < 40 ? 1u : 0u;
  return v;
}

struct DeviceMaps {
  float* in = nullptr;
  float* out = nullptr;
  unsigned* maskIn = nullptr;
  unsigned* maskOut = nullptr;
  cudaStream_t stream = nullptr;
  DeviceMaps() {
    gpucpu::setStreamMode(gpucpu::StreamMode::async);
    (void)cudaMalloc(&in, kPixels * sizeof(float));
    (void)cudaMalloc(&out, kPixels * sizeof(float));
    (void)cudaMalloc(&maskIn, kPixels * sizeof(unsigned));
    (void)cudaMalloc(&maskOut, kPixels * sizeof(unsigned));
    const std::vector<float> map = irMap();
    const std::vector<unsigned> m = mask();
    (void)cudaMemcpy(in, map.data(), kPixels * sizeof(float), cudaMemcpyHostToDevice);
    (void)cudaMemcpy(maskIn, m.data(), kPixels * sizeof(unsigned), cudaMemcpyHostToDevice);
    (void)cudaStreamCreate(&stream);
  }
  ~DeviceMaps() {
    (void)cudaStreamDestroy(stream);
    for (void* p : {static_cast<void*>(in), static_cast<void*>(out), static_cast<void*>(maskIn),
                    static_cast<void*>(maskOut)})
      (void)cudaFree(p);
  }
};

template <class Launch>
void runOurs(benchmark::State& state, Launch launch) {
  DeviceMaps maps;
  for (auto _ : state) {
    (void)launch(maps);
    (void)cudaStreamSynchronize(maps.stream);
  }
  state.SetItemsProcessed(state.iterations() * kPixels);
}

cv::Mat floatMap() {
  return cv::Mat(kHeight, kWidth, CV_32F, irMap().data()).clone();
}
// OpenCV's own binary mask type: 8-bit.
cv::Mat byteMask() {
  const std::vector<unsigned> m = mask();
  cv::Mat out(kHeight, kWidth, CV_8U);
  for (unsigned i = 0; i < kPixels; ++i) out.data[i] = static_cast<unsigned char>(m[i]);
  return out;
}

void BM_Ours_Median3x3(benchmark::State& state) {
  runOurs(state, [](DeviceMaps& m) {
    return cuMedianFilter3x3_f(m.in, m.out, kWidth, kHeight, kWidth, kWidth, m.stream);
  });
}
BENCHMARK(BM_Ours_Median3x3)->MeasureProcessCPUTime()->UseRealTime();

void BM_OpenCV_Median3x3(benchmark::State& state) {
  const cv::Mat in = floatMap();
  cv::Mat out;
  for (auto _ : state) cv::medianBlur(in, out, 3);
  state.SetItemsProcessed(state.iterations() * kPixels);
}
BENCHMARK(BM_OpenCV_Median3x3)->MeasureProcessCPUTime()->UseRealTime();

void BM_Ours_BinOpen5x5Ball(benchmark::State& state) {
  runOurs(state, [](DeviceMaps& m) {
    return cuBinOpen5x5Ball(m.maskIn, m.maskOut, kWidth, kHeight, kWidth, m.stream);
  });
}
BENCHMARK(BM_Ours_BinOpen5x5Ball)->MeasureProcessCPUTime()->UseRealTime();

void BM_OpenCV_BinOpen5x5Ball(benchmark::State& state) {
  const cv::Mat in = byteMask();
  cv::Mat ball(5, 5, CV_8U);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x) ball.at<unsigned char>(y, x) = std::abs(x - 2) + std::abs(y - 2) <= 2 ? 1 : 0;
  cv::Mat out;
  for (auto _ : state) cv::morphologyEx(in, out, cv::MORPH_OPEN, ball);
  state.SetItemsProcessed(state.iterations() * kPixels);
}
BENCHMARK(BM_OpenCV_BinOpen5x5Ball)->MeasureProcessCPUTime()->UseRealTime();

void BM_Ours_MaxFilter19x19(benchmark::State& state) {
  runOurs(state, [](DeviceMaps& m) {
    return cuMaxFilter19x19_f(m.in, m.out, kWidth, kHeight, kWidth, kWidth, m.stream);
  });
}
BENCHMARK(BM_Ours_MaxFilter19x19)->MeasureProcessCPUTime()->UseRealTime();

void BM_OpenCV_MaxFilter19x19(benchmark::State& state) {
  const cv::Mat in = floatMap();
  const cv::Mat square = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(19, 19));
  cv::Mat out;
  for (auto _ : state) cv::dilate(in, out, square, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
  state.SetItemsProcessed(state.iterations() * kPixels);
}
BENCHMARK(BM_OpenCV_MaxFilter19x19)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
