// File and folder helpers for the SD card; every failure is reported through the result.
#include "quelda/core/FileUtils.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

namespace Quelda {

namespace {

std::string withTrailingSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

// The names in `dir` other than "." and "..", or nothing when it cannot be listed.
std::optional<std::vector<std::string>> listFolder(std::string const& dir) {
  DIR* folder = ::opendir(dir.c_str());
  if (folder == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (dirent const* entry = ::readdir(folder)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(folder);
  return names;
}

// The status of `path` (symbolic links followed), or nothing when it cannot be read.
std::optional<struct stat> statusOf(std::string const& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return status;
}

bool isFolder(std::optional<struct stat> const& status) {
  return status && S_ISDIR(status->st_mode);
}

// The text after the last "." of a file name; names without a dot have none.
std::optional<std::string> extensionOf(std::string const& name) {
  auto const dot = name.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace

int readBlob(std::string const& path, unsigned size, void* data) {
  if (size == 0) return -1;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return -3;
  in.read(static_cast<char*>(data), size);
  return in.gcount() < static_cast<std::streamsize>(size) ? -2 : 0;
}

int writeBlob(std::string const& path, unsigned size, void const* data) {
  if (size == 0) return -1;
  // The old file is replaced only once the new content is whole on the card: a full card or
  // a power cut leaves the old file (or, at worst, a stray temporary) in place.
  std::string const temporary = path + ".part";
  int const fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return -2;
  auto const* bytes = static_cast<char const*>(data);
  std::size_t left = size;
  bool ok = true;
  while (ok && left > 0) {
    ssize_t const written = ::write(fd, bytes, left);
    if (written < 0 && errno == EINTR) continue;
    ok = written > 0;
    if (ok) {
      bytes += written;
      left -= static_cast<std::size_t>(written);
    }
  }
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  // A target that cannot be replaced (a folder, say) counts as one that cannot be opened.
  int const result = !ok ? -3 : std::rename(temporary.c_str(), path.c_str()) != 0 ? -2 : 0;
  if (result != 0) {
    std::remove(temporary.c_str());
    return result;
  }
  // The rename itself is on the card once the folder is synced.
  auto const slash = path.rfind('/');
  std::string const folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int const dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return 0;
}

int createPath(std::string path, unsigned mode) {
  path = withTrailingSlash(std::move(path));
  for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string const folder = path.substr(0, slash);
    if (folder.empty()) continue;
    if (::mkdir(folder.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return -1;
  }
  // An existing file in place of the last folder also ends in EEXIST above.
  return isFolder(statusOf(path)) ? 0 : -1;
}

int createFolderWithLimitInRootPath(std::string root, std::string name, unsigned maxEntries, unsigned mode) {
  root = withTrailingSlash(std::move(root));
  if (createPath(root, mode) != 0) return -1;
  auto const names = listFolder(root);
  if (!names) return -1;

  if (!names->empty() && names->size() >= maxEntries) {
    // Oldest first, by whole seconds; entries that cannot be examined come last, and the
    // name breaks ties so the order is the same on every call.
    struct Entry {
      std::optional<std::time_t> modified;
      std::string const* name;
    };
    std::vector<Entry> entries;
    entries.reserve(names->size());
    for (auto const& n : *names) {
      auto const status = statusOf(root + n);
      entries.push_back({status ? std::optional<std::time_t>(status->st_mtime) : std::nullopt, &n});
    }
    auto const oldest = std::min_element(entries.begin(), entries.end(), [](Entry const& a, Entry const& b) {
      if (a.modified.has_value() != b.modified.has_value()) return a.modified.has_value();
      if (a.modified != b.modified) return *a.modified < *b.modified;
      return *a.name < *b.name;
    });
    // A folder goes with its whole content, a stray file on its own; links are not followed.
    std::error_code ignored;
    std::filesystem::remove_all(root + *oldest->name, ignored);
  }
  return createPath(root + name, mode);
}

void copyFile(std::string from, std::string to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (in.is_open()) out << in.rdbuf();
}

void writeFile(std::string path, char const* data, unsigned size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data, size);
}

std::string getTimeStampedFormattedString(bool withMilliseconds) {
  return getTimeStampedFormattedString(withMilliseconds, std::chrono::system_clock::now());
}

std::string getTimeStampedFormattedString(bool withMilliseconds, std::chrono::system_clock::time_point when) {
  auto const second = std::chrono::floor<std::chrono::seconds>(when);
  std::time_t const seconds = std::chrono::system_clock::to_time_t(second);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[50];
  std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local);
  std::string stamp = text;
  if (withMilliseconds) {
    stamp += '-';
    stamp += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(when - second).count());
  }
  return stamp;
}

int limitFileNumInPath(std::string dir, unsigned maxFiles) {
  dir = withTrailingSlash(std::move(dir));
  auto const names = listFolder(dir);
  if (!names) return 0;
  unsigned count = 0;
  std::string const* oldest = nullptr;
  std::time_t oldestTime = 0;
  for (auto const& name : *names) {
    auto const status = statusOf(dir + name);
    if (!status || S_ISDIR(status->st_mode)) continue;
    ++count;
    // The oldest of all files, also when the clock has gone back behind their times.
    if (oldest == nullptr || status->st_mtime < oldestTime) {
      oldest = &name;
      oldestTime = status->st_mtime;
    }
  }
  if (count >= maxFiles && oldest != nullptr) std::remove((dir + *oldest).c_str());
  return 0;
}

bool ensureEmptyPath(std::string dir, unsigned mode) {
  // An empty path would become "/": never empty the root folder.
  if (dir.empty()) return false;
  std::filesystem::path const normal = std::filesystem::path(dir).lexically_normal();
  if (normal == normal.root_path()) return false;
  dir = withTrailingSlash(std::move(dir));
  if (createPath(dir, mode) != 0) return false;
  auto const names = listFolder(dir);
  if (!names) return false;
  for (auto const& name : *names) {
    std::string const path = dir + name;
    if (!isFolder(statusOf(path))) std::remove(path.c_str());
  }
  return true;
}

void limitFileNumWithExtensionInPath(std::string dir, unsigned maxFiles, std::string extension) {
  dir = withTrailingSlash(std::move(dir));
  auto const names = listFolder(dir);
  if (!names) return;
  std::vector<std::pair<std::time_t, std::string>> files;
  for (auto const& name : *names) {
    std::string path = dir + name;
    auto const status = statusOf(path);
    if (!status || S_ISDIR(status->st_mode) || extensionOf(name) != extension) continue;
    files.emplace_back(status->st_mtime, std::move(path));
  }
  // Newest first; files of the same second in a fixed order.
  std::sort(files.begin(), files.end(), [](auto const& a, auto const& b) {
    return a.first != b.first ? a.first > b.first : a.second > b.second;
  });
  for (std::size_t i = maxFiles; i < files.size(); ++i) std::remove(files[i].second.c_str());
}

}  // namespace Quelda
