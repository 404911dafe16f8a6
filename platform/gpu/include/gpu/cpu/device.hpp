// What kernel code sees when our CPU runtime runs it: the qualifiers, the built-in
// indices, barriers, warp shuffles, atomics, fences, read-only loads and the math functions.
#pragma once

#include <math.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "gpu/cpu/types.hpp"
#include "gpu_cpu_export.h"

#define __global__
#define __device__
#define __host__
#define __constant__
#define __forceinline__ inline __attribute__((always_inline))
#define __align__(n) __attribute__((aligned(n)))
#define __launch_bounds__(...)
// Static shared memory belongs to one block; the blocks a host thread runs come one after
// another, so one copy per host thread serves them all (and, as on a GPU, a block finds
// whatever the previous block left there).
#define __shared__ static thread_local

constexpr int warpSize = 32;

// The built-in indices of the thread that runs now on this host thread (plain __thread
// variables: no per-access initialisation check in the loops that run kernels).
#define GPU_CPU_TLS __attribute__((tls_model("initial-exec")))
extern GPU_CPU_EXPORT __thread uint3 threadIdx GPU_CPU_TLS;
extern GPU_CPU_EXPORT __thread uint3 blockIdx GPU_CPU_TLS;
extern GPU_CPU_EXPORT __thread dim3 blockDim GPU_CPU_TLS;
extern GPU_CPU_EXPORT __thread dim3 gridDim GPU_CPU_TLS;

namespace gpucpu {

// This block's dynamic shared memory (poisoned before the block starts).
GPU_CPU_EXPORT void* dynamicShared();

namespace detail {
enum class ShuffleKind : unsigned char { index, up, down, bfly };
GPU_CPU_EXPORT void barrier();
GPU_CPU_EXPORT void fence();
GPU_CPU_EXPORT std::uint64_t shuffle(ShuffleKind kind, unsigned mask, std::uint64_t bits, int lane, int width);

template <class T>
T shuffleAs(ShuffleKind kind, unsigned mask, T var, int lane, int width) {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8, "shuffles move up to 8 bytes");
  std::uint64_t bits = 0;
  std::memcpy(&bits, &var, sizeof(T));
  bits = shuffle(kind, mask, bits, lane, width);
  T out;
  std::memcpy(&out, &bits, sizeof(T));
  return out;
}

template <class T, class F>
T atomicUpdate(T* address, F f) {
  T old = __atomic_load_n(address, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(address, &old, f(old), true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
  return old;
}

template <class T>
T floatAtomicAdd(T* address, T value) {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8);
  using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
  auto* word = reinterpret_cast<Bits*>(address);
  Bits old = __atomic_load_n(word, __ATOMIC_RELAXED);
  for (;;) {
    T current;
    std::memcpy(&current, &old, sizeof(T));
    const T sum = current + value;
    Bits next;
    std::memcpy(&next, &sum, sizeof(T));
    if (__atomic_compare_exchange_n(word, &old, next, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) return current;
  }
}
} // namespace detail
} // namespace gpucpu

inline void __syncthreads() { gpucpu::detail::barrier(); }
#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer does not model fences; the runtime orders through an atomic instead.
inline void __threadfence() { gpucpu::detail::fence(); }
#else
inline void __threadfence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
#endif
inline void __threadfence_block() { __threadfence(); }

template <class T>
T __shfl_sync(unsigned mask, T var, int srcLane, int width = warpSize) {
  return gpucpu::detail::shuffleAs(gpucpu::detail::ShuffleKind::index, mask, var, srcLane, width);
}
template <class T>
T __shfl_up_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {
  return gpucpu::detail::shuffleAs(gpucpu::detail::ShuffleKind::up, mask, var, static_cast<int>(delta), width);
}
template <class T>
T __shfl_down_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {
  return gpucpu::detail::shuffleAs(gpucpu::detail::ShuffleKind::down, mask, var, static_cast<int>(delta), width);
}
template <class T>
T __shfl_xor_sync(unsigned mask, T var, int laneMask, int width = warpSize) {
  return gpucpu::detail::shuffleAs(gpucpu::detail::ShuffleKind::bfly, mask, var, laneMask, width);
}

// Atomics: relaxed, as on the GPU; __threadfence orders them.
inline int atomicAdd(int* a, int v) { return __atomic_fetch_add(a, v, __ATOMIC_RELAXED); }
inline unsigned atomicAdd(unsigned* a, unsigned v) { return __atomic_fetch_add(a, v, __ATOMIC_RELAXED); }
inline unsigned long long atomicAdd(unsigned long long* a, unsigned long long v) {
  return __atomic_fetch_add(a, v, __ATOMIC_RELAXED);
}
inline float atomicAdd(float* a, float v) { return gpucpu::detail::floatAtomicAdd(a, v); }
inline double atomicAdd(double* a, double v) { return gpucpu::detail::floatAtomicAdd(a, v); }
inline int atomicSub(int* a, int v) { return __atomic_fetch_sub(a, v, __ATOMIC_RELAXED); }
inline unsigned atomicSub(unsigned* a, unsigned v) { return __atomic_fetch_sub(a, v, __ATOMIC_RELAXED); }
inline int atomicExch(int* a, int v) { return __atomic_exchange_n(a, v, __ATOMIC_RELAXED); }
inline unsigned atomicExch(unsigned* a, unsigned v) { return __atomic_exchange_n(a, v, __ATOMIC_RELAXED); }
inline unsigned atomicOr(unsigned* a, unsigned v) { return __atomic_fetch_or(a, v, __ATOMIC_RELAXED); }
inline unsigned atomicAnd(unsigned* a, unsigned v) { return __atomic_fetch_and(a, v, __ATOMIC_RELAXED); }
inline int atomicMax(int* a, int v) {
  return gpucpu::detail::atomicUpdate(a, [v](int o) { return o > v ? o : v; });
}
inline unsigned atomicMax(unsigned* a, unsigned v) {
  return gpucpu::detail::atomicUpdate(a, [v](unsigned o) { return o > v ? o : v; });
}
inline int atomicMin(int* a, int v) {
  return gpucpu::detail::atomicUpdate(a, [v](int o) { return o < v ? o : v; });
}
inline unsigned atomicMin(unsigned* a, unsigned v) {
  return gpucpu::detail::atomicUpdate(a, [v](unsigned o) { return o < v ? o : v; });
}
// Wraps to 0 once the old value reaches `limit`, as the GPU's atomicInc does.
inline unsigned atomicInc(unsigned* a, unsigned limit) {
  return gpucpu::detail::atomicUpdate(a, [limit](unsigned o) { return o >= limit ? 0u : o + 1u; });
}
inline int atomicCAS(int* a, int compare, int v) {
  __atomic_compare_exchange_n(a, &compare, v, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
  return compare;
}
inline unsigned atomicCAS(unsigned* a, unsigned compare, unsigned v) {
  __atomic_compare_exchange_n(a, &compare, v, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
  return compare;
}

// Read-only loads: plain loads here.
template <class T>
inline T __ldg(const T* p) {
  return *p;
}

// The integer and float min/max the GPU offers to kernel code.
inline int min(int a, int b) { return a < b ? a : b; }
inline int max(int a, int b) { return a > b ? a : b; }
inline unsigned min(unsigned a, unsigned b) { return a < b ? a : b; }
inline unsigned max(unsigned a, unsigned b) { return a > b ? a : b; }
// Float min/max return the other operand when one is NaN, as fminf / fmaxf do (and, like the
// C library's, the first operand on a tie and the second when both are NaN), as selects the
// compiler can inline and vectorise.
inline float min(float a, float b) { return (a > b || a != a) ? b : a; }
inline float max(float a, float b) { return (a < b || a != a) ? b : a; }
