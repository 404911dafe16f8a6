// Fuzzes the sensors calibration file (20 bytes, five floats) where the Web-UI request that
// sets the ambient-temperature reference reads, corrects and rewrites it, with the board's
// replies over an in-memory line. A file or reading that is not a number must never reach
// the board or the file; a refused request leaves the file as it was.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_log.hpp"
#include "fuzz_support.hpp"
#include "line_port.hpp"
#include "quelda/main_sm/webui/WebUIRequestHandler.hpp"
#include "wren/psoc_com.h"

namespace {

using namespace Quelda::SM;

constexpr std::size_t kCalibBytes = 20;
// The link's receive buffer (tq52pSocCom::RX_SIZE).
constexpr std::size_t kReceiveSize = 2048;

using Fuzz::check;

// The file lives in a private folder.
struct Harness {
  Harness() {
    Fuzz::silenceLog();
    Fuzz::silenceStdErrStream();
  }
  Fuzz::ScratchFolder folder{"calib-fuzz"};
  std::string const file = folder.file("sensors_calib.bin");
};

std::vector<std::uint8_t> contentOf(std::string const& file) {
  std::vector<std::uint8_t> bytes;
  if (std::FILE* f = std::fopen(file.c_str(), "rb")) {
    std::uint8_t buffer[64];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
      bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
  }
  return bytes;
}

}  // namespace

// Input: the file's 20 bytes (a shorter input gives a short file), the reference and the
// ambient reading (floats), then the board's replies as line exchanges (line_port.hpp).
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  static Harness const h;
  std::size_t const fileBytes = size < kCalibBytes ? size : kCalibBytes;
  if (!Fuzz::writeFile(h.file, data, fileBytes)) std::abort();
  float reference = 20.0f, tAmb = 18.5f;
  if (size >= kCalibBytes + 4) std::memcpy(&reference, data + kCalibBytes, 4);
  if (size >= kCalibBytes + 8) std::memcpy(&tAmb, data + kCalibBytes + 4, 4);
  std::size_t const lineAt = size < kCalibBytes + 8 ? size : kCalibBytes + 8;
  std::vector<std::uint8_t> const before = contentOf(h.file);

  FuzzLine::start(FuzzLine::split(data + lineAt, size - lineAt), kReceiveSize);
  std::uint8_t status = 0;
  {
    auto board = std::make_shared<tq52pSocCom>("fuzz-line");
    auto sensors = std::make_shared<Quelda::SensorData>();
    sensors->tAmb = tAmb;
    WebUITargets targets;
    targets.sensorData = sensors;
    targets.sensorsCalibPath = h.file;
    targets.board = board;
    WebUIRequestHandler handler(targets);
    std::uint8_t request[6] = {WebUI::WEBUI_SET, WebUI::WUI_TAMB_REFERENCE};
    std::memcpy(request + 2, &reference, 4);
    auto const reply = handler.serve(request, sizeof request);
    check(reply.has_value() && reply->size >= 3);
    status = reply->bytes[2];
    FuzzLine::finish();
  }

  std::vector<std::uint8_t> const after = contentOf(h.file);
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
