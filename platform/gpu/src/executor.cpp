// Runs kernel launches on the CPU: blocks one after another or shared out over host
// threads; the threads of a block as a plain loop, a kernel written in phases as one call per
// block, or, when the kernel uses barriers or warp shuffles, as cooperative fibers that
// switch only at those points.
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/context/detail/fcontext.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "gpu/runtime.hpp"
#include "runtime_internal.hpp"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define GPU_CPU_TSAN 1
#endif
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define GPU_CPU_ASAN 1
#endif

__thread uint3 threadIdx GPU_CPU_TLS;
__thread uint3 blockIdx GPU_CPU_TLS;
__thread dim3 blockDim GPU_CPU_TLS;
__thread dim3 gridDim GPU_CPU_TLS;

namespace gpucpu::detail {
namespace ctx = boost::context::detail;
namespace {

// What the current host thread is running, for diagnostics and for the device calls.
// (Initial-exec: these are read at every barrier and shuffle.)
thread_local const char* runningKernel GPU_CPU_TLS = nullptr;
thread_local bool plainBlock GPU_CPU_TLS = false;
thread_local unsigned char* blockShared GPU_CPU_TLS = nullptr;

[[noreturn]] void kernelFault(const char* what) {
  std::fprintf(stderr, "GPU CPU runtime: kernel %s: %s\n", runningKernel != nullptr ? runningKernel : "(none)",
               what);
  std::fflush(stderr);
  std::abort();
}

// Dynamic shared memory of the blocks this host thread runs.
struct SharedArena {
  unsigned char* data = nullptr;
  std::size_t capacity = 0;
  // `poison`: fill with the poison byte (when poisoning is on).
  unsigned char* prepare(std::size_t bytes, bool poison = true) {
    if (bytes > capacity) {
      std::free(data);
      capacity = (bytes + 255) / 256 * 256;
      data = static_cast<unsigned char*>(std::aligned_alloc(256, capacity));
      if (data == nullptr) kernelFault("no host memory for dynamic shared memory");
    }
    if (poison && poisonEnabled()) std::memset(data, poisonByte, bytes);
    return data;
  }
  ~SharedArena() { std::free(data); }
};
thread_local SharedArena sharedArena;

#if defined(GPU_CPU_TSAN) || defined(GPU_CPU_ASAN)
constexpr std::size_t kStackBytes = 1024 * 1024;
#else
constexpr std::size_t kStackBytes = 128 * 1024;
#endif

enum class ThreadState : unsigned char { runnable, atBarrier, atShuffle, finished };

struct Fiber {
  ctx::fcontext_t context = nullptr; // where it resumes
  unsigned char* mapping = nullptr;   // guard page + stack
  std::size_t mappingBytes = 0;
  uint3 index{};
  unsigned linear = 0;
  ThreadState state = ThreadState::finished;
  // The shuffle this thread waits in.
  ShuffleKind kind = ShuffleKind::index;
  unsigned mask = 0;
  int lane = 0;
  int width = 0;
  std::uint64_t value = 0;
  std::uint64_t result = 0;
  void* tsanFiber = nullptr;
  void* asanFakeStack = nullptr;

  const void* stackBottom() const { return mapping + pageSize(); }
  std::size_t stackBytes() const { return mappingBytes - pageSize(); }
  static std::size_t pageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }
};

thread_local Fiber* currentFiber GPU_CPU_TLS = nullptr;

std::atomic<bool>& reverseFibers() {
  static std::atomic<bool> reverse{[] {
    const char* env = std::getenv("GPUCPU_FIBER_ORDER");
    return env != nullptr && std::strcmp(env, "reverse") == 0;
  }()};
  return reverse;
}

void fiberEntry(ctx::transfer_t transfer);

// The fibers of one host thread, kept across blocks and launches, and the scheduler that
// runs a block on them in passes: each pass resumes, in thread order (or its reverse, see
// setFiberOrder), every thread that may
// go on; each runs to its next barrier, shuffle or return.
class FiberPool {
public:
  FiberPool() {
#if defined(GPU_CPU_TSAN)
    schedulerTsan_ = __tsan_get_current_fiber();
#endif
#if defined(GPU_CPU_ASAN)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      std::size_t size = 0;
      pthread_attr_getstack(&attr, &addr, &size);
      schedulerStack_ = addr;
      schedulerStackBytes_ = size;
      pthread_attr_destroy(&attr);
    }
#endif
  }
  FiberPool(const FiberPool&) = delete;
  FiberPool& operator=(const FiberPool&) = delete;

  ~FiberPool() {
    for (auto& f : fibers_) {
#if defined(GPU_CPU_TSAN)
      __tsan_destroy_fiber(f->tsanFiber);
#endif
      munmap(f->mapping, f->mappingBytes);
    }
  }

  void runBlock(const KernelBody& body, dim3 block) {
    const unsigned n = block.x * block.y * block.z;
    while (fibers_.size() < n) fibers_.push_back(makeFiber());
    body_ = &body;
    for (unsigned t = 0; t < n; ++t) {
      Fiber& f = *fibers_[t];
      f.linear = t;
      f.index = uint3{t % block.x, (t / block.x) % block.y, t / (block.x * block.y)};
      f.state = ThreadState::runnable;
    }
    threads_ = n;
    order_.resize(n);
    for (unsigned t = 0; t < n; ++t) order_[t] = t;
    reverse_ = reverseFibers().load(std::memory_order_relaxed);
    if (reverse_) std::reverse(order_.begin(), order_.end());
    do {
      cursor_ = 0;
      switchTo(fibers_[order_[0]].get(), nullptr);
    } while (nextPass());
    body_ = nullptr;
  }

  // Called on a fiber: this thread stops at a barrier, a shuffle or its end.
  void stop(Fiber& self, ThreadState state) {
    self.state = state;
    ++cursor_;
    switchTo(cursor_ < order_.size() ? fibers_[order_[cursor_]].get() : nullptr, &self);
  }

  const KernelBody& body() const { return *body_; }

  // Lands after a jump: keeps the context we came from, then tells the sanitizers and the
  // built-ins who runs now (the jumper named us in `arriving`).
  void land(ctx::transfer_t transfer) {
    *static_cast<ctx::fcontext_t*>(transfer.data) = transfer.fctx;
    Fiber* self = arriving_;
#if defined(GPU_CPU_ASAN)
    __sanitizer_finish_switch_fiber(self != nullptr ? self->asanFakeStack : schedulerFakeStack_, nullptr, nullptr);
#endif
    currentFiber = self;
    if (self != nullptr) threadIdx = self->index;
  }

private:
  std::unique_ptr<Fiber> makeFiber() {
    auto f = std::make_unique<Fiber>();
    const std::size_t page = Fiber::pageSize();
    f->mappingBytes = kStackBytes + page;
    void* mapping =
        mmap(nullptr, f->mappingBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) kernelFault("cannot map a fiber stack");
    f->mapping = static_cast<unsigned char*>(mapping);
    mprotect(f->mapping, page, PROT_NONE); // overflow hits the guard page
    f->context = ctx::make_fcontext(f->mapping + f->mappingBytes, kStackBytes, fiberEntry);
#if defined(GPU_CPU_TSAN)
    f->tsanFiber = __tsan_create_fiber(0);
#endif
    ++counterSet().fibersCreated;
    return f;
  }

  // Jumps from `from` (nullptr: the scheduler) to `to` (nullptr: the scheduler).
  void switchTo(Fiber* to, Fiber* from) {
    ctx::fcontext_t* slot = from != nullptr ? &from->context : &schedulerContext_;
    const ctx::fcontext_t target = to != nullptr ? to->context : schedulerContext_;
#if defined(GPU_CPU_TSAN)
    __tsan_switch_to_fiber(to != nullptr ? to->tsanFiber : schedulerTsan_, 0);
#endif
#if defined(GPU_CPU_ASAN)
    void** fake = from != nullptr ? &from->asanFakeStack : &schedulerFakeStack_;
    if (to != nullptr)
      __sanitizer_start_switch_fiber(fake, to->stackBottom(), to->stackBytes());
    else
      __sanitizer_start_switch_fiber(fake, schedulerStack_, schedulerStackBytes_);
#endif
    arriving_ = to;
    land(ctx::jump_fcontext(target, slot));
  }

  // Decides which threads the next pass resumes; false when every thread has returned.
  bool nextPass() {
    unsigned live = 0, shuffling = 0;
    for (unsigned t = 0; t < threads_; ++t) {
      const ThreadState s = fibers_[t]->state;
      live += s != ThreadState::finished;
      shuffling += s == ThreadState::atShuffle;
    }
    if (live == 0) return false;
    order_.clear();
    if (shuffling != 0) {
      resolveShuffles();
    } else {
      // Every thread that has not returned waits at the barrier: release them all.
      for (unsigned t = 0; t < threads_; ++t)
        if (fibers_[t]->state == ThreadState::atBarrier) {
          fibers_[t]->state = ThreadState::runnable;
          order_.push_back(t);
        }
    }
    if (reverse_) std::reverse(order_.begin(), order_.end());
    return true;
  }

  void resolveShuffles() {
    const unsigned warps = (threads_ + 31) / 32;
    for (unsigned w = 0; w < warps; ++w) {
      const unsigned first = w * 32;
      const unsigned last = std::min(threads_, first + 32);
      unsigned mask = 0;
      bool any = false;
      for (unsigned t = first; t < last; ++t)
        if (fibers_[t]->state == ThreadState::atShuffle) {
          if (any && fibers_[t]->mask != mask) kernelFault("lanes of one warp shuffle with different masks");
          mask = fibers_[t]->mask;
          any = true;
        }
      if (!any) continue;
      for (unsigned lane = 0; lane < 32; ++lane) {
        if ((mask & (1u << lane)) == 0) continue;
        if (first + lane >= threads_) kernelFault("shuffle mask names a lane the block does not have");
        switch (fibers_[first + lane]->state) {
        case ThreadState::finished: kernelFault("warp shuffle after a lane of its mask has returned");
        case ThreadState::atBarrier: kernelFault("warp shuffle while a lane of its mask waits at __syncthreads");
        default: break;
        }
      }
      for (unsigned t = first; t < last; ++t) {
        Fiber& f = *fibers_[t];
        if (f.state != ThreadState::atShuffle) continue;
        const int source = sourceLane(f, static_cast<int>(t - first));
        if ((mask & (1u << source)) == 0) kernelFault("warp shuffle reads a lane outside its mask");
        f.result = fibers_[first + static_cast<unsigned>(source)]->value;
        f.state = ThreadState::runnable;
        order_.push_back(t);
      }
    }
    if (order_.empty()) kernelFault("threads wait at shuffles that can never complete");
  }

  // The lane whose value `f` receives; its own lane where the GPU returns the own value.
  static int sourceLane(const Fiber& f, int lane) {
    const int width = f.width;
    if (width <= 0 || width > 32 || (width & (width - 1)) != 0) kernelFault("shuffle width is not a power of 2 up to 32");
    const int segment = lane / width * width;
    switch (f.kind) {
    case ShuffleKind::index: return segment + ((f.lane % width) + width) % width;
    case ShuffleKind::up: return lane - segment >= f.lane ? lane - f.lane : lane;
    case ShuffleKind::down: return lane - segment + f.lane < width ? lane + f.lane : lane;
    case ShuffleKind::bfly: {
      const int source = lane ^ f.lane;
      return source >= 0 && source < segment + width ? source : lane;
    }
    }
    return lane;
  }

  std::vector<std::unique_ptr<Fiber>> fibers_;
  std::vector<unsigned> order_;
  std::size_t cursor_ = 0;
  unsigned threads_ = 0;
  bool reverse_ = false; // resume threads from the highest index down
  const KernelBody* body_ = nullptr;
  Fiber* arriving_ = nullptr;
  ctx::fcontext_t schedulerContext_ = nullptr;
  void* schedulerTsan_ = nullptr;
  void* schedulerFakeStack_ = nullptr;
  const void* schedulerStack_ = nullptr;
  std::size_t schedulerStackBytes_ = 0;
};

thread_local FiberPool* poolOfThread GPU_CPU_TLS = nullptr;

FiberPool& fiberPool() {
  if (poolOfThread == nullptr) {
    thread_local std::unique_ptr<FiberPool> owner; // releases the stacks when the thread ends
    owner = std::make_unique<FiberPool>();
    poolOfThread = owner.get();
  }
  return *poolOfThread;
}

void fiberEntry(ctx::transfer_t transfer) {
  FiberPool& pool = fiberPool();
  pool.land(transfer);
  Fiber* const self = currentFiber;
  for (;;) {
    pool.body().runThread();
    pool.stop(*self, ThreadState::finished);
  }
}

// Shares the blocks of launches out over host threads; the thread that submits a launch
// takes blocks too, so a launch progresses even while every helper is busy elsewhere.
class BlockPool {
public:
  struct Job {
    const LaunchConfig* config;
    const KernelBody* body;
    unsigned blocks;
    std::atomic<unsigned> next{0};
    unsigned pending = 0; // helpers that took the job and have not finished (guarded by mutex_)
  };

  void configure(unsigned threads, std::uint64_t minPlainThreads) {
    threads_.store(threads != 0 ? threads : defaultThreads(), std::memory_order_relaxed);
    minPlainThreads_.store(minPlainThreads, std::memory_order_relaxed);
  }

  // Kernels without fibers are shared out only when they have enough threads to pay for
  // waking the helpers.
  bool shouldShare(const LaunchConfig& c, unsigned blocks, std::uint64_t threads) const {
    if (threads_.load(std::memory_order_relaxed) < 2 || blocks < 2 || (c.traits & GPU_BLOCKS_IN_ORDER) != 0)
      return false;
    return (c.traits & GPU_BARRIERS) != 0 || threads >= minPlainThreads_.load(std::memory_order_relaxed);
  }

  void run(const LaunchConfig& config, const KernelBody& body, unsigned blocks) {
    Job job{&config, &body, blocks};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const unsigned helpers = std::min(threads_.load(std::memory_order_relaxed) - 1, blocks - 1);
      while (helpers_.size() < helpers) helpers_.emplace_back([this] { helperLoop(); });
      for (unsigned i = 0; i < helpers; ++i) queue_.push_back(&job);
      job.pending = helpers;
    }
    work_.notify_all();
    runBlocks(job);
    std::unique_lock<std::mutex> lock(mutex_);
    // Helpers that have not picked the job up yet need not: every block is taken.
    const auto untaken = std::remove(queue_.begin(), queue_.end(), &job);
    job.pending -= static_cast<unsigned>(queue_.end() - untaken);
    queue_.erase(untaken, queue_.end());
    finished_.wait(lock, [&] { return job.pending == 0; });
  }

  // Runs blocks of the job on this host thread until none is left.
  static void runBlocks(Job& job);

private:
  void helperLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      runBlocks(*job);
      lock.lock();
      if (--job->pending == 0) finished_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable finished_;
  std::deque<Job*> queue_;
  std::vector<std::thread> helpers_;
  // The cores this process may run on (its affinity mask), at most 8.
  static unsigned defaultThreads() {
    unsigned cores = std::thread::hardware_concurrency();
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::min(8u, cores));
  }

  std::atomic<unsigned> threads_{defaultThreads()};
  std::atomic<std::uint64_t> minPlainThreads_{65536};
};

BlockPool& blockPool() {
  static auto* pool = new BlockPool; // its helpers live as long as the process
  return *pool;
}

void runOneBlock(const LaunchConfig& c, const KernelBody& body, unsigned b) {
  blockIdx = uint3{b % c.grid.x, (b / c.grid.x) % c.grid.y, b / (c.grid.x * c.grid.y)};
  // A kernel in phases finds its shared memory poisoned once per launch on each host thread
  // (its phases are loops, so no thread can read a slot another has yet to write); others
  // once per block.
  blockShared = c.sharedBytes != 0 ? sharedArena.prepare(c.sharedBytes, (c.traits & GPU_PHASES) == 0) : nullptr;
  if ((c.traits & GPU_BARRIERS) != 0) {
    fiberPool().runBlock(body, c.block);
  } else if ((c.traits & GPU_PHASES) != 0) {
    // One call runs the whole block: its phases loop over the block's threads.
    plainBlock = true;
    threadIdx = uint3{0, 0, 0};
    body.runThread();
    plainBlock = false;
  } else {
    plainBlock = true;
    body.runBlock(c.block);
    plainBlock = false;
  }
}

void BlockPool::runBlocks(Job& job) {
  const LaunchConfig& c = *job.config;
  gridDim = c.grid;
  blockDim = c.block;
  runningKernel = c.name;
  if (c.sharedBytes != 0 && (c.traits & GPU_PHASES) != 0) sharedArena.prepare(c.sharedBytes);
  for (unsigned b = job.next++; b < job.blocks; b = job.next++) runOneBlock(c, *job.body, b);
  runningKernel = nullptr;
}

} // namespace

void barrier() {
  Fiber* self = currentFiber;
  if (self == nullptr)
    kernelFault(plainBlock ? "reached __syncthreads but is not marked GPU_BARRIERS" : "__syncthreads outside a kernel");
  fiberPool().stop(*self, ThreadState::atBarrier);
}

void fence() {
  static std::atomic<unsigned> word{0};
  word.fetch_add(0, std::memory_order_seq_cst);
}

std::uint64_t shuffle(ShuffleKind kind, unsigned mask, std::uint64_t bits, int lane, int width) {
  Fiber* self = currentFiber;
  if (self == nullptr)
    kernelFault(plainBlock ? "reached a warp shuffle but is not marked GPU_BARRIERS" : "warp shuffle outside a kernel");
  self->kind = kind;
  self->mask = mask;
  self->lane = lane;
  self->width = width;
  self->value = bits;
  fiberPool().stop(*self, ThreadState::atShuffle);
  return self->result;
}

void runGrid(const LaunchConfig& c, const KernelBody& body) {
  const unsigned blocks = c.grid.x * c.grid.y * c.grid.z;
  const std::uint64_t threads = std::uint64_t{blocks} * (c.block.x * c.block.y * c.block.z);
  CounterSet& counters = counterSet();
  ((c.traits & GPU_BARRIERS) != 0   ? counters.fiberBlocks
   : (c.traits & GPU_PHASES) != 0 ? counters.phasedBlocks
                                  : counters.plainBlocks) += blocks;
  BlockPool& pool = blockPool();
  if (pool.shouldShare(c, blocks, threads)) {
    ++counters.parallelLaunches;
    pool.run(c, body, blocks);
    return;
  }
  BlockPool::Job job{&c, &body, blocks};
  BlockPool::runBlocks(job);
}

cudaError_t checkLaunch(const LaunchConfig& c) {
  const dim3 g = c.grid, b = c.block;
  if (g.x == 0 || g.y == 0 || g.z == 0 || b.x == 0 || b.y == 0 || b.z == 0 || g.x > 0x7FFFFFFFu ||
      g.y > 65535 || g.z > 65535 || b.x > 1024 || b.y > 1024 || b.z > 64 ||
      std::uint64_t{b.x} * b.y * b.z > 1024)
    return fail(cudaErrorInvalidConfiguration);
  if (c.sharedBytes > 48 * 1024) return fail(cudaErrorInvalidValue);
  return cudaSuccess;
}

cudaError_t submitLaunch(const LaunchConfig& config, std::unique_ptr<KernelBody> body) {
  if (const cudaError_t e = checkStream(config.stream)) return fail(e);
  if (const cudaError_t e = injectedFault(FaultSite::launch)) return fail(e);
  ++counterSet().launches;
  std::shared_ptr<const KernelBody> shared(std::move(body));
  enqueue(config.stream, [config, shared] { runGrid(config, *shared); });
  return cudaSuccess;
}

} // namespace gpucpu::detail

namespace gpucpu {
void* dynamicShared() { return detail::blockShared; }

void setFiberOrder(FiberOrder order) {
  detail::reverseFibers().store(order == FiberOrder::reverse, std::memory_order_relaxed);
}

void setBlockParallelism(unsigned threads, std::uint64_t minPlainThreads) {
  detail::blockPool().configure(threads, minPlainThreads);
}
} // namespace gpucpu
