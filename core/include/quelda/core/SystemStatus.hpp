// The system status the health monitor keeps and the visible-camera subsystem draws: a bit
// word changed bit by bit from several threads, and a text handed over whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace Quelda {

// Bits of the status word.
inline constexpr std::uint32_t kStatusModuleTempHigh = 0x01;
inline constexpr std::uint32_t kStatusAbnormalEnvTemp = 0x02;
inline constexpr std::uint32_t kStatusSdReadOnly = 0x04;
inline constexpr std::uint32_t kStatusSdUnavailable = 0x08;
inline constexpr std::uint32_t kStatusSdError = 0x10;
inline constexpr std::uint32_t kStatusIrVideoUsed = 0x20;

// Set and cleared with fetch_or / fetch_and, never rewritten whole by a bit's owner.
using StatusFlags = std::atomic<std::uint32_t>;

// The status text: the writer replaces it whole, readers take a copy. Guarded by its own
// mutex so a reader never sees a string under reconstruction.
class StatusText {
public:
  void set(std::string text) {
    std::lock_guard<std::mutex> lock(_mutex);
    _text = std::move(text);
  }
  std::string get() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _text;
  }

private:
  mutable std::mutex _mutex;
  std::string _text;
};

}  // namespace Quelda
