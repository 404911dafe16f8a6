// Test support for the Web-UI server: data-exchange fakes that journal every call, a small
// client of the socket, a log capture and the private namespace the tests run in.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "loguru.hpp"
#include "quelda/core/DataExchange.hpp"
#include "quelda/core/Records.hpp"
#include "quelda/core/SharedValue.hpp"

namespace webui_tests {

using Bytes = std::vector<std::uint8_t>;

// Every call a fake received, as "name(arguments)", in order.
class CallLog {
public:
  void add(std::string call);
  std::vector<std::string> calls() const;
  void clear();

private:
  mutable std::mutex _mutex;
  std::vector<std::string> _calls;
};

// "%g" of a float, as the call journal writes values.
std::string num(float value);

// The IR subsystem's interfaces. Every setter answers `result`.
class FakeIR : public Quelda::DataEx::IInhibitionROI,
               public Quelda::DataEx::IRange,
               public Quelda::DataEx::IRotVis180,
               public Quelda::DataEx::IFrameRate,
               public Quelda::DataEx::IHSThresh,
               public Quelda::DataEx::IInhibitionTest,
               public Quelda::DataEx::IEmissionsAcc,
               public Quelda::DataEx::IMovementMask,
               public Quelda::DataEx::IWarmupOverride,
               public Quelda::DataEx::IFATrigger,
               public Quelda::DataEx::IHSMask,
               public Quelda::DataEx::ISafetyParams {
public:
  explicit FakeIR(CallLog& log) : _log(log) {}

  float getTemp() override;
  bool setCenterCoord(unsigned x, unsigned y) override;
  bool setInhibitROIRecordingStatus(unsigned status) override;
  bool isInhibitROIRecordingActive() override;
  bool setRange(float range) override;
  bool setRotVis(bool rotate) override;
  float getFrameRate() override;
  bool setHSThresh(float celsius) override;
  bool setInhibitTestingStatus(bool on) override;
  bool setEmissionsAccDuration(unsigned minutes) override;
  bool setMovementMaskStatus(bool on) override;
  bool setMotionMaskSensitivity(unsigned sensitivity) override;
  bool warmupOverride() override;
  bool setFATrigger(unsigned type, float threshold, unsigned duration) override;
  bool maskFileDeleted() override;
  bool generateNewHSMask() override;
  bool setSafetyParams(float a, float b, unsigned c, unsigned d) override;

  std::atomic<bool> result{true};
  std::atomic<bool> roiRecording{false};
  // Published as the subsystem publishes them; read with the bounded wait for a number.
  Quelda::PublishedFloat roiTemp{21.5f};
  Quelda::PublishedFloat frameRate{30.0f};
  std::chrono::milliseconds waitBound{300};

private:
  bool call(std::string text);
  CallLog& _log;
};

// The visible-camera subsystem's interfaces.
class FakeVIS : public Quelda::DataEx::IRotVis180,
                public Quelda::DataEx::IFrameRate,
                public Quelda::DataEx::ILayersEnable,
                public Quelda::DataEx::IToggleIR {
public:
  explicit FakeVIS(CallLog& log) : _log(log) {}

  bool setRotVis(bool rotate) override;
  float getFrameRate() override;
  bool setBMEnable(bool on) override;
  bool setHSOverlayEnable(bool on) override;
  bool setShowEmissionsEnable(bool on) override;
  bool toggleIROverride() override;

  std::atomic<bool> result{true};
  Quelda::PublishedFloat frameRate{15.0f};

private:
  bool call(std::string text);
  CallLog& _log;
};

// The raw recorder, the three helpers' interfaces and their calls.
class FakeServices : public Quelda::DataEx::IRawRecorder,
                     public Quelda::DataEx::IAlarmDelay,
                     public Quelda::DataEx::ISnapshot,
                     public Quelda::DataEx::IWSOverride {
public:
  explicit FakeServices(CallLog& log) : _log(log) {}

  bool startRecording() override;
  bool stopRecording() override;
  bool isActiveRecording() override;
  bool setDelay(unsigned seconds) override;
  bool takeSnap() override;
  bool triggerWSOverride(float value) override;

  std::atomic<bool> result{true};
  std::atomic<bool> recording{false};
  // How long a snapshot takes.
  std::chrono::milliseconds snapDuration{0};

private:
  bool call(std::string text);
  CallLog& _log;
};

// Lines logged while it exists, with their verbosity.
class LogCapture {
public:
  LogCapture();
  ~LogCapture();
  LogCapture(LogCapture const&) = delete;
  LogCapture& operator=(LogCapture const&) = delete;

  bool contains(std::string const& line) const;
  bool containsStart(std::string const& prefix) const;
  // Waits until `line` is logged; false after `timeout`.
  bool waitFor(std::string const& line, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // The same for a line that begins with `prefix`.
  bool waitForStart(std::string const& prefix,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  std::vector<std::string> at(loguru::Verbosity verbosity) const;

private:
  static void record(void* self, loguru::Message const& m);
  mutable std::mutex _mutex;
  std::vector<std::pair<loguru::Verbosity, std::string>> _lines;
};

// One exchange on the socket, as the Web UI's back end does it.
struct Exchange {
  bool connected = false;
  Bytes reply;
  int error = 0;  // errno of a failed connect
};

// Connects to `path`, sends `request`, closes its sending side when `halfClose` and reads
// until the server closes (at most `timeout`).
Exchange ask(std::string const& path, Bytes const& request, bool halfClose = true,
             std::chrono::milliseconds timeout = std::chrono::seconds(5));
// The same exchange through socat; std::nullopt when socat cannot be run.
std::optional<Bytes> exchangeWithSocat(std::string const& path, Bytes const& request);

// The connecting side of a socket: connected, or the errno of the failure.
int connectTo(std::string const& path, int& error);

// Request bytes: kind, field, then little-endian values.
class Request {
public:
  Request(std::uint8_t kind, std::uint8_t field) : _bytes{kind, field} {}
  Request& f32(float v);
  Request& i32(std::int32_t v);
  Request& u8(std::uint8_t v) {
    _bytes.push_back(v);
    return *this;
  }
  Request& pad(std::size_t n) {
    _bytes.insert(_bytes.end(), n, 0);
    return *this;
  }
  Request& cut(std::size_t n) {
    _bytes.resize(_bytes.size() - n);
    return *this;
  }
  operator Bytes() const { return _bytes; }  // NOLINT: a request reads as its bytes

private:
  Bytes _bytes;
};

// Reply bytes: the header and then little-endian values.
Bytes reply(std::uint8_t kind, std::uint8_t field, std::vector<float> values = {});
Bytes words(std::uint8_t kind, std::uint8_t field, std::vector<std::int32_t> values);
std::string hex(Bytes const& bytes);

// Moves every test of the program into a private mount namespace with its own /tmp and
// /media; tests skip where that is refused.
class PrivateTmp : public ::testing::Environment {
public:
  void SetUp() override;
  static bool ready() { return _ready; }
  static std::string const& why() { return _why; }

private:
  static bool _ready;
  static std::string _why;
};

#define REQUIRE_PRIVATE_TMP()               \
  if (::webui_tests::PrivateTmp::ready()) { \
  } else                                    \
    GTEST_SKIP() << "no private /tmp: " << ::webui_tests::PrivateTmp::why()

}  // namespace webui_tests
