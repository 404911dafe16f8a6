// The raw frame file: in-memory block, writer and reader.
#include "quelda/recording/RawFile.hpp"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <utility>

namespace Quelda {

namespace {

void storeMark(unsigned char* at, std::uint16_t mark) {
  at[0] = static_cast<unsigned char>(mark & 0xFF);
  at[1] = static_cast<unsigned char>(mark >> 8);
}

std::uint16_t loadMark(unsigned char const* at) {
  return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

}  // namespace

RawFile::RawFile(std::string path) : _path(std::move(path)) {}

RawFile::~RawFile() = default;

int RawFile::header(RawHeader& out) const {
  if (!_loaded) return 1;
  if (loadMark(_buffer.get()) != kStartMark || loadMark(_buffer.get() + kEndMarkOffset) != kEndMark) return 2;
  std::memcpy(&out, _buffer.get() + kHeaderOffset, sizeof out);
  return 0;
}

unsigned char* RawFile::image() {
  return _loaded ? _buffer.get() + kImageOffset : nullptr;
}

unsigned RawFile::allocateInternalBuffer(unsigned size) {
  _buffer.reset();
  _buffer.reset(new (std::nothrow) unsigned char[size]);
  return _buffer ? size : 0;
}

RawWriter::RawWriter(RawHeader const& header, unsigned char const* image, unsigned length, std::string path)
    : RawFile(std::move(path)) {
  _imageSize = length;
  if (length > std::numeric_limits<unsigned>::max() - kImageOffset) return;
  unsigned const total = length + kImageOffset;
  if (allocateInternalBuffer(total) != total) return;
  storeMark(_buffer.get(), kStartMark);
  std::memcpy(_buffer.get() + kHeaderOffset, &header, sizeof header);
  storeMark(_buffer.get() + kEndMarkOffset, kEndMark);
  if (length > 0) std::memcpy(_buffer.get() + kImageOffset, image, length);
  _loaded = true;
}

int RawWriter::write() {
  if (!_loaded) return 1;
  std::ofstream out(_path, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) return 3;
  out.write(reinterpret_cast<char const*>(_buffer.get()),
            static_cast<std::streamsize>(_imageSize) + kImageOffset);
  out.close();
  if (!out.fail()) return 0;
  // A file cut short (a full card) is no frame: it goes, so that no reader takes it for one.
  std::remove(_path.c_str());
  return 3;
}

RawReader::RawReader(std::string path) : RawFile(std::move(path)) {
  std::ifstream in(_path, std::ios::binary | std::ios::ate);
  if (!in.is_open()) return;
  std::streamoff const length = in.tellg();
  // Anything shorter cannot hold the marks and the header; anything longer than a length
  // can count is not one of ours.
  if (length < kImageOffset || length > static_cast<std::streamoff>(std::numeric_limits<unsigned>::max()))
    return;
  auto const total = static_cast<unsigned>(length);
  if (allocateInternalBuffer(total) != total) return;
  in.seekg(0);
  in.read(reinterpret_cast<char*>(_buffer.get()), length);
  bool const readOk = static_cast<bool>(in);
  in.close();
  if (!readOk || in.fail()) return;
  _imageSize = total - kImageOffset;
  _loaded = true;
}

}  // namespace Quelda
