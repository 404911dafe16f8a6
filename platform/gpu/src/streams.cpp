// Streams and events of our CPU runtime. In async mode every stream has a worker thread
// that runs its work in order; in sync mode work runs on the calling thread. The default
// stream waits for all other streams and runs its work before the call returns.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gpu/cpu/api.hpp"
#include "runtime_internal.hpp"

namespace gpucpu {

struct Stream {
  std::mutex mutex;
  std::condition_variable wake; // work arrived or stop asked
  std::condition_variable idle; // all queued work has run
  std::deque<detail::Work> queue;
  std::uint64_t queued = 0;
  std::uint64_t done = 0;
  bool stop = false;
  std::thread worker;
  std::mutex runMutex; // sync mode: one caller at a time runs this stream's work

  void workerLoop() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return stop || !queue.empty(); });
      if (queue.empty()) return;
      detail::Work work = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      work();
      work = nullptr;
      lock.lock();
      ++done;
      idle.notify_all();
    }
  }

  void push(detail::Work work) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!worker.joinable()) worker = std::thread([this] { workerLoop(); });
    queue.push_back(std::move(work));
    ++queued;
    wake.notify_one();
  }

  // Waits for the work queued so far (not for work other threads queue meanwhile).
  void drain() {
    std::unique_lock<std::mutex> lock(mutex);
    const std::uint64_t target = queued;
    idle.wait(lock, [&] { return done >= target; });
  }

  bool busy() {
    std::lock_guard<std::mutex> lock(mutex);
    return done != queued;
  }

  ~Stream() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
      wake.notify_one();
    }
    if (worker.joinable()) worker.join();
  }
};

struct Event {
  unsigned flags = 0;
  std::mutex mutex;
  std::condition_variable completed;
  std::uint64_t recorded = 0; // number of the latest record
  std::uint64_t reached = 0;  // number of the latest record that has completed
  std::chrono::steady_clock::time_point when{};

  void complete(std::uint64_t number) {
    std::lock_guard<std::mutex> lock(mutex);
    if (number > reached) {
      reached = number;
      when = std::chrono::steady_clock::now();
    }
    completed.notify_all();
  }
  void waitFor(std::uint64_t number) {
    std::unique_lock<std::mutex> lock(mutex);
    completed.wait(lock, [&] { return reached >= number; });
  }
};

namespace detail {
namespace {

struct Registry {
  std::mutex mutex;
  // Shared so that a device-wide wait keeps a stream alive while another thread destroys it.
  std::unordered_map<Stream*, std::shared_ptr<Stream>> streams;
  std::unordered_set<Event*> events;
  std::mutex defaultRun; // default-stream work runs one call at a time
  std::atomic<StreamMode> mode{StreamMode::async};
};

Registry& registry() {
  static auto* r = [] {
    auto* created = new Registry; // kept to the end: buffers freed at exit still call in
    const char* env = std::getenv("GPUCPU_STREAMS");
    if (env != nullptr && std::strcmp(env, "sync") == 0) created->mode = StreamMode::sync;
    return created;
  }();
  return *r;
}

bool liveEvent(Event* event) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.events.count(event) != 0;
}

} // namespace

cudaError_t checkStream(cudaStream_t stream) {
  if (stream == nullptr) return cudaSuccess;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.streams.count(stream) != 0 ? cudaSuccess : cudaErrorInvalidResourceHandle;
}

std::vector<std::shared_ptr<Stream>> liveStreams() {
  Registry& r = registry();
  std::vector<std::shared_ptr<Stream>> streams;
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const auto& entry : r.streams) streams.push_back(entry.second);
  return streams;
}

void synchronizeDevice() {
  // Running work never queues more, so one pass over the streams suffices.
  for (const auto& s : liveStreams()) s->drain();
}

void enqueue(cudaStream_t stream, Work work) {
  Registry& r = registry();
  if (stream == nullptr) {
    synchronizeDevice();
    std::lock_guard<std::mutex> lock(r.defaultRun);
    work();
  } else if (r.mode.load(std::memory_order_relaxed) == StreamMode::sync) {
    std::lock_guard<std::mutex> lock(stream->runMutex);
    work();
  } else {
    stream->push(std::move(work));
  }
}

} // namespace detail

void setStreamMode(StreamMode mode) {
  detail::synchronizeDevice();
  detail::registry().mode = mode;
}

StreamMode streamMode() { return detail::registry().mode; }

} // namespace gpucpu

using gpucpu::detail::fail;
using gpucpu::detail::registry;

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned flags) {
  if (stream == nullptr || flags > cudaStreamNonBlocking) return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = gpucpu::detail::injectedFault(gpucpu::FaultSite::creation)) return fail(e);
  auto created = std::make_shared<gpucpu::Stream>();
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.streams.emplace(created.get(), created);
  *stream = created.get();
  return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) { return cudaStreamCreateWithFlags(stream, cudaStreamDefault); }

// Waits for the stream's work before releasing it (the GPU would let it finish on its own).
cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  auto& r = registry();
  std::shared_ptr<gpucpu::Stream> owned;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.streams.find(stream);
    if (it == r.streams.end()) return fail(cudaErrorInvalidResourceHandle);
    owned = std::move(it->second);
    r.streams.erase(it);
  }
  owned->drain();
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  if (const cudaError_t e = gpucpu::detail::checkStream(stream)) return fail(e);
  if (const cudaError_t e = gpucpu::detail::injectedFault(gpucpu::FaultSite::synchronisation)) return fail(e);
  if (stream == nullptr)
    gpucpu::detail::synchronizeDevice();
  else
    stream->drain();
  return cudaSuccess;
}

cudaError_t cudaStreamQuery(cudaStream_t stream) {
  if (const cudaError_t e = gpucpu::detail::checkStream(stream)) return fail(e);
  if (stream != nullptr) return stream->busy() ? cudaErrorNotReady : cudaSuccess;
  for (const auto& s : gpucpu::detail::liveStreams())
    if (s->busy()) return cudaErrorNotReady;
  return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize() {
  if (const cudaError_t e = gpucpu::detail::injectedFault(gpucpu::FaultSite::synchronisation)) return fail(e);
  gpucpu::detail::synchronizeDevice();
  return cudaSuccess;
}

// Waits for all work, then releases every stream, event and allocation of the process.
cudaError_t cudaDeviceReset() {
  gpucpu::detail::synchronizeDevice();
  auto& r = registry();
  std::unordered_map<gpucpu::Stream*, std::shared_ptr<gpucpu::Stream>> streams;
  std::unordered_set<gpucpu::Event*> events;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    streams.swap(r.streams);
    events.swap(r.events);
  }
  streams.clear();
  for (gpucpu::Event* e : events) delete e;
  gpucpu::detail::releaseAllMemory();
  return cudaSuccess;
}

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned flags) {
  if (event == nullptr || flags > (cudaEventBlockingSync | cudaEventDisableTiming))
    return fail(cudaErrorInvalidValue);
  if (const cudaError_t e = gpucpu::detail::injectedFault(gpucpu::FaultSite::creation)) return fail(e);
  auto* created = new gpucpu::Event;
  created->flags = flags;
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.events.insert(created);
  *event = created;
  return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, cudaEventDefault); }

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  auto& r = registry();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (event == nullptr || r.events.erase(event) == 0) return fail(cudaErrorInvalidResourceHandle);
  }
  // Work already queued may still complete this event: let the device finish first.
  gpucpu::detail::synchronizeDevice();
  delete event;
  return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
  if (!gpucpu::detail::liveEvent(event)) return fail(cudaErrorInvalidResourceHandle);
  if (const cudaError_t e = gpucpu::detail::checkStream(stream)) return fail(e);
  if (const cudaError_t e = gpucpu::detail::injectedFault(gpucpu::FaultSite::event)) return fail(e);
  std::uint64_t number;
  {
    std::lock_guard<std::mutex> lock(event->mutex);
    number = ++event->recorded;
  }
  gpucpu::detail::enqueue(stream, [event, number] { event->complete(number); });
  return cudaSuccess;
}

// The stream waits for the event's latest record as it stands now; an event never
// recorded lets the stream go on at once.
cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned flags) {
  if (flags != 0) return fail(cudaErrorInvalidValue);
  if (!gpucpu::detail::liveEvent(event)) return fail(cudaErrorInvalidResourceHandle);
  if (const cudaError_t e = gpucpu::detail::checkStream(stream)) return fail(e);
  if (const cudaError_t e = gpucpu::detail::injectedFault(gpucpu::FaultSite::event)) return fail(e);
  std::uint64_t number;
  {
    std::lock_guard<std::mutex> lock(event->mutex);
    number = event->recorded;
    if (event->reached >= number) return cudaSuccess;
  }
  gpucpu::detail::enqueue(stream, [event, number] { event->waitFor(number); });
  return cudaSuccess;
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
  if (!gpucpu::detail::liveEvent(event)) return fail(cudaErrorInvalidResourceHandle);
  std::lock_guard<std::mutex> lock(event->mutex);
  return event->reached >= event->recorded ? cudaSuccess : cudaErrorNotReady;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  if (!gpucpu::detail::liveEvent(event)) return fail(cudaErrorInvalidResourceHandle);
  if (const cudaError_t e = gpucpu::detail::injectedFault(gpucpu::FaultSite::synchronisation)) return fail(e);
  std::uint64_t number;
  {
    std::lock_guard<std::mutex> lock(event->mutex);
    number = event->recorded;
  }
  event->waitFor(number);
  return cudaSuccess;
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
  if (ms == nullptr) return fail(cudaErrorInvalidValue);
  if (!gpucpu::detail::liveEvent(start) || !gpucpu::detail::liveEvent(end))
    return fail(cudaErrorInvalidResourceHandle);
  std::chrono::steady_clock::time_point times[2];
  gpucpu::Event* pair[2] = {start, end};
  for (int i = 0; i < 2; ++i) {
    std::lock_guard<std::mutex> lock(pair[i]->mutex);
    if ((pair[i]->flags & cudaEventDisableTiming) != 0 || pair[i]->recorded == 0)
      return fail(cudaErrorInvalidResourceHandle);
    if (pair[i]->reached < pair[i]->recorded) return fail(cudaErrorNotReady);
    times[i] = pair[i]->when;
  }
  *ms = std::chrono::duration<float, std::milli>(times[1] - times[0]).count();
  return cudaSuccess;
}
