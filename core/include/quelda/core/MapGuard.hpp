// Keeps a group of shared maps from being rewritten while another thread still reads it,
// without ever making either side wait: a writer that finds readers drops its step, a reader
// that finds a writer skips its run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace Quelda {

class MapGuard {
public:
  // One hold on the group, released when it goes out of scope; false when refused.
  class Hold {
  public:
    Hold() = default;
    Hold(Hold&& other) noexcept : _guard(other._guard), _writing(other._writing) { other._guard = nullptr; }
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        release();
        _guard = other._guard;
        _writing = other._writing;
        other._guard = nullptr;
      }
      return *this;
    }
    Hold(Hold const&) = delete;
    Hold& operator=(Hold const&) = delete;
    ~Hold() { release(); }

    explicit operator bool() const { return _guard != nullptr; }
    void release() {
      if (!_guard) return;
      if (_writing)
        _guard->_state.store(0, std::memory_order_release);
      else
        _guard->_state.fetch_sub(1, std::memory_order_release);
      _guard = nullptr;
    }

  private:
    friend class MapGuard;
    Hold(MapGuard* guard, bool writing) : _guard(guard), _writing(writing) {}
    MapGuard* _guard = nullptr;
    bool _writing = false;
  };

  // `name` is the group's name in the drop log line.
  explicit MapGuard(char const* name) : _name(name) {}
  MapGuard(MapGuard const&) = delete;
  MapGuard& operator=(MapGuard const&) = delete;

  // Shared with other readers; refused while the group is being written.
  Hold read() {
    int state = _state.load(std::memory_order_relaxed);
    while (state >= 0)
      if (_state.compare_exchange_weak(state, state + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed))
        return Hold(this, false);
    return {};
  }

  // Alone; refused while anyone holds the group. A refusal is a dropped step: counted, and
  // logged at most once a second.
  Hold write();

  std::uint64_t drops() const { return _drops.load(); }

private:
  char const* _name;
  std::atomic<int> _state{0};  // readers holding the group, or -1 while it is written
  std::atomic<std::uint64_t> _drops{0};
  std::atomic<std::int64_t> _lastLog{-1};  // steady-clock seconds of the last drop line
};

// The guards of the IR result maps the views draw, one per writer, made with the maps and
// handed with them to the IR sub-machine (their writers) and to the views (their reader).
// A writer refused writes to a buffer of its own: its step goes on, the views keep the
// last map.
struct ViewMapGuards {
  MapGuard frameMaps{"heat map and hot-spots map"};  // obHeatMapImage, hotSpotsMap: the frame loop
  MapGuard safetyMap{"safety map"};
  MapGuard emissionsMap{"emissions map"};
  MapGuard badPixelsOverlay{"bad-pixels overlay"};
};

}  // namespace Quelda
