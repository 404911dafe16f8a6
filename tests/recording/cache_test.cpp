// The host buffer cache: reuse by exact size, foreign pointers refused, release of everything.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "quelda/recording/CachedAllocator.hpp"
#include "recording_test_support.hpp"

namespace {

using Quelda::CachedAllocator;
using Quelda::FrameCache;
using recording_tests::LogCapture;

constexpr char const* kForeign =
    "CachedAllocator::free() could not find allocation record for given pointer.";

TEST(CachedAllocator, ReusesOnlyBuffersOfTheExactSize) {
  CachedAllocator cache;
  char* first = cache.alloc(100);
  ASSERT_NE(first, nullptr);
  cache.free(first);
  EXPECT_EQ(cache.alloc(100), first);
  cache.free(first);

  char* smaller = cache.alloc(99);
  ASSERT_NE(smaller, nullptr);
  EXPECT_NE(smaller, first);
  EXPECT_EQ(cache.alloc(100), first);  // still cached after the 99-byte request
}

TEST(CachedAllocator, HandsOutEveryCachedBufferOfASizeBeforeAllocating) {
  CachedAllocator cache;
  char* a = cache.alloc(100);
  char* b = cache.alloc(100);
  ASSERT_NE(a, b);
  cache.free(a);
  cache.free(b);
  char* c = cache.alloc(100);
  char* d = cache.alloc(100);
  EXPECT_TRUE((c == a && d == b) || (c == b && d == a));
  char* e = cache.alloc(100);
  EXPECT_NE(e, a);
  EXPECT_NE(e, b);
  std::memset(e, 0x5A, 100);  // a whole, writable buffer
}

TEST(CachedAllocator, RefusesPointersItDidNotHandOut) {
  LogCapture log;
  CachedAllocator cache;
  char foreign[16];
  cache.free(foreign);
  EXPECT_EQ(log.count(kForeign), 1U);

  cache.free(nullptr);
  EXPECT_EQ(log.count(kForeign), 1U);

  char* buffer = cache.alloc(16);
  cache.free(buffer);
  cache.free(buffer);  // returned twice: refused the second time, and not cached twice
  EXPECT_EQ(log.count(kForeign), 2U);
  EXPECT_EQ(cache.alloc(16), buffer);
  EXPECT_NE(cache.alloc(16), buffer);
}

TEST(CachedAllocator, FreeAllForgetsEveryBuffer) {
  LogCapture log;
  CachedAllocator cache;
  char* kept = cache.alloc(64);
  char* returned = cache.alloc(64);
  cache.free(returned);
  cache.freeAll();
  cache.free(kept);  // released by freeAll, no longer the cache's
  EXPECT_EQ(log.count(kForeign), 1U);
  char* fresh = cache.alloc(64);
  ASSERT_NE(fresh, nullptr);
  cache.free(fresh);
  EXPECT_EQ(log.count(kForeign), 1U);
}

// The recorders' shared copy: the bytes of the frame, its buffer reused once given back, and
// frame threads and writers using it at once without losing or sharing a buffer.
TEST(FrameCache, CopiesFramesAndReusesGivenBackBuffers) {
  LogCapture log;
  FrameCache cache;
  std::vector<char> frame(300);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<char>(i * 7);
  char* copy = cache.copy(frame.data(), 300);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::memcmp(copy, frame.data(), 300), 0);
  cache.giveBack(copy);
  EXPECT_EQ(cache.copy(frame.data(), 300), copy);

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      std::vector<char> own(64, static_cast<char>(t));
      for (int i = 0; i < 200; ++i) {
        char* buffer = cache.copy(own.data(), 64);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(std::memcmp(buffer, own.data(), 64), 0);
        cache.giveBack(buffer);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(log.count(kForeign), 0U);
  cache.freeAll();
  cache.giveBack(copy);  // released by freeAll
  EXPECT_EQ(log.count(kForeign), 1U);
}

}  // namespace
