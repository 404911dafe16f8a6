// The C library's own calls, found past any interposing library, so the model never
// re-enters the simulated entry points when it maps or closes its own descriptors.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace SimCam::Libc {

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
int munmap(void* addr, size_t length);
int close(int fd);
int stat(const char* path, struct stat* buf);

}  // namespace SimCam::Libc
