// The background loop of a state: the name its thread carries, a repeated entry that leaves a
// running loop alone, a stop that ends a wait at once, and a loop that ends itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "loguru.hpp"
#include "quelda/core/LoopThread.hpp"

namespace {

using Quelda::LoopThread;
using namespace std::chrono_literals;

std::string threadName() {
  char name[64] = {};
  loguru::get_thread_name(name, sizeof name, false);
  return name;
}

TEST(LoopThread, NamesItsThreadAndStopEndsAWaitAtOnce) {
  LoopThread loop;
  std::string name;
  std::atomic<bool> reached{false};
  std::atomic<bool> waiting{false};
  loop.start("Test loop", [&] {
    name = threadName();
    waiting = true;
    reached = loop.waitUntil(std::chrono::steady_clock::now() + 1h);
  });
  while (!waiting) std::this_thread::sleep_for(1ms);
  auto const before = std::chrono::steady_clock::now();
  loop.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);  // not the hour
  EXPECT_EQ(name, "Test loop");
  EXPECT_FALSE(reached);  // woken by the stop, not by the deadline
  EXPECT_FALSE(loop.running());
}

TEST(LoopThread, DeadlineReachedWhileRunning) {
  LoopThread loop;
  std::atomic<int> reached{-1};
  loop.start("Test loop", [&] { reached = loop.waitFor(1ms) ? 1 : 0; });
  while (reached < 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(reached, 1);
  EXPECT_TRUE(loop.running());  // the body has returned; the flag is the owner's to clear
  loop.stop();
}

// A repeated entry keeps the running loop (the sensors state); `start` replaces it.
TEST(LoopThread, StartUnlessRunningLeavesARunningLoopAlone) {
  LoopThread loop;
  std::atomic<int> started{0};
  auto body = [&] {
    ++started;
    while (loop.waitFor(100us)) {
    }
  };
  loop.startUnlessRunning("Test loop", body);
  loop.startUnlessRunning("Test loop", body);
  while (started < 1) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(started, 1);
  loop.start("Test loop", body);
  while (started < 2) std::this_thread::sleep_for(1ms);
  loop.stop();
  loop.startUnlessRunning("Test loop", body);
  while (started < 3) std::this_thread::sleep_for(1ms);
  loop.stop();
  EXPECT_EQ(started, 3);
}

// A loop that gives up ends; stopping it from its own thread (an exit it brought about) does
// not deadlock, and the owner's stop afterwards is harmless.
TEST(LoopThread, LoopThatGivesUpAndStopsItselfEnds) {
  LoopThread loop;
  std::atomic<bool> done{false};
  loop.start("Test loop", [&] {
    loop.giveUp();
    EXPECT_FALSE(loop.waitFor(1h));
    loop.stop();
    done = true;
  });
  while (!done) std::this_thread::sleep_for(1ms);
  loop.stop();
  EXPECT_FALSE(loop.running());
}

}  // namespace
