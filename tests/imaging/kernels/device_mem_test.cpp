// deviceMem, the library's grow-only scratch buffer: growth, no shrinking, ownership of old
// buffers and failed growth.
#include <gtest/gtest.h>

#include <cmath>

#include "gpu/cpu/control.hpp"
#include "kernels/device_mem.hpp"

namespace {

// Drives the scratch buffer through growth, shared ownership and an injected allocation failure.
// The checks read its public buffer and count fields and the allocation counters, and each test
// starts from its own empty object.
TEST(DeviceMem, GrowsToExactlyTheRequestedCountAndNeverShrinks) {
  deviceMem<float> scratch;
  EXPECT_EQ(scratch.buffer, nullptr);
  EXPECT_EQ(scratch.count, 0u);
  ASSERT_EQ(scratch.ensureSize(100 * 100), cudaSuccess);
  EXPECT_EQ(scratch.count, 10000u);
  ASSERT_EQ(scratch.ensureSize(240 * 160), cudaSuccess);
  EXPECT_EQ(scratch.count, 38400u);
  float* grown = scratch.buffer.get();
  ASSERT_EQ(scratch.ensureSize(100 * 100), cudaSuccess);
  EXPECT_EQ(scratch.count, 38400u);
  EXPECT_EQ(scratch.buffer.get(), grown);
  // Fresh scratch is not initialised: it holds the poison pattern.
  float last = 0;
  // Element 38399 is the last of 240 * 160 = 38400, so the copy also shows that the grown buffer
  // is readable to its end.
  ASSERT_EQ(cudaMemcpy(&last, grown + 38399, sizeof last, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_TRUE(std::isnan(last));
}

TEST(DeviceMem, OldBufferLivesWhileAnotherOwnerHoldsIt) {
  // The counter is shared by the process, so later checks compare against this starting value.
  const auto base = gpucpu::counters().bytesAllocated;
  deviceMem<unsigned> scratch;
  ASSERT_EQ(scratch.ensureSize(1024), cudaSuccess);
  std::shared_ptr<unsigned> held = scratch.buffer;
  ASSERT_EQ(scratch.ensureSize(4096), cudaSuccess);
  // Both blocks count while held owns the first: 4096 + 16384 bytes.
  EXPECT_EQ(gpucpu::counters().bytesAllocated, base + 1024 * 4 + 4096 * 4);
  held.reset();
  EXPECT_EQ(gpucpu::counters().bytesAllocated, base + 4096 * 4);
  scratch = deviceMem<unsigned>{};
  EXPECT_EQ(gpucpu::counters().bytesAllocated, base);
}

TEST(DeviceMem, FailedGrowthKeepsTheOldBufferAndReturnsTheError) {
  deviceMem<float> scratch;
  ASSERT_EQ(scratch.ensureSize(16), cudaSuccess);
  float* before = scratch.buffer.get();
  // The fault must be armed after the first ensureSize, or that call would take it.
  gpucpu::injectFault(gpucpu::FaultSite::allocation, 1, cudaErrorMemoryAllocation);
  EXPECT_EQ(scratch.ensureSize(32), cudaErrorMemoryAllocation);
  EXPECT_EQ(scratch.buffer.get(), before);
  EXPECT_EQ(scratch.count, 16u);
  (void)cudaGetLastError();
}

} // namespace
