// The system calls of libreel's device and platform code, behind one replaceable object.
// The default forwards to the C library; a simulated driver replaces it in tests.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "reel/reel_export.h"

namespace KRL {

class REEL_EXPORT SystemCalls {
public:
  SystemCalls() = default;
  SystemCalls(const SystemCalls&) = delete;
  SystemCalls& operator=(const SystemCalls&) = delete;
  virtual ~SystemCalls();

  // Each returns what the C library call returns and leaves errno as it does.
  virtual int open(const char* path, int flags);
  virtual int close(int fd);
  virtual int ioctl(int fd, unsigned long request, void* arg);
  virtual void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
  virtual int munmap(void* addr, size_t length);
  virtual int stat(const char* path, struct stat* st);
  virtual ssize_t readlink(const char* path, char* buf, size_t size);
  // The names of a folder's entries in listing order, without "." and "..";
  // false when the folder cannot be opened.
  virtual bool listFolder(const char* path, std::vector<std::string>& names);
  virtual void* dlopen(const char* file, int mode);
};

// The calls in force; the C library's unless replaced.
REEL_EXPORT SystemCalls& systemCalls();
// Puts `calls` in force (nullptr: the C library's again) and returns the previous object.
// The caller keeps ownership and must restore the previous object before destroying its own.
REEL_EXPORT SystemCalls* setSystemCalls(SystemCalls* calls);

}  // namespace KRL
