// Histogram equalisation in three passes: per-block shared-memory histograms added
// atomically to one histogram; the cumulative table, built by blocks in ticket order, each
// adding the carry the previous block left; the mapping of every value through the table.
#include "device_helpers.cuh"
#include "kernels/cu_hist_eq.h"
#include "kernels/device_mem.hpp"

using namespace kernels;

deviceMem<unsigned int> _dTempHist;  // histogram
deviceMem<unsigned int> _dTempLUT;   // look-up table

// Ordering of the table pass: the next block ticket, the blocks done, the running carry.
__device__ unsigned int _histLutDat[3];

namespace {
constexpr unsigned kCountBlock = 256;
constexpr unsigned kTableBlock = 1024;
constexpr unsigned kMapBlock = 256;
enum LutSlot { kTicket = 0, kDone = 1, kCarry = 2 };

// Reads a word other blocks write, past any cache.
__device__ unsigned readShared(unsigned* word) {
  return atomicAdd(word, 0u);
}
}  // namespace

__global__ void krn_histogram(const unsigned* in, unsigned n, unsigned bins, unsigned* hist) {
  GPU_DYNAMIC_SHARED(unsigned, local);
#if defined(GPU_ON_CPU)
  // One host thread runs the block: its threads count in turn, then the counts go to `hist`.
  for (unsigned k = 0; k < bins; ++k) local[k] = 0;
  const unsigned base = blockIdx.x * blockDim.x;
  gpuForEachThread([&](uint3 t) {
    if (base + t.x < n) ++local[min(__ldg(in + base + t.x), bins - 1)];
  });
  for (unsigned k = 0; k < bins; ++k)
    if (local[k] != 0) atomicAdd(&hist[k], local[k]);
#else
  for (unsigned k = threadIdx.x; k < bins; k += blockDim.x) local[k] = 0;
  __syncthreads();
  const unsigned i = globalIndex();
  if (i < n) atomicAdd(&local[min(__ldg(in + i), bins - 1)], 1u);
  __syncthreads();
  for (unsigned k = threadIdx.x; k < bins; k += blockDim.x)
    if (local[k] != 0) atomicAdd(&hist[k], local[k]);
#endif
}
GPU_KERNEL_TRAITS(GPU_PHASES, krn_histogram);

// Each block takes the next ticket and builds the table for bins ticket * 1024 and up: an
// inclusive scan of its counts (warp shuffles, then the warp totals), plus the carry of
// all earlier bins, which it waits for.
__global__ void krn_histLut(const unsigned* hist, unsigned* lut, unsigned n, unsigned bins, unsigned levels) {
#if defined(GPU_ON_CPU)
  // One host thread runs the block, after the blocks of earlier tickets: the scan is a
  // running sum (the sums wrap modulo 2^32, so the order does not change them).
  const unsigned ticket = atomicAdd(&_histLutDat[kTicket], 1u);
  while (readShared(&_histLutDat[kDone]) != ticket) {
  }
  __threadfence();
  unsigned cumulative = readShared(&_histLutDat[kCarry]);
  const float total = static_cast<float>(n - __ldg(hist));
  for (unsigned tid = 0; tid < blockDim.x; ++tid) {
    const unsigned k = ticket * kTableBlock + tid;
    cumulative += k > 0 && k < bins ? __ldg(hist + k) : 0u;
    if (k < bins) {
      const float share = static_cast<float>(cumulative) / total;
      lut[k] = k == 0 ? 0u : saturateToU32(roundHalfAway(static_cast<float>(levels - 1) * share));
    }
  }
  atomicExch(&_histLutDat[kCarry], cumulative);
  __threadfence();
  atomicExch(&_histLutDat[kDone], ticket + 1);
#else
  __shared__ unsigned ticket;
  __shared__ unsigned carry;
  __shared__ unsigned warpTotals[kTableBlock / 32];
  const unsigned tid = threadIdx.x;
  if (tid == 0) ticket = atomicAdd(&_histLutDat[kTicket], 1u);
  __syncthreads();
  const unsigned k = ticket * kTableBlock + tid;
  const unsigned count = k > 0 && k < bins ? __ldg(hist + k) : 0u;
  const unsigned inWarp = warpInclusiveScan(count);
  if (tid % 32 == 31) warpTotals[tid / 32] = inWarp;
  __syncthreads();
  if (tid < 32) warpTotals[tid] = warpInclusiveScan(warpTotals[tid]);
  if (tid == 0) {
    while (readShared(&_histLutDat[kDone]) != ticket) {
    }
    __threadfence();
    carry = readShared(&_histLutDat[kCarry]);
  }
  __syncthreads();
  const unsigned cumulative = carry + (tid >= 32 ? warpTotals[tid / 32 - 1] : 0u) + inWarp;
  if (k < bins) {
    const float share = static_cast<float>(cumulative) / static_cast<float>(n - __ldg(hist));
    lut[k] = k == 0 ? 0u : saturateToU32(roundHalfAway(static_cast<float>(levels - 1) * share));
  }
  if (tid == kTableBlock - 1) {
    atomicExch(&_histLutDat[kCarry], cumulative);
    __threadfence();
    atomicExch(&_histLutDat[kDone], ticket + 1);
  }
#endif
}
// A block waits for the block holding the previous ticket.
GPU_KERNEL_TRAITS(GPU_PHASES | GPU_BLOCKS_IN_ORDER, krn_histLut);

__global__ void krn_histMap(const unsigned* in, unsigned n, unsigned bins, const unsigned* lut,
                            unsigned* out) {
  const unsigned i = globalIndex();
  if (i >= n) return;
  out[i] = __ldg(lut + min(__ldg(in + i), bins - 1));
}

int cuHistEqualize(const unsigned* in, unsigned n, unsigned bins, unsigned levels, unsigned* out,
                   cudaStream_t stream) {
  if (bins == 0) return cudaErrorInvalidValue;  // no last bin to count or map into
  cudaError_t status = _dTempHist.ensureSize(bins);
  if (status == cudaSuccess) status = _dTempLUT.ensureSize(bins);
  if (status != cudaSuccess) return status;
  unsigned* hist = _dTempHist.buffer.get();
  unsigned* lut = _dTempLUT.buffer.get();
  void* order = nullptr;
  status = cudaMemsetAsync(hist, 0, bins * sizeof(unsigned), stream);
  if (status == cudaSuccess) status = cudaMemsetAsync(lut, 0, bins * sizeof(unsigned), stream);
  if (status == cudaSuccess)
    status = GPU_LAUNCH(gridFor(n, kCountBlock), kCountBlock, bins * sizeof(unsigned), stream, krn_histogram)(
        in, n, bins, hist);
  if (status == cudaSuccess) status = cudaGetSymbolAddress(&order, _histLutDat);
  if (status == cudaSuccess) status = cudaMemsetAsync(order, 0, sizeof _histLutDat, stream);
  if (status == cudaSuccess)
    status = GPU_LAUNCH(gridFor(bins, kTableBlock), kTableBlock, 0, stream, krn_histLut)(hist, lut, n, bins,
                                                                                         levels);
  if (status == cudaSuccess)
    status = GPU_LAUNCH(gridFor(n, kMapBlock), kMapBlock, 0, stream, krn_histMap)(in, n, bins, lut, out);
  return status;
}
