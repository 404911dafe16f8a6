// Helpers of the recording tests: a temporary folder, captured log lines, named cases.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "loguru.hpp"

namespace recording_tests {

namespace fs = std::filesystem;

// Name generator for INSTANTIATE_TEST_SUITE_P over cases with a `name` field.
inline auto const caseName = [](auto const& param) { return std::string(param.param.name); };

// A fresh folder under /tmp, removed with everything in it.
class TempFolder {
public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "recording-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) _root = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!_root.empty()) fs::remove_all(_root, ignored);
  }
  TempFolder(TempFolder const&) = delete;
  TempFolder& operator=(TempFolder const&) = delete;

  std::string const& root() const { return _root; }
  std::string at(std::string const& relative) const { return _root + "/" + relative; }

  // The names of the files and folders directly in `relative`.
  std::set<std::string> names(std::string const& relative = "") const {
    std::set<std::string> result;
    std::error_code error;
    for (auto const& e : fs::directory_iterator(at(relative), error))
      result.insert(e.path().filename().string());
    return result;
  }

private:
  std::string _root;
};

inline std::string readAll(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeAll(std::string const& path, std::string const& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Log lines (verbosity and message) written while the capture lives.
class LogCapture {
public:
  explicit LogCapture(loguru::Verbosity verbosity = 9) {
    loguru::add_callback(kId, &record, this, verbosity);
  }
  ~LogCapture() { loguru::remove_callback(kId); }
  LogCapture(LogCapture const&) = delete;
  LogCapture& operator=(LogCapture const&) = delete;

  std::vector<std::string> at(loguru::Verbosity verbosity) const {
    std::lock_guard<std::mutex> lock(_mutex);
    std::vector<std::string> result;
    for (auto const& [v, message] : _lines)
      if (v == verbosity) result.push_back(message);
    return result;
  }
  // Lines at WARNING or worse.
  std::vector<std::string> problems() const {
    std::lock_guard<std::mutex> lock(_mutex);
    std::vector<std::string> result;
    for (auto const& [v, message] : _lines)
      if (v < 0) result.push_back(message);
    return result;
  }
  std::size_t count(std::string const& message) const {
    std::lock_guard<std::mutex> lock(_mutex);
    std::size_t n = 0;
    for (auto const& line : _lines) n += line.second == message ? 1 : 0;
    return n;
  }

private:
  static constexpr char const* kId = "recording-test";
  static void record(void* self, loguru::Message const& m) {
    auto* capture = static_cast<LogCapture*>(self);
    std::lock_guard<std::mutex> lock(capture->_mutex);
    capture->_lines.emplace_back(m.verbosity, m.message);
  }

  mutable std::mutex _mutex;
  std::vector<std::pair<int, std::string>> _lines;
};

}  // namespace recording_tests
