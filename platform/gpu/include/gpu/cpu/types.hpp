// Types, constants and error codes of the GPU runtime as our CPU runtime provides them;
// the numeric values are the GPU runtime's own, so codes read the same in logs and tests.
#pragma once

#include <cstddef>
#include <cstdint>

// Defines the vocabulary that the runtime's calls and kernel code share: status codes, copy kinds,
// flag bits, handles and small vectors. Calls report a cudaError, where zero means success and the
// other values have gaps, so code should compare names rather than ranges. Streams and events are
// passed as pointers to types that are only declared here, which lets callers hold a handle
// without seeing inside it. Launches take their grid and block sizes as dim3, while a thread's
// position is a uint3.
enum cudaError {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInitializationError = 3,
  cudaErrorCudartUnloading = 4,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidPitchValue = 12,
  cudaErrorInvalidSymbol = 13,
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorInvalidMemcpyDirection = 21,
  cudaErrorNoDevice = 100,
  cudaErrorInvalidDevice = 101,
  cudaErrorInvalidResourceHandle = 400,
  cudaErrorNotReady = 600,
  cudaErrorIllegalAddress = 700,
  cudaErrorLaunchOutOfResources = 701,
  cudaErrorLaunchFailure = 719,
  cudaErrorUnknown = 999
};
typedef enum cudaError cudaError_t;

enum cudaMemcpyKind {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4
};

// Flags of cudaHostAlloc, cudaSetDeviceFlags, cudaStreamCreateWithFlags, cudaEventCreateWithFlags.
constexpr unsigned cudaHostAllocDefault = 0x0;
// Within each group the non-zero flags are separate bits that can be combined: portable | mapped
// gives 0x3.
constexpr unsigned cudaHostAllocPortable = 0x1;
constexpr unsigned cudaHostAllocMapped = 0x2;
constexpr unsigned cudaHostAllocWriteCombined = 0x4;
constexpr unsigned cudaDeviceScheduleAuto = 0x0;
constexpr unsigned cudaDeviceScheduleSpin = 0x1;
constexpr unsigned cudaDeviceScheduleYield = 0x2;
constexpr unsigned cudaDeviceScheduleBlockingSync = 0x4;
constexpr unsigned cudaDeviceMapHost = 0x8;
constexpr unsigned cudaStreamDefault = 0x0;
constexpr unsigned cudaStreamNonBlocking = 0x1;
constexpr unsigned cudaEventDefault = 0x0;
constexpr unsigned cudaEventBlockingSync = 0x1;
constexpr unsigned cudaEventDisableTiming = 0x2;

namespace gpucpu {
struct Stream;
struct Event;
} // namespace gpucpu
typedef gpucpu::Stream* cudaStream_t;
typedef gpucpu::Event* cudaEvent_t;

// Has no constructor, so it stays an aggregate that can be filled as uint3{x, y, z}.
struct uint3 {
  unsigned x, y, z;
};

struct dim3 {
  unsigned x, y, z;
  // Omitted dimensions become 1, not 0, so x * y * z remains the thread or block count: dim3(8)
  // means 8 × 1 × 1. The constructor is implicit, so a plain integer can be passed where a dim3 is
  // expected.
  constexpr dim3(unsigned vx = 1, unsigned vy = 1, unsigned vz = 1) : x(vx), y(vy), z(vz) {}
  constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
  constexpr operator uint3() const { return {x, y, z}; }
};

// Vector types with the GPU's alignment, so 8- and 16-byte loads keep their meaning.
struct __attribute__((aligned(8))) float2 {
  float x, y;
};
struct __attribute__((aligned(16))) float4 {
  float x, y, z, w;
};
struct __attribute__((aligned(8))) uint2 {
  unsigned x, y;
};
struct __attribute__((aligned(16))) uint4 {
  unsigned x, y, z, w;
};
struct __attribute__((aligned(8))) int2 {
  int x, y;
};
// The alignment lets a four-byte pixel be read or written as one 32-bit word.
struct __attribute__((aligned(4))) uchar4 {
  unsigned char x, y, z, w;
};

constexpr float2 make_float2(float x, float y) { return {x, y}; }
constexpr float4 make_float4(float x, float y, float z, float w) { return {x, y, z, w}; }
constexpr uint2 make_uint2(unsigned x, unsigned y) { return {x, y}; }
constexpr uint4 make_uint4(unsigned x, unsigned y, unsigned z, unsigned w) { return {x, y, z, w}; }
constexpr int2 make_int2(int x, int y) { return {x, y}; }
constexpr uchar4 make_uchar4(unsigned char x, unsigned char y, unsigned char z, unsigned char w) {
  return {x, y, z, w};
}
