// Median filters: 2 x 2 (mean of the two middle values) and 3 x 3 (float, and unsigned
// through float) by minimum/maximum networks on a shared-memory tile with replicated borders.
#include "device_helpers.cuh"
#include "kernels/cu_median_filter.h"

using namespace kernels;

namespace {
constexpr Halo k2x2{0, 0, 1, 1};
constexpr Halo k3x3{1, 1, 1, 1};
constexpr unsigned k2x2Bytes = tileBytes<float>(kTileSide, kTileSide, k2x2);
constexpr unsigned k3x3Bytes = tileBytes<float>(kTileSide, kTileSide, k3x3);
static_assert(k2x2Bytes == 1156 && k3x3Bytes == 1296, "17 x 17 and 18 x 18 tiles");

struct Sorted3 {
  float lo, mid, hi;
};

// Three values sorted by exchanges (the window's minNum and maxNum).
template <class Window>
__device__ inline Sorted3 sort3(const Window& w, float p0, float p1, float p2) {
  const float t = w.maxOf(p0, p1), u = w.minOf(p0, p1);
  const float hi = w.maxOf(t, p2), s = w.minOf(t, p2);
  return {w.minOf(s, u), w.maxOf(s, u), hi};
}

// Median of the nine values around the window's pixel, each read through `value`: the
// largest row minimum, the smallest row maximum and the median of the row medians bracket it.
template <class Window, class ToFloat>
__device__ inline float median3x3(const Window& w, ToFloat value) {
  const Sorted3 r0 = sort3(w, value(w.at(-1, -1)), value(w.at(0, -1)), value(w.at(1, -1)));
  const Sorted3 r1 = sort3(w, value(w.at(-1, 0)), value(w.at(0, 0)), value(w.at(1, 0)));
  const Sorted3 r2 = sort3(w, value(w.at(-1, 1)), value(w.at(0, 1)), value(w.at(1, 1)));
  const float maxOfMins = w.maxOf(w.maxOf(r0.lo, r1.lo), r2.lo);
  const float minOfMaxes = w.minOf(w.minOf(r0.hi, r1.hi), r2.hi);
  const float medOfMeds = w.maxOf(w.minOf(r0.mid, r1.mid), w.minOf(w.maxOf(r0.mid, r1.mid), r2.mid));
  return w.maxOf(w.minOf(medOfMeds, minOfMaxes), w.minOf(w.maxOf(medOfMeds, minOfMaxes), maxOfMins));
}
}  // namespace

__global__ void krn_medFlt2x2_f(const float* in, float* out, unsigned width, unsigned height,
                                unsigned inPitch, unsigned outPitch) {
  filterTile(in, out, width, height, inPitch, outPitch, k2x2, Replicate{}, [](const auto& w) {
    const float a = w.at(0, 0), b = w.at(1, 0), c = w.at(0, 1), d = w.at(1, 1);
    const float lo = w.maxOf(w.minOf(a, b), w.minOf(c, d));
    const float hi = w.minOf(w.maxOf(a, b), w.maxOf(c, d));
    return (lo + hi) * 0.5f;
  });
}
GPU_KERNEL_TRAITS(GPU_PHASES, krn_medFlt2x2_f);

__global__ void krn_medFlt3x3_f(const float* in, float* out, unsigned width, unsigned height,
                                unsigned inPitch, unsigned outPitch) {
  filterTile(in, out, width, height, inPitch, outPitch, k3x3, Replicate{},
             [](const auto& w) { return median3x3(w, [](float v) { return v; }); });
}
GPU_KERNEL_TRAITS(GPU_PHASES, krn_medFlt3x3_f);

__global__ void krn_medFlt3x3_u32(const unsigned* in, unsigned* out, unsigned width, unsigned height,
                                  unsigned inPitch, unsigned outPitch) {
  filterTile(in, out, width, height, inPitch, outPitch, k3x3, Replicate{}, [](const auto& w) {
    const float m = median3x3(w, [](unsigned v) { return static_cast<float>(v); });
    return saturateToU32(roundHalfAway(m));
  });
}
GPU_KERNEL_TRAITS(GPU_PHASES, krn_medFlt3x3_u32);

int cuMedianFilter2x2_f(const float* in, float* out, unsigned width, unsigned height, unsigned inPitch,
                        unsigned outPitch, cudaStream_t stream) {
  return GPU_LAUNCH(gridFor2D(width, height, tileBlock()), tileBlock(), k2x2Bytes, stream, krn_medFlt2x2_f)(
      in, out, width, height, inPitch, outPitch);
}

int cuMedianFilter3x3_f(const float* in, float* out, unsigned width, unsigned height, unsigned inPitch,
                        unsigned outPitch, cudaStream_t stream) {
  return GPU_LAUNCH(gridFor2D(width, height, tileBlock()), tileBlock(), k3x3Bytes, stream, krn_medFlt3x3_f)(
      in, out, width, height, inPitch, outPitch);
}

int cuMedianFilter3x3_u32(const unsigned* in, unsigned* out, unsigned width, unsigned height,
                          unsigned inPitch, unsigned outPitch, cudaStream_t stream) {
  return GPU_LAUNCH(gridFor2D(width, height, tileBlock()), tileBlock(), k3x3Bytes, stream, krn_medFlt3x3_u32)(
      in, out, width, height, inPitch, outPitch);
}
