// Launchers that paint the IR result maps, as coloured layers, over the grey visible image
// into the displayed area of an RGBA result frame.
//
// Shared arguments: the visible UYVY frame (pitch in pixels), the maps in map geometry
// (pitch in elements), the RGBA output from its first displayed pixel with the displayed
// width and height and the output pitch in pixels, the 3 x 3 result-to-visible matrix
// (row-major, device) and the 12 registration coefficients (visible point to map column,
// then to map row, each divided by 3; device). One thread per displayed pixel.
#pragma once

#include "gpu/runtime.hpp"
#include "kernels/kernels_export.h"
#include "kernels/layers_array.h"

extern "C" {
// Grey image with the enabled layers blended over it in array order (at most five).
KERNELS_EXPORT int cuComposeAll(const unsigned char* vis, unsigned visWidth, unsigned visHeight,
                                unsigned visPitch, layers_array layers, unsigned mapWidth, unsigned mapHeight,
                                unsigned mapPitch, unsigned char* out, unsigned width, unsigned height,
                                unsigned outPitch, const float* matrix, const float* coeffs,
                                cudaStream_t stream);
// Grey image with the emissions map as red alpha and, when blueMaskOn, the blue-mask map in
// blue (blueMask is read only when blueMaskOn).
KERNELS_EXPORT int cuComposeEmissions(const unsigned char* vis, unsigned visWidth, unsigned visHeight,
                                      unsigned visPitch, const unsigned* emissions, const unsigned* blueMask,
                                      unsigned mapWidth, unsigned mapHeight, unsigned mapPitch,
                                      unsigned char* out, unsigned width, unsigned height, unsigned outPitch,
                                      const float* matrix, const float* coeffs, bool blueMaskOn,
                                      cudaStream_t stream);
// Grey image with the detection classes in red and yellow and hot spots in magenta.
KERNELS_EXPORT int cuComposeSafety(const unsigned char* vis, unsigned visWidth, unsigned visHeight,
                                   unsigned visPitch, const unsigned* detection, const unsigned* hotSpots,
                                   unsigned mapWidth, unsigned mapHeight, unsigned mapPitch,
                                   unsigned char* out, unsigned width, unsigned height, unsigned outPitch,
                                   const float* matrix, const float* coeffs, cudaStream_t stream);
}
