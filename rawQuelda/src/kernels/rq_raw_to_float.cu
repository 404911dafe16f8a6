// Raw thermal-core words to float detector values, every value kept (no invalid-pixel mark).
#include "rawquelda/HeatMapKernels.hpp"
#include "rq_launch.cuh"

namespace TVX::Algo {

namespace {
__global__ void krn_rawDRSToFloat(const unsigned* in, float* out, unsigned n) {
  const unsigned i = detail::globalIndex();
  if (i >= n) return;
  out[i] = detail::detectorValue(in[i]);
}
}  // namespace

int cuRawDRSToFloat(const unsigned* in, float* out, unsigned n, cudaStream_t stream) {
  if (n == 0) return cudaSuccess;
  return GPU_LAUNCH(detail::gridFor(n), detail::kBlock, 0, stream, krn_rawDRSToFloat)(in, out, n);
}

}  // namespace TVX::Algo
