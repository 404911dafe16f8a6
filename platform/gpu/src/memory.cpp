// Device and mapped host memory of our CPU runtime (both ordinary host memory, poisoned
// when fresh) and the copies and fills that streams carry out.
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "gpu/cpu/api.hpp"
#include "runtime_internal.hpp"

namespace gpucpu::detail {
namespace {

// A power of two, as std::aligned_alloc needs; block sizes are rounded up to a multiple of it as
// well.
constexpr std::size_t kAlignment = 256; // as the GPU aligns every allocation

// Stored with each block so that release() can refuse a pointer that came from the other
// allocator.
enum class Kind { device, host };
struct Allocation {
  std::size_t size;
  Kind kind;
};

// Table of live blocks and the budget that both kinds share. The mutex guards the other three
// fields.
struct Heap {
  std::mutex mutex;
  // Keyed by start address. The order matters: isHostAllocation() finds the block around an
  // interior pointer with it.
  std::map<std::uintptr_t, Allocation> blocks;
  std::uint64_t limit = std::uint64_t{4} << 30; // the camera module's memory
  // Sum of rounded sizes, including blocks reserved but not yet in the table.
  std::uint64_t used = 0;
};
Heap& heap() {
  static auto* h = new Heap; // outlives static buffers that free themselves at exit
  return *h;
}

std::atomic<bool> poison{true};

// Reserves budget, gets the memory, poisons it and enters it in the table. The lock is not held
// during the slow steps, the allocation and the poisoning.
cudaError_t allocate(void** ptr, std::size_t size, Kind kind) {
  if (ptr == nullptr) return fail(cudaErrorInvalidValue);
  // Comes before the output is cleared, so an injected fault leaves the caller's pointer as it
  // was.
  if (const cudaError_t e = injectedFault(FaultSite::allocation)) return fail(e);
  *ptr = nullptr;
  // An empty request succeeds with a null pointer, which release() accepts in turn.
  if (size == 0) return cudaSuccess;
  Heap& h = heap();
  // Rounds up to whole alignment units: 300 bytes become (300 + 255) / 256 * 256 = 512.
  const std::size_t rounded = (size + kAlignment - 1) / kAlignment * kAlignment;
  // A size close to the maximum wraps round in the addition and comes out smaller than asked.
  if (rounded < size) return fail(cudaErrorMemoryAllocation);
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    if (rounded > h.limit - h.used) return fail(cudaErrorMemoryAllocation);
    // Reserved in the same locked section as the check, so two threads cannot both take the last
    // of the budget. A failed allocation below gives it back.
    h.used += rounded;
  }
  void* p = std::aligned_alloc(kAlignment, rounded);
  if (p == nullptr) {
    std::lock_guard<std::mutex> lock(h.mutex);
    h.used -= rounded;
    return fail(cudaErrorMemoryAllocation);
  }
  // Covers the padding too, and runs before the caller can see the pointer.
  if (poison.load(std::memory_order_relaxed)) std::memset(p, poisonByte, rounded);
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    h.blocks.emplace(reinterpret_cast<std::uintptr_t>(p), Allocation{rounded, kind});
  }
  counterSet().bytesAllocated += rounded;
  *ptr = p;
  return cudaSuccess;
}

// Waits for all work first, as the GPU's free does, so queued work never touches freed memory.
cudaError_t release(void* ptr, Kind kind) {
  if (ptr == nullptr) return cudaSuccess;
  synchronizeDevice();
  Heap& h = heap();
  std::size_t size = 0;
  {
    // Taken only after the wait above, so other threads can use the heap while queued work
    // finishes.
    std::lock_guard<std::mutex> lock(h.mutex);
    const auto it = h.blocks.find(reinterpret_cast<std::uintptr_t>(ptr));
    // Only the exact start address matches, so an interior pointer, a block already released or
    // one of the other kind is refused.
    if (it == h.blocks.end() || it->second.kind != kind) return fail(cudaErrorInvalidValue);
    size = it->second.size;
    h.used -= size;
    // The entry must go before the memory does: once freed, the address may be handed to another
    // thread, whose emplace would not replace a stale entry.
    h.blocks.erase(it);
  }
  counterSet().bytesAllocated -= size;
  std::free(ptr);
  return cudaSuccess;
}

// True for any address inside a host block, not just its start.
bool isHostAllocation(const void* ptr) {
  Heap& h = heap();
  const auto address = reinterpret_cast<std::uintptr_t>(ptr);
  std::lock_guard<std::mutex> lock(h.mutex);
  // Finds the first block that starts above the address; the one before it is the only block that
  // can contain it. With a 512-byte block at 0x1000, 0x11FF is inside and 0x1200 is not.
  auto it = h.blocks.upper_bound(address);
  if (it == h.blocks.begin()) return false;
  --it;
  return it->second.kind == Kind::host && address < it->first + it->second.size;
}

cudaError_t checkKind(cudaMemcpyKind kind) {
  // The cast turns a negative kind into a huge number, so one comparison covers both ends. The
  // error is only returned here; copy2D() records it.
  return static_cast<unsigned>(kind) <= cudaMemcpyDefault ? cudaSuccess : cudaErrorInvalidMemcpyDirection;
}

// Common path of every copy and fill: checks, fault injection, then the work on the stream.
cudaError_t submitCopy(cudaStream_t stream, bool async, Work work) {
  if (const cudaError_t e = checkStream(stream)) return fail(e);
  // Reached only by calls whose arguments and stream passed the checks.
  if (const cudaError_t e = injectedFault(FaultSite::copy)) return fail(e);
  // A synchronous copy belongs to the default stream: it waits for all work before it.
  enqueue(async ? stream : nullptr, std::move(work));
  return cudaSuccess;
}

// Linear copies come here as a single row whose width and pitches all equal the byte count.
cudaError_t copy2D(void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t width,
                   std::size_t height, cudaMemcpyKind kind, cudaStream_t stream, bool async) {
  if (const cudaError_t e = checkKind(kind)) return fail(e);
  if (width > dpitch || width > spitch) return fail(cudaErrorInvalidPitchValue);
  // An empty copy may have null pointers, yet it still goes through the stream, so handle checks,
  // injected faults and the default stream's waiting apply to it as well.
  if (width == 0 || height == 0) return submitCopy(stream, async, [] {});
  if (dst == nullptr || src == nullptr) return fail(cudaErrorInvalidValue);
  // Captures the addresses, not the bytes: for an asynchronous copy both buffers must stay valid
  // until the stream has run it.
  return submitCopy(stream, async, [=] {
    // With width 640, spitch 640 and dpitch 768, row 2 goes from source byte 1280 to destination
    // byte 1536; the 128 padding bytes of each row stay untouched. memmove allows source and
    // destination to overlap within a row.
    for (std::size_t row = 0; row < height; ++row)
      std::memmove(static_cast<unsigned char*>(dst) + row * dpitch,
                   static_cast<const unsigned char*>(src) + row * spitch, width);
  });
}

// As in memset, only the low byte of the value counts: 0x1FF fills with 0xFF.
cudaError_t fill(void* ptr, int value, std::size_t count, cudaStream_t stream, bool async) {
  if (count != 0 && ptr == nullptr) return fail(cudaErrorInvalidValue);
  return submitCopy(stream, async, [=] {
    if (count != 0) std::memset(ptr, value, count);
  });
}

} // namespace

bool poisonEnabled() { return poison.load(std::memory_order_relaxed); }

// Does not wait for queued work itself; cudaDeviceReset() synchronizes before calling it.
void releaseAllMemory() {
  Heap& h = heap();
  std::map<std::uintptr_t, Allocation> blocks;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    // Takes the whole table in one step, so the lock is not held while the blocks are freed.
    blocks.swap(h.blocks);
    h.used = 0;
  }
  for (const auto& [address, allocation] : blocks) {
    counterSet().bytesAllocated -= allocation.size;
    std::free(reinterpret_cast<void*>(address));
  }
}

// Uses cudaMemcpyDefault, which always passes checkKind().
cudaError_t symbolCopy(void* dst, const void* src, std::size_t count, bool async, cudaStream_t stream) {
  return copy2D(dst, count, src, count, count, 1, cudaMemcpyDefault, stream, async);
}

} // namespace gpucpu::detail

namespace gpucpu {
// Affects later allocations only; blocks already handed out keep their contents.
void setPoison(bool enabled) { detail::poison.store(enabled); }

void setDeviceMemoryLimit(std::uint64_t bytes) {
  detail::Heap& h = detail::heap();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.limit = bytes;
}
} // namespace gpucpu

using gpucpu::detail::Kind;

cudaError_t cudaMalloc(void** devPtr, size_t size) { return gpucpu::detail::allocate(devPtr, size, Kind::device); }
cudaError_t cudaFree(void* devPtr) { return gpucpu::detail::release(devPtr, Kind::device); }

cudaError_t cudaHostAlloc(void** hostPtr, size_t size, unsigned flags) {
  // The three flags are separate bits, so their union is the largest valid value. Valid flags
  // change nothing further.
  if (flags > (cudaHostAllocPortable | cudaHostAllocMapped | cudaHostAllocWriteCombined))
    return gpucpu::detail::fail(cudaErrorInvalidValue);
  return gpucpu::detail::allocate(hostPtr, size, Kind::host);
}
cudaError_t cudaMallocHost(void** hostPtr, size_t size) {
  return gpucpu::detail::allocate(hostPtr, size, Kind::host);
}
cudaError_t cudaFreeHost(void* hostPtr) { return gpucpu::detail::release(hostPtr, Kind::host); }

// Mapped memory is the same memory on both sides.
cudaError_t cudaHostGetDevicePointer(void** devPtr, void* hostPtr, unsigned flags) {
  // Interior pointers are accepted and come back unchanged. Null is refused, since no block starts
  // at or below address zero.
  if (devPtr == nullptr || flags != 0 || !gpucpu::detail::isHostAllocation(hostPtr))
    return gpucpu::detail::fail(cudaErrorInvalidValue);
  *devPtr = hostPtr;
  return cudaSuccess;
}

// The kind is checked but selects no path, as both sides are ordinary host memory.
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  return gpucpu::detail::copy2D(dst, count, src, count, count, 1, kind, nullptr, false);
}
cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind, cudaStream_t stream) {
  return gpucpu::detail::copy2D(dst, count, src, count, count, 1, kind, stream, true);
}
cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height,
                         cudaMemcpyKind kind) {
  return gpucpu::detail::copy2D(dst, dpitch, src, spitch, width, height, kind, nullptr, false);
}
cudaError_t cudaMemcpy2DAsync(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                              size_t height, cudaMemcpyKind kind, cudaStream_t stream) {
  return gpucpu::detail::copy2D(dst, dpitch, src, spitch, width, height, kind, stream, true);
}
cudaError_t cudaMemset(void* devPtr, int value, size_t count) {
  return gpucpu::detail::fill(devPtr, value, count, nullptr, false);
}
cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count, cudaStream_t stream) {
  return gpucpu::detail::fill(devPtr, value, count, stream, true);
}
