// The bounded wait for a published measurement to become a number.
#include "quelda/core/SharedValue.hpp"

#include <cmath>
#include <limits>
#include <thread>

namespace Quelda {

namespace {

// Polls about once a millisecond while the value is NaN. The read comes before the deadline test,
// so a zero bound still gets one read.
template <typename Read>
float waitUntilNumber(Read read, std::chrono::milliseconds bound) {
  auto const deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    float const value = read();
    if (!std::isnan(value)) return value;
    // Running out of time is reported as NaN, which callers must test for.
    if (std::chrono::steady_clock::now() >= deadline) return std::numeric_limits<float>::quiet_NaN();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

float waitForNumber(PublishedFloat const& value, std::chrono::milliseconds bound) {
  return waitUntilNumber([&value] { return value.load(); }, bound);
}

// Acquire makes what a releasing writer stored before the number visible too.
float waitForNumber(std::atomic<float> const& value, std::chrono::milliseconds bound) {
  return waitUntilNumber([&value] { return value.load(std::memory_order_acquire); }, bound);
}

}  // namespace Quelda
