// Reads the stall file when it changes.
#include "simcam/stall_file.hpp"

#include <sys/stat.h>

#include <fstream>

#include "libc_calls.hpp"

namespace SimCam {

bool StallFile::lists(const std::string& node) {
  std::lock_guard<std::mutex> lock(_mutex);
  struct stat st {};
  // Past the preloaded entry points: a camera checks this file with its own lock held, and
  // the preloaded stat takes the device table's lock, which opening a node takes first.
  if (Libc::stat(_path.c_str(), &st) != 0) {
    _seen = false;
    _names.clear();
    return false;
  }
  const bool changed = !_seen || st.st_mtim.tv_sec != _modified.tv_sec ||
                       st.st_mtim.tv_nsec != _modified.tv_nsec || st.st_size != _size;
  if (changed) {
    _seen = true;
    _modified = st.st_mtim;
    _size = st.st_size;
    _names.clear();
    std::ifstream in(_path);
    std::string name;
    while (in >> name) _names.insert(name);
  }
  return _names.count(node) != 0;
}

}  // namespace SimCam
