// The overlay layers that the augmented-video rendering paints over the visible image,
// passed by value to cuComposeAll.
#pragma once

#include <cstddef>
#include <cstdint>

// How a layer's map is painted.
enum layer_kind : std::uint32_t {
  LAYER_DETECTION_CLASSES = 0,  // detection levels: 2 red, 1 yellow
  LAYER_EMISSIONS_ALPHA = 1,    // emissions map as red with the map value as alpha
  LAYER_MAGENTA_MARKS = 2,      // non-zero pixels in magenta
  LAYER_BLUE_MARKS = 3          // non-zero pixels in blue
};

// One layer: a device map in map geometry, its kind (layer_kind) and whether it is drawn.
struct layer_desc {
  const std::uint32_t* map;
  std::uint32_t kind;
  bool enabled;
};

// Five layer slots, then the number of slots in use (from the first). Copied by value into
// the compose kernel, so the layout is fixed.
struct layers_array {
  static constexpr unsigned kSlots = 5;
  layer_desc layers[kSlots];
  std::uint32_t count;
};

static_assert(sizeof(bool) == 1, "the enabled flag is one byte");
static_assert(offsetof(layer_desc, kind) == sizeof(void*) &&
                  offsetof(layer_desc, enabled) == sizeof(void*) + 4,
              "a layer is {map pointer, 32-bit kind, 8-bit enabled flag}");
static_assert(sizeof(layer_desc) == (sizeof(void*) == 8 ? 16 : 12),
              "a layer is padded to pointer alignment only");
static_assert(offsetof(layers_array, count) == layers_array::kSlots * sizeof(layer_desc),
              "the count follows the five layers");
static_assert(sizeof(layers_array) == (sizeof(void*) == 8 ? 88 : 64), "layers_array has a fixed size");
