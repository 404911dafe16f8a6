// The main machine's helpers that serve three of the Web UI's data-exchange interfaces: the
// 4-20 mA alarm delay, the synchronised snapshot and the temporary 4-20 mA override. The
// main machine names them as its nested types.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "quelda/core/Config.hpp"
#include "quelda/core/DataExchange.hpp"
#include "quelda/core/SharedValue.hpp"
#include "tarn/trigger.hpp"

namespace Quelda::SM {

// Writes the configuration's alarm delay; the next safety event's timer reads it.
class AlarmDelayHelper : public DataEx::IAlarmDelay {
public:
  explicit AlarmDelayHelper(Config& config) : _config(config) {}
  bool setDelay(unsigned seconds) override;

private:
  Config& _config;
};

// Asks both frame loops for a snapshot through the shared request counter (0 idle, 1
// requested, 2 IR frame stored; the visible loop sets 0 once its image is written) and
// waits until both files are in the snapshot folder.
class SnapshotHelper : public DataEx::ISnapshot {
public:
  static constexpr char const* kSnapshotDir = "/media/sdcard/snapshot/";
  static constexpr std::chrono::milliseconds kTimeLimit{3000};
  static constexpr std::chrono::milliseconds kPollPeriod{100};

  explicit SnapshotHelper(std::atomic<unsigned>& snapshotRequest) : _request(snapshotRequest) {}
  bool takeSnap() override;

private:
  std::atomic<unsigned>& _request;
};

// Stores the override value and fires the override event, which sends it to the 4-20 mA
// line and holds it for a while.
class WSOverrideHelper : public DataEx::IWSOverride {
public:
  WSOverrideHelper(std::weak_ptr<TARN::Event> wsOverrideEvent, SharedValue<float>& wsOverrideValue)
      : _event(std::move(wsOverrideEvent)), _value(wsOverrideValue) {}
  // False only when the event no longer exists.
  bool triggerWSOverride(float value) override;

private:
  std::weak_ptr<TARN::Event> _event;
  SharedValue<float>& _value;
};

}  // namespace Quelda::SM
