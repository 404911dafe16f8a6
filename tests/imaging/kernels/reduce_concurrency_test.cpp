// Reductions from two host threads at once, on their own streams with asynchronous work: each
// must reduce its own data, never partial results the other reduction left in the shared
// partial-results area.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kernels/cu_reduce.h"
#include "stream_modes.hpp"

namespace {

using gputest::DeviceBuffer;

class ConcurrentReductionTest : public ::testing::Test {
protected:
  void SetUp() override {
    gpucpu::setStreamMode(gpucpu::StreamMode::async);
#if !defined(GPU_USE_CUDA)
    // Each stream runs its blocks on its own worker thread only: a host thread that runs
    // blocks of 1024 threads keeps 1024 fibers, too many for ThreadSanitizer on every thread.
    gpucpu::setBlockParallelism(1);
#endif
  }
  void TearDown() override {
    (void)cudaDeviceSynchronize();
#if !defined(GPU_USE_CUDA)
    gpucpu::setBlockParallelism(0);
#endif
  }
};

// Runs `rounds` reductions on a stream of its own and counts the wrong results.
template <class Reduce, class Check>
void reduceRepeatedly(unsigned rounds, Reduce reduce, Check check, std::atomic<unsigned>& wrong,
                      std::atomic<unsigned>& failed) {
  cudaStream_t stream = nullptr;
  if (cudaStreamCreate(&stream) != cudaSuccess) {
    ++failed;
    return;
  }
  for (unsigned r = 0; r < rounds; ++r) {
    if (reduce(stream) != cudaSuccess || cudaStreamSynchronize(stream) != cudaSuccess) ++failed;
    if (!check()) ++wrong;
  }
  (void)cudaStreamDestroy(stream);
}

TEST_F(ConcurrentReductionTest, TwoThreadsReduceTheirOwnDataAtTheSameTime) {
  // A few blocks per first pass. ThreadSanitizer reports an overlap of the two reductions
  // itself, so its slow build needs only a few rounds; the plain build counts wrong results.
  const unsigned onesCount = 3000, valuesCount = 5000;
#if defined(__SANITIZE_THREAD__)
  const unsigned rounds = 3;
#else
  const unsigned rounds = 60;
#endif
  DeviceBuffer<unsigned> ones(std::vector<unsigned>(onesCount, 1u)), onesSum(1);
  std::vector<float> values(valuesCount);
  for (unsigned i = 0; i < valuesCount; ++i) values[i] = static_cast<float>(i % 31) * 0.25f;  // largest 7.5
  DeviceBuffer<float> floats(values), floatsMax(1);

  std::atomic<unsigned> wrong{0}, failed{0};
  std::thread summing([&] {
    reduceRepeatedly(
        rounds, [&](cudaStream_t s) { return cuReduceSum_u32(ones.get(), onesSum.get(), onesCount, s); },
        [&] { return onesSum.download()[0] == onesCount; }, wrong, failed);
  });
  std::thread maximising([&] {
    reduceRepeatedly(
        rounds, [&](cudaStream_t s) { return cuReduceMax_f(floats.get(), floatsMax.get(), valuesCount, s); },
        [&] { return floatsMax.download()[0] == 7.5f; }, wrong, failed);
  });
  summing.join();
  maximising.join();
  EXPECT_EQ(failed.load(), 0u);
  EXPECT_EQ(wrong.load(), 0u) << "of " << 2 * rounds << " reductions";
}

}  // namespace
