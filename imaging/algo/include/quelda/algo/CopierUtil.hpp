// Copies between host and device memory on a stream of its own, for callers that are no
// algorithm object (the IR frame loop copies its temperature maps to the host with one).
#pragma once

#include <atomic>

#include "gpu/runtime.hpp"

namespace Quelda::Algo {

class CopierUtil {
public:
  // The GPU runtime's copy kinds.
  enum CopyDirection : unsigned { HostToHost = 0, HostToDevice = 1, DeviceToHost = 2, DeviceToDevice = 3 };

  // Unless `useDefaultStream`, creates the stream and, when that succeeded, the event that
  // marks the end of the latest asynchronous copy. The last status starts at -1.
  explicit CopierUtil(bool useDefaultStream);
  ~CopierUtil();
  CopierUtil(CopierUtil const&) = delete;
  CopierUtil& operator=(CopierUtil const&) = delete;

  // Enqueues the copy on the stream and records the event; 0, or -10 when either fails.
  int memCopyAsync(void* dst, void const* src, unsigned bytes, CopyDirection direction);
  // Waits for the stream (nothing to wait for on the default stream); 0 or -10.
  int sync();
  // Copies and returns when done; 0 or -10.
  int memCopySync(void* dst, void const* src, unsigned bytes, CopyDirection direction);

  int lastError() const { return _lastError; }

private:
  int finish(int status);

  bool _useDefaultStream;
  cudaStream_t _stream = nullptr;
  cudaEvent_t _event = nullptr;
  bool _ownsStream = false;
  bool _ownsEvent = false;
  std::atomic<int> _lastError{-1};
};

}  // namespace Quelda::Algo
