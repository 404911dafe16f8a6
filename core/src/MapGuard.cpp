// The map guard's writer side, with its drop log line.
#include "quelda/core/MapGuard.hpp"

#include "loguru.hpp"

namespace Quelda {

// Does not wait: state 0 becomes -1 for the writer, while another state yields an empty Hold and a
// counted drop.
MapGuard::Hold MapGuard::write() {
  int idle = 0;
  if (_state.compare_exchange_strong(idle, -1, std::memory_order_acquire, std::memory_order_relaxed))
    return Hold(this, true);
  const std::uint64_t drops = _drops.fetch_add(1) + 1;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  std::int64_t last = _lastLog.load();
  // Threads dropping in the same second compete for this exchange, so one logs and the rest stay
  // quiet.
  if (last != now && _lastLog.compare_exchange_strong(last, now))
    LOG_F(WARNING, "Dropped the %s of a frame: another thread still reads them (%llu dropped).", _name,
          static_cast<unsigned long long>(drops));
  return {};
}

}  // namespace Quelda
