// The 5 x 5 Gaussian smoothing kernel shared by the algorithm objects.
#pragma once

#include <cmath>
#include <vector>

namespace Quelda::Algo::detail {

// exp(-(x² + y²) / 1.62) for x, y in -2..2, normalised to sum 1, row-major with y outer.
inline std::vector<float> gaussian5x5() {
  std::vector<float> k;
  float sum = 0.0f;
  for (int y = -2; y <= 2; ++y) {
    for (int x = -2; x <= 2; ++x) {
      k.push_back(std::exp(-static_cast<float>(x * x + y * y) / 1.62f));
      sum += k.back();
    }
  }
  for (float& v : k) v /= sum;
  return k;
}

}  // namespace Quelda::Algo::detail
