// A file naming the camera nodes that stall while they are listed in it ("video0 video1"), so
// the cameras of a running program can be stalled and released from outside.
#pragma once

#include <ctime>
#include <mutex>
#include <set>
#include <string>

namespace SimCam {

class StallFile {
public:
  explicit StallFile(std::string path) : _path(std::move(path)) {}
  // Whether `node` is listed now; the file is read again only when it has changed. A missing
  // file lists nothing.
  bool lists(const std::string& node);

private:
  const std::string _path;
  std::mutex _mutex;
  bool _seen = false;
  timespec _modified{};
  long long _size = -1;
  std::set<std::string> _names;
};

}  // namespace SimCam
