// The GPU resources of one algorithm object: its streams, events and buffers, released
// together in the order the objects need.
#pragma once

#include <cstddef>
#include <vector>

#include "gpu/runtime.hpp"

namespace Quelda::Algo::detail {

// Owns what it creates. The destructor waits for the streams, then frees the buffers, then
// destroys the streams, then the events, and stops at the first release that fails.
class GpuResources {
public:
  GpuResources() = default;
  ~GpuResources();
  GpuResources(GpuResources const&) = delete;
  GpuResources& operator=(GpuResources const&) = delete;

  // Creates `count` streams into `streams`; false at the first failure.
  bool createStreams(cudaStream_t* streams, unsigned count);
  bool createEvent(cudaEvent_t& event, unsigned flags = cudaEventDefault);

  // A device buffer of `count` elements, or null.
  template <class T>
  T* device(std::size_t count) {
    void* p = nullptr;
    if (cudaMalloc(&p, count * sizeof(T)) != cudaSuccess) return nullptr;
    _buffers.push_back({p, false});
    return static_cast<T*>(p);
  }

  // Mapped pinned host memory of `count` elements and its device alias, or null.
  template <class T>
  T* mappedHost(std::size_t count, T*& deviceAlias) {
    void* p = nullptr;
    if (cudaHostAlloc(&p, count * sizeof(T), cudaHostAllocMapped) != cudaSuccess) return nullptr;
    _buffers.push_back({p, true});
    void* alias = nullptr;
    if (cudaHostGetDevicePointer(&alias, p, 0) != cudaSuccess) return nullptr;
    deviceAlias = static_cast<T*>(alias);
    return static_cast<T*>(p);
  }

private:
  struct Buffer {
    void* pointer;
    bool pinnedHost;
  };
  std::vector<Buffer> _buffers;
  std::vector<cudaStream_t> _streams;
  std::vector<cudaEvent_t> _events;
};

}  // namespace Quelda::Algo::detail
