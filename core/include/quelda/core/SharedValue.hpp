// Values one thread writes and others read without a lock: whole-word atomic access.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <type_traits>

namespace Quelda {

// A single word shared between threads. Every read and write is one atomic access, so a
// reader never sees a torn value; a copy takes a snapshot of the current value. Records
// built from these read and write like plain structures.
template <typename T>
class SharedValue {
  static_assert(std::is_trivially_copyable_v<T>, "a shared value must be a plain word");
  static_assert(std::atomic<T>::is_always_lock_free, "a shared value must be lock-free");

public:
  constexpr SharedValue() noexcept : _value{} {}
  constexpr SharedValue(T value) noexcept : _value{value} {}  // NOLINT: reads like a plain field
  SharedValue(SharedValue const& other) noexcept : _value{other.load()} {}
  SharedValue& operator=(SharedValue const& other) noexcept {
    store(other.load());
    return *this;
  }
  SharedValue& operator=(T value) noexcept {
    store(value);
    return *this;
  }

  operator T() const noexcept { return load(); }  // NOLINT: reads like a plain field
  T load() const noexcept { return _value.load(std::memory_order_acquire); }
  void store(T value) noexcept { _value.store(value, std::memory_order_release); }

private:
  std::atomic<T> _value;
};

// A measurement published by one thread: NaN while not valid (+infinity is a valid value,
// used by the IR subsystem during its warm-up).
using PublishedFloat = SharedValue<float>;

// How long a reader waits for a published measurement to become a number before it gives
// up: long enough to span a few frames, short enough never to stall a Web-UI request or
// the shut-down behind a value that is never measured.
inline constexpr std::chrono::milliseconds kPublishedValueWait{2000};

// Re-reads `value` every 1 ms while it is NaN and returns the first number (infinities
// included). Returns NaN once `bound` has passed without one.
float waitForNumber(PublishedFloat const& value, std::chrono::milliseconds bound = kPublishedValueWait);
float waitForNumber(std::atomic<float> const& value, std::chrono::milliseconds bound = kPublishedValueWait);

}  // namespace Quelda
