// Routes libreel's system calls for simulated entries to the device table.
#include "simcam/seam_adapter.hpp"

namespace SimCam {

// Installs itself as the library's system-call table while it lives and sends each call either to
// the device table or to the base class's own version. Paths, descriptors and mapped addresses
// each have their own test of who serves them. The destructor puts the previous table back, so
// nested adapters must be destroyed in reverse order of their making.
SeamAdapter::SeamAdapter(DeviceTable& table) : _table(table), _previous(KRL::setSystemCalls(this)) {}

SeamAdapter::~SeamAdapter() {
  KRL::setSystemCalls(_previous);
}

int SeamAdapter::open(const char* path, int flags) {
  if (!_table.servesPath(path)) return SystemCalls::open(path, flags);
  const std::string target = _table.resolve(path);
  // A served entry may resolve to a path outside the table, which is then opened by its resolved
  // name.
  return _table.servesPath(target) ? _table.open(target, flags) : SystemCalls::open(target.c_str(), flags);
}

int SeamAdapter::close(int fd) {
  return _table.servesFd(fd) ? _table.close(fd) : SystemCalls::close(fd);
}

int SeamAdapter::ioctl(int fd, unsigned long request, void* arg) {
  return _table.servesFd(fd) ? _table.ioctl(fd, request, arg) : SystemCalls::ioctl(fd, request, arg);
}

void* SeamAdapter::mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  return _table.servesFd(fd) ? _table.mmap(addr, length, prot, flags, fd, offset)
                             : SystemCalls::mmap(addr, length, prot, flags, fd, offset);
}

int SeamAdapter::munmap(void* addr, size_t length) {
  return _table.servesMapping(addr) ? _table.munmap(addr, length) : SystemCalls::munmap(addr, length);
}

int SeamAdapter::stat(const char* path, struct stat* st) {
  if (!_table.servesPath(path)) return SystemCalls::stat(path, st);
  const std::string target = _table.resolve(path);
  return _table.servesPath(target) ? _table.stat(target, st) : SystemCalls::stat(target.c_str(), st);
}

ssize_t SeamAdapter::readlink(const char* path, char* buf, size_t size) {
  return _table.servesPath(path) ? _table.readlink(path, buf, size) : SystemCalls::readlink(path, buf, size);
}

bool SeamAdapter::listFolder(const char* path, std::vector<std::string>& names) {
  // A served folder's names replace whatever the caller's list held.
  if (!_table.servesFolder(path)) return SystemCalls::listFolder(path, names);
  names = _table.list(path);
  return true;
}

}  // namespace SimCam
