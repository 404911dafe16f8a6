// Test helpers for libtarn: journal, journaling states, tree builder, gates, barriers, thread counts.
#pragma once

#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarn/tarn.hpp"

namespace tarn_test {

using namespace std::chrono_literals;

// Generous bound for anything that must happen; only a fault makes a wait this long.
constexpr auto kPatience = 10s;

// What happened, in order, from any thread.
class Journal {
public:
  void add(const std::string& line) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      lines.push_back(line);
    }
    changed.notify_all();
  }
  std::vector<std::string> snapshot() const {
    std::lock_guard<std::mutex> guard(mutex);
    return lines;
  }
  // The lines joined by single spaces.
  std::string text() const {
    std::string out;
    for (const auto& l : snapshot()) out += (out.empty() ? "" : " ") + l;
    return out;
  }
  size_t count(const std::string& line) const {
    size_t n = 0;
    for (const auto& l : snapshot()) n += l == line;
    return n;
  }
  size_t size() const { return snapshot().size(); }
  void clear() {
    std::lock_guard<std::mutex> guard(mutex);
    lines.clear();
  }
  // Waits until `done` holds for the lines; false when `limit` passed first.
  bool waitFor(const std::function<bool(const std::vector<std::string>&)>& done,
               std::chrono::milliseconds limit = kPatience) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, [&] { return done(lines); });
  }
  bool waitForCount(const std::string& line, size_t n, std::chrono::milliseconds limit = kPatience) const {
    return waitFor(
        [&](const std::vector<std::string>& ls) {
          size_t c = 0;
          for (const auto& l : ls) c += l == line;
          return c >= n;
        },
        limit);
  }
  bool waitForSize(size_t n, std::chrono::milliseconds limit = kPatience) const {
    return waitFor([&](const std::vector<std::string>& ls) { return ls.size() >= n; }, limit);
  }

private:
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> lines;
};

// A state that writes "<name>::entry" and "<name>::exit" to a journal and can run extra
// code in its hooks (set before any thread uses the state).
template <class Base>
class Probe : public Base {
public:
  Probe(std::string stateName, Journal& j) : name(std::move(stateName)), journal(j) {}
  void entry() override {
    journal.add(name + "::entry");
    if (onEntry) onEntry();
  }
  void exit() override {
    journal.add(name + "::exit");
    if (onExit) onExit();
  }
  bool isActive() const { return this->active; }
  size_t childCount() const { return this->children.size(); }
  // Composite probes only.
  std::shared_ptr<TARN::State> initial() const { return this->initialChild.lock(); }
  std::shared_ptr<TARN::State> current() const { return this->activeChild.lock(); }

  const std::string name;
  std::function<void()> onEntry;
  std::function<void()> onExit;

private:
  Journal& journal;
};
using CompositeProbe = Probe<TARN::CompositeState>;
using OrthogonalProbe = Probe<TARN::OrthogonalState>;

// A tree of probes described as (name, parent, orthogonal?) rows, parents first, children
// in attach order.
struct Node {
  const char* name;
  const char* parent;  // nullptr for the root
  bool orthogonal = false;
};

class Tree {
public:
  Tree(std::initializer_list<Node> nodes, Journal& journal) {
    for (const auto& n : nodes) {
      std::shared_ptr<TARN::State> s;
      if (n.orthogonal)
        s = std::make_shared<OrthogonalProbe>(n.name, journal);
      else
        s = std::make_shared<CompositeProbe>(n.name, journal);
      states[n.name] = s;
      if (n.parent) states.at(n.parent)->attach(s);
    }
  }
  std::shared_ptr<TARN::State> operator[](const std::string& name) const { return states.at(name); }
  CompositeProbe& composite(const std::string& name) const {
    return dynamic_cast<CompositeProbe&>(*states.at(name));
  }
  bool isActive(const std::string& name) const {
    auto s = states.at(name);
    if (auto c = std::dynamic_pointer_cast<CompositeProbe>(s)) return c->isActive();
    return dynamic_cast<OrthogonalProbe&>(*s).isActive();
  }
  // Name of the composite's active child, "" when none.
  std::string activeChildOf(const std::string& name) const {
    auto child = composite(name).current();
    return child ? nameOf(child) : "";
  }
  std::string nameOf(const std::shared_ptr<TARN::State>& s) const {
    for (const auto& [n, state] : states)
      if (state == s) return n;
    return "?";
  }
  // Runs a transition's walk synchronously: leave `src` up to the pivot, enter `dst` below it.
  void walk(const std::string& src, const std::string& dst) const {
    auto from = states.at(src);
    auto to = states.at(dst);
    auto pivot = from == to ? from : TARN::State::findCommonAncesotr(from, to).lock();
    from->deactivate(pivot);
    to->activate(pivot);
  }

  std::map<std::string, std::shared_ptr<TARN::State>> states;
};

// The tree most tests use: composites A and C, an orthogonal B with two composite regions.
inline Tree standardTree(Journal& journal) {
  return Tree({{"Root", nullptr},
               {"A", "Root"},
               {"A1", "A"},
               {"A11", "A1"},
               {"A12", "A1"},
               {"A2", "A"},
               {"B", "Root", true},
               {"R1", "B"},
               {"R1a", "R1"},
               {"R1a1", "R1a"},
               {"R1b", "R1"},
               {"R2", "B"},
               {"R2a", "R2"},
               {"R2a1", "R2a"},
               {"R2b", "R2"},
               {"C", "Root"}},
              journal);
}

// Opened once; every waiter passes from then on.
class Gate {
public:
  void open() {
    {
      std::lock_guard<std::mutex> guard(mutex);
      isOpen = true;
    }
    opened.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = kPatience) {
    std::unique_lock<std::mutex> lock(mutex);
    return opened.wait_for(lock, limit, [this] { return isOpen; });
  }

private:
  std::mutex mutex;
  std::condition_variable opened;
  bool isOpen = false;
};

// Reusable barrier of a fixed number of parties; a wait gives up after its limit.
class Barrier {
public:
  explicit Barrier(unsigned count) : parties(count) {}
  // True when every party arrived within `limit`.
  bool arriveAndWait(std::chrono::milliseconds limit = kPatience) {
    std::unique_lock<std::mutex> lock(mutex);
    const unsigned myGeneration = generation;
    if (++arrived == parties) {
      arrived = 0;
      ++generation;
      allArrived.notify_all();
      return true;
    }
    if (allArrived.wait_for(lock, limit, [&] { return generation != myGeneration; })) return true;
    --arrived;  // give up the place, so later rounds still count right
    return false;
  }

private:
  std::mutex mutex;
  std::condition_variable allArrived;
  const unsigned parties;
  unsigned arrived = 0;
  unsigned generation = 0;
};

// Two-party rendezvous that spins instead of sleeping, so both parties leave it within a
// few instructions of each other (a sleeping barrier wakes its last party microseconds late).
class SpinRendezvous {
public:
  // False when the other party did not come within `limit`.
  bool meet(std::chrono::milliseconds limit = kPatience) {
    const unsigned round = arrived.fetch_add(1) / 2;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (arrived.load() < 2 * (round + 1)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
    }
    return true;
  }

private:
  std::atomic<unsigned> arrived{0};
};

// Threads of this process, as the kernel lists them.
inline size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The count before a test starts threads. ThreadSanitizer starts a helper thread of its own
// with the first thread a program creates, so one is made (and joined) first.
inline size_t baselineThreadCount() {
  std::thread([] {}).join();
  size_t previous = threadCount();
  for (;;) {
    std::this_thread::sleep_for(1ms);
    const size_t now = threadCount();
    if (now == previous) return now;
    previous = now;
  }
}

// A joined thread may linger in the task list for a moment after join returns.
inline bool waitForThreadCount(size_t expected, std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (threadCount() != expected) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Fires `event` until `done` holds: a firing that meets a run still pending is dropped by
// design, so a single firing right after a run may be lost.
inline bool fireUntil(TARN::Event& event, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    event.fire();
    for (int i = 0; i < 100 && !done(); ++i) std::this_thread::sleep_for(100us);
  }
  return true;
}

// Keeps the calling thread, and the threads it starts meanwhile, on the processor it runs on.
class OneProcessor {
public:
  OneProcessor() {
    sched_getaffinity(0, sizeof saved, &saved);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
  }
  ~OneProcessor() { sched_setaffinity(0, sizeof saved, &saved); }
  OneProcessor(const OneProcessor&) = delete;
  OneProcessor& operator=(const OneProcessor&) = delete;

private:
  cpu_set_t saved{};
};

// Ends the process with a message when a scope does not finish in time, so that a deadlock
// fails the test instead of hanging it (the stuck threads could never be joined). With a
// progress count, the scope may take as long as it keeps counting: it fails only after a whole
// `limit` without progress, so a busy machine slows a long test without failing it.
class HangGuard {
public:
  HangGuard(std::string what, std::chrono::seconds limit, std::function<long()> progress = {})
      : watchdog([this, what, limit, progress] {
          std::unique_lock<std::mutex> lock(mutex);
          long last = progress ? progress() : 0;
          while (!finished.wait_for(lock, limit, [this] { return done; })) {
            const long now = progress ? progress() : last;
            if (now == last) {
              std::cerr << "HANG: " << what << " made no progress within " << limit.count() << " s"
                        << std::endl;
              std::_Exit(3);
            }
            last = now;
          }
        }) {}
  ~HangGuard() {
    {
      std::lock_guard<std::mutex> guard(mutex);
      done = true;
    }
    finished.notify_all();
    watchdog.join();
  }

private:
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::thread watchdog;  // last: starts once the members above exist
};

}  // namespace tarn_test
