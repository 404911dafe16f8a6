// Host side of the CPU runtime: memory, copies, streams and events, the default stream,
// fault injection and reset, in both stream modes.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "gpu/cpu/control.hpp"
#include "gpu/runtime.hpp"
#include "stream_modes.hpp"

using gputest::DeviceBuffer;

// Queues tiny kernels, copies and events through the runtime's host calls and checks the memory
// and status codes that come back. Both kernels turn block and thread numbers into one flat index
// and skip indices from n upwards, so a launch may have more threads than the buffer has words.
// Adding and multiplying do not commute, so the final values show the order in which the work ran.
// The RuntimeTest cases run in both stream modes and read results through DeviceBuffer, whose
// copies use the default stream; the reset and error-code tests stand outside that fixture.
__global__ void krn_increment(unsigned* p, unsigned n) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) p[i] += 1;
}

__global__ void krn_scale(unsigned* p, unsigned n, unsigned factor) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) p[i] *= factor;
}

__device__ float gCoefficients[4];

namespace {

// Several tests provoke errors on purpose; the inherited TearDown clears the injected faults and
// the last error, so neither leaks into the next test.
class RuntimeTest : public gputest::StreamModeTest {};

TEST_P(RuntimeTest, WorkOnOneStreamRunsInOrder) {
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  constexpr unsigned kN = 1000;
  DeviceBuffer<unsigned> buf(kN);
  unsigned* host = nullptr;
  ASSERT_EQ(cudaHostAlloc(&host, kN * sizeof(unsigned), cudaHostAllocMapped), cudaSuccess);
  ASSERT_EQ(cudaMemsetAsync(buf.get(), 0, kN * sizeof(unsigned), s), cudaSuccess);
  // 4 blocks of 256 threads make 1024 threads for 1000 words; the last 24 fail the kernel's index
  // check and write nothing.
  for (int k = 0; k < 50; ++k) ASSERT_EQ(GPU_LAUNCH(4, 256, 0, s, krn_increment)(buf.get(), kN), cudaSuccess);
  // In order, the result is 50 * 3 = 150. Had the scale overtaken the last increment, it would be
  // 49 * 3 + 1 = 148.
  ASSERT_EQ(GPU_LAUNCH(4, 256, 0, s, krn_scale)(buf.get(), kN, 3u), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(host, buf.get(), kN * sizeof(unsigned), cudaMemcpyDeviceToHost, s), cudaSuccess);
  // The copy to host memory is only queued until here, so the host must not read the words
  // earlier.
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(std::vector<unsigned>(host, host + kN), std::vector<unsigned>(kN, 150));
  EXPECT_EQ(cudaStreamQuery(s), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(host), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

TEST_P(RuntimeTest, StreamWaitsForEventRecordedOnAnotherStream) {
  cudaStream_t producer, consumer;
  cudaEvent_t ready;
  ASSERT_EQ(cudaStreamCreate(&producer), cudaSuccess);
  // A non-blocking stream does not synchronise implicitly with the default stream, so the event is
  // what orders the consumer after the producer.
  ASSERT_EQ(cudaStreamCreateWithFlags(&consumer, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&ready), cudaSuccess);
  constexpr unsigned kN = 4096;
  DeviceBuffer<unsigned> buf(std::vector<unsigned>(kN, 1));
  for (int round = 0; round < 20; ++round) {
    for (int k = 0; k < 5; ++k)
      ASSERT_EQ(GPU_LAUNCH(16, 256, 0, producer, krn_increment)(buf.get(), kN), cudaSuccess);
    // The same event is recorded anew each round. A wait refers to the latest record made before
    // it, so the record must come before the wait call.
    ASSERT_EQ(cudaEventRecord(ready, producer), cudaSuccess);
    ASSERT_EQ(cudaStreamWaitEvent(consumer, ready, 0), cudaSuccess);
    ASSERT_EQ(GPU_LAUNCH(16, 256, 0, consumer, krn_scale)(buf.get(), kN, 2u), cudaSuccess);
    // Nothing makes the producer wait for the consumer, so without this the next round's
    // increments could run before or during this round's scale.
    ASSERT_EQ(cudaStreamSynchronize(consumer), cudaSuccess);
  }
  EXPECT_EQ(cudaEventQuery(ready), cudaSuccess);
  // Replays the rounds on the host: 1 becomes (1 + 5) * 2 = 12, then 34, then 78, and so on,
  // ending well within 32 bits.
  unsigned expected = 1;
  for (int round = 0; round < 20; ++round) expected = (expected + 5) * 2;
  EXPECT_EQ(buf.download(), std::vector<unsigned>(kN, expected));
  EXPECT_EQ(cudaEventDestroy(ready), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(producer), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(consumer), cudaSuccess);
}

TEST_P(RuntimeTest, DefaultStreamWaitsForEveryOtherStream) {
  cudaStream_t s;
  // Created without the non-blocking flag, which is what makes the default stream wait for it. The
  // test deliberately has no synchronise call before the download.
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  constexpr unsigned kN = 2048;
  DeviceBuffer<unsigned> buf(std::vector<unsigned>(kN, 0));
  for (int k = 0; k < 30; ++k) ASSERT_EQ(GPU_LAUNCH(8, 256, 0, s, krn_increment)(buf.get(), kN), cudaSuccess);
  // The plain copy of download() belongs to the default stream.
  EXPECT_EQ(buf.download(), std::vector<unsigned>(kN, 30));
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

TEST_P(RuntimeTest, EventTimesAndNeverRecordedEventsDoNotBlock) {
  cudaStream_t s;
  cudaEvent_t start, stop, never;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&start), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&stop), cudaSuccess);
  ASSERT_EQ(cudaEventCreateWithFlags(&never, cudaEventBlockingSync), cudaSuccess);
  // An event that was never recorded counts as complete, so neither the stream nor the host call
  // on the next line has anything to wait for.
  EXPECT_EQ(cudaStreamWaitEvent(s, never, 0), cudaSuccess);
  EXPECT_EQ(cudaEventSynchronize(never), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(start, s), cudaSuccess);
  DeviceBuffer<unsigned> buf(256);
  ASSERT_EQ(GPU_LAUNCH(1, 256, 0, s, krn_increment)(buf.get(), 256), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(stop, s), cudaSuccess);
  // The stop event follows the start event on the same stream, so waiting for it covers both; the
  // elapsed time needs both to be complete.
  ASSERT_EQ(cudaEventSynchronize(stop), cudaSuccess);
  // Starts negative so that a call which reports success without writing a time fails the check
  // below.
  float ms = -1;
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaSuccess);
  EXPECT_GE(ms, 0.0f);
  for (cudaEvent_t e : {start, stop, never}) EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

TEST_P(RuntimeTest, MappedHostMemoryIsTheSameMemoryOnBothSides) {
  unsigned* host = nullptr;
  ASSERT_EQ(cudaHostAlloc(&host, 256 * sizeof(unsigned), cudaHostAllocMapped), cudaSuccess);
  unsigned* device = nullptr;
  ASSERT_EQ(cudaHostGetDevicePointer(&device, host, 0), cudaSuccess);
  EXPECT_EQ(device, host);
  // The host writes straight into the mapped memory and the kernel works on the same words, so no
  // copy call appears in this test.
  for (unsigned i = 0; i < 256; ++i) host[i] = i;
  ASSERT_EQ(GPU_LAUNCH(1, 256, 0, 0, krn_increment)(device, 256), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  for (unsigned i = 0; i < 256; ++i) EXPECT_EQ(host[i], i + 1);
  unsigned local = 0;
  EXPECT_EQ(cudaHostGetDevicePointer(&device, &local, 0), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFreeHost(host), cudaSuccess);
}

TEST_P(RuntimeTest, TwoDimensionalCopiesKeepPitches) {
  // Pitches are in elements here and become bytes in the calls. Each row copies 5 of 8 source
  // floats into a destination row of 6, leaving one float of padding.
  constexpr unsigned kW = 5, kH = 3, kSrcPitch = 8, kDstPitch = 6;
  std::vector<float> src(kSrcPitch * kH);
  for (unsigned i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i);
  // The source holds 0 to 23, so -1 can only be a destination element the copy left alone. For
  // example got[6] must be src[8], while got[5] stays -1.
  DeviceBuffer<float> dst(std::vector<float>(kDstPitch * kH, -1.0f));
  ASSERT_EQ(cudaMemcpy2DAsync(dst.get(), kDstPitch * sizeof(float), src.data(), kSrcPitch * sizeof(float),
                              kW * sizeof(float), kH, cudaMemcpyHostToDevice, 0),
            cudaSuccess);
  const auto got = dst.download();
  for (unsigned y = 0; y < kH; ++y)
    for (unsigned x = 0; x < kDstPitch; ++x)
      EXPECT_EQ(got[y * kDstPitch + x], x < kW ? src[y * kSrcPitch + x] : -1.0f) << x << "," << y;
  // A destination pitch of 8 bytes cannot hold a row of 20 bytes, so the copy must be refused.
  EXPECT_EQ(cudaMemcpy2D(dst.get(), 2 * sizeof(float), src.data(), kSrcPitch * sizeof(float), kW * sizeof(float),
                         kH, cudaMemcpyHostToDevice),
            cudaErrorInvalidPitchValue);
}

TEST_P(RuntimeTest, DeviceGlobalsAreReachedThroughSymbolCalls) {
  const float coefficients[4] = {1.5f, -2.0f, 0.25f, 8.0f};
  ASSERT_EQ(cudaMemcpyToSymbolAsync(gCoefficients, coefficients, sizeof coefficients, 0, cudaMemcpyHostToDevice, 0),
            cudaSuccess);
  void* address = nullptr;
  ASSERT_EQ(cudaGetSymbolAddress(&address, gCoefficients), cudaSuccess);
  float second[2] = {};
  ASSERT_EQ(cudaMemcpyAsync(second, static_cast<float*>(address) + 2, sizeof second, cudaMemcpyDeviceToHost, 0),
            cudaSuccess);
  float last = 0;
  // The offset counts bytes, so 3 * sizeof(float) selects the last element, whereas the pointer
  // arithmetic above counts floats.
  ASSERT_EQ(cudaMemcpyFromSymbolAsync(&last, gCoefficients, sizeof last, 3 * sizeof(float), cudaMemcpyDeviceToHost, 0),
            cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(0), cudaSuccess);
  EXPECT_EQ(second[0], 0.25f);
  EXPECT_EQ(second[1], 8.0f);
  EXPECT_EQ(last, 8.0f);
  // 16 bytes at byte offset 4 would end at byte 20 of a 16-byte variable.
  EXPECT_EQ(cudaMemcpyToSymbolAsync(gCoefficients, coefficients, sizeof coefficients, 4), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemcpyFromSymbol(&last, gCoefficients, sizeof last, 0, cudaMemcpyHostToDevice),
            cudaErrorInvalidMemcpyDirection);
}

TEST_P(RuntimeTest, InvalidHandlesAndPointersAreRefused) {
  int notAStream = 0;
  // Points at a real int, so the handle is neither null nor a stream. The other arguments of the
  // calls below are valid, leaving the handle as the reason for refusal.
  auto* bogus = reinterpret_cast<cudaStream_t>(&notAStream);
  DeviceBuffer<unsigned> buf(32);
  EXPECT_EQ(GPU_LAUNCH(1, 32, 0, bogus, krn_increment)(buf.get(), 32), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaStreamSynchronize(bogus), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaMemcpyAsync(buf.get(), buf.get(), 4, cudaMemcpyDeviceToDevice, bogus), cudaErrorInvalidResourceHandle);
  unsigned local = 0;
  EXPECT_EQ(cudaFree(&local), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemcpy(&local, buf.get(), 4, static_cast<cudaMemcpyKind>(7)), cudaErrorInvalidMemcpyDirection);
  void* huge = nullptr;
  EXPECT_EQ(cudaMalloc(&huge, std::size_t{1} << 50), cudaErrorMemoryAllocation);
  // The last error is the one from the latest failing call, not from the refusals before it.
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
}

// One row per fault site: the nth call there returns the injected code and does nothing.
struct FaultCase {
  const char* name;
  gpucpu::FaultSite site;
  // Makes call number `k` at the site, on a 64-word buffer; returns its status.
  std::function<cudaError_t(unsigned* buf, cudaStream_t s, int k)> call;
};

TEST_P(RuntimeTest, InjectedFaultsReturnTheChosenCodeOnTheNthCall) {
  const FaultCase cases[] = {
      {"Allocation", gpucpu::FaultSite::allocation,
       [](unsigned*, cudaStream_t, int) {
         void* p = nullptr;
         const cudaError_t e = cudaMalloc(&p, 64);
         (void)cudaFree(p);
         return e;
       }},
      {"Copy", gpucpu::FaultSite::copy,
       [](unsigned* buf, cudaStream_t s, int k) { return cudaMemsetAsync(buf, k, 64 * sizeof(unsigned), s); }},
      {"Launch", gpucpu::FaultSite::launch,
       [](unsigned* buf, cudaStream_t s, int) { return GPU_LAUNCH(1, 64, 0, s, krn_increment)(buf, 64); }},
      {"Synchronisation", gpucpu::FaultSite::synchronisation,
       [](unsigned*, cudaStream_t s, int) { return cudaStreamSynchronize(s); }},
      {"Event", gpucpu::FaultSite::event,
       [](unsigned*, cudaStream_t s, int) {
         cudaEvent_t e;
         (void)cudaEventCreate(&e);
         // Only the record's status is returned. The nth-call count works out only if creating and
         // destroying the event do not count at this site.
         const cudaError_t status = cudaEventRecord(e, s);
         (void)cudaEventDestroy(e);
         return status;
       }},
      {"Creation", gpucpu::FaultSite::creation,
       [](unsigned*, cudaStream_t, int) {
         cudaStream_t extra = nullptr;
         const cudaError_t e = cudaStreamCreate(&extra);
         if (e == cudaSuccess) (void)cudaStreamDestroy(extra);
         return e;
       }},
  };
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  for (const auto& c : cases) {
    // What the first call alone leaves in the buffer.
    DeviceBuffer<unsigned> reference(std::vector<unsigned>(64, 7));
    ASSERT_EQ(c.call(reference.get(), s, 1), cudaSuccess) << c.name;
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess) << c.name;

    DeviceBuffer<unsigned> buf(std::vector<unsigned>(64, 7));
    // Injected after the buffer is built, so that its own allocation and upload do not use up the
    // count.
    gpucpu::injectFault(c.site, 2, cudaErrorLaunchFailure);
    // No synchronise may be put between these two calls: in the synchronisation row it would
    // itself be the second call and take the fault.
    EXPECT_EQ(c.call(buf.get(), s, 1), cudaSuccess) << c.name;
    EXPECT_EQ(c.call(buf.get(), s, 2), cudaErrorLaunchFailure) << c.name;
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure) << c.name;
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess) << c.name;
    // Comparing with the reference suits every row: the launch row expects 8, the copy row its
    // fill pattern, and the rows that leave the buffer alone still 7.
    EXPECT_EQ(buf.download(), reference.download()) << c.name << ": the failed call changed the buffer";
    EXPECT_EQ(c.call(buf.get(), s, 3), cudaSuccess) << c.name << ": the fault fires once";
  }
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

GPU_INSTANTIATE_STREAM_MODES(RuntimeTest);

TEST(RuntimeReset, DeviceResetReleasesEveryAllocationAndStream) {
  // A raw pointer, because a DeviceBuffer would free its memory again after the reset had already
  // released it.
  void* p = nullptr;
  cudaStream_t s;
  ASSERT_EQ(cudaMalloc(&p, 1 << 20), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  // At least, not exactly, since other allocations may be alive in the process; after the reset
  // the count must be exactly zero.
  EXPECT_GE(gpucpu::counters().bytesAllocated, std::uint64_t{1} << 20);
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  EXPECT_EQ(gpucpu::counters().bytesAllocated, 0u);
  EXPECT_EQ(cudaFree(p), cudaErrorInvalidValue);
  EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorInvalidResourceHandle);
  (void)cudaGetLastError();
}

TEST(RuntimeErrors, CodesKeepTheRuntimeNumbersAndNames) {
  // Pins CUDA's own numeric values, so code that prints or compares the numbers sees the same ones
  // on this runtime.
  EXPECT_EQ(static_cast<int>(cudaErrorInvalidConfiguration), 9);
  EXPECT_EQ(static_cast<int>(cudaErrorMemoryAllocation), 2);
  EXPECT_EQ(static_cast<int>(cudaErrorInvalidResourceHandle), 400);
  EXPECT_STREQ(cudaGetErrorName(cudaErrorInvalidConfiguration), "cudaErrorInvalidConfiguration");
  EXPECT_STREQ(cudaGetErrorString(cudaSuccess), "no error");
}

} // namespace
