// Correlations with 5 x 5 and 6 x 6 coefficient windows (the 6 x 6 one also with a symmetric
// kernel of six coefficients) on a shared-memory tile with replicated borders. Products are
// added to the running sum in window order, so results are reproducible bit for bit.
#include "device_helpers.cuh"
#include "kernels/cu_convolve.h"

using namespace kernels;

namespace {
constexpr Halo k5x5{2, 2, 2, 2};
constexpr Halo k6x6{2, 2, 3, 3};  // the extra column and row lie right and below
constexpr unsigned k5x5Bytes = tileBytes<float>(kTileSide, kTileSide, k5x5);
constexpr unsigned k6x6Bytes = tileBytes<float>(kTileSide, kTileSide, k6x6);
static_assert(k5x5Bytes == 1600 && k6x6Bytes == 1764, "20 x 20 and 21 x 21 tiles");

// Row-major window of Size x Size pixels starting two left of and two above the pixel.
template <int Size, class Window>
__device__ inline float correlate(const Window& w, const float* coeffs) {
  float acc = __ldg(coeffs) * w.at(-2, -2);
  KERNEL_UNROLL_TAPS
  for (int k = 1; k < Size * Size; ++k) acc = acc + __ldg(coeffs + k) * w.at(k % Size - 2, k / Size - 2);
  return acc;
}

// W[r][c] of the symmetric 6 x 6 window: row r, column c counted from its top-left corner.
template <class Window>
struct Window6 {
  const Window& w;
  __device__ float operator()(int r, int c) const { return w.at(c - 2, r - 2); }
};

// Sums each class of symmetric positions (corners, edges, centre...) in row-major order,
// then weighs the six class sums.
template <class Window>
__device__ inline float correlateSymmetric6x6(const Window& tile, const float* coeffs) {
  const Window6<Window> W{tile};
  const float s0 = ((W(0, 0) + W(0, 5)) + W(5, 0)) + W(5, 5);
  const float s1 = W(0, 1) + W(0, 4) + W(1, 0) + W(1, 5) + W(4, 0) + W(4, 5) + W(5, 1) + W(5, 4);
  const float s2 = W(0, 2) + W(0, 3) + W(2, 0) + W(2, 5) + W(3, 0) + W(3, 5) + W(5, 2) + W(5, 3);
  const float s3 = ((W(1, 1) + W(1, 4)) + W(4, 1)) + W(4, 4);
  const float s4 = W(1, 2) + W(1, 3) + W(2, 1) + W(2, 4) + W(3, 1) + W(3, 4) + W(4, 2) + W(4, 3);
  const float s5 = ((W(2, 2) + W(2, 3)) + W(3, 2)) + W(3, 3);
  return ((((__ldg(coeffs) * s0 + __ldg(coeffs + 1) * s1) + __ldg(coeffs + 2) * s2) +
           __ldg(coeffs + 3) * s3) +
          __ldg(coeffs + 4) * s4) +
         __ldg(coeffs + 5) * s5;
}
}  // namespace

__global__ void krn_convolve5x5_f(const float* in, const float* coeffs, float* out, unsigned width,
                                  unsigned height, unsigned inPitch, unsigned outPitch) {
  filterTile(in, out, width, height, inPitch, outPitch, k5x5, Replicate{},
             [coeffs](const auto& w) { return correlate<5>(w, coeffs); });
}
GPU_KERNEL_TRAITS(GPU_PHASES, krn_convolve5x5_f);

__global__ void krn_convolve6x6_f(const float* in, const float* coeffs, float* out, unsigned width,
                                  unsigned height, unsigned inPitch, unsigned outPitch) {
  filterTile(in, out, width, height, inPitch, outPitch, k6x6, Replicate{},
             [coeffs](const auto& w) { return correlate<6>(w, coeffs); });
}
GPU_KERNEL_TRAITS(GPU_PHASES, krn_convolve6x6_f);

__global__ void krn_convolve6x6_f_symHV(const float* in, const float* coeffs, float* out, unsigned width,
                                        unsigned height, unsigned inPitch, unsigned outPitch) {
  filterTile(in, out, width, height, inPitch, outPitch, k6x6, Replicate{},
             [coeffs](const auto& w) { return correlateSymmetric6x6(w, coeffs); });
}
GPU_KERNEL_TRAITS(GPU_PHASES, krn_convolve6x6_f_symHV);

int cuConvolve5x5_f(const float* in, const float* coeffs, float* out, unsigned width, unsigned height,
                    unsigned inPitch, unsigned outPitch, cudaStream_t stream) {
  return GPU_LAUNCH(gridFor2D(width, height, tileBlock()), tileBlock(), k5x5Bytes, stream, krn_convolve5x5_f)(
      in, coeffs, out, width, height, inPitch, outPitch);
}

int cuConvolve6x6_f(const float* in, const float* coeffs, float* out, unsigned width, unsigned height,
                    unsigned inPitch, unsigned outPitch, cudaStream_t stream) {
  return GPU_LAUNCH(gridFor2D(width, height, tileBlock()), tileBlock(), k6x6Bytes, stream, krn_convolve6x6_f)(
      in, coeffs, out, width, height, inPitch, outPitch);
}

int cuConvolve6x6_f_symHV(const float* in, const float* coeffs, float* out, unsigned width, unsigned height,
                          unsigned inPitch, unsigned outPitch, cudaStream_t stream) {
  return GPU_LAUNCH(gridFor2D(width, height, tileBlock()), tileBlock(), k6x6Bytes, stream,
                    krn_convolve6x6_f_symHV)(in, coeffs, out, width, height, inPitch, outPitch);
}
