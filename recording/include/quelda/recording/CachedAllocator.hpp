// Host buffers handed out by byte size and kept for reuse while the cache lives.
#pragma once

#include <map>
#include <mutex>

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

// The recorders' frame copies: a cache behind a lock of its own, shared by the frame threads
// that copy frames in and the writer threads that give the copies back.
class FrameCache {
public:
  // A cached copy of the `length` bytes at `data`; null when no memory can be had.
  char* copy(void const* data, unsigned length);
  // Takes a copy back for reuse once it has been written.
  void giveBack(char* buffer);
  // Releases every buffer, handed out or not.
  void freeAll();

private:
  std::mutex _mutex;
  CachedAllocator _cache;
};

}  // namespace Quelda
