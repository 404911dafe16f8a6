// Status codes of the algorithm objects and the state every one of them shares.
#pragma once

#include <atomic>
#include <mutex>

namespace Quelda::Algo {

// What an algorithm object's operations return (and keep as the last status).
enum Status : int {
  kOk = 0,
  kResourceFailure = -1,   // allocation or stream/event creation failed in the constructor
  kIncompleteReset = -2,   // reset() of an object whose buffers are incomplete
  kOutOfRange = -3,        // parameter out of range
  kNotReady = -4,          // before successful construction (PreProcess: before the shutter reference)
  kGpuFailure = -10,       // a GPU runtime call failed (also a failed badPxlsMap lock)
  kInvalidArgument = -20,  // invalid argument or a calibration-file fault
  kNotFinalised = -40      // long-term emissions reset before the map was finalised
};

// Construction flag, last status and the object's lock, shared by the algorithm classes
// (which are not polymorphic: this is no interface).
class AlgoObject {
public:
  bool isInitialized() const { return _initialized; }
  int lastError() const { return _lastError; }

protected:
  AlgoObject() = default;
  ~AlgoObject() = default;
  AlgoObject(AlgoObject const&) = delete;
  AlgoObject& operator=(AlgoObject const&) = delete;

  // Keeps `status` as the last one and returns it.
  int finish(int status) {
    _lastError = status;
    return status;
  }

  std::atomic<bool> _initialized{false};
  std::atomic<int> _lastError{kResourceFailure};
  // Held by every public operation that touches the object's buffers, so that a reset from
  // another thread never frees or rewrites what a running call uses. Observers lock it too.
  mutable std::mutex _mutex;
};

}  // namespace Quelda::Algo
