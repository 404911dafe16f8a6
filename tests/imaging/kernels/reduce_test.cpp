// Reductions against an emulation of their fixed combination order (bit for bit), summary
// statistics on data with non-finite values, the sort's order of NaN, infinities and signed
// zeros, integral images and window sums against direct sums, and the failure handling of
// the multi-pass launchers, the sort and the statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "kernel_images.hpp"
#include "kernels/cu_integral_image.h"
#include "kernels/cu_reduce.h"
#include "kernels/cu_sort.h"
#include "kernels/cu_sum_stats.h"
#include "loguru.hpp"

namespace {

using namespace kerneltest;
using gputest::DeviceBuffer;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr Word kSentinel = 0xDEADBEEFu;

class ReduceTest : public kerneltest::StreamTest {};

// ---- Reductions ----

// Emulates the two passes: per thread a strided fold, per warp a shuffle tree (16, 8, 4, 2, 1
// lanes; lanes without a partner keep their value), then the first warp over the 32 warp
// results.
template <class T>
struct Emulation {
  std::function<T(T, T)> op;
  T start;  // of a thread without an element

  T warpTree(std::vector<T> lanes) const {
    for (unsigned offset = 16; offset > 0; offset /= 2) {
      const std::vector<T> before = lanes;
      for (unsigned l = 0; l + offset < 32; ++l) lanes[l] = op(before[l], before[l + offset]);
    }
    return lanes[0];
  }
  std::vector<T> pass(const std::vector<T>& in, unsigned n, unsigned blocks) const {
    std::vector<T> results;
    const std::size_t stride = std::size_t{blocks} * 1024;
    for (unsigned b = 0; b < blocks; ++b) {
      std::vector<T> warpResults;
      for (unsigned w = 0; w < 32; ++w) {
        std::vector<T> lanes(32);
        for (unsigned l = 0; l < 32; ++l) {
          const std::size_t i = std::size_t{b} * 1024 + w * 32 + l;
          T v = i < n ? in[i] : start;
          for (std::size_t j = i + stride; j < n; j += stride) v = op(v, in[j]);
          lanes[l] = v;
        }
        warpResults.push_back(warpTree(lanes));
      }
      results.push_back(warpTree(warpResults));  // 32 warps: every lane of the first warp has one
    }
    return results;
  }
  T reduce(const std::vector<T>& in) const {
    const auto n = static_cast<unsigned>(in.size());
    const unsigned blocks = std::min((n + 1023) / 1024, 1024u);
    return pass(pass(in, n, blocks), blocks, 1)[0];
  }
};

struct ReductionCase {
  std::string name;
  bool isFloat;
  std::function<int(const Word* in, Word* out, unsigned n, cudaStream_t)> launch;
  std::function<Word(const std::vector<Word>& in)> gold;
  std::function<Word(std::mt19937&)> value;
};

const float* F(const Word* p) {
  return reinterpret_cast<const float*>(p);
}
float* F(Word* p) {
  return reinterpret_cast<float*>(p);
}

std::vector<float> asFloats(const std::vector<Word>& w) {
  std::vector<float> f(w.size());
  std::transform(w.begin(), w.end(), f.begin(), floatOf);
  return f;
}

const std::vector<ReductionCase>& reductionCases() {
  // Float sums of mixed magnitudes, so that the order of combination shows in the rounding.
  const auto mixedFloat = [](std::mt19937& rng) {
    const float m = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
    return bitsOf(std::ldexp(m, std::uniform_int_distribution<int>(-20, 20)(rng)));
  };
  const auto maxFloat = [](std::mt19937& rng) {
    const int p = std::uniform_int_distribution<int>(0, 999)(rng);
    return bitsOf(p < 2 ? kNaN : std::uniform_real_distribution<float>(-1000.0f, 1000.0f)(rng));
  };
  const auto anyWord = [](std::mt19937& rng) {
    return std::uniform_int_distribution<Word>(0, 0xFFFFFFFFu)(rng);
  };
  const auto sparseBit = [](std::mt19937& rng) {
    return std::uniform_int_distribution<int>(0, 99)(rng) == 0
               ? 1u << std::uniform_int_distribution<int>(0, 31)(rng)
               : 0u;
  };
  const Emulation<float> sumF{[](float a, float b) { return a + b; }, 0.0f};
  const Emulation<Word> sumU{[](Word a, Word b) { return a + b; }, 0u};
  const Emulation<Word> orU{[](Word a, Word b) { return a | b; }, 0u};
  const Emulation<Word> maxU{[](Word a, Word b) { return std::max(a, b); }, 0u};
  const Emulation<float> maxF{[](float a, float b) { return a > b ? a : b; }, FLT_MIN};
  static const std::vector<ReductionCase> cases = {
      {"ReduceSum_f", true,
       [](const Word* in, Word* out, unsigned n, cudaStream_t s) {
         return cuReduceSum_f(F(in), F(out), n, s);
       },
       [=](const std::vector<Word>& in) { return bitsOf(sumF.reduce(asFloats(in))); }, mixedFloat},
      {"ReduceSum_u32", false, cuReduceSum_u32, [=](const std::vector<Word>& in) { return sumU.reduce(in); },
       anyWord},
      {"ReduceBitwiseOr_u32", false, cuReduceBitwiseOr_u32,
       [=](const std::vector<Word>& in) { return orU.reduce(in); }, sparseBit},
      {"ReduceMax_u32", false, cuReduceMax_u32, [=](const std::vector<Word>& in) { return maxU.reduce(in); },
       anyWord},
      {"ReduceMax_f", true,
       [](const Word* in, Word* out, unsigned n, cudaStream_t s) {
         return cuReduceMax_f(F(in), F(out), n, s);
       },
       [=](const std::vector<Word>& in) { return bitsOf(maxF.reduce(asFloats(in))); }, maxFloat},
  };
  return cases;
}

// Element counts: empty, a single element, block edges, an IR map, and more than 1024 blocks
// (each thread then folds several elements).
const unsigned kReductionCounts[] = {0, 1, 2, 31, 1023, 1024, 1025, 240 * 160, 1024 * 1024 + 77};

TEST_P(ReduceTest, EveryReductionMatchesTheEmulatedCombinationOrder) {
  std::mt19937 rng(11);
  for (const ReductionCase& c : reductionCases())
    for (const unsigned n : kReductionCounts) {
      std::vector<Word> values(n);
      for (Word& v : values) v = c.value(rng);
      DeviceBuffer<Word> in(std::max(n, 1u)), out(std::vector<Word>{kSentinel, kSentinel});
      if (n != 0) in.upload(values);
      ASSERT_EQ(c.launch(in.get(), out.get(), n, stream_), cudaSuccess) << c.name << ", n " << n;
      sync();
      const std::vector<Word> got = out.download();
      const Word want = c.gold(values);
      EXPECT_TRUE(c.isFloat ? sameFloat(floatOf(got[0]), floatOf(want)) : got[0] == want)
          << c.name << ", n " << n << ": got 0x" << std::hex << got[0] << ", want 0x" << want;
      EXPECT_EQ(got[1], kSentinel) << c.name << " writes one element";
    }
}

TEST_P(ReduceTest, SumMaxAndBitwiseOrOfSmallVectors) {
  const auto sumOf = [&](const std::vector<float>& v) {
    DeviceBuffer<float> in(v), out(1);
    EXPECT_EQ(cuReduceSum_f(in.get(), out.get(), static_cast<unsigned>(v.size()), stream_), cudaSuccess);
    return out.download()[0];
  };
  const auto maxOf = [&](const std::vector<float>& v) {
    DeviceBuffer<float> in(std::max<std::size_t>(v.size(), 1)), out(1);
    if (!v.empty()) in.upload(v);
    EXPECT_EQ(cuReduceMax_f(in.get(), out.get(), static_cast<unsigned>(v.size()), stream_), cudaSuccess);
    return out.download()[0];
  };
  const auto orOf = [&](const std::vector<Word>& v) {
    DeviceBuffer<Word> in(v), out(1);
    EXPECT_EQ(cuReduceBitwiseOr_u32(in.get(), out.get(), static_cast<unsigned>(v.size()), stream_),
              cudaSuccess);
    return out.download()[0];
  };
  EXPECT_EQ(sumOf(std::vector<float>(1000000, 1.0f)), 1000000.0f);  // partial sums stay below 2^24
  EXPECT_EQ(orOf(std::vector<Word>(38400, 0u)), 0u);
  std::vector<Word> oneSet(38400, 0u);
  oneSet[38399] = 1u;
  EXPECT_EQ(orOf(oneSet), 1u);
  EXPECT_EQ(maxOf({-5.0f, -3.0f}), FLT_MIN);
  EXPECT_EQ(maxOf({0.5f, 2.0f}), 2.0f);
  EXPECT_EQ(maxOf({}), FLT_MIN);
}

// n = 0 has no first pass: the second reduces nothing to the start value and its status is
// returned, with no error left behind.
TEST_P(ReduceTest, EmptyBufferGivesTheStartValue) {
  DeviceBuffer<Word> in(1), out(std::vector<Word>{kSentinel});
  for (const ReductionCase& c : reductionCases()) {
    (void)cudaGetLastError();
    EXPECT_EQ(c.launch(in.get(), out.get(), 0, stream_), cudaSuccess) << c.name;
    sync();
    EXPECT_EQ(out.download()[0], c.name == "ReduceMax_f" ? bitsOf(FLT_MIN) : 0u) << c.name;
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.name;
  }
}

#if !defined(GPU_USE_CUDA)
// A first pass that cannot be launched is reported, and no second pass reduces the stale
// partial results of an earlier reduction into `out`.
TEST_P(ReduceTest, FailedPassIsReportedAndNothingFollowsIt) {
  DeviceBuffer<Word> in(std::vector<Word>(5000, 3u)), out(std::vector<Word>{kSentinel});
  ASSERT_EQ(cuReduceSum_u32(in.get(), out.get(), 5000, stream_), cudaSuccess);  // partials now hold old data
  sync();
  out.upload({kSentinel});
  struct Fault {
    const char* name;
    gpucpu::FaultSite site;
    unsigned nth;
  };
  for (const Fault f : {Fault{"FirstPass", gpucpu::FaultSite::launch, 1},
                        Fault{"WaitForEarlierReduction", gpucpu::FaultSite::event, 1}}) {
    const auto launches = gpucpu::counters().launches;
    gpucpu::injectFault(f.site, f.nth, cudaErrorLaunchFailure);
    EXPECT_EQ(cuReduceSum_u32(in.get(), out.get(), 5000, stream_), cudaErrorLaunchFailure) << f.name;
    gpucpu::clearFaults();
    sync();
    EXPECT_EQ(gpucpu::counters().launches, launches) << f.name;
    EXPECT_EQ(out.download()[0], kSentinel) << f.name;
  }
  // A failed second pass is reported too; later reductions are unaffected.
  gpucpu::injectFault(gpucpu::FaultSite::launch, 2, cudaErrorLaunchFailure);
  EXPECT_EQ(cuReduceSum_u32(in.get(), out.get(), 5000, stream_), cudaErrorLaunchFailure);
  EXPECT_EQ(cuReduceSum_u32(in.get(), out.get(), 5000, stream_), cudaSuccess);
  sync();
  EXPECT_EQ(out.download()[0], 15000u);
}
#endif

// ---- Summary statistics ----

struct Stats {
  float variance, mean, stdDev;
  unsigned count;
};

class SumStatsTest : public ReduceTest {
protected:
  Stats stats(const std::vector<float>& values) {
    DeviceBuffer<float> data(std::max<std::size_t>(values.size(), 1));
    if (!values.empty()) data.upload(values);
    Stats s{};
    s.variance =
        cuSumStats_f(data.get(), static_cast<unsigned>(values.size()), &s.mean, &s.stdDev, &s.count, stream_);
    return s;
  }
};

TEST_P(SumStatsTest, OneToFourAndNonFiniteValues) {
  const Stats a = stats({1, 2, 3, 4});
  EXPECT_EQ(a.mean, 2.5f);
  EXPECT_FLOAT_EQ(a.variance, 5.0f / 3.0f);
  EXPECT_FLOAT_EQ(a.stdDev, std::sqrt(5.0f / 3.0f));
  EXPECT_EQ(a.count, 4u);

  const Stats b = stats({1, kNaN, 3, kInf});  // non-finite values are left out
  EXPECT_EQ(b.mean, 2.0f);
  EXPECT_EQ(b.variance, 2.0f);
  EXPECT_EQ(b.count, 2u);

  const Stats c = stats({-kInf, 7.5f, kNaN});
  EXPECT_EQ(c.mean, 7.5f);
  EXPECT_TRUE(std::isnan(c.variance));  // one value: no sample variance
  EXPECT_EQ(c.count, 1u);

  for (const auto& none : {std::vector<float>{kNaN, kInf, -kInf}, std::vector<float>{}}) {
    const Stats d = stats(none);
    EXPECT_EQ(d.mean, 0.0f);
    EXPECT_EQ(d.count, 0u);
  }
}

TEST_P(SumStatsTest, RandomDataWithNonFiniteValuesMatchesTheFiniteSubset) {
  std::mt19937 rng(42);
  for (const unsigned n : {2u, 1023u, 240u * 160u}) {
    std::vector<float> values(n);
    double sum = 0.0;
    unsigned finite = 0;
    for (float& v : values) {
      const int p = std::uniform_int_distribution<int>(0, 99)(rng);
      v = p < 3 ? kNaN : p < 5 ? kInf : p < 7 ? -kInf : 100.0f + randomGridFloat(rng);
      if (std::isfinite(v)) sum += v, ++finite;
    }
    if (finite < 2) values[0] = 1.0f, values[1] = 2.0f, sum = 3.0, finite = 2;
    const double mean = sum / finite;
    double squares = 0.0;
    for (float v : values)
      if (std::isfinite(v)) squares += (v - mean) * (v - mean);
    const double variance = squares / (finite - 1);
    const Stats s = stats(values);
    EXPECT_EQ(s.count, finite) << n;
    EXPECT_NEAR(s.mean, mean, 1e-5 * std::fabs(mean)) << n;
    EXPECT_NEAR(s.variance, variance, 1e-4 * variance) << n;
    EXPECT_NEAR(s.stdDev, std::sqrt(variance), 1e-4 * std::sqrt(variance)) << n;
  }
}

// The statistics are those of the data as the work queued on the stream left it.
TEST_P(SumStatsTest, WaitsForWorkQueuedOnTheStream) {
  const unsigned n = 240 * 160;
  DeviceBuffer<float> data(std::vector<float>(n, 0.0f));
  const std::vector<float> fours(n, 4.0f);
  ASSERT_EQ(cudaMemcpyAsync(data.get(), fours.data(), n * sizeof(float), cudaMemcpyHostToDevice, stream_),
            cudaSuccess);
  Stats s{};
  s.variance = cuSumStats_f(data.get(), n, &s.mean, &s.stdDev, &s.count, stream_);
  EXPECT_EQ(s.mean, 4.0f);
  EXPECT_EQ(s.variance, 0.0f);
  EXPECT_EQ(s.count, n);
}

// Log lines of this process, captured while the object lives.
class LogCapture {
public:
  LogCapture() {
    loguru::add_callback("kernels-test", &LogCapture::onMessage, this, loguru::Verbosity_WARNING);
  }
  ~LogCapture() { loguru::remove_callback("kernels-test"); }
  bool contains(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

private:
  static void onMessage(void* self, const loguru::Message& m) {
    auto* capture = static_cast<LogCapture*>(self);
    std::lock_guard<std::mutex> lock(capture->mutex_);
    capture->lines_.emplace_back(m.message);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

#if !defined(GPU_USE_CUDA)
TEST_P(SumStatsTest, GpuFailureGivesNaNAndCountZeroAndIsLogged) {
  LogCapture log;
  gpucpu::injectFault(gpucpu::FaultSite::synchronisation, 1, cudaErrorLaunchFailure);
  const Stats s = stats({1, 2, 3, 4});
  EXPECT_TRUE(std::isnan(s.variance));
  EXPECT_TRUE(std::isnan(s.mean));
  EXPECT_TRUE(std::isnan(s.stdDev));
  EXPECT_EQ(s.count, 0u);
  EXPECT_TRUE(log.contains("cuSumStats_f"));
}
#endif

// ---- Sort ----

// Order of a radix sort of float bit patterns, with the two zeros as one key (the GPU's sort
// keeps them in input order; the CPU's puts -0 first: both are ascending for this key).
std::int64_t sortKey(float f) {
  Word u = bitsOf(f);
  if (u == 0x80000000u) u = 0;
  return (u & 0x80000000u) != 0 ? ~u & 0xFFFFFFFFu : u | 0x80000000u;
}

bool sameMultiset(std::vector<float> a, std::vector<float> b) {
  const auto byBits = [](float x, float y) { return bitsOf(x) < bitsOf(y); };
  std::sort(a.begin(), a.end(), byBits);
  std::sort(b.begin(), b.end(), byBits);
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](float x, float y) { return bitsOf(x) == bitsOf(y); });
}

TEST_P(ReduceTest, SortOrdersNaNInfinitiesAndSignedZerosByTheirBits) {
  const float negNaN = -kNaN;
  const std::vector<float> specials = {3.0f,  kNaN, -0.0f, 0.0f,  -kInf,   negNaN,  kInf,
                                       -0.0f, 1.0f, 0.0f,  -2.0f, FLT_MIN, -FLT_MIN};
  DeviceBuffer<float> data(specials);
  ASSERT_EQ(cuSort_f(data.get(), static_cast<unsigned>(specials.size()), stream_), cudaSuccess);
  const std::vector<float> got = data.download();
  ASSERT_TRUE(sameMultiset(got, specials));
  const std::vector<Word> head = {bitsOf(negNaN), bitsOf(-kInf), bitsOf(-2.0f), bitsOf(-FLT_MIN)};
  for (std::size_t k = 0; k < head.size(); ++k) EXPECT_EQ(bitsOf(got[k]), head[k]) << "position " << k;
  for (std::size_t k = 4; k < 8; ++k) EXPECT_EQ(got[k], 0.0f) << "position " << k << ": the zeros";
  const std::vector<Word> tail = {bitsOf(FLT_MIN), bitsOf(1.0f), bitsOf(3.0f), bitsOf(kInf), bitsOf(kNaN)};
  for (std::size_t k = 0; k < tail.size(); ++k) EXPECT_EQ(bitsOf(got[8 + k]), tail[k]) << "position " << 8 + k;
}

TEST_P(ReduceTest, SortOfRandomDataIsAnAscendingPermutation) {
  std::mt19937 rng(8);
  for (const unsigned n : {2u, 3u, 1000u, 240u * 160u}) {
    std::vector<float> values(n);
    for (float& v : values) {
      const int p = std::uniform_int_distribution<int>(0, 99)(rng);
      v = p == 0 ? kNaN : p == 1 ? -kInf : p == 2 ? -0.0f : randomGridFloat(rng);
    }
    DeviceBuffer<float> data(std::vector<float>(n, 0.0f));
    // Queued before the sort: the sort must see it.
    ASSERT_EQ(cudaMemcpyAsync(data.get(), values.data(), n * sizeof(float), cudaMemcpyHostToDevice, stream_),
              cudaSuccess);
    ASSERT_EQ(cuSort_f(data.get(), n, stream_), cudaSuccess) << n;
    const std::vector<float> got = data.download();
    ASSERT_TRUE(sameMultiset(got, values)) << n;
    for (unsigned i = 1; i < n; ++i)
      ASSERT_LE(sortKey(got[i - 1]), sortKey(got[i])) << n << ", position " << i;
  }
}

TEST_P(ReduceTest, SortLeavesFewerThanTwoValuesAlone) {
  DeviceBuffer<float> data(std::vector<float>{kNaN, -1.0f});
  EXPECT_EQ(cuSort_f(data.get(), 0, stream_), cudaSuccess);
  EXPECT_EQ(cuSort_f(data.get(), 1, stream_), cudaSuccess);
  const std::vector<float> got = data.download();
  EXPECT_TRUE(std::isnan(got[0]));
  EXPECT_EQ(got[1], -1.0f);
}

#if !defined(GPU_USE_CUDA)
// A sort that cannot get memory for its temporaries, or whose stream failed, must neither
// throw nor touch the data; it logs and returns the runtime's code: that of the failed
// queued work, cudaErrorMemoryAllocation for the temporaries whatever the allocation said.
TEST_P(ReduceTest, SortFailureLeavesTheDataAndIsLogged) {
  struct Failure {
    gpucpu::FaultSite site;
    cudaError_t injected;
    int returned;
  };
  const std::vector<float> values = {5, 4, 3, 2, 1};
  for (const Failure& f : {Failure{gpucpu::FaultSite::allocation, cudaErrorMemoryAllocation, cudaErrorMemoryAllocation},
                           Failure{gpucpu::FaultSite::allocation, cudaErrorUnknown, cudaErrorMemoryAllocation},
                           Failure{gpucpu::FaultSite::synchronisation, cudaErrorLaunchFailure, cudaErrorLaunchFailure},
                           Failure{gpucpu::FaultSite::synchronisation, cudaErrorIllegalAddress, cudaErrorIllegalAddress}}) {
    SCOPED_TRACE(static_cast<int>(f.injected));
    LogCapture log;
    DeviceBuffer<float> data(values);
    gpucpu::injectFault(f.site, 1, f.injected);
    int status = cudaSuccess;
    EXPECT_NO_THROW(status = cuSort_f(data.get(), 5, stream_));
    gpucpu::clearFaults();
    EXPECT_EQ(status, f.returned);
    EXPECT_EQ(data.download(), values);
    EXPECT_TRUE(log.contains("cuSort_f"));
  }
  // The stream is usable again afterwards.
  DeviceBuffer<float> data(values);
  EXPECT_EQ(cuSort_f(data.get(), 5, stream_), cudaSuccess);
  EXPECT_EQ(data.download(), (std::vector<float>{1, 2, 3, 4, 5}));
}
#endif

// ---- Integral image and window sums ----

// Filters of the integral image's modes, and the direct sums it must equal.
Word filtered(Word w, unsigned mode) {
  switch (mode) {
    case 1:
      return w != 0 ? 1u : 0u;
    case 2:
      return w > 1 ? 1u : 0u;
    case 3:
      return w == 1 ? 1u : 0u;
    default:
      return w;
  }
}

class IntegralImageTest : public ReduceTest {
protected:
  HostImage integral(const HostImage& in, unsigned mode, int* status) {
    DeviceImage dIn(in.size), dOut(in.size), dTemp(in.size);
    dIn.upload(in);
    dOut.upload(HostImage(in.size, kSentinel));
    *status = cuIntegralImage_u32(dIn.get(), dOut.get(), dTemp.get(), in.size.width, in.size.height,
                                  in.size.pitch, mode, stream_);
    sync();
    return dOut.download();
  }
};

std::vector<ImageSize> integralSizes() {
  std::vector<ImageSize> sizes = awkwardSizes();
  // Lines longer than one chunk of 512, across and down.
  sizes.push_back({"1920x3", 1920, 3, 1920});
  sizes.push_back({"1920x2Pitch1925", 1920, 2, 1925});
  sizes.push_back({"3x1100", 3, 1100, 3});
  return sizes;
}

TEST_P(IntegralImageTest, EveryModeMatchesDirectSums) {
  std::mt19937 rng(17);
  for (const ImageSize& s : integralSizes()) {
    HostImage in(s);
    for (unsigned y = 0; y < s.height; ++y)
      for (unsigned x = 0; x < s.width; ++x) {
        // Mostly 0 to 3; now and then a huge word, so that the sums wrap.
        const int p = std::uniform_int_distribution<int>(0, 99)(rng);
        in.at(x, y) =
            p < 2 ? 0xFFFFFF00u + static_cast<Word>(p) : std::uniform_int_distribution<Word>(0, 3)(rng);
      }
    in.fillGap(7u);
    for (const unsigned mode : {0u, 1u, 2u, 3u, 4u}) {
      int status = -1;
      const HostImage out = integral(in, mode, &status);
      ASSERT_EQ(status, cudaSuccess) << s.name << ", mode " << mode;
      Mismatches wrong(std::string(s.name) + ", mode " + std::to_string(mode));
      std::vector<Word> columnTotals(s.width, 0u);
      for (unsigned y = 0; y < s.height; ++y) {
        Word row = 0;
        for (unsigned x = 0; x < s.width; ++x) {
          row += filtered(in.at(x, y), mode);
          columnTotals[x] += row;
          wrong.check(out.at(x, y) == columnTotals[x], x, y, out.at(x, y), columnTotals[x]);
        }
        for (unsigned x = s.width; x < s.pitch && y + 1 < s.height; ++x)
          wrong.check(out.at(x, y) == kSentinel, x, y, out.at(x, y), kSentinel);
      }
    }
  }
}

TEST_P(IntegralImageTest, ThreeByTwoMaskWithAFive) {
  HostImage in({"3x2", 3, 2, 3});
  in.words = {0, 5, 0, 1, 1, 0};
  int status = -1;
  EXPECT_EQ(integral(in, 1, &status).words, (std::vector<Word>{0, 1, 1, 1, 3, 3}));
  EXPECT_EQ(integral(in, 0, &status).words, (std::vector<Word>{0, 5, 5, 1, 7, 7}));
}

// An empty image: with no row the row pass has no block, and the column pass, which scans
// lines of no element, gives the status (success); with no column the column pass has no
// block and gives the runtime's invalid-configuration error. Neither writes anything.
TEST_P(IntegralImageTest, EmptyImageGivesTheColumnPassStatusAndWritesNothing) {
  struct Empty {
    unsigned width, height;
    cudaError_t status;
  };
  for (const Empty& e : {Empty{8, 0, cudaSuccess}, Empty{0, 8, cudaErrorInvalidConfiguration}}) {
    const std::vector<Word> sentinels(64, kSentinel);
    DeviceBuffer<Word> in(std::vector<Word>(64, 1u)), out(sentinels), temp(sentinels);
    EXPECT_EQ(cuIntegralImage_u32(in.get(), out.get(), temp.get(), e.width, e.height, 8, 0, stream_),
              e.status)
        << e.width << "x" << e.height;
    sync();
    EXPECT_EQ(out.download(), sentinels) << e.width << "x" << e.height;
    (void)cudaGetLastError();
  }
}

#if !defined(GPU_USE_CUDA)
// A failed row pass is reported; the column pass must not turn a stale temp image into a
// result reported as success.
TEST_P(IntegralImageTest, FailedRowPassIsReportedAndNothingFollowsIt) {
  HostImage in({"40x30", 40, 30, 40}, 1u);
  int status = -1;
  (void)integral(in, 0, &status);  // leaves a valid temp image behind in a fresh buffer
  gpucpu::injectFault(gpucpu::FaultSite::launch, 1, cudaErrorLaunchFailure);
  const auto launches = gpucpu::counters().launches;
  const HostImage out = integral(in, 0, &status);
  EXPECT_EQ(status, cudaErrorLaunchFailure);
  EXPECT_EQ(gpucpu::counters().launches, launches);
  EXPECT_EQ(out.words, HostImage(in.size, kSentinel).words);
}
#endif

TEST_P(IntegralImageTest, WindowSumsMatchDirectSumsOverTheClippedWindow) {
  std::mt19937 rng(23);
  struct Window {
    unsigned w, h;
  };
  for (const ImageSize& s : awkwardSizes()) {
    HostImage mask(s);
    for (unsigned y = 0; y < s.height; ++y)
      for (unsigned x = 0; x < s.width; ++x) mask.at(x, y) = std::uniform_int_distribution<Word>(0, 1)(rng);
    int status = -1;
    const HostImage ii = integral(mask, 0, &status);
    ASSERT_EQ(status, cudaSuccess);
    // The last window is larger than most of the images.
    for (const Window win : {Window{1, 1}, Window{3, 3}, Window{4, 2}, Window{5, 8}, Window{41, 64}}) {
      DeviceImage dIntegral(s), dOut(s);
      dIntegral.upload(ii);
      dOut.upload(HostImage(s, kSentinel));
      ASSERT_EQ(
          cuSumWindow_u32(dIntegral.get(), dOut.get(), s.width, s.height, s.pitch, win.w, win.h, stream_),
          cudaSuccess);
      sync();
      const HostImage out = dOut.download();
      Mismatches wrong(std::string(s.name) + ", window " + std::to_string(win.w) + "x" +
                       std::to_string(win.h));
      for (unsigned y = 0; y < s.height; ++y)
        for (unsigned x = 0; x < s.width; ++x) {
          // Columns x - (w - 1) / 2 ... x + w / 2, rows likewise: the extra one of an even
          // size after the pixel.
          Word want = 0;
          for (int dy = -static_cast<int>((win.h - 1) / 2); dy <= static_cast<int>(win.h / 2); ++dy)
            for (int dx = -static_cast<int>((win.w - 1) / 2); dx <= static_cast<int>(win.w / 2); ++dx)
              if (mask.inside(static_cast<int>(x) + dx, static_cast<int>(y) + dy))
                want += mask.at(static_cast<unsigned>(static_cast<int>(x) + dx),
                                static_cast<unsigned>(static_cast<int>(y) + dy));
          wrong.check(out.at(x, y) == want, x, y, out.at(x, y), want);
        }
    }
  }
}

TEST_P(IntegralImageTest, ThreeByThreeWindowOnOnesCountsNineSixAndFour) {
  const ImageSize s{"10x10", 10, 10, 10};
  int status = -1;
  const HostImage ii = integral(HostImage(s, 1u), 0, &status);
  DeviceImage dIntegral(s), dOut(s);
  dIntegral.upload(ii);
  ASSERT_EQ(cuSumWindow_u32(dIntegral.get(), dOut.get(), 10, 10, 10, 3, 3, stream_), cudaSuccess);
  sync();
  const HostImage out = dOut.download();
  EXPECT_EQ(out.at(0, 0), 4u);
  EXPECT_EQ(out.at(9, 9), 4u);
  EXPECT_EQ(out.at(5, 0), 6u);
  EXPECT_EQ(out.at(0, 5), 6u);
  EXPECT_EQ(out.at(5, 5), 9u);
}

GPU_INSTANTIATE_STREAM_MODES(ReduceTest);
GPU_INSTANTIATE_STREAM_MODES(SumStatsTest);
GPU_INSTANTIATE_STREAM_MODES(IntegralImageTest);

}  // namespace
