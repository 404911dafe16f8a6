// Binary and grey-scale morphology. One template over structuring element, operation and
// stage count (erode or dilate in one stage; open and close in two stages of one launch);
// each exported launcher is one line of the table at the end.
#include <math.h>

#include <cstring>

#include "device_helpers.cuh"
#include "kernels/cu_spatial_morph.h"

using namespace kernels;

namespace {

// A structuring element: the bounding box of its positions, a membership test and its
// number of cells.
template <int X0, int X1, int Y0, int Y1, unsigned Cells>
struct Element {
  static constexpr int x0 = X0, x1 = X1, y0 = Y0, y1 = Y1;
  static constexpr unsigned cells = Cells;
  // Reaches as far left as right and as far up as down (every member's test is symmetric).
  static constexpr bool centred = X0 == -X1 && Y0 == -Y1;
  // The reach of one stage's window; two stages reach twice as far.
  static constexpr Halo halo{-X0, -Y0, X1, Y1};
  static constexpr Halo twoStageHalo{-2 * X0, -2 * Y0, 2 * X1, 2 * Y1};
  __device__ static constexpr bool has(int, int) { return true; }
};
struct Rect3x3 : Element<-1, 1, -1, 1, 9> {};
struct Rect2x2 : Element<0, 1, 0, 1, 4> {};
struct Rect4x4 : Element<-1, 2, -1, 2, 16> {};
struct Rect2x5 : Element<-2, 2, 0, 1, 10> {};  // five columns, two rows
struct Cross3x3 : Element<-1, 1, -1, 1, 5> {
  __device__ static constexpr bool has(int dx, int dy) {
    return (dx < 0 ? -dx : dx) + (dy < 0 ? -dy : dy) <= 1;
  }
};
struct Ball5x5 : Element<-2, 2, -2, 2, 13> {  // the diamond of radius 2
  __device__ static constexpr bool has(int dx, int dy) {
    return (dx < 0 ? -dx : dx) + (dy < 0 ? -dy : dy) <= 2;
  }
};

// Folds f over the element's positions of the window, row by row, starting from the first
// position's value (each operation's start value, 0 for the sums and NaN for minNum and
// maxNum, gives that value at the first step).
template <class SE, class Window, class F>
__device__ inline auto foldElement(const Window& w, F f) {
  decltype(w.at(0, 0)) acc{};
  bool first = true;
  KERNEL_UNROLL_TAPS
  for (int dy = SE::y0; dy <= SE::y1; ++dy)
    KERNEL_UNROLL_TAPS
    for (int dx = SE::x0; dx <= SE::x1; ++dx)
      if (SE::has(dx, dy)) {
        acc = first ? w.at(dx, dy) : f(acc, w.at(dx, dy));
        first = false;
      }
  return acc;
}

// The operations: the value read outside the image and the result at one window. Binary
// operations compare the sum of the window with the element's cell count, so inputs must
// be 0 or 1. Grey ones take minNum or maxNum over the element.
struct BinErode {
  using Value = unsigned;
  static constexpr bool binary = true;  // sums of 0 and 1 over the element fit a byte
  __host__ __device__ static constexpr Value pad() { return 1u; }
  template <class SE, class Window>
  __device__ static Value apply(const Window& w) {
    return foldElement<SE>(w, [](auto a, auto b) { return static_cast<decltype(a)>(a + b); }) == SE::cells ? 1u : 0u;
  }
};
struct BinDilate {
  using Value = unsigned;
  static constexpr bool binary = true;
  __host__ __device__ static constexpr Value pad() { return 0u; }
  template <class SE, class Window>
  __device__ static Value apply(const Window& w) {
    return foldElement<SE>(w, [](auto a, auto b) { return static_cast<decltype(a)>(a + b); }) != 0u ? 1u : 0u;
  }
};
struct GsErode {
  using Value = float;
  static constexpr bool binary = false;
  __device__ static Value pad() { return INFINITY; }
  template <class SE, class Window>
  __device__ static Value apply(const Window& w) {
    return foldElement<SE>(w, [](float a, float b) { return Window::minOf(a, b); });
  }
};
struct GsDilate {
  using Value = float;
  static constexpr bool binary = false;
  __device__ static Value pad() { return -INFINITY; }
  template <class SE, class Window>
  __device__ static Value apply(const Window& w) {
    return foldElement<SE>(w, [](float a, float b) { return Window::maxOf(a, b); });
  }
};

// One stage on a tile padded with the operation's outside value.
template <class SE, class Op>
__device__ inline void morph(const typename Op::Value* in, typename Op::Value* out, unsigned width,
                             unsigned height, unsigned pitch) {
  using Value = typename Op::Value;
  filterTile<Op::binary>(in, out, width, height, pitch, pitch, SE::halo, PadWith<Value>{Op::pad()},
                         [](const auto& w) { return Op::template apply<SE>(w); });
}

// Two stages: the first is computed into a second tile for every position the second stage
// reads, positions beyond the image included. With a centred element those are used as
// computed from the padded input. With an element that reaches only right and down they
// hold the second stage's own outside value instead, as when the two stages run as separate
// launches: kept as computed, they would carry the outside value into the image (an open of
// an all-zero mask with 2x2Rect would set its last column and row).
#if defined(GPU_ON_CPU)
// Positions of the second tile that stand for image positions outside the image hold the
// second stage's outside value. `mid` has `pitch` elements per row, midWidth x midHeight used.
template <class Second, class S>
inline void padOutside(S* mid, ptrdiff_t pitch, unsigned midWidth, unsigned midHeight, int midX0, int midY0,
                       unsigned width, unsigned height) {
  const S pad = static_cast<S>(Second::pad());
  // Columns [inFirst, inEnd) stand for image columns.
  const int columns = static_cast<int>(midWidth), w = static_cast<int>(width);
  const int inFirst = midX0 < 0 ? (-midX0 < columns ? -midX0 : columns) : 0;
  const int inEnd = w - midX0 < columns ? (w - midX0 > inFirst ? w - midX0 : inFirst) : columns;
  for (unsigned my = 0; my < midHeight; ++my) {
    const int py = midY0 + static_cast<int>(my);
    S* const row = mid + my * pitch;
    if (py < 0 || py >= static_cast<int>(height)) {
      for (int mx = 0; mx < columns; ++mx) row[mx] = pad;
      continue;
    }
    for (int mx = 0; mx < inFirst; ++mx) row[mx] = pad;
    for (int mx = inEnd; mx < columns; ++mx) row[mx] = pad;
  }
}

// The CPU runs the two stages of a block as two loops: the first stage from the input tile
// (read straight from the image when it lies inside it) into the second tile, then the
// second stage from that tile. A tile of 0 and 1 (every binary mask) runs on bytes, each
// stage one long loop over whole tile rows.
template <class SE, class First, class Second>
inline void morph(const typename First::Value* in, typename First::Value* out, unsigned width, unsigned height,
                  unsigned pitch) {
  using Value = typename First::Value;
  constexpr Halo inner = SE::halo, outer = SE::twoStageHalo;
  const unsigned bx = blockIdx.x * blockDim.x, by = blockIdx.y * blockDim.y;
  if (bx >= width || by >= height) return;
  GPU_DYNAMIC_SHARED(Value, tile);
  const unsigned outerWidth = tileWidth(blockDim.x, outer), outerHeight = tileHeight(blockDim.y, outer);
  const int outerX0 = static_cast<int>(bx) - outer.left, outerY0 = static_cast<int>(by) - outer.top;
  const Value* source = tile;
  ptrdiff_t sourcePitch = outerWidth;
  if (outerX0 >= 0 && outerY0 >= 0 && static_cast<unsigned>(outerX0) + outerWidth <= width &&
      static_cast<unsigned>(outerY0) + outerHeight <= height) {
    source = in + static_cast<size_t>(outerY0) * pitch + static_cast<unsigned>(outerX0);
    sourcePitch = pitch;
  } else {
    loadTile(tile, in, width, height, pitch, outer, PadWith<Value>{First::pad()});
  }
  const unsigned midWidth = tileWidth(blockDim.x, inner), midHeight = tileHeight(blockDim.y, inner);
  const int midX0 = static_cast<int>(bx) - inner.left, midY0 = static_cast<int>(by) - inner.top;
  if constexpr (First::binary && Second::binary) {
    ByteTile input;
    if (copyZeroOne(source, sourcePitch, outerHeight, outerWidth, input)) {
      // The second tile keeps the input's row length, so both stages run over whole rows.
      ByteTile mid;
      filterBytes(input.bytes + inner.top * outerWidth + inner.left, outerWidth, midHeight * outerWidth, mid.bytes,
                  [](const auto& w) { return First::template apply<SE>(w); });
      std::memset(mid.bytes + midHeight * outerWidth, 0, kByteSlack);
      if constexpr (!SE::centred)
        padOutside<Second>(mid.bytes, outerWidth, midWidth, midHeight, midX0, midY0, width, height);
      const unsigned rows = height - by < blockDim.y ? height - by : blockDim.y;
      const unsigned columns = width - bx < blockDim.x ? width - bx : blockDim.x;
      unsigned char results[kByteTile];
      filterBytes(mid.bytes + inner.top * outerWidth + inner.left, outerWidth, rows * outerWidth, results,
                  [](const auto& w) { return Second::template apply<SE>(w); });
      storeBytes(results, outerWidth, rows, columns, out, pitch);
      return;
    }
  }
  Value* const mid = tile + outerWidth * outerHeight;
  for (unsigned my = 0; my < midHeight; ++my) {
    const Value* const line = source + static_cast<ptrdiff_t>(my + inner.top) * sourcePitch + inner.left;
    Value* const row = mid + my * midWidth;
    for (unsigned mx = 0; mx < midWidth; ++mx)
      row[mx] = First::template apply<SE>(PixelWindow<Value>{line + mx, sourcePitch});
  }
  if constexpr (!SE::centred)
    padOutside<Second>(mid, midWidth, midWidth, midHeight, midX0, midY0, width, height);
  filterRows(mid + inner.top * midWidth + inner.left, midWidth, out, width, height, pitch,
             [](const auto& w) { return Second::template apply<SE>(w); });
}
#else
template <class SE, class First, class Second>
__device__ inline void morph(const typename First::Value* in, typename First::Value* out, unsigned width,
                             unsigned height, unsigned pitch) {
  using Value = typename First::Value;
  GPU_DYNAMIC_SHARED(Value, tile);
  constexpr Halo inner = SE::halo, outer = SE::twoStageHalo;
  loadTile(tile, in, width, height, pitch, outer, PadWith<Value>{First::pad()});
  const unsigned outerWidth = tileWidth(blockDim.x, outer);
  Value* const mid = tile + outerWidth * tileHeight(blockDim.y, outer);
  const unsigned midWidth = tileWidth(blockDim.x, inner), midHeight = tileHeight(blockDim.y, inner);
  const int midX0 = static_cast<int>(blockIdx.x * blockDim.x) - inner.left;
  const int midY0 = static_cast<int>(blockIdx.y * blockDim.y) - inner.top;
  for (unsigned k = threadRank(); k < midWidth * midHeight; k += blockDim.x * blockDim.y) {
    const int mx = static_cast<int>(k % midWidth), my = static_cast<int>(k / midWidth);
    const int px = midX0 + mx, py = midY0 + my; // the image position it stands for
    const bool inside = px >= 0 && py >= 0 && px < static_cast<int>(width) && py < static_cast<int>(height);
    const TileWindow<Value> w{tile, outerWidth, mx + inner.left, my + inner.top};
    mid[k] = inside || SE::centred ? First::template apply<SE>(w) : Second::pad();
  }
  __syncthreads();
  const unsigned x = blockIdx.x * blockDim.x + threadIdx.x;
  const unsigned y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= width || y >= height) return;
  const TileWindow<Value> w{mid, midWidth, static_cast<int>(threadIdx.x) + inner.left,
                            static_cast<int>(threadIdx.y) + inner.top};
  out[static_cast<size_t>(y) * pitch + x] = Second::template apply<SE>(w);
}
#endif

// Launch geometry: blocks of 32 x 16 for one stage, 16 x 16 for two; shared memory for the
// input tile and, with two stages, the intermediate tile.
template <class SE, class... Stages>
struct MorphShape {
  static constexpr bool twoStages = sizeof...(Stages) == 2;
  static constexpr unsigned blockX = twoStages ? 16 : 32, blockY = 16;
  static constexpr unsigned sharedBytes = twoStages ? tileBytes<unsigned>(blockX, blockY, SE::twoStageHalo) +
                                                          tileBytes<unsigned>(blockX, blockY, SE::halo)
                                                    : tileBytes<unsigned>(blockX, blockY, SE::halo);
  static dim3 block() { return dim3(blockX, blockY); }
};

}  // namespace

// MORPH(value type, launcher, kernel, element, shared bytes, stage operations...)
#define MORPH(Value, launcher, kernel, SE, bytes, ...)                                                      \
  __global__ void kernel(const Value* in, Value* out, unsigned width, unsigned height, unsigned pitch) {    \
    morph<SE, __VA_ARGS__>(in, out, width, height, pitch);                                                  \
  }                                                                                                         \
  GPU_KERNEL_TRAITS(GPU_PHASES, kernel);                                                                    \
  int launcher(const Value* in, Value* out, unsigned width, unsigned height, unsigned pitch,                \
               cudaStream_t stream) {                                                                       \
    using Shape = MorphShape<SE, __VA_ARGS__>;                                                              \
    static_assert(Shape::sharedBytes == (bytes), #launcher ": input and intermediate tiles");               \
    return GPU_LAUNCH(gridFor2D(width, height, Shape::block()), Shape::block(), Shape::sharedBytes, stream, \
                      kernel)(in, out, width, height, pitch);                                               \
  }

MORPH(unsigned, cuBinErode3x3Rect, krn_binErode3x3Rect, Rect3x3, 2448, BinErode)
MORPH(unsigned, cuBinDilate3x3Rect, krn_binDilate3x3Rect, Rect3x3, 2448, BinDilate)
MORPH(unsigned, cuBinOpen3x3Rect, krn_binOpen3x3Rect, Rect3x3, 2896, BinErode, BinDilate)
MORPH(unsigned, cuBinClose3x3Rect, krn_binClose3x3Rect, Rect3x3, 2896, BinDilate, BinErode)
MORPH(unsigned, cuBinErode3x3Cross, krn_binErode3x3Cross, Cross3x3, 2448, BinErode)
MORPH(unsigned, cuBinDilate3x3Cross, krn_binDilate3x3Cross, Cross3x3, 2448, BinDilate)
MORPH(unsigned, cuBinOpen3x3Cross, krn_binOpen3x3Cross, Cross3x3, 2896, BinErode, BinDilate)
MORPH(unsigned, cuBinClose3x3Cross, krn_binClose3x3Cross, Cross3x3, 2896, BinDilate, BinErode)
MORPH(unsigned, cuBinErode2x2Rect, krn_binErode2x2Rect, Rect2x2, 2244, BinErode)
MORPH(unsigned, cuBinDilate2x2Rect, krn_binDilate2x2Rect, Rect2x2, 2244, BinDilate)
MORPH(unsigned, cuBinOpen2x2Rect, krn_binOpen2x2Rect, Rect2x2, 2452, BinErode, BinDilate)
MORPH(unsigned, cuBinClose2x2Rect, krn_binClose2x2Rect, Rect2x2, 2452, BinDilate, BinErode)
MORPH(unsigned, cuBinErode4x4Rect, krn_binErode4x4Rect, Rect4x4, 2660, BinErode)
MORPH(unsigned, cuBinDilate4x4Rect, krn_binDilate4x4Rect, Rect4x4, 2660, BinDilate)
MORPH(unsigned, cuBinOpen4x4Rect, krn_binOpen4x4Rect, Rect4x4, 3380, BinErode, BinDilate)
MORPH(unsigned, cuBinClose4x4Rect, krn_binClose4x4Rect, Rect4x4, 3380, BinDilate, BinErode)
MORPH(unsigned, cuBinErode2x5Rect, krn_binErode2x5Rect, Rect2x5, 2448, BinErode)
MORPH(unsigned, cuBinDilate2x5Rect, krn_binDilate2x5Rect, Rect2x5, 2448, BinDilate)
MORPH(unsigned, cuBinOpen2x5Rect, krn_binOpen2x5Rect, Rect2x5, 3088, BinErode, BinDilate)
MORPH(unsigned, cuBinClose2x5Rect, krn_binClose2x5Rect, Rect2x5, 3088, BinDilate, BinErode)
MORPH(unsigned, cuBinErode5x5Ball, krn_binErode5x5Ball, Ball5x5, 2880, BinErode)
MORPH(unsigned, cuBinDilate5x5Ball, krn_binDilate5x5Ball, Ball5x5, 2880, BinDilate)
MORPH(unsigned, cuBinOpen5x5Ball, krn_binOpen5x5Ball, Ball5x5, 3904, BinErode, BinDilate)
MORPH(unsigned, cuBinClose5x5Ball, krn_binClose5x5Ball, Ball5x5, 3904, BinDilate, BinErode)
MORPH(float, cuGsErode4x4Rect, krn_gsErode4x4Rect, Rect4x4, 2660, GsErode)
MORPH(float, cuGsDilate4x4Rect, krn_gsDilate4x4Rect, Rect4x4, 2660, GsDilate)
MORPH(float, cuGsErode3x3Cross, krn_gsErode3x3Cross, Cross3x3, 2448, GsErode)
MORPH(float, cuGsDilate3x3Cross, krn_gsDilate3x3Cross, Cross3x3, 2448, GsDilate)
MORPH(float, cuGsErode5x5Ball, krn_gsErode5x5Ball, Ball5x5, 2880, GsErode)
MORPH(float, cuGsDilate5x5Ball, krn_gsDilate5x5Ball, Ball5x5, 2880, GsDilate)
