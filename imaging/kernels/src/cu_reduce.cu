// Two-pass reductions (sum, maximum, bitwise OR): the first pass leaves one partial result
// per block in dTempReductions, the second reduces those in one block. Within a block each
// warp combines by shuffles, then the first warp combines the warp results.
#include <algorithm>
#include <mutex>

#include "device_helpers.cuh"
#include "kernels/cu_reduce.h"

using namespace kernels;

// Partial results between the two passes, read as float or unsigned.
__device__ unsigned dTempReductions[1024];

namespace {
constexpr unsigned kBlock = 1024;
constexpr unsigned kMaxBlocks = 1024;  // one partial result each in dTempReductions

// Operators with their start values: `start` for threads without an element, `blockStart`
// for the lanes of the first warp beyond the number of warps.
template <class T>
struct sumOp {
  static constexpr T start = 0, blockStart = 0;
  __device__ T operator()(T v, T x) const { return v + x; }
};
struct bitorOp {
  static constexpr unsigned start = 0, blockStart = 0;
  __device__ unsigned operator()(unsigned v, unsigned x) const { return v | x; }
};
template <class T>
struct maxOp {
  static constexpr unsigned start = 0, blockStart = 0;
  __device__ unsigned operator()(unsigned v, unsigned x) const { return max(v, x); }
};
template <>
struct maxOp<float> {
  static constexpr float start = 1.17549435e-38f;  // smallest positive normal float
  static constexpr float blockStart = 0.0f;
  __device__ float operator()(float v, float x) const { return v > x ? v : x; }
};

template <class T, class Op>
__device__ inline T reduceBlock(const T* in, unsigned n) {
  const Op op;
  const unsigned i = globalIndex();
  const unsigned stride = gridDim.x * blockDim.x;
  T v = Op::start;
  if (i < n) v = in[i];
  for (unsigned j = i + stride; j < n; j += stride) v = op(v, in[j]);
  return blockReduce(v, op, Op::blockStart);
}
}  // namespace

template <class T, class Op>
__global__ void krn_reduce(const T* in, T* out, unsigned n) {
#if defined(GPU_ON_CPU)
  // Each thread's strided fold, then the block's tree over the threads' values.
  T values[kBlock];
  const Op op;
  const unsigned stride = gridDim.x * blockDim.x;
  gpuForEachThread([&](uint3 t) {
    const unsigned i = blockIdx.x * blockDim.x + t.x;
    T v = Op::start;
    if (i < n) v = in[i];
    for (unsigned j = i + stride; j < n; j += stride) v = op(v, in[j]);
    values[t.x] = v;
  });
  out[blockIdx.x] = reduceThreadValues(values, blockDim.x, op, Op::blockStart);
#else
  const T v = reduceBlock<T, Op>(in, n);
  if (threadIdx.x == 0) out[blockIdx.x] = v;
#endif
}
GPU_KERNEL_TRAITS(GPU_PHASES, krn_reduce<float, sumOp<float>>);
GPU_KERNEL_TRAITS(GPU_PHASES, krn_reduce<unsigned, sumOp<unsigned>>);
GPU_KERNEL_TRAITS(GPU_PHASES, krn_reduce<unsigned, bitorOp>);
GPU_KERNEL_TRAITS(GPU_PHASES, krn_reduce<unsigned, maxOp<unsigned>>);
GPU_KERNEL_TRAITS(GPU_PHASES, krn_reduce<float, maxOp<float>>);

namespace {

// dTempReductions holds the partial results of one reduction at a time. Reductions are
// serialised on the GPU without blocking the host: under `mutex`, each makes its stream wait
// for the previous reduction's completion event, enqueues its two passes and records the
// event after them.
struct ReductionOrder {
  std::mutex mutex;
  cudaEvent_t previousDone = nullptr;
};
ReductionOrder& reductionOrder() {
  static auto* order = new ReductionOrder;  // used by reductions until the process ends
  return *order;
}

// Records that this reduction's passes are done; if the record fails, waits for them
// instead, so the next reduction still cannot overlap them.
cudaError_t markDone(ReductionOrder& order, cudaStream_t stream) {
  if (cudaEventRecord(order.previousDone, stream) == cudaSuccess) return cudaSuccess;
  return cudaStreamSynchronize(stream);
}

template <class T, class Op>
cudaError_t reduce(const T* in, T* out, unsigned n, cudaStream_t stream) {
  ReductionOrder& order = reductionOrder();
  std::lock_guard<std::mutex> lock(order.mutex);
  if (order.previousDone == nullptr) {
    if (const cudaError_t e = cudaEventCreateWithFlags(&order.previousDone, cudaEventDisableTiming)) {
      order.previousDone = nullptr;
      return e;
    }
  }
  void* symbol = nullptr;
  if (const cudaError_t e = cudaGetSymbolAddress(&symbol, dTempReductions)) return e;
  T* const partials = static_cast<T*>(symbol);
  if (const cudaError_t e = cudaStreamWaitEvent(stream, order.previousDone, 0)) return e;
  const unsigned blocks = std::min(divUp(n, kBlock), kMaxBlocks);
  // n = 0 has no first pass; the second then reduces nothing to the start value.
  if (blocks != 0) {
    if (const cudaError_t e = GPU_LAUNCH(blocks, kBlock, 0, stream, krn_reduce<T, Op>)(in, partials, n))
      return e;
  }
  const cudaError_t status = GPU_LAUNCH(1, kBlock, 0, stream, krn_reduce<T, Op>)(partials, out, blocks);
  // Marked also when the second pass failed: the first may still be writing the partials.
  const cudaError_t marked = markDone(order, stream);
  return status != cudaSuccess ? status : marked;
}

}  // namespace

int cuReduceSum_f(const float* in, float* out, unsigned n, cudaStream_t stream) {
  return reduce<float, sumOp<float>>(in, out, n, stream);
}
int cuReduceSum_u32(const unsigned* in, unsigned* out, unsigned n, cudaStream_t stream) {
  return reduce<unsigned, sumOp<unsigned>>(in, out, n, stream);
}
int cuReduceBitwiseOr_u32(const unsigned* in, unsigned* out, unsigned n, cudaStream_t stream) {
  return reduce<unsigned, bitorOp>(in, out, n, stream);
}
int cuReduceMax_u32(const unsigned* in, unsigned* out, unsigned n, cudaStream_t stream) {
  return reduce<unsigned, maxOp<unsigned>>(in, out, n, stream);
}
int cuReduceMax_f(const float* in, float* out, unsigned n, cudaStream_t stream) {
  return reduce<float, maxOp<float>>(in, out, n, stream);
}
