// A simulated serial device on a pseudo-terminal: the line's thread, frame reassembly, the frame
// log and timed replies, with the state and misbehaviours of a protocol that a subclass supplies.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_pty/pty.h"

namespace sim {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// "aa 01 00 06": lower-case hexadecimal byte pairs separated by spaces.
std::string hex(const Bytes& bytes);

struct ReceivedFrame {
  Clock::time_point at;
  Bytes bytes;
};

class PtyDevice {
public:
  virtual ~PtyDevice();

  PtyDevice(const PtyDevice&) = delete;
  PtyDevice& operator=(const PtyDevice&) = delete;

  // Opens the pseudo-terminal and starts answering; false (with `error()`) when it cannot.
  bool start();
  // Stops answering and closes the master: the link sees its line hang up.
  void stop();
  bool running() const;
  // The device is unplugged: it stops answering, its master closes (the link's holder sees the
  // line hang up) and its symbolic link goes; what it keeps between requests stays. False when
  // it was not running.
  bool unplug();
  // Plugged in again after `unplug`: a new pseudo-terminal is served at the same symbolic link,
  // and frame times still count from `start`. False when it is plugged in, or (with `error()`)
  // when the line cannot be set up.
  bool plugBack();
  // When `start` was called; frame times count from here.
  Clock::time_point startedAt() const { return startedAt_; }
  // What log lines call the device, e.g. "board controller simulator".
  const std::string& title() const { return title_; }

  const std::string& slavePath() const { return pty_.slavePath(); }
  bool link(const std::string& linkPath) { return pty_.link(linkPath); }
  const std::string& error() const { return pty_.error(); }

  // Forgets the frames received so far.
  void clearReceivedFrames();
  // Waits until `n` frames have been received; false on time-out.
  bool waitForFrames(std::size_t n, std::chrono::milliseconds timeout) const;
  // Waits until every scheduled reply byte has been written; false on time-out.
  bool waitUntilSent(std::chrono::milliseconds timeout) const;

protected:
  // Frames begin with `startByte`. The line's log lines begin with "`logName`: " and its
  // thread is "`logName` sim".
  PtyDevice(std::string title, std::string logName, std::uint8_t startByte);

  // --- what the protocol supplies; called on the line's thread with `mutex_` held. A subclass
  // calls `stop` in its destructor, before the members these reach go.
  static constexpr std::size_t kNoFrame = static_cast<std::size_t>(-1);
  // The size of the frame at the start of `input`, which begins with the start byte: 0 while
  // more bytes are needed, kNoFrame when the start byte begins no frame (it is then dropped).
  virtual std::size_t frameSize(const Bytes& input) const = 0;
  // Answers one complete frame (bad ones included), received at `at` and already logged.
  virtual void handleFrame(const Bytes& frame, Clock::time_point at) = 0;
  // Forgets what the protocol logs beside the frames, when the frame log is cleared.
  virtual void forgetFrames() {}

  // Called with `mutex_` held: queues reply bytes to go `delay` after the previous reply has
  // gone (a device answers one request after the other: a new reply never overtakes a late
  // one), in pieces of `chunkBytes` (0: all at once) with `gap` between them.
  void send(const Bytes& bytes, std::chrono::milliseconds delay = {}, std::size_t chunkBytes = 0,
            std::chrono::milliseconds gap = {});
  // Every complete frame received, in order.
  std::vector<ReceivedFrame> frameLog() const;
  const char* logName() const { return logName_.c_str(); }

  // Guards the line's queues and the frame log, and the subclass's state with them.
  mutable std::mutex mutex_;

private:
  struct Chunk {
    Clock::time_point due;
    Bytes bytes;
  };

  // Called with `lifeMutex_` held.
  bool startLine();
  void stopLine();
  void run();
  void hangUp();
  void dropStaleInput();
  void takeInput(const std::uint8_t* data, std::size_t n);
  void extractFrames();
  void writeDue();
  int pollTimeoutMs() const;

  const std::string title_;
  const std::string logName_;
  const std::uint8_t startByte_;

  // Guards starting, stopping and replugging the line, which the control input and the
  // program's stop may do at once.
  mutable std::mutex lifeMutex_;
  Pty pty_;
  std::string unpluggedLink_;  // the link to serve again after `unplug`
  std::thread thread_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  Clock::time_point startedAt_{};

  mutable std::condition_variable changed_;
  std::vector<ReceivedFrame> received_;
  Bytes input_;
  Clock::time_point inputSince_{};
  std::deque<Chunk> output_;
};

// A device with the state it keeps between requests and the misbehaviours queued for it, both
// guarded by the line's mutex. `Misbehaviour::count` is how many matching requests one spoils;
// 0: every one from then on.
template <class State, class Misbehaviour>
class Simulator : public PtyDevice {
public:
  // Queued misbehaviours spoil the replies to the next matching requests, in order.
  void misbehave(const Misbehaviour& m) {
    std::lock_guard<std::mutex> lock(mutex_);
    misbehaviours_.push_back(m);
  }
  void clearMisbehaviours() {
    std::lock_guard<std::mutex> lock(mutex_);
    misbehaviours_.clear();
  }

  State state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
  }
  void updateState(const std::function<void(State&)>& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(state_);
  }

protected:
  using PtyDevice::PtyDevice;

  // Called with `mutex_` held: each queued misbehaviour that `matches` acts through `apply`, in
  // queue order; those that have spoiled as many requests as asked leave the queue.
  template <class Matches, class Apply>
  void misbehaveOn(Matches matches, Apply apply) {
    for (auto it = misbehaviours_.begin(); it != misbehaviours_.end();) {
      if (!matches(*it)) {
        ++it;
        continue;
      }
      apply(*it);
      if (it->count > 0 && --it->count == 0) {
        it = misbehaviours_.erase(it);
      } else {
        ++it;
      }
    }
  }

  State state_;

private:
  std::deque<Misbehaviour> misbehaviours_;
};

}  // namespace sim
