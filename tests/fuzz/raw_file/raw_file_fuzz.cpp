// Fuzzes the raw frame file reader: each input is stored as a recording's only frame file and
// read by RawReader and by the replay's recording source, which takes the frame's geometry,
// readings and compensation words from the header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.hpp"
#include "quelda/recording/RawFile.hpp"
#include "replay/Sources.hpp"

namespace {

using Fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  // The recording folder holds this one frame file.
  static Fuzz::ScratchFolder const folder("raw-fuzz");
  static std::string const file = folder.file("frame.raw");
  if (!Fuzz::writeFile(file, data, size)) std::abort();

  Quelda::RawReader reader(file);
  check(reader.isLoaded() == (size >= Quelda::RawFile::kImageOffset));
  Quelda::RawFile::RawHeader header{};
  int const rc = reader.header(header);
  if (reader.isLoaded()) {
    check(reader.imageSize() == size - Quelda::RawFile::kImageOffset);
    check(rc == 0 || rc == 2);
    // The image is every byte after the end mark, and no more.
    if (reader.imageSize() > 0) check(reader.image()[reader.imageSize() - 1] == data[size - 1]);
  } else {
    check(rc == 1 && reader.image() == nullptr);
  }

  std::string error;
  auto source = Replay::recordingSource(folder.path(), error);
  check(source != nullptr && source->frames() == 1);
  Replay::Frame frame;
  if (source->frame(0, frame, error)) {
    check(rc == 0);
    check(frame.raw.size() == std::size_t{header.width} * header.height);
    check(frame.raw.size() * 4 <= reader.imageSize());
  }
  return 0;
}
