// Fuzzes the sensors calibration file (20 bytes, five floats) where the Web-UI request that
// sets the ambient-temperature reference reads, corrects and rewrites it, with the board's
// replies over an in-memory line. A file or reading that is not a number must never reach
// the board or the file; a refused request leaves the file as it was.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "line_port.hpp"
#include "loguru.hpp"
#include "quelda/main_sm/webui/WebUIRequestHandler.hpp"
#include "wren/psoc_com.h"

namespace {

using namespace Quelda::SM;

constexpr std::size_t kCalibBytes = 20;
// The link's receive buffer (tq52pSocCom::RX_SIZE).
constexpr std::size_t kReceiveSize = 2048;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

void discard(void*, loguru::Message const&) {}

// A private folder for the file, removed at exit; nothing is written anywhere else.
struct Folder {
  Folder() {
    loguru::g_stderr_verbosity = loguru::Verbosity_OFF;
    loguru::add_callback("fuzz", &discard, nullptr, loguru::Verbosity_9);
    std::cerr.rdbuf(nullptr);  // the board link prints every fault
    char const* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/calib-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
    file = path + "/sensors_calib.bin";
  }
  ~Folder() {
    ::unlink(file.c_str());
    ::rmdir(path.c_str());
  }
  std::string path;
  std::string file;
};

std::vector<std::uint8_t> contentOf(std::string const& file) {
  std::vector<std::uint8_t> bytes;
  if (std::FILE* f = std::fopen(file.c_str(), "rb")) {
    std::uint8_t buffer[64];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
  }
  return bytes;
}

bool write(std::string const& file, std::uint8_t const* data, std::size_t size) {
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (f == nullptr) return false;
  bool const ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

// Input: the file's 20 bytes (a shorter input gives a short file), the reference and the
// ambient reading (floats), then the board's replies as line exchanges (line_port.hpp).
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  static Folder folder;
  std::size_t const fileBytes = size < kCalibBytes ? size : kCalibBytes;
  if (!write(folder.file, data, fileBytes)) std::abort();
  float reference = 20.0f, tAmb = 18.5f;
  if (size >= kCalibBytes + 4) std::memcpy(&reference, data + kCalibBytes, 4);
  if (size >= kCalibBytes + 8) std::memcpy(&tAmb, data + kCalibBytes + 4, 4);
  std::size_t const lineAt = size < kCalibBytes + 8 ? size : kCalibBytes + 8;
  std::vector<std::uint8_t> const before = contentOf(folder.file);

  FuzzLine::start(FuzzLine::split(data + lineAt, size - lineAt), kReceiveSize);
  std::uint8_t status = 0;
  {
    auto board = std::make_shared<tq52pSocCom>("fuzz-line");
    auto sensors = std::make_shared<Quelda::SensorData>();
    sensors->tAmb = tAmb;
    WebUITargets targets;
    targets.sensorData = sensors;
    targets.sensorsCalibPath = folder.file;
    targets.board = board;
    WebUIRequestHandler handler(targets);
    std::uint8_t request[6] = {WebUI::WEBUI_SET, WebUI::WUI_TAMB_REFERENCE};
    std::memcpy(request + 2, &reference, 4);
    auto const reply = handler.serve(request, sizeof request);
    check(reply.has_value() && reply->size >= 3);
    status = reply->bytes[2];
    FuzzLine::finish();
  }

  std::vector<std::uint8_t> const after = contentOf(folder.file);
  if (status == WebUI::WEBUI_OK) {
    check(after.size() == kCalibBytes);
    float calib[5];
    std::memcpy(calib, after.data(), kCalibBytes);
    for (float v : calib) check(std::isfinite(v));
  } else {
    check(after == before);
  }
  return 0;
}
