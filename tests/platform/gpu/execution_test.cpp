// Kernel execution on the CPU runtime: barriers, phases, shuffles, shared memory, atomics,
// poison, block order and parallel blocks, each checked against a plain CPU computation.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "gpu/cpu/control.hpp"
#include "gpu/runtime.hpp"
#include "stream_modes.hpp"

using gputest::DeviceBuffer;

// Kernel traits are declared at global scope, so the test kernels live there.

// Inclusive scan of each block's slice in dynamic shared memory (Hillis-Steele).
__global__ void krn_blockScan(const unsigned* in, unsigned* out, unsigned n) {
  GPU_DYNAMIC_SHARED(unsigned, s);
  const unsigned t = threadIdx.x;
  const unsigned i = blockIdx.x * blockDim.x + t;
  // Slots past the end of the input count as zero, so a partly filled last block scans like a full
  // one.
  s[t] = i < n ? in[i] : 0u;
  __syncthreads();
  for (unsigned offset = 1; offset < blockDim.x; offset *= 2) {
    // Each round adds the value `offset` slots to the left, and the offset doubles: 1,2,3,4
    // becomes 1,3,5,7 after offset 1 and 1,3,6,10 after offset 2. The value is held in a local
    // across the barrier because the neighbour is about to overwrite its slot.
    const unsigned v = t >= offset ? s[t - offset] : 0u;
    __syncthreads();
    s[t] += v;
    // The next round reads slots that this round writes, so the writes must be complete first.
    __syncthreads();
  }
  if (i < n) out[i] = s[t];
}
GPU_KERNEL_TRAITS(GPU_BARRIERS, krn_blockScan);

// The same scan written in phases: on the CPU one call runs the block, each phase a loop over
// its threads. The value a thread carries across a barrier sits in the second half of the
// shared memory.
__global__ void krn_blockScanPhases(const unsigned* in, unsigned* out, unsigned n) {
  GPU_DYNAMIC_SHARED(unsigned, s);
  // The launch must ask for two unsigned values per thread of dynamic shared memory: the running
  // sums, then the carried values.
  unsigned* const carried = s + blockDim.x;
  const unsigned base = blockIdx.x * blockDim.x;
  gpuForEachThread([&](uint3 t) { s[t.x] = base + t.x < n ? in[base + t.x] : 0u; });
  gpuBarrier();
  for (unsigned offset = 1; offset < blockDim.x; offset *= 2) {
    // A local of the lambda ends with its phase, so the value read here goes to `carried`. Adding
    // to `s` directly would let a later thread of the loop read a sum already updated in this
    // round.
    gpuForEachThread([&](uint3 t) { carried[t.x] = t.x >= offset ? s[t.x - offset] : 0u; });
    gpuBarrier();
    gpuForEachThread([&](uint3 t) { s[t.x] += carried[t.x]; });
    gpuBarrier();
  }
  gpuForEachThread([&](uint3 t) {
    if (base + t.x < n) out[base + t.x] = s[t.x];
  });
}
GPU_KERNEL_TRAITS(GPU_PHASES, krn_blockScanPhases);

// The reference restarts the sum at each multiple of `block`: with block 32, out[31] totals
// elements 0 to 31 and out[32] is just in[32].
std::vector<unsigned> blockScanGold(const std::vector<unsigned>& in, unsigned block) {
  std::vector<unsigned> out(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = in[i] + (i % block != 0 ? out[i - 1] : 0u);
  return out;
}

// Segment scan, segment sum by shuffling down, all-reduce by butterfly, broadcast of lane 3.
__global__ void krn_shuffles(const int* in, int* scan, int* down, int* bfly, int* bcast, int width) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  const int v = in[i];
  int s = v;
  for (int offset = 1; offset < width; offset *= 2) {
    // All lanes take part in the shuffle, since the mask names all 32. Lanes without a source in
    // their segment get their own value back, so the addition below is conditional; otherwise they
    // would count themselves twice.
    const int u = __shfl_up_sync(0xFFFFFFFFu, s, static_cast<unsigned>(offset), width);
    if (static_cast<int>(threadIdx.x % 32) % width >= offset) s += u;
  }
  scan[i] = s;
  int d = v;
  // Halving offsets gather the total in the first lane of a segment: for 1,2,3,4 lane 0 becomes
  // 1+3=4, then 4+6=10. The other lanes end with partial or repeated sums.
  for (int offset = width / 2; offset > 0; offset /= 2) d += __shfl_down_sync(0xFFFFFFFFu, d, static_cast<unsigned>(offset), width);
  down[i] = d;
  int b = v;
  // Partners swap and add, so all lanes of a segment end with the total: 1,2,3,4 becomes 4,6,4,6
  // with mask 2 and then 10 everywhere.
  for (int mask = width / 2; mask > 0; mask /= 2) b += __shfl_xor_sync(0xFFFFFFFFu, b, mask, width);
  bfly[i] = b;
  // The source lane counts from the start of the segment, so `width` must be at least 4.
  bcast[i] = __shfl_sync(0xFFFFFFFFu, v, 3, width);
}
GPU_KERNEL_TRAITS(GPU_BARRIERS, krn_shuffles);

// Threads past `active` return at once; the barrier waits only for the others.
__global__ void krn_rotateActive(unsigned* out, unsigned active) {
  __shared__ unsigned s[256];
  const unsigned t = threadIdx.x;
  if (t >= active) return;
  s[t] = t + 1;
  __syncthreads();
  // The wrap is at `active`, not at the block size, so no thread reads a slot that a returned
  // thread left unwritten. With 100 active, thread 99 reads slot 0.
  out[t] = s[(t + 1) % active];
}
GPU_KERNEL_TRAITS(GPU_BARRIERS, krn_rotateActive);

// Block histogram in static shared memory, added atomically into the global one.
__global__ void krn_histogram(const unsigned* in, unsigned n, unsigned* hist, unsigned bins) {
  // `bins` must not exceed these 64 counters.
  __shared__ unsigned local[64];
  // The threads share the bins out by stride, so this also covers blocks with fewer threads than
  // bins. With 256 threads and 50 bins, threads 0 to 49 clear one bin each and the rest clear
  // none.
  for (unsigned b = threadIdx.x; b < bins; b += blockDim.x) local[b] = 0;
  __syncthreads();
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) atomicAdd(&local[in[i] % bins], 1u);
  // The block's counts must be complete before they are added to the global histogram. That
  // addition is atomic because other blocks may be adding to the same bin.
  __syncthreads();
  for (unsigned b = threadIdx.x; b < bins; b += blockDim.x) atomicAdd(&hist[b], local[b]);
}
GPU_KERNEL_TRAITS(GPU_BARRIERS, krn_histogram);

// Reads the neighbour's shared value, with or without the barrier that makes it safe.
__global__ void krn_neighbour(float* out, int withBarrier) {
  GPU_DYNAMIC_SHARED(float, s);
  const unsigned t = threadIdx.x;
  s[t] = static_cast<float>(t);
  if (withBarrier != 0) __syncthreads();
  // The last thread wraps to slot 0. Without the barrier, the result depends on whether the
  // neighbour has already run.
  out[t] = s[(t + 1) % blockDim.x];
}
GPU_KERNEL_TRAITS(GPU_BARRIERS, krn_neighbour);

// Each thread takes a ticket before and after a barrier: the order the threads ran in.
__global__ void krn_arrivals(unsigned* counters, unsigned* tickets) {
  const unsigned t = threadIdx.x;
  // atomicAdd returns the value before the addition, so with counters starting at zero the tickets
  // run from 0 to blockDim.x - 1. `tickets` needs two entries per thread, the second half for the
  // order after the barrier.
  tickets[t] = atomicAdd(&counters[0], 1u);
  __syncthreads();
  tickets[blockDim.x + t] = atomicAdd(&counters[1], 1u);
}
GPU_KERNEL_TRAITS(GPU_BARRIERS, krn_arrivals);

// Blocks take tickets and add their sums to a carry in ticket order.
__device__ unsigned gTicket;
// The ticket whose holder may now use `gCarry`.
__device__ unsigned gTurn;
// Plain reads and writes are enough here, because the turn admits one block at a time.
__device__ unsigned gCarry;
__global__ void krn_orderedCarry(const unsigned* in, unsigned* carries) {
  // One thread does the work of the whole block; a ticket per thread would count the block's sum
  // many times.
  if (threadIdx.x != 0) return;
  unsigned sum = 0;
  for (unsigned k = 0; k < blockDim.x; ++k) sum += in[blockIdx.x * blockDim.x + k];
  const unsigned ticket = atomicAdd(&gTicket, 1u);
  // Adding zero serves as an atomic read. The wait ends once the blocks with lower tickets have
  // passed the turn on.
  while (atomicAdd(&gTurn, 0u) != ticket) {
  }
  carries[ticket] = gCarry;
  gCarry += sum;
  // The new carry must be visible before the turn moves on, or the next block could read the old
  // one.
  __threadfence();
  atomicAdd(&gTurn, 1u);
}
// The turn makes carries follow ticket order; this mark makes tickets follow block order, so
// carries[b] belongs to block b.
GPU_KERNEL_TRAITS(GPU_BLOCKS_IN_ORDER, krn_orderedCarry);

__global__ void krn_addOne(unsigned* p, unsigned n) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) p[i] += 1;
}

__global__ void krn_double(unsigned* p, unsigned n) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) p[i] *= 2;
}

// Left without kernel traits on purpose: the death test below expects its barrier to abort.
__global__ void krn_plainWithBarrier(unsigned* p) {
  __syncthreads();
  p[threadIdx.x] = 1;
}

__global__ void krn_shuffleAfterReturn(int* p) {
  // Lane 5 leaves while the shuffle's full mask still names it, which is the case the last death
  // test provokes.
  if (threadIdx.x == 5) return;
  p[threadIdx.x] = __shfl_down_sync(0xFFFFFFFFu, static_cast<int>(threadIdx.x), 1);
}
GPU_KERNEL_TRAITS(GPU_BARRIERS, krn_shuffleAfterReturn);

// Repeatable values from 0 to 96, small enough that the sums in these tests stay far from
// overflow.
std::vector<unsigned> sequence(std::size_t n, unsigned seed) {
  std::vector<unsigned> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned>((i * 2654435761u + seed) % 97u);
  return v;
}

namespace {

class ExecutionTest : public gputest::StreamModeTest {};

TEST_P(ExecutionTest, BlockScanWithBarriersMatchesPerBlockPrefixSums) {
  for (const unsigned block : {32u, 128u, 256u}) {
    // The lengths cover a single element, one short of a full 256 block, and several blocks with a
    // partial last one: 1000 elements in blocks of 256 make 4 blocks, the last holding 232.
    for (const unsigned n : {1u, 255u, 1000u}) {
      const auto in = sequence(n, block);
      DeviceBuffer<unsigned> dIn(in), dOut(n);
      ASSERT_EQ(GPU_LAUNCH(dim3((n + block - 1) / block), block, block * sizeof(unsigned), 0,
                           krn_blockScan)(dIn.get(), dOut.get(), n),
                cudaSuccess);
      EXPECT_EQ(dOut.download(), blockScanGold(in, block)) << "block " << block << ", n " << n;
    }
  }
}

TEST_P(ExecutionTest, BlockScanInPhasesMatchesPerBlockPrefixSumsWithoutFibers) {
  for (const unsigned hostThreads : {1u, 4u}) {
    gpucpu::setBlockParallelism(hostThreads, 0);
    for (const unsigned block : {32u, 256u}) {
      for (const unsigned n : {1u, 1000u}) {
        const auto in = sequence(n, block);
        const unsigned blocks = (n + block - 1) / block;
        DeviceBuffer<unsigned> dIn(in), dOut(n);
        const auto before = gpucpu::counters();
        ASSERT_EQ(GPU_LAUNCH(blocks, block, 2 * block * sizeof(unsigned), 0, krn_blockScanPhases)(dIn.get(),
                                                                                                  dOut.get(), n),
                  cudaSuccess);
        EXPECT_EQ(dOut.download(), blockScanGold(in, block))
            << "host threads " << hostThreads << ", block " << block << ", n " << n;
        // Read after the results are back, as an asynchronous launch can return before its blocks
        // have run. The unchanged fiber count shows that phases needed no fibers.
        const auto after = gpucpu::counters();
        EXPECT_EQ(after.phasedBlocks, before.phasedBlocks + blocks);
        EXPECT_EQ(after.fiberBlocks, before.fiberBlocks);
      }
    }
  }
  gpucpu::setBlockParallelism(0);
}

TEST_P(ExecutionTest, ShufflesRespectSegmentAndWarpBoundaries) {
  constexpr unsigned kThreads = 128; // two blocks of two warps
  std::vector<int> in(kThreads);
  // Values run from 1 to 13 and are never zero, so a lane left out of a sum changes the result.
  for (unsigned i = 0; i < kThreads; ++i) in[i] = static_cast<int>(i * 7 % 13) + 1;
  for (const int width : {32, 16, 8, 4}) {
    DeviceBuffer<int> dIn(in), scan(kThreads), down(kThreads), bfly(kThreads), bcast(kThreads);
    ASSERT_EQ(GPU_LAUNCH(2, 64, 0, 0, krn_shuffles)(dIn.get(), scan.get(), down.get(), bfly.get(), bcast.get(), width),
              cudaSuccess);
    const auto gotScan = scan.download(), gotDown = down.download(), gotBfly = bfly.download(),
               gotBcast = bcast.download();
    for (unsigned i = 0; i < kThreads; ++i) {
      // The start of the thread's segment: thread 21 with width 8 gives 21 / 8 * 8 = 16. Global
      // indices work because a block of 64 threads is a whole number of segments for these widths.
      const unsigned first = i / width * width;
      const int prefix = std::accumulate(in.begin() + first, in.begin() + i + 1, 0);
      const int total = std::accumulate(in.begin() + first, in.begin() + first + width, 0);
      EXPECT_EQ(gotScan[i], prefix) << "width " << width << ", thread " << i;
      // Shuffling down leaves the full total in the first lane alone, so the others are not
      // compared.
      if (i == first) {
        EXPECT_EQ(gotDown[i], total) << "width " << width << ", thread " << i;
      }
      EXPECT_EQ(gotBfly[i], total) << "width " << width << ", thread " << i;
      EXPECT_EQ(gotBcast[i], in[first + 3]) << "width " << width << ", thread " << i;
    }
  }
}

TEST_P(ExecutionTest, BarrierWaitsOnlyForThreadsThatHaveNotReturned) {
  constexpr unsigned kActive = 100;
  DeviceBuffer<unsigned> out(256);
  ASSERT_EQ(GPU_LAUNCH(1, 256, 0, 0, krn_rotateActive)(out.get(), kActive), cudaSuccess);
  const auto got = out.download();
  for (unsigned t = 0; t < kActive; ++t) EXPECT_EQ(got[t], (t + 1) % kActive + 1) << t;
}

TEST_P(ExecutionTest, AtomicHistogramCountsEveryValueOnceAcrossParallelBlocks) {
  // Several host threads let blocks add to the global histogram at the same time, which is what
  // its atomics are for.
  gpucpu::setBlockParallelism(4);
  constexpr unsigned kN = 20000, kBins = 50;
  const auto in = sequence(kN, 11);
  std::vector<unsigned> gold(kBins, 0);
  for (unsigned v : in) ++gold[v % kBins];
  DeviceBuffer<unsigned> dIn(in), hist(std::vector<unsigned>(kBins, 0));
  const auto before = gpucpu::counters().parallelLaunches;
  ASSERT_EQ(GPU_LAUNCH((kN + 255) / 256, 256, 0, 0, krn_histogram)(dIn.get(), kN, hist.get(), kBins), cudaSuccess);
  EXPECT_EQ(hist.download(), gold);
  // Shows that the launch really ran blocks in parallel; the counts alone would also be right if
  // they ran one by one.
  EXPECT_EQ(gpucpu::counters().parallelLaunches, before + 1);
  gpucpu::setBlockParallelism(0);
}

TEST_P(ExecutionTest, FreshMemoryIsPoisonedSoAMissingBarrierShows) {
  DeviceBuffer<float> unwritten(64);
  for (float v : unwritten.download()) EXPECT_TRUE(std::isnan(v));

  DeviceBuffer<float> out(64);
  ASSERT_EQ(GPU_LAUNCH(1, 64, 64 * sizeof(float), 0, krn_neighbour)(out.get(), 1), cudaSuccess);
  const auto good = out.download();
  for (unsigned t = 0; t < 64; ++t) EXPECT_EQ(good[t], static_cast<float>((t + 1) % 64));

  // Without the barrier each thread reads its neighbour's slot before the neighbour wrote it.
  ASSERT_EQ(GPU_LAUNCH(1, 64, 64 * sizeof(float), 0, krn_neighbour)(out.get(), 0), cudaSuccess);
  const auto bad = out.download();
  // With threads run in forward order, thread 0 reads slot 1 before thread 1 has filled it. Thread
  // 63 would read slot 0, already written, so a missing barrier does not spoil all results.
  EXPECT_TRUE(std::isnan(bad[0]));
}

TEST_P(ExecutionTest, BlocksMarkedInOrderTakeTicketsInLaunchOrder) {
  constexpr unsigned kBlocks = 40, kBlock = 32;
  const auto in = sequence(kBlocks * kBlock, 5);
  DeviceBuffer<unsigned> dIn(in), carries(kBlocks);
  const unsigned zero = 0;
  // Device variables keep their values between launches, so a repeated run must reset them. `zero`
  // has to outlive these asynchronous copies, which the synchronize below completes.
  ASSERT_EQ(cudaMemcpyToSymbolAsync(gTicket, &zero, sizeof zero), cudaSuccess);
  ASSERT_EQ(cudaMemcpyToSymbolAsync(gTurn, &zero, sizeof zero), cudaSuccess);
  ASSERT_EQ(cudaMemcpyToSymbolAsync(gCarry, &zero, sizeof zero), cudaSuccess);
  ASSERT_EQ(GPU_LAUNCH(kBlocks, kBlock, 0, 0, krn_orderedCarry)(dIn.get(), carries.get()), cudaSuccess);
  unsigned total = 0;
  ASSERT_EQ(cudaMemcpyFromSymbolAsync(&total, gCarry, sizeof total), cudaSuccess);
  // `total` must not be read before this point, as the copy into it is asynchronous.
  ASSERT_EQ(cudaStreamSynchronize(0), cudaSuccess);
  const auto got = carries.download();
  unsigned carry = 0;
  for (unsigned b = 0; b < kBlocks; ++b) {
    EXPECT_EQ(got[b], carry) << b;
    for (unsigned k = 0; k < kBlock; ++k) carry += in[b * kBlock + k];
  }
  EXPECT_EQ(total, carry);
}

TEST_P(ExecutionTest, FiberOrderSetsTheOrderThreadsRunInAndBarriersKeepResults) {
  constexpr unsigned kBlock = 64;
  const auto in = sequence(1000, kBlock);
  for (const auto order : {gpucpu::FiberOrder::forward, gpucpu::FiberOrder::reverse}) {
    const bool reverse = order == gpucpu::FiberOrder::reverse;
    gpucpu::setFiberOrder(order);
    // Fresh counters for each order, so that tickets start at 0 again. In reverse order thread 0
    // draws ticket 63 on both sides of the barrier and thread 63 draws 0.
    DeviceBuffer<unsigned> counters(std::vector<unsigned>(2, 0u)), tickets(2 * kBlock);
    ASSERT_EQ(GPU_LAUNCH(1, kBlock, 0, 0, krn_arrivals)(counters.get(), tickets.get()), cudaSuccess);
    const auto got = tickets.download();
    for (unsigned t = 0; t < 2 * kBlock; ++t)
      EXPECT_EQ(got[t], reverse ? kBlock - 1 - t % kBlock : t % kBlock) << "reverse " << reverse << ", " << t;

    DeviceBuffer<unsigned> dIn(in), dOut(in.size());
    ASSERT_EQ(GPU_LAUNCH(16, kBlock, kBlock * sizeof(unsigned), 0, krn_blockScan)(dIn.get(), dOut.get(), 1000u),
              cudaSuccess);
    EXPECT_EQ(dOut.download(), blockScanGold(in, kBlock)) << "reverse " << reverse;
  }
  // The poison test relies on forward order: in reverse, thread 1 would fill its slot before
  // thread 0 reads it.
  gpucpu::setFiberOrder(gpucpu::FiberOrder::forward);
}

TEST_P(ExecutionTest, FibersAreReusedAcrossBlocksAndLaunches) {
  // One host thread runs every block, so the fibers it made once must serve all launches.
  gpucpu::setBlockParallelism(1);
  DeviceBuffer<unsigned> in(sequence(4096, 3)), out(4096);
  const auto launch = [&] {
    return GPU_LAUNCH(16, 256, 256 * sizeof(unsigned), 0, krn_blockScan)(in.get(), out.get(), 4096);
  };
  ASSERT_EQ(launch(), cudaSuccess);
  // The launch may still be running, so wait before taking the fiber count as the baseline.
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const auto created = gpucpu::counters().fibersCreated;
  for (int k = 0; k < 5; ++k) ASSERT_EQ(launch(), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(gpucpu::counters().fibersCreated, created);
  gpucpu::setBlockParallelism(0);
}

struct ConfigCase {
  const char* name;
  dim3 grid;
  dim3 block;
};

TEST_P(ExecutionTest, InvalidLaunchConfigurationReturnsCode9AndWritesNothing) {
  // Each case breaks one limit. A 32 x 32 x 2 block has permitted sides but 2048 threads, and 1 x
  // 1 x 65 has few threads but too great a depth.
  const ConfigCase cases[] = {
      {"EmptyGrid", dim3(0), dim3(32)},          {"EmptyBlock", dim3(1), dim3(0)},
      {"BlockOver1024", dim3(1), dim3(1025)},    {"BlockVolumeOver1024", dim3(1), dim3(32, 32, 2)},
      {"BlockZOver64", dim3(1), dim3(1, 1, 65)}, {"GridYOver65535", dim3(1, 65536), dim3(32)},
  };
  // A kernel that ran despite the error would turn some of the sevens into eights.
  DeviceBuffer<unsigned> buf(std::vector<unsigned>(64, 7));
  for (const auto& c : cases) {
    EXPECT_EQ(GPU_LAUNCH(c.grid, c.block, 0, 0, krn_addOne)(buf.get(), 64), cudaErrorInvalidConfiguration) << c.name;
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration) << c.name;
    // Reading the last error also clears it, so the second call reports success and the next case
    // starts without a leftover error.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.name;
  }
  EXPECT_EQ(buf.download(), std::vector<unsigned>(64, 7));
}

GPU_INSTANTIATE_STREAM_MODES(ExecutionTest);

// The same work in both modes gives the same bytes.
TEST(ExecutionModes, AsyncAndSyncGiveIdenticalResults) {
  const auto in = sequence(5000, 17);
  std::vector<unsigned> results[2];
  const gpucpu::StreamMode modes[2] = {gpucpu::StreamMode::async, gpucpu::StreamMode::sync};
  for (int m = 0; m < 2; ++m) {
    gpucpu::setStreamMode(modes[m]);
    cudaStream_t a, b;
    cudaEvent_t scanned;
    ASSERT_EQ(cudaStreamCreate(&a), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&b), cudaSuccess);
    ASSERT_EQ(cudaEventCreateWithFlags(&scanned, cudaEventDisableTiming), cudaSuccess);
    DeviceBuffer<unsigned> dIn(in), scan(in.size()), hist(std::vector<unsigned>(64, 0));
    ASSERT_EQ(GPU_LAUNCH(20, 256, 256 * sizeof(unsigned), a, krn_blockScan)(dIn.get(), scan.get(), 5000), cudaSuccess);
    // The histogram on stream `b` reads what the scan on `a` writes. The event orders the two;
    // without it they could overlap in asynchronous mode.
    ASSERT_EQ(cudaEventRecord(scanned, a), cudaSuccess);
    ASSERT_EQ(cudaStreamWaitEvent(b, scanned, 0), cudaSuccess);
    ASSERT_EQ(GPU_LAUNCH(20, 256, 0, b, krn_histogram)(scan.get(), 5000, hist.get(), 64), cudaSuccess);
    // Waiting for `b` covers the scan too, because `b` itself waited for the event recorded after
    // it.
    ASSERT_EQ(cudaStreamSynchronize(b), cudaSuccess);
    results[m] = scan.download();
    const auto h = hist.download();
    // Scan and histogram are joined into one vector of 5000 + 64 values, so a single comparison
    // covers both.
    results[m].insert(results[m].end(), h.begin(), h.end());
    ASSERT_EQ(cudaEventDestroy(scanned), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(a), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(b), cudaSuccess);
  }
  gpucpu::setStreamMode(gpucpu::StreamMode::async);
  EXPECT_EQ(results[0], results[1]);
}

// Kernels that break the rules abort with a message naming the kernel.
TEST(ExecutionDeathTest, BarrierInAKernelNotMarkedForBarriersAborts) {
  // This style runs the test program anew for the child, so the child does not inherit a fork of a
  // process with running threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The stream mode is set inside the statement, so it changes the child alone. Synchronous mode
  // makes the kernel run, and abort, within the launch call.
  EXPECT_DEATH(
      {
        gpucpu::setStreamMode(gpucpu::StreamMode::sync);
        DeviceBuffer<unsigned> buf(32);
        (void)GPU_LAUNCH(1, 32, 0, 0, krn_plainWithBarrier)(buf.get());
      },
      "krn_plainWithBarrier: reached __syncthreads but is not marked GPU_BARRIERS");
}

TEST(ExecutionDeathTest, FullMaskShuffleAfterALaneReturnedAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        gpucpu::setStreamMode(gpucpu::StreamMode::sync);
        DeviceBuffer<int> buf(32);
        (void)GPU_LAUNCH(1, 32, 0, 0, krn_shuffleAfterReturn)(buf.get());
      },
      "krn_shuffleAfterReturn: warp shuffle after a lane of its mask has returned");
}

} // namespace
