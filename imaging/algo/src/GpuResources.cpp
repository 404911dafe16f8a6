// Creation and ordered release of an algorithm object's streams, events and buffers.
#include "GpuResources.hpp"

namespace Quelda::Algo::detail {

GpuResources::~GpuResources() {
  // Work still queued may use the buffers: let it finish first.
  for (cudaStream_t s : _streams) (void)cudaStreamSynchronize(s);
  for (Buffer const& b : _buffers) {
    if ((b.pinnedHost ? cudaFreeHost(b.pointer) : cudaFree(b.pointer)) != cudaSuccess) return;
  }
  for (cudaStream_t s : _streams) {
    if (cudaStreamDestroy(s) != cudaSuccess) return;
  }
  for (cudaEvent_t e : _events) {
    if (cudaEventDestroy(e) != cudaSuccess) return;
  }
}

bool GpuResources::createStreams(cudaStream_t* streams, unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    if (cudaStreamCreate(&streams[i]) != cudaSuccess) return false;
    _streams.push_back(streams[i]);
  }
  return true;
}

bool GpuResources::createEvent(cudaEvent_t& event, unsigned flags) {
  if (cudaEventCreateWithFlags(&event, flags) != cudaSuccess) return false;
  _events.push_back(event);
  return true;
}

}  // namespace Quelda::Algo::detail
