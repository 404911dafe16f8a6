// Fuzzes the raw frame file reader: each input is stored as a recording's only frame file and
// read by RawReader and by the replay's recording source, which takes the frame's geometry,
// readings and compensation words from the header.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quelda/recording/RawFile.hpp"
#include "replay/Sources.hpp"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// A private recording folder, removed at exit; nothing is written anywhere else.
struct Folder {
  Folder() {
    char const* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/raw-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
    file = path + "/frame.raw";
  }
  ~Folder() {
    ::unlink(file.c_str());
    ::rmdir(path.c_str());
  }
  std::string path;
  std::string file;
};

bool write(std::string const& file, std::uint8_t const* data, std::size_t size) {
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (f == nullptr) return false;
  bool const ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  static Folder folder;
  if (!write(folder.file, data, size)) std::abort();

  Quelda::RawReader reader(folder.file);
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
  auto source = Replay::recordingSource(folder.path, error);
  check(source != nullptr && source->frames() == 1);
  Replay::Frame frame;
  if (source->frame(0, frame, error)) {
    check(rc == 0);
    check(frame.raw.size() == std::size_t{header.width} * header.height);
    check(frame.raw.size() * 4 <= reader.imageSize());
  }
  return 0;
}
