// Host buffer cache keyed by size, and the locked frame cache the recorders share.
#include "quelda/recording/CachedAllocator.hpp"

#include <cstring>
#include <new>

#include "loguru.hpp"

namespace Quelda {

CachedAllocator::~CachedAllocator() {
  freeAll();
}

// Only a cached buffer of exactly the requested size is reused, so with one of 100 bytes free a
// request for 90 makes a new one. A reused buffer keeps its old contents; null means that memory
// ran out and nothing was recorded.
char* CachedAllocator::alloc(unsigned size) {
  char* buffer = nullptr;
  auto const cached = _free.find(size);
  if (cached != _free.end()) {
    buffer = cached->second;
    _free.erase(cached);
  } else {
    buffer = new (std::nothrow) char[size];
    if (buffer == nullptr) return nullptr;
  }
  _inUse.emplace(buffer, size);
  return buffer;
}

void CachedAllocator::free(void* p) {
  if (p == nullptr) return;
  auto const used = _inUse.find(static_cast<char*>(p));
  if (used == _inUse.end()) {
    LOG_F(WARNING, "CachedAllocator::free() could not find allocation record for given pointer.");
    return;
  }
  // The buffer stays allocated and is filed under its recorded size, before the erase invalidates
  // the iterator that both values are read from.
  _free.emplace(used->second, used->first);
  _inUse.erase(used);
}

void CachedAllocator::freeAll() {
  for (auto const& entry : _free) delete[] entry.second;
  // Buffers still handed out are deleted too, so callers must not use theirs after this.
  for (auto const& entry : _inUse) delete[] entry.first;
  _free.clear();
  _inUse.clear();
}

char* FrameCache::copy(void const* data, unsigned length) {
  char* buffer = nullptr;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    buffer = _cache.alloc(length);
  }
  // The copy itself runs outside the lock: the buffer is this caller's alone.
  if (buffer != nullptr) std::memcpy(buffer, data, length);
  return buffer;
}

void FrameCache::giveBack(char* buffer) {
  std::lock_guard<std::mutex> lock(_mutex);
  _cache.free(buffer);
}

void FrameCache::freeAll() {
  std::lock_guard<std::mutex> lock(_mutex);
  _cache.freeAll();
}

}  // namespace Quelda
