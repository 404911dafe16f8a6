// Test fixture that runs each case once with asynchronous streams and once with synchronous
// ones, and helpers for device buffers in tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "gpu/runtime.hpp"

#if defined(GPU_USE_CUDA)
// On a real GPU the modes mean nothing: both runs use the GPU's own streams.
namespace gpucpu {
enum class StreamMode { async, sync };
inline void setStreamMode(StreamMode) {}
inline void clearFaults() {}
} // namespace gpucpu
#else
#include "gpu/cpu/control.hpp"
#endif

namespace gpucpu {
// Readable parameter values in test listings.
inline void PrintTo(StreamMode mode, std::ostream* os) { *os << (mode == StreamMode::async ? "async" : "sync"); }
} // namespace gpucpu

namespace gputest {

class StreamModeTest : public ::testing::TestWithParam<gpucpu::StreamMode> {
protected:
  void SetUp() override { gpucpu::setStreamMode(GetParam()); }
  void TearDown() override {
    gpucpu::clearFaults();
    (void)cudaDeviceSynchronize();
    (void)cudaGetLastError();
    gpucpu::setStreamMode(gpucpu::StreamMode::async);
  }
};

// The same, with a stream of the test's own.
class StreamTest : public StreamModeTest {
protected:
  void SetUp() override {
    StreamModeTest::SetUp();
    ASSERT_EQ(cudaStreamCreate(&stream_), cudaSuccess);
  }
  void TearDown() override {
    EXPECT_EQ(cudaStreamDestroy(stream_), cudaSuccess);
    StreamModeTest::TearDown();
  }
  void sync() { ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess); }

  cudaStream_t stream_ = nullptr;
};

inline std::string modeName(const ::testing::TestParamInfo<gpucpu::StreamMode>& info) {
  return info.param == gpucpu::StreamMode::async ? "Async" : "Sync";
}

#define GPU_INSTANTIATE_STREAM_MODES(suite)                                                      \
  INSTANTIATE_TEST_SUITE_P(Modes, suite,                                                         \
                           ::testing::Values(gpucpu::StreamMode::async, gpucpu::StreamMode::sync), \
                           ::gputest::modeName)

// A device buffer of n elements, freed on scope exit; filled from or read back to vectors.
template <class T>
class DeviceBuffer {
public:
  explicit DeviceBuffer(std::size_t n) : n_(n) {
    T* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, n * sizeof(T)), cudaSuccess);
    ptr_.reset(p);
  }
  explicit DeviceBuffer(const std::vector<T>& values) : DeviceBuffer(values.size()) { upload(values); }
  void upload(const std::vector<T>& values) {
    EXPECT_EQ(cudaMemcpy(ptr_.get(), values.data(), values.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  }
  std::vector<T> download() const {
    std::vector<T> out(n_);
    EXPECT_EQ(cudaMemcpy(out.data(), ptr_.get(), n_ * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    return out;
  }
  T* get() const { return ptr_.get(); }
  std::size_t size() const { return n_; }

private:
  struct Free {
    void operator()(T* p) const { (void)cudaFree(p); }
  };
  std::size_t n_;
  std::unique_ptr<T, Free> ptr_;
};

// Bitwise equality, so NaN compares equal to the same NaN.
template <class T>
bool sameBits(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

} // namespace gputest
