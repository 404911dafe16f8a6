// The raw frame file: start mark, 92-byte header, end mark and the frame's bytes unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace Quelda {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "raw frame files are little-endian, as the module is");

// A whole raw file held in memory: the writer builds one and stores it, the reader loads
// one and lets the caller take it apart.
class RawFile {
public:
#pragma pack(push, 1)
  // Describes the frame and the conditions it was taken in; stored byte for byte.
  struct RawHeader {
    std::int16_t headerVersion;   // always 1
    std::int16_t headerVariant;   // 1; 0 in rawQuelda's snapshots
    std::int32_t headerSize;      // 92
    std::uint64_t recorderTag;    // the recorder's construction word (0xAA55)
    std::int32_t frameNumber;     // from 1 in a recording; -1 or 0 in snapshots
    std::int32_t visFrameNumber;  // visible frames queued so far in the recording
    std::uint64_t captureTime;    // microseconds, from the capture buffer
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t bitsPerPixel;  // 32: one word per pixel holding a 14-bit value
    std::uint32_t bytesPerLine;  // pitch x 4
    float sensors[9];            // the board controller's readings in their order
    std::int16_t tcompRange;     // compensation range, -1 while compensation is not active
    std::int16_t tcompValue;     // fourth compensation word
    std::int16_t tcompWord2;     // third compensation word
    std::int16_t tcompWord1;     // second compensation word
  };
#pragma pack(pop)

  static constexpr std::uint16_t kStartMark = 0xAA55;
  static constexpr std::uint16_t kEndMark = 0x55AA;
  static constexpr unsigned kHeaderOffset = 2;
  static constexpr unsigned kEndMarkOffset = kHeaderOffset + 92;
  static constexpr unsigned kImageOffset = kEndMarkOffset + 2;

  explicit RawFile(std::string path);
  virtual ~RawFile();
  RawFile(RawFile const&) = delete;
  RawFile& operator=(RawFile const&) = delete;

  // 0 and the header copied into `out`; 1 nothing loaded; 2 a mark is wrong.
  int header(RawHeader& out) const;
  // The first image byte, or null while nothing is loaded.
  unsigned char* image();
  unsigned imageSize() const {
    return _imageSize;
  }
  bool isLoaded() const {
    return _loaded;
  }
  std::string const& path() const {
    return _path;
  }

  // Replaces the held buffer by `size` new bytes; `size`, or 0 when none could be had.
  unsigned allocateInternalBuffer(unsigned size);

protected:
  std::string _path;
  std::unique_ptr<unsigned char[]> _buffer;  // marks, header and image in one block
  unsigned _imageSize = 0;
  bool _loaded = false;
};

static_assert(sizeof(RawFile::RawHeader) == 92, "the stored header is 92 bytes");
static_assert(
    offsetof(RawFile::RawHeader, headerVariant) == 2 && offsetof(RawFile::RawHeader, headerSize) == 4 &&
        offsetof(RawFile::RawHeader, recorderTag) == 8 && offsetof(RawFile::RawHeader, frameNumber) == 16 &&
        offsetof(RawFile::RawHeader, visFrameNumber) == 20 &&
        offsetof(RawFile::RawHeader, captureTime) == 24 && offsetof(RawFile::RawHeader, width) == 32 &&
        offsetof(RawFile::RawHeader, height) == 36 && offsetof(RawFile::RawHeader, bitsPerPixel) == 40 &&
        offsetof(RawFile::RawHeader, bytesPerLine) == 44 && offsetof(RawFile::RawHeader, sensors) == 48 &&
        offsetof(RawFile::RawHeader, tcompRange) == 84 && offsetof(RawFile::RawHeader, tcompValue) == 86 &&
        offsetof(RawFile::RawHeader, tcompWord2) == 88 && offsetof(RawFile::RawHeader, tcompWord1) == 90,
    "stored header layout");

// The header of one IR frame as both recorders write it. `Geometry` gives the frame's width,
// height and pitch; `Sensors` the board controller's nine readings and `TComp` the
// compensation words, as each program keeps them. The range is -1 unless `tcompActive`.
template <typename Geometry, typename Sensors, typename TComp>
RawFile::RawHeader makeRawHeader(Geometry const& ir, std::uint64_t tag, std::int16_t variant, int frameNumber,
                                 int visFrameNumber, std::uint64_t captureTime, Sensors const& sensors,
                                 TComp const& tcomp, bool tcompActive) {
  RawFile::RawHeader header{};
  header.headerVersion = 1;
  header.headerVariant = variant;
  header.headerSize = sizeof(RawFile::RawHeader);
  header.recorderTag = tag;
  header.frameNumber = frameNumber;
  header.visFrameNumber = visFrameNumber;
  header.captureTime = captureTime;
  header.width = ir.width;
  header.height = ir.height;
  header.bitsPerPixel = 32;
  header.bytesPerLine = ir.pitch * 4;
  float const readings[9] = {
      sensors.relativeHumidity, sensors.pressure,      sensors.internalTemp1, sensors.internalTemp2,
      sensors.internalTemp3,    sensors.internalTemp4, sensors.tAmb,          sensors.windSpeed,
      sensors.windDirection};
  std::memcpy(header.sensors, readings, sizeof readings);
  header.tcompRange = tcompActive ? static_cast<std::int16_t>(tcomp.range.load()) : -1;
  header.tcompValue = static_cast<std::int16_t>(tcomp.value.load());
  header.tcompWord2 = static_cast<std::int16_t>(tcomp.word2.load());
  header.tcompWord1 = static_cast<std::int16_t>(tcomp.word1.load());
  return header;
}

// Builds a file from a header and an image and stores it.
class RawWriter : public RawFile {
public:
  // Copies the header unchanged and `length` image bytes; loaded unless memory ran out.
  RawWriter(RawHeader const& header, unsigned char const* image, unsigned length, std::string path);

  // Stores the whole file at the path, replacing an existing one. 0 written; 1 nothing
  // held; 3 the file could not be opened or written (a partly written file is removed).
  int write();
};

// Loads a whole file; a missing, short or unreadable file leaves it unloaded.
class RawReader : public RawFile {
public:
  explicit RawReader(std::string path);
};

}  // namespace Quelda
