// The copier: asynchronous copies on its own stream, blocking copies and the stream's wait.
#include "quelda/algo/CopierUtil.hpp"

#include "quelda/algo/Status.hpp"

namespace Quelda::Algo {

// Copies go through the object's own stream, or the default one on request, and each outcome is
// kept as the last status. On an own stream an event is recorded behind every asynchronous copy,
// and sync waits for the whole stream.
CopierUtil::CopierUtil(bool useDefaultStream) : _useDefaultStream(useDefaultStream) {
  if (_useDefaultStream) return;
  _ownsStream = cudaStreamCreate(&_stream) == cudaSuccess;
  if (!_ownsStream) {
    _stream = nullptr;
    return;
  }
  // A missing event shows as a failed record at the first copy.
  _ownsEvent = cudaEventCreate(&_event) == cudaSuccess;
  if (!_ownsEvent) _event = nullptr;
}

CopierUtil::~CopierUtil() {
  // Queued copies are drained before the stream and its event are destroyed.
  if (_ownsStream) {
    (void)cudaStreamSynchronize(_stream);
    if (cudaStreamDestroy(_stream) != cudaSuccess) return;
  }
  if (_ownsEvent) (void)cudaEventDestroy(_event);
}

int CopierUtil::finish(int status) {
  _lastError = status;
  return status;
}

int CopierUtil::memCopyAsync(void* dst, void const* src, unsigned bytes, CopyDirection direction) {
  // The cast requires CopyDirection to use the same numeric values as cudaMemcpyKind.
  if (cudaMemcpyAsync(dst, src, bytes, static_cast<cudaMemcpyKind>(direction), _stream) != cudaSuccess)
    return finish(kGpuFailure);
  if (!_useDefaultStream && cudaEventRecord(_event, _stream) != cudaSuccess) return finish(kGpuFailure);
  return finish(kOk);
}

int CopierUtil::sync() {
  if (!_useDefaultStream && cudaStreamSynchronize(_stream) != cudaSuccess) return finish(kGpuFailure);
  return finish(kOk);
}

int CopierUtil::memCopySync(void* dst, void const* src, unsigned bytes, CopyDirection direction) {
  // This copy does not use `_stream`, so it is not ordered behind copies still queued there.
  if (cudaMemcpy(dst, src, bytes, static_cast<cudaMemcpyKind>(direction)) != cudaSuccess)
    return finish(kGpuFailure);
  return finish(kOk);
}

}  // namespace Quelda::Algo
