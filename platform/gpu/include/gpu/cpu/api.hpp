// Host API of our CPU runtime: exactly the GPU runtime calls the system makes, with the
// same names, arguments and error codes. Device memory is ordinary host memory.
#pragma once

#include "gpu/cpu/types.hpp"
#include "gpu_cpu_export.h"

// Errors
GPU_CPU_EXPORT cudaError_t cudaGetLastError();
// Reads the last error without clearing it, whereas cudaGetLastError resets it to cudaSuccess.
GPU_CPU_EXPORT cudaError_t cudaPeekAtLastError();
GPU_CPU_EXPORT const char* cudaGetErrorString(cudaError_t error);
GPU_CPU_EXPORT const char* cudaGetErrorName(cudaError_t error);

// Device
GPU_CPU_EXPORT cudaError_t cudaGetDeviceCount(int* count);
GPU_CPU_EXPORT cudaError_t cudaSetDevice(int device);
GPU_CPU_EXPORT cudaError_t cudaGetDevice(int* device);
GPU_CPU_EXPORT cudaError_t cudaSetDeviceFlags(unsigned flags);
GPU_CPU_EXPORT cudaError_t cudaDeviceSynchronize();
GPU_CPU_EXPORT cudaError_t cudaDeviceReset();

// Memory
GPU_CPU_EXPORT cudaError_t cudaMalloc(void** devPtr, size_t size);
GPU_CPU_EXPORT cudaError_t cudaFree(void* devPtr);
GPU_CPU_EXPORT cudaError_t cudaHostAlloc(void** hostPtr, size_t size, unsigned flags);
GPU_CPU_EXPORT cudaError_t cudaMallocHost(void** hostPtr, size_t size);
GPU_CPU_EXPORT cudaError_t cudaHostGetDevicePointer(void** devPtr, void* hostPtr, unsigned flags);
GPU_CPU_EXPORT cudaError_t cudaFreeHost(void* hostPtr);

// Copies and fills
GPU_CPU_EXPORT cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind);
// The call may return before the bytes have moved, so both buffers must stay valid, and the source
// unchanged, until the stream has reached this copy.
GPU_CPU_EXPORT cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                                           cudaStream_t stream = 0);
// `width` and both pitches are in bytes, and each pitch must be at least `width`. For 100 RGBA8
// pixels per row, width is 400 even if the rows lie 512 apart.
GPU_CPU_EXPORT cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch,
                                        size_t width, size_t height, cudaMemcpyKind kind);
GPU_CPU_EXPORT cudaError_t cudaMemcpy2DAsync(void* dst, size_t dpitch, const void* src, size_t spitch,
                                             size_t width, size_t height, cudaMemcpyKind kind,
                                             cudaStream_t stream = 0);
// `value` is applied byte by byte: 1 over four bytes gives an unsigned 0x01010101, not 1.
GPU_CPU_EXPORT cudaError_t cudaMemset(void* devPtr, int value, size_t count);
GPU_CPU_EXPORT cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count, cudaStream_t stream = 0);

// Streams and events
GPU_CPU_EXPORT cudaError_t cudaStreamCreate(cudaStream_t* stream);
GPU_CPU_EXPORT cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned flags);
GPU_CPU_EXPORT cudaError_t cudaStreamDestroy(cudaStream_t stream);
GPU_CPU_EXPORT cudaError_t cudaStreamSynchronize(cudaStream_t stream);
// Does not wait: cudaErrorNotReady means that work is still pending, so callers must not treat it
// as a failure.
GPU_CPU_EXPORT cudaError_t cudaStreamQuery(cudaStream_t stream);
// Makes later work in `stream` wait for the event, without blocking the calling host thread.
GPU_CPU_EXPORT cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned flags = 0);
GPU_CPU_EXPORT cudaError_t cudaEventCreate(cudaEvent_t* event);
GPU_CPU_EXPORT cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned flags);
GPU_CPU_EXPORT cudaError_t cudaEventDestroy(cudaEvent_t event);
GPU_CPU_EXPORT cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream = 0);
GPU_CPU_EXPORT cudaError_t cudaEventQuery(cudaEvent_t event);
GPU_CPU_EXPORT cudaError_t cudaEventSynchronize(cudaEvent_t event);
// The result is in milliseconds. Both events must have been recorded and completed, and created
// without cudaEventDisableTiming.
GPU_CPU_EXPORT cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end);

namespace gpucpu::detail {
// Symbol copies: device globals are ordinary objects whose size the templates below know.
GPU_CPU_EXPORT cudaError_t symbolCopy(void* dst, const void* src, size_t count, bool async,
                                      cudaStream_t stream);
} // namespace gpucpu::detail

// Typed forms, as the GPU runtime's C++ interface offers them.
template <class T>
cudaError_t cudaMalloc(T** devPtr, size_t size) {
  // The cast makes the argument exactly void**, for which overload resolution prefers the ordinary
  // function to this template, so the call does not recurse. `size` stays in bytes: ten floats
  // need 40.
  return cudaMalloc(reinterpret_cast<void**>(devPtr), size);
}
template <class T>
cudaError_t cudaHostAlloc(T** hostPtr, size_t size, unsigned flags) {
  // Again the void** argument selects the non-template function; flags and status pass through
  // unchanged.
  return cudaHostAlloc(reinterpret_cast<void**>(hostPtr), size, flags);
}
template <class T>
cudaError_t cudaMallocHost(T** hostPtr, size_t size) {
  return cudaMallocHost(reinterpret_cast<void**>(hostPtr), size);
}
template <class T>
cudaError_t cudaHostGetDevicePointer(T** devPtr, void* hostPtr, unsigned flags) {
  // Only the output pointer is typed; `hostPtr` converts to void* by itself.
  return cudaHostGetDevicePointer(reinterpret_cast<void**>(devPtr), hostPtr, flags);
}

// The symbol comes by reference, so its address is that of the global itself and no lookup by name
// is needed. The const_cast allows constant symbols to be passed while still handing out a void*.
template <class T>
cudaError_t cudaGetSymbolAddress(void** devPtr, const T& symbol) {
  if (devPtr == nullptr) return cudaErrorInvalidValue;
  *devPtr = const_cast<void*>(static_cast<const void*>(&symbol));
  return cudaSuccess;
}
// T is deduced from the reference without array decay, so a symbol declared float[16] reports 64
// bytes rather than the size of a pointer.
template <class T>
cudaError_t cudaGetSymbolSize(size_t* size, const T&) {
  if (size == nullptr) return cudaErrorInvalidValue;
  *size = sizeof(T);
  return cudaSuccess;
}

namespace gpucpu::detail {
// Checks a symbol copy of `count` bytes at `offset` into an object of `size` bytes and
// the copy's direction; on success returns cudaSuccess and the copy may go ahead.
constexpr cudaError_t checkSymbolCopy(size_t size, size_t count, size_t offset, cudaMemcpyKind kind,
                                      cudaMemcpyKind expected) {
  // The offset is tested first because size - offset would wrap if it were larger. Comparing
  // `count` with the remainder also avoids overflow in offset + count. For a 16-byte symbol,
  // offset 8 with count 12 fails as 12 > 8, while offset 16 with count 0 passes.
  if (offset > size || count > size - offset) return cudaErrorInvalidValue;
  // Besides the expected direction, device-to-device is accepted because the other side may be
  // device memory too, and the default kind names no direction to contradict.
  if (kind != expected && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault)
    return cudaErrorInvalidMemcpyDirection;
  return cudaSuccess;
}
template <class T>
unsigned char* symbolBytes(const T& symbol, size_t offset) {
  // The cast to a byte pointer comes before the addition, so `offset` counts bytes; added to
  // &symbol directly, it would step over whole objects of type T.
  return const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(&symbol)) + offset;
}
} // namespace gpucpu::detail

// Range and direction are checked on the calling thread, so a bad request returns its error at
// once and nothing reaches the stream.
template <class T>
cudaError_t cudaMemcpyToSymbolAsync(const T& symbol, const void* src, size_t count, size_t offset = 0,
                                    cudaMemcpyKind kind = cudaMemcpyHostToDevice, cudaStream_t stream = 0) {
  const cudaError_t e = gpucpu::detail::checkSymbolCopy(sizeof(T), count, offset, kind, cudaMemcpyHostToDevice);
  if (e != cudaSuccess) return e;
  return gpucpu::detail::symbolCopy(gpucpu::detail::symbolBytes(symbol, offset), src, count, true, stream);
}
// The blocking form passes false for `async` and stream 0, and otherwise applies the same checks
// as the asynchronous one.
template <class T>
cudaError_t cudaMemcpyToSymbol(const T& symbol, const void* src, size_t count, size_t offset = 0,
                               cudaMemcpyKind kind = cudaMemcpyHostToDevice) {
  const cudaError_t e = gpucpu::detail::checkSymbolCopy(sizeof(T), count, offset, kind, cudaMemcpyHostToDevice);
  if (e != cudaSuccess) return e;
  return gpucpu::detail::symbolCopy(gpucpu::detail::symbolBytes(symbol, offset), src, count, false, 0);
}
// Here the symbol is the source, so the expected direction is device-to-host, and `offset` still
// applies to the symbol, not to `dst`.
template <class T>
cudaError_t cudaMemcpyFromSymbolAsync(void* dst, const T& symbol, size_t count, size_t offset = 0,
                                      cudaMemcpyKind kind = cudaMemcpyDeviceToHost, cudaStream_t stream = 0) {
  const cudaError_t e = gpucpu::detail::checkSymbolCopy(sizeof(T), count, offset, kind, cudaMemcpyDeviceToHost);
  if (e != cudaSuccess) return e;
  // `dst` must remain valid after the return, until the stream has carried out the copy.
  return gpucpu::detail::symbolCopy(dst, gpucpu::detail::symbolBytes(symbol, offset), count, true, stream);
}
template <class T>
cudaError_t cudaMemcpyFromSymbol(void* dst, const T& symbol, size_t count, size_t offset = 0,
                                 cudaMemcpyKind kind = cudaMemcpyDeviceToHost) {
  const cudaError_t e = gpucpu::detail::checkSymbolCopy(sizeof(T), count, offset, kind, cudaMemcpyDeviceToHost);
  if (e != cudaSuccess) return e;
  // With `async` false, the caller can read `dst` once this returns cudaSuccess.
  return gpucpu::detail::symbolCopy(dst, gpucpu::detail::symbolBytes(symbol, offset), count, false, 0);
}
