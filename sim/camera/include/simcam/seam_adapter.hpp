// Plugs the simulated device table into libreel's system-call object for unit tests:
// entries of the table are served by the model, every other path by the system.
#pragma once

#include "reel/system_calls.hpp"
#include "simcam/device_table.hpp"

namespace SimCam {

class SeamAdapter : public KRL::SystemCalls {
public:
  // Puts itself in force until destroyed.
  explicit SeamAdapter(DeviceTable& table);
  ~SeamAdapter() override;

  int open(const char* path, int flags) override;
  int close(int fd) override;
  int ioctl(int fd, unsigned long request, void* arg) override;
  void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) override;
  int munmap(void* addr, size_t length) override;
  int stat(const char* path, struct stat* st) override;
  ssize_t readlink(const char* path, char* buf, size_t size) override;
  // A folder with simulated entries lists only those, so tests do not see the host's nodes.
  bool listFolder(const char* path, std::vector<std::string>& names) override;

private:
  DeviceTable& _table;
  KRL::SystemCalls* _previous;
};

}  // namespace SimCam
