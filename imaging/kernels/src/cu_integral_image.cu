// Integral image of a mask (row prefix sums, then column prefix sums, each line scanned by
// one block in chunks of 512) and window sums read from an integral image. All sums wrap
// modulo 2^32.
#include "device_helpers.cuh"
#include "kernels/cu_integral_image.h"

using namespace kernels;

namespace {
constexpr unsigned kScanBlock = 512;

// Input filters of the row pass, chosen by mode.
struct PassThroughFilter {
  __device__ unsigned operator()(unsigned w) const { return w; }
};
struct GreaterThenZeroFilter {
  __device__ unsigned operator()(unsigned w) const { return w != 0u ? 1u : 0u; }
};
struct GreaterThenOneFilter {
  __device__ unsigned operator()(unsigned w) const { return w > 1u ? 1u : 0u; }
};
struct EqualOneFilter {
  __device__ unsigned operator()(unsigned w) const { return w == 1u ? 1u : 0u; }
};
}  // namespace

// Block b scans line b: elements in[b * batchStride + k * elementStride], k < length. The
// total of the chunks before is added to each chunk's first element before the chunk is
// scanned.
template <class Filter>
__global__ void krn_batchedInclusiveCumSumWithInputFiltering(const unsigned* in, unsigned* out,
                                                             unsigned batchStride, unsigned elementStride,
                                                             unsigned length) {
  const Filter filter;
  const size_t line = static_cast<size_t>(blockIdx.x) * batchStride;
#if defined(GPU_ON_CPU)
  // The sums wrap modulo 2^32, so a running sum along the line gives the scan's results.
  unsigned sum = 0;
  for (unsigned k = 0; k < length; ++k) {
    const size_t at = line + static_cast<size_t>(k) * elementStride;
    sum += filter(__ldg(in + at));
    out[at] = sum;
  }
#else
  __shared__ unsigned carry;
  const unsigned t = threadIdx.x;
  if (t == 0) carry = 0;
  for (unsigned chunk = 0; chunk < length; chunk += blockDim.x) {
    const unsigned k = chunk + t;
    const size_t at = line + static_cast<size_t>(k) * elementStride;
    unsigned v = k < length ? filter(__ldg(in + at)) : 0u;
    if (t == 0) v += carry;
    v = blockPrefixSum(v);
    if (k < length) out[at] = v;
    if (t == blockDim.x - 1) carry = v;
    __syncthreads();
  }
#endif
}
GPU_KERNEL_TRAITS(GPU_PHASES, krn_batchedInclusiveCumSumWithInputFiltering<PassThroughFilter>);
GPU_KERNEL_TRAITS(GPU_PHASES, krn_batchedInclusiveCumSumWithInputFiltering<GreaterThenZeroFilter>);
GPU_KERNEL_TRAITS(GPU_PHASES, krn_batchedInclusiveCumSumWithInputFiltering<GreaterThenOneFilter>);
GPU_KERNEL_TRAITS(GPU_PHASES, krn_batchedInclusiveCumSumWithInputFiltering<EqualOneFilter>);

__global__ void krn_sumWindow(const unsigned* integral, unsigned* out, unsigned width, unsigned height,
                              unsigned pitch, unsigned windowWidth, unsigned windowHeight) {
  const unsigned x = blockIdx.x * blockDim.x + threadIdx.x;
  const unsigned y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= width || y >= height) return;
  // Signed 64-bit coordinates: the window may start left of or above the image.
  using Coord = long long;
  const Coord x0 = static_cast<Coord>(x) - (static_cast<Coord>(windowWidth) + 1) / 2;
  const Coord y0 = static_cast<Coord>(y) - (static_cast<Coord>(windowHeight) + 1) / 2;
  const Coord right = static_cast<Coord>(x) + windowWidth / 2, lastColumn = static_cast<Coord>(width) - 1;
  const Coord below = static_cast<Coord>(y) + windowHeight / 2, lastRow = static_cast<Coord>(height) - 1;
  const Coord x1 = right < lastColumn ? right : lastColumn;
  const Coord y1 = below < lastRow ? below : lastRow;
  const auto at = [&](Coord cx, Coord cy) { return __ldg(integral + cy * pitch + cx); };
  const unsigned d = at(x1, y1);
  const unsigned a = x0 >= 0 && y0 >= 0 ? at(x0, y0) : 0u;
  const unsigned b = y0 >= 0 ? at(x1, y0) : 0u;
  const unsigned l = x0 >= 0 ? at(x0, y1) : 0u;
  out[static_cast<size_t>(y) * pitch + x] = ((d + a) - b) - l;
}

namespace {
template <class Filter>
cudaError_t rowPass(const unsigned* in, unsigned* temp, unsigned width, unsigned height, unsigned pitch,
                    cudaStream_t stream) {
  return GPU_LAUNCH(height, kScanBlock, 0, stream, krn_batchedInclusiveCumSumWithInputFiltering<Filter>)(
      in, temp, pitch, 1u, width);
}
}  // namespace

// A failed row pass ends the call: the column pass would sum a stale temp image. An image
// without rows is the exception: its row pass has no block, and the column pass, which
// reads nothing, gives the status.
int cuIntegralImage_u32(const unsigned* in, unsigned* out, unsigned* temp, unsigned width, unsigned height,
                        unsigned pitch, unsigned mode, cudaStream_t stream) {
  cudaError_t rows;
  switch (mode) {
    case 1:
      rows = rowPass<GreaterThenZeroFilter>(in, temp, width, height, pitch, stream);
      break;
    case 2:
      rows = rowPass<GreaterThenOneFilter>(in, temp, width, height, pitch, stream);
      break;
    case 3:
      rows = rowPass<EqualOneFilter>(in, temp, width, height, pitch, stream);
      break;
    default:
      rows = rowPass<PassThroughFilter>(in, temp, width, height, pitch, stream);
      break;
  }
  if (rows != cudaSuccess && height != 0) return rows;
  return GPU_LAUNCH(width, kScanBlock, 0, stream,
                    krn_batchedInclusiveCumSumWithInputFiltering<PassThroughFilter>)(temp, out, 1u, pitch,
                                                                                     height);
}

int cuSumWindow_u32(const unsigned* integral, unsigned* out, unsigned width, unsigned height, unsigned pitch,
                    unsigned windowWidth, unsigned windowHeight, cudaStream_t stream) {
  return GPU_LAUNCH(gridFor2D(width, height, tileBlock()), tileBlock(), 0, stream, krn_sumWindow)(
      integral, out, width, height, pitch, windowWidth, windowHeight);
}
