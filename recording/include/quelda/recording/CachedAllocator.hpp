// Host buffers handed out by byte size and kept for reuse while the cache lives.
#pragma once

#include <map>

namespace Quelda {

// A recorder copies every frame into a buffer from here; once as many buffers of the frame
// size exist as are in flight, nothing more is allocated. Not safe for concurrent calls:
// its owner serialises them.
class CachedAllocator {
public:
  CachedAllocator() = default;
  ~CachedAllocator();
  CachedAllocator(CachedAllocator const&) = delete;
  CachedAllocator& operator=(CachedAllocator const&) = delete;

  // A buffer of exactly `size` bytes, a returned one when there is one; null when no memory
  // can be had.
  char* alloc(unsigned size);
  // Takes a buffer back for reuse; null is ignored, a pointer not handed out is logged.
  void free(void* p);
  // Releases every buffer, handed out or not.
  void freeAll();

private:
  std::multimap<unsigned, char*> _free;
  std::map<char*, unsigned> _inUse;
};

}  // namespace Quelda
