// Composition of the augmented image: each displayed pixel samples the visible luma through
// the result-to-visible matrix and the IR maps through the registration polynomials, then
// blends the map colours over the grey value. 16 x 16 blocks over the displayed area.
#include "image_helpers.cuh"
#include "kernels/cu_compose_linear.h"

using namespace kernels;

namespace {

struct Rgb {
  unsigned r, g, b;
};

// The visible frame as the kernels read it.
struct VisView {
  const unsigned char* frame;
  unsigned width, height, pitch;
  __device__ float luma(int x, int y) const {
    return static_cast<float>(
        __ldg(frame + (static_cast<unsigned>(y) * pitch + static_cast<unsigned>(x)) * 2 + 1));
  }
};

// Where a displayed pixel lands: its visible point (u, v) and grey value, and the map sample
// point with its integer part and fractions.
struct Sample {
  float u, v;
  unsigned grey;
  bool inside;  // the map sample point lies within the map
  unsigned ix, iy;
  float fx, fy;
};

__device__ __forceinline__ Sample samplePixel(const VisView& vis, unsigned mapWidth, unsigned mapHeight, const float* m,
                              const float* coeffs, unsigned x, unsigned y) {
  Sample s{};
  const float px = static_cast<float>(x), py = static_cast<float>(y);
  s.u = (__ldg(m) * px + __ldg(m + 1) * py) + __ldg(m + 2);
  s.v = (__ldg(m + 3) * px + __ldg(m + 4) * py) + __ldg(m + 5);
  const int iu = truncToInt(s.u), iv = truncToInt(s.v);
  if (iu >= 0 && iv >= 0 && iu < static_cast<int>(vis.width) - 2 && iv < static_cast<int>(vis.height) - 2) {
    const float fu = s.u - static_cast<float>(iu), fv = s.v - static_cast<float>(iv);
    s.grey = saturateToU8(bilinear(vis.luma(iu, iv), vis.luma(iu + 1, iv), vis.luma(iu, iv + 1),
                                   vis.luma(iu + 1, iv + 1), fu, fv));
  }
  const float mx = poly2(coeffs, s.u, s.v) / 3.0f + 0.5f;
  const float my = poly2(coeffs + 6, s.u, s.v) / 3.0f + 0.5f;
  s.inside = mx >= 0.0f && mx < static_cast<float>(mapWidth) - 1.0f && my >= 0.0f &&
             my < static_cast<float>(mapHeight);
  if (s.inside) {
    s.ix = static_cast<unsigned>(mx);
    s.iy = static_cast<unsigned>(my);
    s.fx = mx - static_cast<float>(s.ix);
    s.fy = my - static_cast<float>(s.iy);
  }
  return s;
}

// One IR map; a read below the last row uses the last row.
struct MapView {
  const unsigned* map;
  unsigned height, pitch;
  __device__ unsigned at(unsigned x, unsigned y) const { return __ldg(map + min(y, height - 1) * pitch + x); }
  __device__ unsigned nearest(const Sample& s) const { return at(s.ix, s.iy); }
  __device__ float bilinearAt(const Sample& s) const {
    return bilinear(static_cast<float>(at(s.ix, s.iy)), static_cast<float>(at(s.ix + 1, s.iy)),
                    static_cast<float>(at(s.ix, s.iy + 1)), static_cast<float>(at(s.ix + 1, s.iy + 1)), s.fx,
                    s.fy);
  }
  // The detection class at the sample point: the level (2, 1 or 0) whose neighbours carry
  // the most bilinear weight, ties going to the higher level. Values above 2 vote for 2.
  __device__ unsigned detectionClass(const Sample& s) const {
    const unsigned levels[4] = {at(s.ix, s.iy), at(s.ix + 1, s.iy), at(s.ix, s.iy + 1),
                                at(s.ix + 1, s.iy + 1)};
    const float weights[4] = {(1.0f - s.fx) * (1.0f - s.fy), s.fx * (1.0f - s.fy), (1.0f - s.fx) * s.fy,
                              s.fx * s.fy};
    // Each level's weights added in neighbour order; adding +0 for a neighbour of another
    // level leaves a sum as it is, and keeps the loop free of indexed stores.
    float sum0 = 0.0f, sum1 = 0.0f, sum2 = 0.0f;
    for (int k = 0; k < 4; ++k) {
      const unsigned level = min(levels[k], 2u);
      sum0 = sum0 + (level == 0 ? weights[k] : 0.0f);
      sum1 = sum1 + (level == 1 ? weights[k] : 0.0f);
      sum2 = sum2 + (level == 2 ? weights[k] : 0.0f);
    }
    if (sum2 >= sum1 && sum2 >= sum0) return 2;
    if (sum1 >= sum2 && sum1 >= sum0) return 1;
    return 0;
  }
};

__device__ __forceinline__ void storeRgb(unsigned char* out, unsigned outPitch, unsigned x, unsigned y, Rgb c) {
  reinterpret_cast<uchar4*>(out)[y * outPitch + x] = make_uchar4(
      static_cast<unsigned char>(c.r), static_cast<unsigned char>(c.g), static_cast<unsigned char>(c.b), 255);
}

// c = ((255 - a) c + a layer) / 255 per channel, integer arithmetic.
__device__ __forceinline__ Rgb blend(Rgb c, unsigned a, Rgb layer) {
  return {((255 - a) * c.r + a * layer.r) / 255, ((255 - a) * c.g + a * layer.g) / 255,
          ((255 - a) * c.b + a * layer.b) / 255};
}

constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kYellow{255, 255, 0};
constexpr Rgb kMagenta{255, 0, 255};

// Paints one layer over c.
__device__ __forceinline__ Rgb paintLayer(Rgb c, const layer_desc& layer, const MapView& map, const Sample& s) {
  const bool blue = layer.kind == LAYER_BLUE_MARKS;
  if (!s.inside) {
    switch (layer.kind) {
      case LAYER_DETECTION_CLASSES:
      case LAYER_EMISSIONS_ALPHA:
      case LAYER_MAGENTA_MARKS:
        return blend(c, 255, kBlack);
      case LAYER_BLUE_MARKS:
        return blend(c, 255, Rgb{c.r, c.g, 255});
      default:
        return c;
    }
  }
  switch (layer.kind) {
    case LAYER_DETECTION_CLASSES: {
      const unsigned level = map.detectionClass(s);
      return level == 2 ? blend(c, 255, kRed) : level == 1 ? blend(c, 255, kYellow) : c;
    }
    case LAYER_EMISSIONS_ALPHA:
      return blend(c, saturateToU32(map.bilinearAt(s)) % 256, kRed);
    case LAYER_MAGENTA_MARKS:
    case LAYER_BLUE_MARKS:
      if (map.nearest(s) == 0) return c;
      return blend(c, 255, blue ? Rgb{c.r, c.g, 255} : Rgb{255, c.g, 255});
    default:
      return c;
  }
}

}  // namespace

__global__ void krn_composeAll(const unsigned char* vis, unsigned visWidth, unsigned visHeight,
                               unsigned visPitch, layers_array layers, unsigned mapWidth, unsigned mapHeight,
                               unsigned mapPitch, unsigned char* out, unsigned width, unsigned height,
                               unsigned outPitch, const float* matrix, const float* coeffs) {
  forEachPixel(width, height, [&](unsigned x, unsigned y) {
    const Sample s =
        samplePixel(VisView{vis, visWidth, visHeight, visPitch}, mapWidth, mapHeight, matrix, coeffs, x, y);
    Rgb c{s.grey, s.grey, s.grey};
    // A count beyond the five slots would read past the array: the slots end the loop.
    const unsigned count = min(layers.count, layers_array::kSlots);
    for (unsigned i = 0; i < count; ++i) {
      const layer_desc& layer = layers.layers[i];
      if (layer.enabled) c = paintLayer(c, layer, MapView{layer.map, mapHeight, mapPitch}, s);
    }
    storeRgb(out, outPitch, x, y, c);
  });
}
GPU_KERNEL_TRAITS(GPU_PHASES, krn_composeAll);

__global__ void krn_composeEmissions(const unsigned char* vis, unsigned visWidth, unsigned visHeight,
                                     unsigned visPitch, const unsigned* emissions, const unsigned* blueMask,
                                     unsigned mapWidth, unsigned mapHeight, unsigned mapPitch,
                                     unsigned char* out, unsigned width, unsigned height, unsigned outPitch,
                                     const float* matrix, const float* coeffs, bool blueMaskOn) {
  forEachPixel(width, height, [&](unsigned x, unsigned y) {
    const Sample s =
        samplePixel(VisView{vis, visWidth, visHeight, visPitch}, mapWidth, mapHeight, matrix, coeffs, x, y);
    if (!s.inside) {
      storeRgb(out, outPitch, x, y, Rgb{s.grey, s.grey, blueMaskOn ? 255u : s.grey});
      return;
    }
    const auto share = [](unsigned value) { return value >= 256 ? 1.0f : static_cast<float>(value) / 255.0f; };
    const float g = static_cast<float>(s.grey);
    const float a = share(saturateToU32(MapView{emissions, mapHeight, mapPitch}.bilinearAt(s)));
    const float b = blueMaskOn ? share(MapView{blueMask, mapHeight, mapPitch}.nearest(s)) : 0.0f;
    const float keep = 1.0f - a;
    storeRgb(out, outPitch, x, y,
             Rgb{saturateToU8(g * keep + 255.0f * a), saturateToU8(g * keep),
                 saturateToU8((g * (1.0f - b) + 255.0f * b) * keep)});
  });
}
GPU_KERNEL_TRAITS(GPU_PHASES, krn_composeEmissions);

__global__ void krn_composeSafety(const unsigned char* vis, unsigned visWidth, unsigned visHeight,
                                  unsigned visPitch, const unsigned* detection, const unsigned* hotSpots,
                                  unsigned mapWidth, unsigned mapHeight, unsigned mapPitch,
                                  unsigned char* out, unsigned width, unsigned height, unsigned outPitch,
                                  const float* matrix, const float* coeffs) {
  forEachPixel(width, height, [&](unsigned x, unsigned y) {
    const Sample s =
        samplePixel(VisView{vis, visWidth, visHeight, visPitch}, mapWidth, mapHeight, matrix, coeffs, x, y);
    Rgb c{s.grey, s.grey, s.grey};
    if (s.inside) {
      const unsigned level = MapView{detection, mapHeight, mapPitch}.detectionClass(s);
      if (level == 2)
        c = kRed;
      else if (level == 1)
        c = kYellow;
      else if (MapView{hotSpots, mapHeight, mapPitch}.nearest(s) != 0)
        c = kMagenta;
    }
    storeRgb(out, outPitch, x, y, c);
  });
}
GPU_KERNEL_TRAITS(GPU_PHASES, krn_composeSafety);

int cuComposeAll(const unsigned char* vis, unsigned visWidth, unsigned visHeight, unsigned visPitch,
                 layers_array layers, unsigned mapWidth, unsigned mapHeight, unsigned mapPitch,
                 unsigned char* out, unsigned width, unsigned height, unsigned outPitch, const float* matrix,
                 const float* coeffs, cudaStream_t stream) {
  const dim3 block = tileBlock();
  return GPU_LAUNCH(gridFor2D(width, height, block), block, 0, stream, krn_composeAll)(
      vis, visWidth, visHeight, visPitch, layers, mapWidth, mapHeight, mapPitch, out, width, height, outPitch,
      matrix, coeffs);
}

int cuComposeEmissions(const unsigned char* vis, unsigned visWidth, unsigned visHeight, unsigned visPitch,
                       const unsigned* emissions, const unsigned* blueMask, unsigned mapWidth,
                       unsigned mapHeight, unsigned mapPitch, unsigned char* out, unsigned width,
                       unsigned height, unsigned outPitch, const float* matrix, const float* coeffs,
                       bool blueMaskOn, cudaStream_t stream) {
  const dim3 block = tileBlock();
  return GPU_LAUNCH(gridFor2D(width, height, block), block, 0, stream, krn_composeEmissions)(
      vis, visWidth, visHeight, visPitch, emissions, blueMask, mapWidth, mapHeight, mapPitch, out, width,
      height, outPitch, matrix, coeffs, blueMaskOn);
}

int cuComposeSafety(const unsigned char* vis, unsigned visWidth, unsigned visHeight, unsigned visPitch,
                    const unsigned* detection, const unsigned* hotSpots, unsigned mapWidth,
                    unsigned mapHeight, unsigned mapPitch, unsigned char* out, unsigned width,
                    unsigned height, unsigned outPitch, const float* matrix, const float* coeffs,
                    cudaStream_t stream) {
  const dim3 block = tileBlock();
  return GPU_LAUNCH(gridFor2D(width, height, block), block, 0, stream, krn_composeSafety)(
      vis, visWidth, visHeight, visPitch, detection, hotSpots, mapWidth, mapHeight, mapPitch, out, width,
      height, outPitch, matrix, coeffs);
}
