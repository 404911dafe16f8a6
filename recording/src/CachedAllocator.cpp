// Host buffer cache keyed by size.
#include "quelda/recording/CachedAllocator.hpp"

#include <new>

#include "loguru.hpp"

namespace Quelda {

CachedAllocator::~CachedAllocator() {
  freeAll();
}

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
  _free.emplace(used->second, used->first);
  _inUse.erase(used);
}

void CachedAllocator::freeAll() {
  for (auto const& entry : _free) delete[] entry.second;
  for (auto const& entry : _inUse) delete[] entry.first;
  _free.clear();
  _inUse.clear();
}

}  // namespace Quelda
