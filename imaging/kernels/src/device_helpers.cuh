// Device helpers shared by every kernel family: launch shapes, exact float rules and the
// element loops of the one- and two-per-thread shapes. Written once, used everywhere.
#pragma once

#include <cstring>

#include "gpu/runtime.hpp"

namespace kernels {

// Before a loop over a window's taps: the CPU unrolls it, so that the loop over a row's
// pixels around it vectorises.
#if defined(GPU_ON_CPU)
#define KERNEL_UNROLL_TAPS _Pragma("GCC unroll 64")
#else
#define KERNEL_UNROLL_TAPS
#endif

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

// IEEE minNum / maxNum: when one operand is NaN the other is returned. On the CPU a select
// that gives what the C library's fminf / fmaxf give (the first operand on a tie, the second
// when both are NaN) and that the compiler inlines and vectorises.
#if defined(GPU_ON_CPU)
__device__ inline float minNum(float a, float b) { return (a > b || a != a) ? b : a; }
__device__ inline float maxNum(float a, float b) { return (a < b || a != a) ? b : a; }
#else
__device__ inline float minNum(float a, float b) { return fminf(a, b); }
__device__ inline float maxNum(float a, float b) { return fmaxf(a, b); }
#endif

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

// Nearest integer, halves away from zero. On the CPU the same result as roundf without the
// library call: below 2^23 the fraction is exact, above it every float is an integer.
#if defined(GPU_ON_CPU)
__device__ inline float roundHalfAway(float x) {
  const float ax = __builtin_fabsf(x);
  if (!(ax < 8388608.0f)) return x;  // an integer already, infinite or NaN
  float r = static_cast<float>(static_cast<int>(ax));
  if (ax - r >= 0.5f) r = r + 1.0f;
  return __builtin_copysignf(r, x);
}
#else
__device__ inline float roundHalfAway(float x) { return roundf(x); }
#endif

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

// Two elements per thread, updating `acc` in place from two read-only inputs:
// acc = op(a, b, acc). `acc` is read with plain loads because this kernel writes it.
template <class T, class U, class Op>
__device__ inline void updatePairs(const T* a, const T* b, U* acc, unsigned n, Op op) {
  const unsigned i = globalIndex();
  if (i < n / 2) {
    const auto x = loadPair(a, i);
    const auto y = loadPair(b, i);
    const auto z = reinterpret_cast<const typename PairOf<U>::type*>(acc)[i];
    storePair(acc, i, op(x.x, y.x, z.x), op(x.y, y.y, z.y));
  }
  if (i == 0 && (n & 1u) != 0) acc[n - 1] = op(__ldg(a + n - 1), __ldg(b + n - 1), acc[n - 1]);
}

// ---- Neighbourhood kernels: a block's tile plus halo in dynamic shared memory ----

// Side of the square blocks of the tiled filters.
constexpr unsigned kTileSide = 16;
inline dim3 tileBlock() { return dim3(kTileSide, kTileSide); }

// How far a window reaches beyond the pixel it belongs to, in pixels on each side.
struct Halo {
  int left, top, right, bottom;
};

// Tile of a block of `block` threads with halo `h`, and its size in bytes for `T` elements.
__host__ __device__ constexpr unsigned tileWidth(unsigned blockX, Halo h) {
  return blockX + static_cast<unsigned>(h.left + h.right);
}
__host__ __device__ constexpr unsigned tileHeight(unsigned blockY, Halo h) {
  return blockY + static_cast<unsigned>(h.top + h.bottom);
}
template <class T>
constexpr unsigned tileBytes(unsigned blockX, unsigned blockY, Halo h) {
  return tileWidth(blockX, h) * tileHeight(blockY, h) * static_cast<unsigned>(sizeof(T));
}

// Border rules for positions outside the image: replicate the nearest edge pixel, or a
// constant.
struct Replicate {
  template <class T>
  __device__ T operator()(const T* in, int x, int y, unsigned width, unsigned height, unsigned pitch) const {
    const int cx = x < 0 ? 0 : (x >= static_cast<int>(width) ? static_cast<int>(width) - 1 : x);
    const int cy = y < 0 ? 0 : (y >= static_cast<int>(height) ? static_cast<int>(height) - 1 : y);
    return __ldg(in + static_cast<size_t>(cy) * pitch + static_cast<unsigned>(cx));
  }
};
template <class T>
struct PadWith {
  T value;
  __device__ T operator()(const T* in, int x, int y, unsigned width, unsigned height, unsigned pitch) const {
    if (x < 0 || y < 0 || x >= static_cast<int>(width) || y >= static_cast<int>(height)) return value;
    return __ldg(in + static_cast<size_t>(y) * pitch + static_cast<unsigned>(x));
  }
};

__device__ inline unsigned threadRank() { return threadIdx.y * blockDim.x + threadIdx.x; }

#if defined(GPU_ON_CPU)
// The CPU loads the whole tile of the block (the block's pixels plus `h`) row by row: the
// part of a row inside the image is copied (every border rule reads the image there), the
// rest goes through the border rule.
template <class T, class Border>
inline void loadTile(T* tile, const T* in, unsigned width, unsigned height, unsigned pitch, Halo h,
                     Border border) {
  const unsigned tw = tileWidth(blockDim.x, h), th = tileHeight(blockDim.y, h);
  const int x0 = static_cast<int>(blockIdx.x * blockDim.x) - h.left;
  const int y0 = static_cast<int>(blockIdx.y * blockDim.y) - h.top;
  // Columns [inFirst, inEnd) of the tile lie inside the image.
  const int w = static_cast<int>(width), tws = static_cast<int>(tw);
  const int inFirst = x0 < 0 ? (-x0 < tws ? -x0 : tws) : 0;
  const int inEnd = w - x0 < tws ? (w - x0 > inFirst ? w - x0 : inFirst) : tws;
  for (unsigned r = 0; r < th; ++r) {
    const int y = y0 + static_cast<int>(r);
    T* const row = tile + r * tw;
    if (y < 0 || y >= static_cast<int>(height)) {
      for (unsigned c = 0; c < tw; ++c) row[c] = border(in, x0 + static_cast<int>(c), y, width, height, pitch);
      continue;
    }
    for (int c = 0; c < inFirst; ++c) row[c] = border(in, x0 + c, y, width, height, pitch);
    const T* const line = in + static_cast<size_t>(y) * pitch;
    for (int c = inFirst; c < inEnd; ++c) row[c] = line[x0 + c];
    for (int c = inEnd; c < tws; ++c) row[c] = border(in, x0 + c, y, width, height, pitch);
  }
}
#else
// Every thread of the block, those outside the image included, copies its share of the
// tile (the block's pixels plus `h`) into `tile`, then waits at the block barrier.
template <class T, class Border>
__device__ inline void loadTile(T* tile, const T* in, unsigned width, unsigned height, unsigned pitch, Halo h,
                                Border border) {
  const unsigned tw = tileWidth(blockDim.x, h), th = tileHeight(blockDim.y, h);
  const int x0 = static_cast<int>(blockIdx.x * blockDim.x) - h.left;
  const int y0 = static_cast<int>(blockIdx.y * blockDim.y) - h.top;
  for (unsigned k = threadRank(); k < tw * th; k += blockDim.x * blockDim.y)
    tile[k] = border(in, x0 + static_cast<int>(k % tw), y0 + static_cast<int>(k / tw), width, height, pitch);
  __syncthreads();
}
#endif

// A window view of a tile: at(dx, dy) is the value dx columns right and dy rows below the
// pixel the window belongs to; minOf and maxOf are the filters' minNum and maxNum.
template <class T>
struct TileWindow {
  const T* tile;
  unsigned tileWidth;
  int cx, cy;
  __device__ T at(int dx, int dy) const {
    return tile[static_cast<unsigned>(cy + dy) * tileWidth + static_cast<unsigned>(cx + dx)];
  }
  __device__ static float minOf(float a, float b) { return minNum(a, b); }
  __device__ static float maxOf(float a, float b) { return maxNum(a, b); }
};

#if defined(GPU_ON_CPU)
// The CPU's window: at(dx, dy) reads `pixel` dx columns right and dy rows below, in an image
// or a tile of `pitch` elements per row.
// `NanFree`: no value the window reads is NaN (nor any value computed from them by minOf and
// maxOf), so minNum and maxNum are the plain comparisons, which vectorise as one instruction:
// the same results, NaN aside.
template <class T, bool NanFree = false>
struct PixelWindow {
  const T* pixel;
  ptrdiff_t pitch;
  T at(int dx, int dy) const { return pixel[dy * pitch + dx]; }
  static float minOf(float a, float b) { return NanFree ? (b < a ? b : a) : minNum(a, b); }
  static float maxOf(float a, float b) { return NanFree ? (b > a ? b : a) : maxNum(a, b); }
};

// Whether any of `rows` x `columns` floats from `p` (`pitch` per row) is NaN; integers never are.
template <class T>
inline bool anyNaN(const T*, ptrdiff_t, unsigned, unsigned) {
  return false;
}
inline bool anyNaN(const float* p, ptrdiff_t pitch, unsigned rows, unsigned columns) {
  unsigned found = 0;
  for (unsigned r = 0; r < rows; ++r, p += pitch)
    for (unsigned c = 0; c < columns; ++c) found |= p[c] != p[c] ? 1u : 0u;
  return found != 0;
}

// Binary masks on the CPU. A byte tile holds kByteTile bytes and kByteSlack more that the
// windows of its last row's unused columns may read (zero).
constexpr unsigned kByteTile = 4096, kByteSlack = 256;
struct ByteTile {
  unsigned char bytes[kByteTile + kByteSlack];
};

// When every one of `rows` x `columns` values from `p` (`pitch` per row) is 0 or 1, copies
// them to `tile` (`columns` per row, zero after them) and returns true. Sums of a small window
// of such values fit a byte, and byte lanes hold four times as many pixels.
inline bool copyZeroOne(const unsigned* p, ptrdiff_t pitch, unsigned rows, unsigned columns, ByteTile& tile) {
  if (rows * columns > kByteTile || columns > kByteSlack / 4) return false;
  unsigned over = 0;
  const unsigned* line = p;
  for (unsigned r = 0; r < rows; ++r, line += pitch)
    for (unsigned c = 0; c < columns; ++c) over |= line[c] > 1u ? 1u : 0u;
  if (over != 0) return false;
  unsigned char* to = tile.bytes;
  line = p;
  for (unsigned r = 0; r < rows; ++r, line += pitch, to += columns)
    for (unsigned c = 0; c < columns; ++c) to[c] = static_cast<unsigned char>(line[c]);
  std::memset(to, 0, kByteSlack);
  return true;
}

// filter(window) at each of `count` consecutive positions from `src` (rows of `pitch` bytes),
// as bytes into `dst`: one long loop over whole rows, the columns a caller does not use
// included (their windows read the next row or the slack).
template <class Filter>
inline void filterBytes(const unsigned char* src, ptrdiff_t pitch, unsigned count, unsigned char* dst,
                        Filter filter) {
  for (unsigned k = 0; k < count; ++k)
    dst[k] = static_cast<unsigned char>(filter(PixelWindow<unsigned char>{src + k, pitch}));
}

// Writes `rows` x `columns` bytes from `src` (`pitch` per row) as the block's output pixels.
template <class U>
inline void storeBytes(const unsigned char* src, ptrdiff_t pitch, unsigned rows, unsigned columns, U* out,
                       unsigned outPitch) {
  const unsigned bx = blockIdx.x * blockDim.x, by = blockIdx.y * blockDim.y;
  for (unsigned r = 0; r < rows; ++r, src += pitch) {
    U* const target = out + static_cast<size_t>(by + r) * outPitch + bx;
    for (unsigned c = 0; c < columns; ++c) target[c] = src[c];
  }
}

// Writes filter(window) for the block's pixels inside the image, row by row, the windows
// taken from `src` (`pitch` elements per row) at the position of the block's first pixel.
template <bool NanFree = false, class T, class U, class Filter>
inline void filterRows(const T* src, ptrdiff_t pitch, U* out, unsigned width, unsigned height,
                       unsigned outPitch, Filter filter) {
  const unsigned bx = blockIdx.x * blockDim.x, by = blockIdx.y * blockDim.y;
  if (bx >= width || by >= height) return;
  const unsigned columns = width - bx < blockDim.x ? width - bx : blockDim.x;
  const unsigned rows = height - by < blockDim.y ? height - by : blockDim.y;
  // Results go to a local row first: the compiler then knows they do not overlap the source.
  constexpr unsigned kChunk = 64;
  U results[kChunk];
  for (unsigned r = 0; r < rows; ++r) {
    const T* const line = src + static_cast<ptrdiff_t>(r) * pitch;
    U* const target = out + static_cast<size_t>(by + r) * outPitch + bx;
    for (unsigned c0 = 0; c0 < columns; c0 += kChunk) {
      const unsigned n = columns - c0 < kChunk ? columns - c0 : kChunk;
      for (unsigned c = 0; c < n; ++c) results[c] = filter(PixelWindow<T, NanFree>{line + c0 + c, pitch});
      for (unsigned c = 0; c < n; ++c) target[c0 + c] = results[c];
    }
  }
}

// The tiled shape on the CPU, one call per block: a block whose tile lies inside the image
// reads its windows straight from the image (the tile would hold the same values); a block
// at the border builds the tile through the border rule first. A tile without NaN takes
// the plain comparisons for minNum and maxNum; with `ZeroOneBytes` (a filter of unsigned
// values whose arithmetic fits a byte when they are 0 and 1), a tile of 0 and 1 is read as
// bytes.
template <bool ZeroOneBytes = false, class T, class U, class Border, class Filter>
inline void filterTile(const T* in, U* out, unsigned width, unsigned height, unsigned inPitch,
                       unsigned outPitch, Halo h, Border border, Filter filter) {
  const int x0 = static_cast<int>(blockIdx.x * blockDim.x) - h.left;
  const int y0 = static_cast<int>(blockIdx.y * blockDim.y) - h.top;
  const unsigned tw = tileWidth(blockDim.x, h), th = tileHeight(blockDim.y, h);
  const T* origin;  // the tile's first element, in the image or in shared memory
  ptrdiff_t pitch;
  if (x0 >= 0 && y0 >= 0 && static_cast<unsigned>(x0) + tw <= width && static_cast<unsigned>(y0) + th <= height) {
    origin = in + static_cast<size_t>(y0) * inPitch + static_cast<unsigned>(x0);
    pitch = inPitch;
  } else {
    GPU_DYNAMIC_SHARED(T, tile);
    loadTile(tile, in, width, height, inPitch, h, border);
    origin = tile;
    pitch = tw;
  }
  if constexpr (ZeroOneBytes) {
    ByteTile tile;
    if (copyZeroOne(origin, pitch, th, tw, tile)) {
      const unsigned bx = blockIdx.x * blockDim.x, by = blockIdx.y * blockDim.y;
      const unsigned rows = height - by < blockDim.y ? height - by : blockDim.y;
      const unsigned columns = width - bx < blockDim.x ? width - bx : blockDim.x;
      unsigned char results[kByteTile];
      filterBytes(tile.bytes + h.top * tw + h.left, tw, rows * tw, results, filter);
      storeBytes(results, tw, rows, columns, out, outPitch);
      return;
    }
  }
  const T* const first = origin + h.top * pitch + h.left;
  if (anyNaN(origin, pitch, th, tw))
    filterRows<false>(first, pitch, out, width, height, outPitch, filter);
  else
    filterRows<true>(first, pitch, out, width, height, outPitch, filter);
}
#else
// The tiled shape on a 2-D grid: loads the tile, then each thread inside the image writes
// filter(window) to its output pixel. (`ZeroOneBytes` concerns the CPU alone.)
template <bool ZeroOneBytes = false, class T, class U, class Border, class Filter>
__device__ inline void filterTile(const T* in, U* out, unsigned width, unsigned height, unsigned inPitch,
                                  unsigned outPitch, Halo h, Border border, Filter filter) {
  GPU_DYNAMIC_SHARED(T, tile);
  loadTile(tile, in, width, height, inPitch, h, border);
  const unsigned x = blockIdx.x * blockDim.x + threadIdx.x;
  const unsigned y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= width || y >= height) return;
  const TileWindow<T> window{tile, tileWidth(blockDim.x, h), static_cast<int>(threadIdx.x) + h.left,
                             static_cast<int>(threadIdx.y) + h.top};
  out[static_cast<size_t>(y) * outPitch + x] = filter(window);
}
#endif

// ---- Warp and block reductions and scans (every lane of every warp takes part) ----

constexpr unsigned kFullWarp = 0xFFFFFFFFu;

__device__ inline unsigned laneId() { return threadRank() % 32u; }
__device__ inline unsigned warpId() { return threadRank() / 32u; }

// v = op(v, value 16, 8, 4, 2 and 1 lanes higher); a lane without a partner keeps its
// value. Lane 0 ends with the warp's result.
template <class T, class Op>
__device__ inline T warpReduce(T v, Op op) {
  const unsigned lane = laneId();
  for (unsigned offset = 16; offset > 0; offset /= 2) {
    const T other = __shfl_down_sync(kFullWarp, v, offset);
    if (lane + offset < 32u) v = op(v, other);
  }
  return v;
}

// Reduces one value per thread over the block: each warp by shuffles, then the first warp
// over the 32 warp results (`blockStart` for lanes beyond the number of warps). The result
// is valid in thread 0. Called once per kernel (its shared array is not reset).
template <class T, class Op>
__device__ inline T blockReduce(T v, Op op, T blockStart) {
  __shared__ T warpResults[32];
  const unsigned lane = laneId(), warp = warpId();
  const unsigned warps = (blockDim.x * blockDim.y + 31u) / 32u;
  v = warpReduce(v, op);
  if (lane == 0) warpResults[warp] = v;
  __syncthreads();
  if (warp == 0) {
    v = lane < warps ? warpResults[lane] : blockStart;
    v = warpReduce(v, op);
  }
  return v;
}

#if defined(GPU_ON_CPU)
// The CPU's block reduction: the values v[0 .. threads) of the block's threads (a multiple
// of 32) combined along the tree the shuffles of blockReduce take, so that float results are
// the same bit for bit. Returns thread 0's result; v is overwritten.
template <class T, class Op>
inline T warpTree(T* v, Op op) {
  for (unsigned offset = 16; offset > 0; offset /= 2)
    for (unsigned lane = 0; lane + offset < 32u; ++lane) v[lane] = op(v[lane], v[lane + offset]);
  return v[0];
}
template <class T, class Op>
inline T reduceThreadValues(T* v, unsigned threads, Op op, T blockStart) {
  T warpResults[32];
  const unsigned warps = (threads + 31u) / 32u;
  for (unsigned w = 0; w < 32u; ++w) warpResults[w] = w < warps ? warpTree(v + 32u * w, op) : blockStart;
  return warpTree(warpResults, op);
}
#endif

// Inclusive prefix sum over a warp: add the value 1, 2, 4, 8 and 16 lanes lower.
template <class T>
__device__ inline T warpInclusiveScan(T v) {
  const unsigned lane = laneId();
  for (unsigned offset = 1; offset < 32u; offset *= 2) {
    const T lower = __shfl_up_sync(kFullWarp, v, offset);
    if (lane >= offset) v = v + lower;
  }
  return v;
}

// Inclusive prefix sum over the block: each warp scans its values, the first warp scans the
// warp totals through a 32-entry shared array, and each warp adds the totals before it.
// Ends with a block barrier, so it may be called again at once.
template <class T>
__device__ inline T blockPrefixSum(T v) {
  __shared__ T warpTotals[32];
  const unsigned lane = laneId(), warp = warpId();
  const unsigned warps = (blockDim.x * blockDim.y + 31u) / 32u;
  v = warpInclusiveScan(v);
  if (lane == 31u) warpTotals[warp] = v;
  __syncthreads();
  if (warp == 0) {
    T total = lane < warps ? warpTotals[lane] : T(0);
    total = warpInclusiveScan(total);
    if (lane < warps) warpTotals[lane] = total;
  }
  __syncthreads();
  if (warp > 0) v = v + warpTotals[warp - 1];
  __syncthreads();
  return v;
}

} // namespace kernels
