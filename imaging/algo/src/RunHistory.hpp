// Length of the bit history that the run tests of the classifiers keep per pixel.
#pragma once

namespace Quelda::Algo::detail {

// Frames of history for a minimum run S and a long window L: 2 * (S / 2) + L / 2 + 1.
constexpr unsigned runHistoryLength(unsigned sigFilterSWin, unsigned sigFilterLWin) {
  return 2 * (sigFilterSWin / 2) + sigFilterLWin / 2 + 1;
}

// The history word holds at most this many frames.
constexpr unsigned kMaxRunHistory = 32;

}  // namespace Quelda::Algo::detail
