// Reads the stall file when it changes.
#include "simcam/stall_file.hpp"

#include <sys/stat.h>

#include <fstream>

namespace SimCam {

bool StallFile::lists(const std::string& node) {
  std::lock_guard<std::mutex> lock(_mutex);
  struct stat st {};
  if (::stat(_path.c_str(), &st) != 0) {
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
