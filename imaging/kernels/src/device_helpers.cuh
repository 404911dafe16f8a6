// Device helpers shared by every kernel family: launch shapes, exact float rules and the
// element loops of the one- and two-per-thread shapes. Written once, used everywhere.
#pragma once

#include "gpu/runtime.hpp"

namespace kernels {

// Block sizes of the launch shapes.
constexpr unsigned kPairBlock = 128; // two elements per thread

__host__ __device__ inline unsigned divUp(unsigned n, unsigned d) { return n / d + (n % d != 0 ? 1u : 0u); }

// One element per thread: ceil(n / block) blocks (none for n = 0).
inline dim3 gridFor(unsigned n, unsigned block) { return dim3(divUp(n, block)); }
// Two elements per thread: ceil(floor(n / 2) / 128) blocks (none for n < 2).
inline dim3 gridForPairs(unsigned n) { return dim3(divUp(n / 2, kPairBlock)); }
// One pixel per thread on a 2-D grid.
inline dim3 gridFor2D(unsigned width, unsigned height, dim3 block) {
  return dim3(divUp(width, block.x), divUp(height, block.y));
}

__device__ inline unsigned globalIndex() { return blockIdx.x * blockDim.x + threadIdx.x; }

// IEEE minNum / maxNum: when one operand is NaN the other is returned.
__device__ inline float minNum(float a, float b) { return fminf(a, b); }
__device__ inline float maxNum(float a, float b) { return fmaxf(a, b); }

// Float to unsigned: truncates toward zero and saturates; negative values and NaN give 0.
__device__ inline unsigned saturateToU32(float x) {
  if (!(x > 0.0f)) return 0u;
  if (x >= 4294967296.0f) return 0xFFFFFFFFu;
  return static_cast<unsigned>(x);
}

// Float to byte: truncates toward zero and saturates to 0..255; negative values and NaN give 0.
__device__ inline unsigned char saturateToU8(float x) {
  if (!(x > 0.0f)) return 0u;
  if (x >= 255.0f) return 255u;
  return static_cast<unsigned char>(x);
}

// Float to int: truncates toward zero and saturates; NaN gives 0.
__device__ inline int truncToInt(float x) {
  if (x != x) return 0;
  if (x <= -2147483648.0f) return -2147483647 - 1;
  if (x >= 2147483648.0f) return 2147483647;
  return static_cast<int>(x);
}

// The float whose bit pattern is `bits`.
__device__ inline float floatFromBits(unsigned bits) {
#if defined(__CUDA_ARCH__)
  return __uint_as_float(bits);
#else
  return __builtin_bit_cast(float, bits);
#endif
}

// Nearest integer, halves away from zero.
__device__ inline float roundHalfAway(float x) { return roundf(x); }

// The four threshold tests, selected by mode 0 to 3. Ordered comparisons: NaN fails all.
struct TestUnder {
  template <class T>
  __device__ bool operator()(T x, T t) const { return x < t; }
};
struct TestEqUnder {
  template <class T>
  __device__ bool operator()(T x, T t) const { return x <= t; }
};
struct TestEqOver {
  template <class T>
  __device__ bool operator()(T x, T t) const { return x >= t; }
};
struct TestOver {
  template <class T>
  __device__ bool operator()(T x, T t) const { return x > t; }
};

// Pairs for the two-per-thread shape: 8-byte loads and stores.
template <class T>
struct PairOf;
template <>
struct PairOf<float> {
  using type = float2;
};
template <>
struct PairOf<unsigned> {
  using type = uint2;
};

template <class T>
__device__ inline typename PairOf<T>::type loadPair(const T* p, unsigned i) {
  return __ldg(reinterpret_cast<const typename PairOf<T>::type*>(p) + i);
}
template <class T>
__device__ inline void storePair(T* p, unsigned i, T x, T y) {
  typename PairOf<T>::type v;
  v.x = x;
  v.y = y;
  reinterpret_cast<typename PairOf<T>::type*>(p)[i] = v;
}

// Two elements per thread: thread i < n / 2 computes elements 2i and 2i + 1; when n is odd,
// thread 0 also computes element n - 1 with single loads.
template <class T, class U, class Op>
__device__ inline void unaryPairs(const T* in, U* out, unsigned n, Op op) {
  const unsigned i = globalIndex();
  if (i < n / 2) {
    const auto x = loadPair(in, i);
    storePair(out, i, op(x.x), op(x.y));
  }
  if (i == 0 && (n & 1u) != 0) out[n - 1] = op(__ldg(in + n - 1));
}

template <class T, class U, class Op>
__device__ inline void binaryPairs(const T* a, const T* b, U* out, unsigned n, Op op) {
  const unsigned i = globalIndex();
  if (i < n / 2) {
    const auto x = loadPair(a, i);
    const auto y = loadPair(b, i);
    storePair(out, i, op(x.x, y.x), op(x.y, y.y));
  }
  if (i == 0 && (n & 1u) != 0) out[n - 1] = op(__ldg(a + n - 1), __ldg(b + n - 1));
}

template <class T, class U, class Op>
__device__ inline void ternaryPairs(const T* a, const T* b, const T* c, U* out, unsigned n, Op op) {
  const unsigned i = globalIndex();
  if (i < n / 2) {
    const auto x = loadPair(a, i);
    const auto y = loadPair(b, i);
    const auto z = loadPair(c, i);
    storePair(out, i, op(x.x, y.x, z.x), op(x.y, y.y, z.y));
  }
  if (i == 0 && (n & 1u) != 0) out[n - 1] = op(__ldg(a + n - 1), __ldg(b + n - 1), __ldg(c + n - 1));
}

// Inclusive prefix sum over the 32 lanes of a warp of a 1-D block; every lane takes part.
__device__ inline unsigned warpInclusiveScan(unsigned x) {
  const unsigned lane = threadIdx.x % 32u;
  for (unsigned d = 1; d < 32u; d *= 2) {
    const unsigned y = __shfl_up_sync(0xFFFFFFFFu, x, d);
    if (lane >= d) x += y;
  }
  return x;
}

} // namespace kernels
