// Runs an action on the logging thread when a line containing a given text is logged, to
// hold a thread at a known point of its work. The action runs under the logger's lock, so it
// must not wait for anything that logs.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "loguru.hpp"

namespace Quelda::SM::testing {

class LogHook {
public:
  // `seen`, when given, gets every matching line.
  LogHook(std::string text, std::function<void()> action, loguru::Verbosity verbosity = loguru::Verbosity_9,
          std::function<void(char const*)> seen = {})
      : _id("hook-" + std::to_string(reinterpret_cast<std::uintptr_t>(this))),
        _text(std::move(text)),
        _action(std::move(action)),
        _seen(std::move(seen)) {
    loguru::add_callback(_id.c_str(), onLine, this, verbosity);
  }
  ~LogHook() { loguru::remove_callback(_id.c_str()); }
  LogHook(LogHook const&) = delete;
  LogHook& operator=(LogHook const&) = delete;

  // The action runs on the next matching line only.
  void arm() { _armed = true; }
  unsigned hits() const { return _hits; }

private:
  static void onLine(void* self, loguru::Message const& message) {
    auto* hook = static_cast<LogHook*>(self);
    if (std::string(message.message).find(hook->_text) == std::string::npos) return;
    ++hook->_hits;
    if (hook->_seen) hook->_seen(message.message);
    if (hook->_armed.exchange(false)) hook->_action();
  }

  std::string _id, _text;
  std::function<void()> _action;
  std::function<void(char const*)> _seen;
  std::atomic<bool> _armed{false};
  std::atomic<unsigned> _hits{0};
};

}  // namespace Quelda::SM::testing
