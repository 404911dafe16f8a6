// Threat test over window counts: a device flag set by every passing pixel, cleared before
// and read back after the kernel on the caller's stream.
#include "device_helpers.cuh"
#include "kernels/cu_estimate_threat.h"

using namespace kernels;

__device__ unsigned char d_threatDetected;

namespace {
// Host side of the flag. Kept at file scope: the copies on the stream read and write it
// after the launcher has moved on, and the launcher serves one caller at a time anyway.
unsigned char h_threatDetected;
}  // namespace

__global__ void krn_estimateThreat(const unsigned* counts, const unsigned* subCounts, unsigned n,
                                   unsigned area, float minFraction, float minRatio) {
  const unsigned i = globalIndex();
  if (i >= n) return;
  const float count = static_cast<float>(__ldg(counts + i));
  const float fraction = count / static_cast<float>(area);
  const float ratio = static_cast<float>(__ldg(subCounts + i)) / count;
  if (fraction >= minFraction && ratio >= minRatio) d_threatDetected = 1;
}
// Passing threads all write the same value; one block at a time keeps the CPU runtime from
// turning that into a data race between host threads.
GPU_KERNEL_TRAITS(GPU_BLOCKS_IN_ORDER, krn_estimateThreat);

unsigned char cuEstimateThreat(const unsigned* counts, const unsigned* subCounts, unsigned n, unsigned area,
                               float minFraction, float minRatio, cudaStream_t stream) {
  constexpr unsigned kBlock = 512;
  h_threatDetected = cuThreatNone;
  cudaError_t status = cudaMemcpyToSymbolAsync(d_threatDetected, &h_threatDetected, sizeof h_threatDetected,
                                               0, cudaMemcpyHostToDevice, stream);
  if (status == cudaSuccess)
    status = GPU_LAUNCH(gridFor(n, kBlock), kBlock, 0, stream, krn_estimateThreat)(counts, subCounts, n, area,
                                                                                   minFraction, minRatio);
  if (status == cudaSuccess)
    status = cudaMemcpyFromSymbolAsync(&h_threatDetected, d_threatDetected, sizeof h_threatDetected, 0,
                                       cudaMemcpyDeviceToHost, stream);
  // Drained also after a failure, so that no queued copy is left behind.
  const cudaError_t drained = cudaStreamSynchronize(stream);
  if (status != cudaSuccess || drained != cudaSuccess) return cuThreatFailed;
  return h_threatDetected != 0 ? cuThreatFound : cuThreatNone;
}
