// The simulated device-folder entries and the descriptors and mappings made on them.
#include "simcam/device_table.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "libc_calls.hpp"

namespace SimCam {

namespace {

// Keeps a table of simulated paths and hands out real eventfd descriptors for the nodes among
// them, so that a later ioctl, mmap, fstat or close is matched to its node by descriptor number.
// One mutex guards the entries, handles and mappings, and it is released before ioctl, mmap and
// close call into a node. `_nodes` only grows and holds its nodes by pointer, so a node pointer
// copied out under the lock stays valid until the table is destroyed.
constexpr unsigned kVideoMajor = 81;
constexpr gid_t kVideoGroup = 44;

// "/dev/video0" gives "/dev", "/video0" gives "/", and a name without a slash gives ".".
std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Brings a folder to the form parentOf returns, so the two can be compared: "/dev//" becomes
// "/dev", while the root "/" is kept.
std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

DeviceTable::~DeviceTable() {
  std::lock_guard<std::mutex> lock(_mutex);
  for (const auto& [fd, handle] : _handles) {
    // The nodes still exist here, since members are destroyed only after this body has run.
    handle.node->detach(fd);
    // Goes through Libc because a close that came back into this table would wait for the lock
    // held here.
    Libc::close(fd);
  }
  _handles.clear();
}

VideoNode& DeviceTable::addNode(const std::string& path, CameraDescription camera,
                                std::unique_ptr<FrameSource> source) {
  std::lock_guard<std::mutex> lock(_mutex);
  _nodes.push_back(std::make_unique<VideoNode>(std::move(camera), std::move(source)));
  // The minor number is the node's index in `_nodes`, so the first node added gets 0.
  Entry entry{Kind::Node, _nodes.back().get(), {}, static_cast<unsigned>(_nodes.size() - 1)};
  // emplace leaves an existing entry as it is; recording the path only on insertion keeps list
  // from naming it twice.
  if (_entries.emplace(path, entry).second) _order.push_back(path);
  return *_nodes.back();
}

void DeviceTable::addLink(const std::string& path, const std::string& target) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (_entries.emplace(path, Entry{Kind::Link, nullptr, target, 0}).second) _order.push_back(path);
}

void DeviceTable::addFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (_entries.emplace(path, Entry{Kind::File, nullptr, {}, 0}).second) _order.push_back(path);
}

const DeviceTable::Entry* DeviceTable::find(const std::string& path) const {
  const auto it = _entries.find(path);
  return it == _entries.end() ? nullptr : &it->second;
}

VideoNode* DeviceTable::node(const std::string& path) {
  std::lock_guard<std::mutex> lock(_mutex);
  const Entry* entry = find(resolve(path));
  return entry != nullptr ? entry->node : nullptr;
}

// Takes no lock itself, because node and open call it while holding `_mutex`, which is not
// recursive. A relative target is joined to the link's folder: "/dev/cam" with target "video0"
// leads to "/dev/video0". The limit of 8 steps ends a loop of links; the result is then still a
// link's path.
std::string DeviceTable::resolve(const std::string& path) const {
  std::string current = path;
  for (int depth = 0; depth < 8; ++depth) {
    const auto it = _entries.find(current);
    if (it == _entries.end() || it->second.kind != Kind::Link) return current;
    const std::string& target = it->second.target;
    current = !target.empty() && target[0] == '/' ? target : parentOf(current) + "/" + target;
  }
  return current;
}

bool DeviceTable::servesPath(const std::string& path) const {
  std::lock_guard<std::mutex> lock(_mutex);
  return find(path) != nullptr;
}

bool DeviceTable::servesFolder(const std::string& folder) const {
  std::lock_guard<std::mutex> lock(_mutex);
  const std::string wanted = withoutTrailingSlash(folder);
  // Only direct children count: "/dev/video0" makes "/dev" a served folder, but not "/".
  return std::any_of(_order.begin(), _order.end(),
                     [&](const std::string& p) { return parentOf(p) == wanted; });
}

bool DeviceTable::servesFd(int fd) const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _handles.count(fd) != 0;
}

bool DeviceTable::servesMapping(void* addr) const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _mappings.count(addr) != 0;
}

std::vector<std::string> DeviceTable::list(const std::string& folder) const {
  std::lock_guard<std::mutex> lock(_mutex);
  const std::string wanted = withoutTrailingSlash(folder);
  std::vector<std::string> names;
  // Walks `_order` because the map would give the entries sorted by path.
  for (const auto& path : _order) {
    if (parentOf(path) == wanted) names.push_back(baseName(path));
  }
  return names;
}

int DeviceTable::open(const std::string& path, int flags) {
  std::lock_guard<std::mutex> lock(_mutex);
  const Entry* entry = find(resolve(path));
  if (entry == nullptr) {
    errno = ENOENT;
    return -1;
  }
  // Besides plain files this catches a link that resolve stopped at after its 8 steps.
  if (entry->kind != Kind::Node) {
    errno = ENXIO;
    return -1;
  }
  if ((flags & (O_CREAT | O_DIRECTORY)) != 0) {
    // With both flags set, ENOTDIR wins over EEXIST.
    errno = (flags & O_DIRECTORY) != 0 ? ENOTDIR : EEXIST;
    return -1;
  }
  // A real descriptor number that the process cannot reuse meanwhile; readable while a
  // filled buffer waits.
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd == -1) return -1;
  // The eventfd is always non-blocking, so the caller's own choice is kept in the handle, from
  // where ioctl passes it to the node.
  _handles[fd] = Handle{entry->node, entry->minor, (flags & O_NONBLOCK) != 0};
  entry->node->attach(fd, fd);
  return fd;
}

// The handle leaves the table first, then the node lets go of it, and the descriptor is closed
// last. Until that close the system cannot give the number to another open, so a new handle never
// meets leftovers of the old one. A second close of the same number fails with EBADF.
int DeviceTable::close(int fd) {
  VideoNode* node = nullptr;
  // The handle's entry is freed once the lock is released: nothing that a free may call
  // (a sanitizer's report) runs under it.
  decltype(_handles)::node_type entry;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it = _handles.find(fd);
    if (it == _handles.end()) {
      errno = EBADF;
      return -1;
    }
    node = it->second.node;
    entry = _handles.extract(it);
  }
  node->detach(fd);
  return Libc::close(fd);
}

int DeviceTable::ioctl(int fd, unsigned long request, void* arg) {
  Handle handle{};
  {
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it = _handles.find(fd);
    if (it == _handles.end()) {
      errno = EBADF;
      return -1;
    }
    // Copied, since another thread may close the descriptor and remove the map entry once the lock
    // is gone.
    handle = it->second;
  }
  // Unlocked: a blocking DQBUF must not hold up the other descriptors.
  return handle.node->ioctl(fd, handle.nonBlocking, request, arg);
}

void* DeviceTable::mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  VideoNode* node = nullptr;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it = _handles.find(fd);
    if (it == _handles.end()) {
      errno = EBADF;
      return MAP_FAILED;
    }
    node = it->second.node;
  }
  void* mapping = node->map(addr, length, prot, flags, offset);
  if (mapping != MAP_FAILED) {
    std::lock_guard<std::mutex> lock(_mutex);
    // Recorded under the start address the node returned, which is the key servesMapping and
    // munmap look up; a failed mapping leaves no record.
    _mappings[mapping] = length;
  }
  return mapping;
}

int DeviceTable::munmap(void* addr, size_t length) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // Erased before the memory is unmapped: afterwards another thread's mmap could receive the
    // same address, and its new record would be the one removed.
    _mappings.erase(addr);
  }
  return Libc::munmap(addr, length);
}

// Makes a handle look like a video device, although its descriptor is really an eventfd: a
// character device whose `st_rdev` carries the major and the node's minor number. stat and fstat
// both use it, so a path and a descriptor opened on it report the same device and inode.
void DeviceTable::fillNodeStat(unsigned minor, struct stat* st) const {
  std::memset(st, 0, sizeof(*st));
  st->st_mode = S_IFCHR | 0660;
  st->st_rdev = makedev(kVideoMajor, minor);
  st->st_dev = makedev(0, 5);
  st->st_ino = 1000 + minor;
  st->st_nlink = 1;
  st->st_gid = kVideoGroup;
  st->st_blksize = 4096;
}

int DeviceTable::stat(const std::string& path, struct stat* st) const {
  std::lock_guard<std::mutex> lock(_mutex);
  // Looked up without resolve, so a link is described itself and not its target. Its size is the
  // length of the target text, 6 for "video0", as lstat reports it.
  const Entry* entry = find(path);
  if (entry == nullptr) {
    errno = ENOENT;
    return -1;
  }
  switch (entry->kind) {
    case Kind::Node:
      fillNodeStat(entry->minor, st);
      break;
    case Kind::Link:
      std::memset(st, 0, sizeof(*st));
      st->st_mode = S_IFLNK | 0777;
      st->st_nlink = 1;
      st->st_size = static_cast<off_t>(entry->target.size());
      break;
    case Kind::File:
      std::memset(st, 0, sizeof(*st));
      st->st_mode = S_IFREG | 0644;
      st->st_nlink = 1;
      break;
  }
  return 0;
}

int DeviceTable::fstat(int fd, struct stat* st) const {
  std::lock_guard<std::mutex> lock(_mutex);
  const auto it = _handles.find(fd);
  if (it == _handles.end()) {
    errno = EBADF;
    return -1;
  }
  fillNodeStat(it->second.minor, st);
  return 0;
}

ssize_t DeviceTable::readlink(const std::string& path, char* buf, size_t size) const {
  std::lock_guard<std::mutex> lock(_mutex);
  const Entry* entry = find(path);
  if (entry == nullptr) {
    errno = ENOENT;
    return -1;
  }
  if (entry->kind != Kind::Link) {
    errno = EINVAL;
    return -1;
  }
  // As with the system call, a target longer than the buffer is cut without an error and no
  // terminating zero is added: "video0" into 4 bytes gives "vide" and returns 4.
  const size_t length = std::min(size, entry->target.size());
  std::memcpy(buf, entry->target.data(), length);
  return static_cast<ssize_t>(length);
}

std::string DeviceTable::nodeForMinor(unsigned minor) const {
  std::lock_guard<std::mutex> lock(_mutex);
  for (const auto& path : _order) {
    // at() finds each path, because the add methods put a path into `_order` only when they
    // inserted its entry.
    const Entry& entry = _entries.at(path);
    if (entry.kind == Kind::Node && entry.minor == minor) return path;
  }
  return {};
}

size_t DeviceTable::openHandles() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _handles.size();
}

size_t DeviceTable::liveMappings() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _mappings.size();
}

}  // namespace SimCam
