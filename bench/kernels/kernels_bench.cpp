// Cost of the GPU layer on the CPU: launch overhead, element-wise launchers on a 240 x 160
// IR map, and blocks run as plain loops, as fibers and as phases (sequential or shared out
// over host threads).
#include <benchmark/benchmark.h>

#include <vector>

#include "gpu/cpu/control.hpp"
#include "gpu/runtime.hpp"
#include "kernels/cu_clamp.h"
#include "kernels/cu_mask.h"
#include "kernels/cu_subadd.h"
#include "kernels/cu_threshold.h"

namespace {
constexpr unsigned kWidth = 240, kHeight = 160, kPixels = kWidth * kHeight;
}

__global__ void krn_benchEmpty(unsigned*) {}

// A three-point smoothing through shared memory: two barriers per block.
__global__ void krn_benchSmoothShared(const float* in, float* out, unsigned n) {
  __shared__ float tile[256];
  const unsigned t = threadIdx.x;
  const unsigned i = blockIdx.x * blockDim.x + t;
  tile[t] = i < n ? in[i] : 0.0f;
  __syncthreads();
  const float left = t > 0 ? tile[t - 1] : tile[t];
  const float right = t + 1 < blockDim.x ? tile[t + 1] : tile[t];
  __syncthreads();
  tile[t] = (left + tile[t]) + right;
  __syncthreads();
  if (i < n) out[i] = tile[t];
}
GPU_KERNEL_TRAITS(GPU_BARRIERS, krn_benchSmoothShared);

// The same smoothing written in phases: one call per block, each phase a loop over the
// block's threads; the values that live across a barrier sit in shared arrays.
__global__ void krn_benchSmoothPhases(const float* in, float* out, unsigned n) {
  __shared__ float tile[256];
  __shared__ float left[256];
  __shared__ float right[256];
  const unsigned base = blockIdx.x * blockDim.x;
  gpuForEachThread([&](uint3 t) { tile[t.x] = base + t.x < n ? in[base + t.x] : 0.0f; });
  gpuBarrier();
  gpuForEachThread([&](uint3 t) {
    left[t.x] = t.x > 0 ? tile[t.x - 1] : tile[t.x];
    right[t.x] = t.x + 1 < blockDim.x ? tile[t.x + 1] : tile[t.x];
  });
  gpuBarrier();
  gpuForEachThread([&](uint3 t) { tile[t.x] = (left[t.x] + tile[t.x]) + right[t.x]; });
  gpuBarrier();
  gpuForEachThread([&](uint3 t) {
    if (base + t.x < n) out[base + t.x] = tile[t.x];
  });
}
GPU_KERNEL_TRAITS(GPU_PHASES, krn_benchSmoothPhases);

// The same arithmetic without shared memory: a plain loop over threads.
__global__ void krn_benchSmoothPlain(const float* in, float* out, unsigned n) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const float left = i > 0 ? in[i - 1] : in[i];
  const float right = i + 1 < n ? in[i + 1] : in[i];
  out[i] = (left + in[i]) + right;
}

namespace {

struct Maps {
  float* a = nullptr;
  float* b = nullptr;
  float* out = nullptr;
  unsigned* mask = nullptr;
  cudaStream_t stream = nullptr;
  Maps() {
    (void)cudaMalloc(&a, kPixels * sizeof(float));
    (void)cudaMalloc(&b, kPixels * sizeof(float));
    (void)cudaMalloc(&out, kPixels * sizeof(float));
    (void)cudaMalloc(&mask, kPixels * sizeof(unsigned));
    std::vector<float> values(kPixels);
    for (unsigned i = 0; i < kPixels; ++i) values[i] = static_cast<float>(i % 977) * 0.25f;
    (void)cudaMemcpy(a, values.data(), kPixels * sizeof(float), cudaMemcpyHostToDevice);
    (void)cudaMemcpy(b, values.data(), kPixels * sizeof(float), cudaMemcpyHostToDevice);
    (void)cudaMemset(mask, 1, kPixels * sizeof(unsigned));
    (void)cudaStreamCreate(&stream);
  }
  ~Maps() {
    (void)cudaStreamDestroy(stream);
    for (void* p : {static_cast<void*>(a), static_cast<void*>(b), static_cast<void*>(out), static_cast<void*>(mask)})
      (void)cudaFree(p);
  }
};

gpucpu::StreamMode modeOf(const benchmark::State& state) {
  return state.range(0) == 0 ? gpucpu::StreamMode::sync : gpucpu::StreamMode::async;
}

// One launch of a one-block kernel and the wait for it.
void BM_LaunchAndSync(benchmark::State& state) {
  gpucpu::setStreamMode(modeOf(state));
  Maps maps;
  for (auto _ : state) {
    (void)GPU_LAUNCH(1, 32, 0, maps.stream, krn_benchEmpty)(maps.mask);
    (void)cudaStreamSynchronize(maps.stream);
  }
  state.SetLabel(state.range(0) == 0 ? "sync streams" : "async streams");
}
BENCHMARK(BM_LaunchAndSync)->Arg(0)->Arg(1)->MeasureProcessCPUTime()->UseRealTime();

// Launches queued back to back, one wait per 100 (async: what a frame's pipeline does).
void BM_LaunchQueued(benchmark::State& state) {
  gpucpu::setStreamMode(modeOf(state));
  Maps maps;
  for (auto _ : state) {
    for (int k = 0; k < 100; ++k) (void)GPU_LAUNCH(1, 32, 0, maps.stream, krn_benchEmpty)(maps.mask);
    (void)cudaStreamSynchronize(maps.stream);
  }
  state.SetItemsProcessed(state.iterations() * 100);
  state.SetLabel(state.range(0) == 0 ? "sync streams" : "async streams");
}
BENCHMARK(BM_LaunchQueued)->Arg(0)->Arg(1)->MeasureProcessCPUTime()->UseRealTime();

template <class Launch>
void runElementwise(benchmark::State& state, Launch launch) {
  gpucpu::setStreamMode(gpucpu::StreamMode::sync);
  Maps maps;
  for (auto _ : state) {
    (void)launch(maps);
    (void)cudaStreamSynchronize(maps.stream);
  }
  state.SetItemsProcessed(state.iterations() * kPixels);
}

void BM_Subtract_240x160(benchmark::State& state) {
  runElementwise(state, [](Maps& m) { return cuSubtract_f(m.a, m.b, m.out, kPixels, m.stream); });
}
BENCHMARK(BM_Subtract_240x160)->MeasureProcessCPUTime()->UseRealTime();

void BM_ClampInRange_240x160(benchmark::State& state) {
  runElementwise(state, [](Maps& m) { return cuClampInRange_f(m.a, m.out, kPixels, 10.0f, 100.0f, m.stream); });
}
BENCHMARK(BM_ClampInRange_240x160)->MeasureProcessCPUTime()->UseRealTime();

void BM_Mask_240x160(benchmark::State& state) {
  runElementwise(state, [](Maps& m) { return cuMask_f(m.a, m.mask, m.out, kPixels, 0.0f, m.stream); });
}
BENCHMARK(BM_Mask_240x160)->MeasureProcessCPUTime()->UseRealTime();

void BM_TestThreshold_240x160(benchmark::State& state) {
  runElementwise(state, [](Maps& m) { return cuTestThreshold_f(m.a, m.mask, kPixels, 3, 50.0f, m.stream); });
}
BENCHMARK(BM_TestThreshold_240x160)->MeasureProcessCPUTime()->UseRealTime();

// Plain path against fiber path on 150 blocks of 256 threads; the argument is the number of
// host threads that may share the blocks.
void BM_PlainBlocks_240x160(benchmark::State& state) {
  gpucpu::setBlockParallelism(static_cast<unsigned>(state.range(0)), 0);
  runElementwise(state, [](Maps& m) {
    return GPU_LAUNCH(kPixels / 256, 256, 0, m.stream, krn_benchSmoothPlain)(m.a, m.out, kPixels);
  });
  gpucpu::setBlockParallelism(0);
}
BENCHMARK(BM_PlainBlocks_240x160)->Arg(1)->Arg(4)->Arg(8)->MeasureProcessCPUTime()->UseRealTime();

void BM_FiberBlocksTwoBarriers_240x160(benchmark::State& state) {
  gpucpu::setBlockParallelism(static_cast<unsigned>(state.range(0)));
  runElementwise(state, [](Maps& m) {
    return GPU_LAUNCH(kPixels / 256, 256, 0, m.stream, krn_benchSmoothShared)(m.a, m.out, kPixels);
  });
  gpucpu::setBlockParallelism(0);
}
BENCHMARK(BM_FiberBlocksTwoBarriers_240x160)->Arg(1)->Arg(4)->Arg(8)->MeasureProcessCPUTime()->UseRealTime();

void BM_PhasedBlocksTwoBarriers_240x160(benchmark::State& state) {
  gpucpu::setBlockParallelism(static_cast<unsigned>(state.range(0)), 0);
  runElementwise(state, [](Maps& m) {
    return GPU_LAUNCH(kPixels / 256, 256, 0, m.stream, krn_benchSmoothPhases)(m.a, m.out, kPixels);
  });
  gpucpu::setBlockParallelism(0);
}
BENCHMARK(BM_PhasedBlocksTwoBarriers_240x160)->Arg(1)->Arg(4)->Arg(8)->MeasureProcessCPUTime()->UseRealTime();

} // namespace
