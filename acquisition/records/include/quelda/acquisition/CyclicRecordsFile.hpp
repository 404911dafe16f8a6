// A ring of fixed-size records in one file: a 4-byte slot index at offset 0, then the
// records; it grows up to its capacity, then each new record replaces the oldest.
#pragma once

#include <cstdint>
#include <fstream>
#include <ios>
#include <mutex>
#include <string>
#include <type_traits>

namespace Quelda {

template <typename Record>
class CyclicRecordsFile {
  static_assert(std::is_trivially_copyable_v<Record>, "records are stored byte for byte");

public:
  // Stores the settings; the file is opened by open(). `mode` is added to read, write and
  // binary at every open (truncate: every open starts an empty log).
  CyclicRecordsFile(std::string path, std::uint32_t capacity, std::ios_base::openmode mode)
      : _path(std::move(path)), _capacity(capacity), _mode(mode) {}
  ~CyclicRecordsFile() { close(); }
  CyclicRecordsFile(CyclicRecordsFile const&) = delete;
  CyclicRecordsFile& operator=(CyclicRecordsFile const&) = delete;

  // Opens (creating when missing) the file; true when it is open afterwards.
  bool open() {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_file.is_open()) _file.close();
    _file.clear();
    const std::ios_base::openmode mode = _mode | std::ios::in | std::ios::out | std::ios::binary;
    _file.open(_path, mode);
    if (!_file.is_open()) {
      // read-write opening needs an existing file unless it truncates: create it first.
      { std::ofstream create(_path, std::ios::out | std::ios::binary); }
      _file.clear();
      _file.open(_path, mode);
      if (!_file.is_open()) return false;
    }
    _file.seekg(0, std::ios::end);
    const std::streamoff end = _file.tellg();
    _size = end > 0 ? static_cast<std::uint64_t>(end) : 0;
    _file.clear();
    if (_size < kHeaderBytes) {
      _nextSlot = 0;
      _file.seekp(0);
      writeSlot();
      _size = kHeaderBytes;
    } else {
      _file.seekg(0);
      _file.read(reinterpret_cast<char*>(&_nextSlot), sizeof _nextSlot);
      if (_nextSlot >= _capacity) _nextSlot = 0;
      _file.clear();
    }
    _file.flush();
    return true;
  }

  // Appends one record, or replaces the oldest once the file is full. False when the file
  // is not open (the record is dropped); write errors are not reported.
  bool append(Record const& record) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_file.is_open() || _capacity == 0) return false;
    if (_size < byteLimit()) {
      _file.seekp(0, std::ios::end);
      _size += sizeof(Record);
    } else {
      _file.seekp(static_cast<std::streamoff>(kHeaderBytes + std::uint64_t{_nextSlot} * sizeof(Record)));
      _nextSlot = (_nextSlot + 1) % _capacity;
    }
    _file.write(reinterpret_cast<char const*>(&record), sizeof(Record));
    _file.seekp(0);
    writeSlot();
    _file.flush();
    _file.clear();
    return true;
  }

  // Flushes and closes the file, if open.
  void close() {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_file.is_open()) return;
    _file.flush();
    _file.close();
  }

  bool isOpen() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _file.is_open();
  }

  std::string const& path() const { return _path; }
  std::uint32_t capacity() const { return _capacity; }
  std::uint64_t byteLimit() const { return kHeaderBytes + std::uint64_t{_capacity} * sizeof(Record); }

  static constexpr std::uint64_t kHeaderBytes = 4;

private:
  void writeSlot() { _file.write(reinterpret_cast<char const*>(&_nextSlot), sizeof _nextSlot); }

  std::string const _path;
  std::uint32_t const _capacity;
  std::ios_base::openmode const _mode;
  // The frame loop appends while the Web-UI thread opens and closes the log.
  mutable std::mutex _mutex;
  std::fstream _file;
  std::uint32_t _nextSlot = 0;
  std::uint64_t _size = 0;
};

}  // namespace Quelda
