// A set of simulated device-folder entries (capture nodes, links, plain files) and the
// descriptors opened on them: the file-system face of the simulated cameras.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "simcam/camera.hpp"
#include "simcam/frame_source.hpp"
#include "simcam/video_node.hpp"

namespace SimCam {

class DeviceTable {
public:
  DeviceTable() = default;
  ~DeviceTable();
  DeviceTable(const DeviceTable&) = delete;
  DeviceTable& operator=(const DeviceTable&) = delete;

  // Entries are absolute paths ("/dev/video0"). A node without a source shows the test pattern.
  VideoNode& addNode(const std::string& path, CameraDescription camera,
                     std::unique_ptr<FrameSource> source = nullptr);
  // A symbolic link; `target` is absolute or relative to the link's folder.
  void addLink(const std::string& path, const std::string& target);
  // An entry that is not a character device.
  void addFile(const std::string& path);

  VideoNode* node(const std::string& path);
  // The path a link leads to (after at most 8 links); the path itself for other entries.
  std::string resolve(const std::string& path) const;
  bool servesPath(const std::string& path) const;
  bool servesFolder(const std::string& folder) const;  // some entry lies directly in it
  bool servesFd(int fd) const;
  bool servesMapping(void* addr) const;
  // Names of the entries directly in `folder`, in the order they were added.
  std::vector<std::string> list(const std::string& folder) const;

  // The calls of a process on these entries: 0 / a descriptor / a mapping, or -1
  // (MAP_FAILED) with errno set. Paths must be entries of the table (links are followed by
  // the caller through resolve, except by lstat and readlink).
  int open(const std::string& path, int flags);
  int close(int fd);
  int ioctl(int fd, unsigned long request, void* arg);
  void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
  int munmap(void* addr, size_t length);
  int stat(const std::string& path, struct stat* st) const;  // lstat for a link
  int fstat(int fd, struct stat* st) const;
  ssize_t readlink(const std::string& path, char* buf, size_t size) const;

  // The node with this device minor number (major 81, as video nodes have); empty when none.
  std::string nodeForMinor(unsigned minor) const;

  size_t openHandles() const;
  size_t liveMappings() const;

private:
  enum class Kind { Node, Link, File };
  struct Entry {
    Kind kind;
    VideoNode* node = nullptr;
    std::string target;
    unsigned minor = 0;
  };
  struct Handle {
    VideoNode* node;
    unsigned minor;
    bool nonBlocking;
  };
  const Entry* find(const std::string& path) const;
  void fillNodeStat(unsigned minor, struct stat* st) const;

  mutable std::mutex _mutex;
  std::vector<std::string> _order;
  std::map<std::string, Entry> _entries;
  std::vector<std::unique_ptr<VideoNode>> _nodes;
  std::map<int, Handle> _handles;
  std::map<void*, size_t> _mappings;
};

}  // namespace SimCam
