// Counter-based random numbers: each value is a hash of (seed, stream, counter, index), so any
// frame of the scene can be rendered on its own, in any order, with the same result.
#pragma once

#include <cmath>
#include <cstdint>

namespace SimScene {

inline std::uint64_t mix(std::uint64_t z) {
  // splitmix64's finaliser: every input bit reaches every output bit.
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

inline std::uint64_t hash(std::uint64_t seed, std::uint32_t stream, std::uint64_t counter,
                          std::uint32_t index) {
  return mix(mix(mix(seed ^ (static_cast<std::uint64_t>(stream) << 32)) ^ counter) ^ index);
}

// Uniform in [0, 1), 24 bits.
inline float uniform(std::uint64_t seed, std::uint32_t stream, std::uint64_t counter, std::uint32_t index) {
  return static_cast<float>(hash(seed, stream, counter, index) >> 40) * (1.0f / 16777216.0f);
}

// Standard normal by the Box-Muller transform of two independent uniforms.
inline float gaussian(std::uint64_t seed, std::uint32_t stream, std::uint64_t counter, std::uint32_t index) {
  const std::uint64_t h = hash(seed, stream, counter, index);
  const double u1 = (static_cast<double>(h >> 40) + 1.0) / 16777217.0;  // (0, 1]
  const double u2 = static_cast<double>(h & 0xFFFFFF) / 16777216.0;
  return static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2));
}

// Near-normal values (mean 0, variance 1: the scaled sum of four uniform bytes) along one
// row, from a generator seeded by the row's hash; each draw serves two values. Much cheaper
// than gaussian per pixel, for the visible frames' many pixels.
class NoiseRow {
public:
  NoiseRow(std::uint64_t seed, std::uint32_t stream, std::uint64_t counter, std::uint32_t row)
      : _state(hash(seed, stream, counter, row) | 1) {}
  float next() {
    if (_spare == 0) {
      // xorshift64*
      _state ^= _state >> 12;
      _state ^= _state << 25;
      _state ^= _state >> 27;
      _spare = _state * 0x2545F4914F6CDD1Dull;
      _half = 0;
    }
    const std::uint32_t bytes = static_cast<std::uint32_t>(_spare >> (32 * _half));
    if (++_half == 2) _spare = 0;
    const unsigned sum = (bytes & 0xFF) + ((bytes >> 8) & 0xFF) + ((bytes >> 16) & 0xFF) + (bytes >> 24);
    // Four bytes sum to 510 on average with a standard deviation of 147.8.
    return (static_cast<float>(sum) - 510.0f) * (1.0f / 147.8f);
  }

private:
  std::uint64_t _state;
  std::uint64_t _spare = 0;
  unsigned _half = 0;
};

}  // namespace SimScene
