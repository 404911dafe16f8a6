// Writes a synthetic scene's frames as raw frame files and plain UYVY files.
#include "simscene/sequence.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

namespace SimScene {

namespace {

// Writes a sequence of shutter frames followed by scene frames, rendering each one from the Scene
// just before it goes to disk. Infrared files get a header whose frame number matches the file
// name; visible files are bare pixel data, linked to their infrared frame by the header's visible
// number. Writing stops at the first failure with a message, and files written up to then stay in
// place.
std::string numbered(std::string const& prefix, std::uint64_t number, std::string const& suffix) {
  char digits[32];
  // Pads to at least five digits so that names sort in order; longer numbers are not cut, and the
  // buffer holds any 64-bit value.
  std::snprintf(digits, sizeof digits, "%05llu", static_cast<unsigned long long>(number));
  return prefix + digits + suffix;
}

bool fail(std::string* error, std::string const& what) {
  if (error != nullptr) *error = what;
  return false;
}

bool writeRaw(std::filesystem::path const& path, Quelda::RawFile::RawHeader const& header,
              std::vector<std::uint32_t> const& words, std::string* error) {
  Quelda::RawWriter writer(header, reinterpret_cast<unsigned char const*>(words.data()),
                           static_cast<unsigned>(words.size() * sizeof(std::uint32_t)), path.string());
  if (writer.write() != 0) return fail(error, "cannot write " + path.string());
  return true;
}

}  // namespace

Quelda::RawFile::RawHeader makeHeader(Scene const& scene, std::uint64_t frame, std::int32_t frameNumber,
                                      std::int32_t visFrameNumber, std::uint64_t captureTimeUs) {
  // Starts from zeroes, so fields not set below have a defined value in the file.
  Quelda::RawFile::RawHeader h{};
  h.headerVersion = 1;
  h.headerVariant = 1;
  h.headerSize = sizeof(Quelda::RawFile::RawHeader);
  h.recorderTag = 0xAA55;
  h.frameNumber = frameNumber;
  h.visFrameNumber = visFrameNumber;
  h.captureTime = captureTimeUs;
  h.width = kIRWidth;
  h.height = kIRHeight;
  h.bitsPerPixel = 32;
  h.bytesPerLine = kIRWidth * 4;
  const Ambient a = scene.ambient(frame);
  // The position in this array is the meaning of each value in the header, so the order must not
  // change.
  const float sensors[9] = {
      a.relativeHumidity, a.pressure, a.internalTemp[0], a.internalTemp[1], a.internalTemp[2],
      a.internalTemp[3],  a.tAmb,     a.windSpeed,       a.windDirection};
  std::memcpy(h.sensors, sensors, sizeof sensors);
  // The header field is signed: 40000 is stored as -25536 with the same 16 bits, and a cast back
  // to unsigned restores it.
  h.tcompRange = static_cast<std::int16_t>(a.tcompRange);
  h.tcompValue = static_cast<std::int16_t>(a.tcompValue);
  return h;
}

bool writeSequence(std::string const& folder, Scene const& scene, SequenceSettings const& settings,
                   std::string* error) {
  const std::filesystem::path dir(folder);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(error, "cannot create " + folder + ": " + ec.message());

  // Runs on across both loops. With 3 shutter frames and 2 scene frames, the scene files are
  // ir_00004.raw and ir_00005.raw, and the first of them has a capture time of 3 periods.
  std::uint64_t number = 0;  // file number and capture slot, from 1
  for (std::uint32_t k = 0; k < settings.shutterFrames; ++k) {
    ++number;
    const auto header =
        makeHeader(scene, k, static_cast<std::int32_t>(number), 0, (number - 1) * settings.framePeriodUs);
    if (!writeRaw(dir / numbered("ir_", number, ".nuc.raw"), header, scene.renderShutter(k), error))
      return false;
  }
  for (std::uint32_t k = 0; k < settings.frames; ++k) {
    ++number;
    // Visible files are numbered from 1 on their own; 0 in the header stands for no visible frame.
    const auto visNumber = settings.visible ? static_cast<std::int32_t>(k + 1) : 0;
    const auto header = makeHeader(scene, k, static_cast<std::int32_t>(number), visNumber,
                                   (number - 1) * settings.framePeriodUs);
    // The scene is rendered by k, which starts at 0 again, so its content does not depend on how
    // many shutter frames came before.
    if (!writeRaw(dir / numbered("ir_", number, ".raw"), header, scene.renderIR(k), error)) return false;
    if (!settings.visible) continue;
    const std::vector<std::uint8_t> vis = scene.renderVisible(k);
    const std::filesystem::path path = dir / numbered("vis_", k + 1, ".uyvy");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<char const*>(vis.data()), static_cast<std::streamsize>(vis.size()));
    // Closing flushes the buffer, so the test must follow it to catch an error that shows up only
    // then, such as a full disk.
    out.close();
    if (out.fail()) return fail(error, "cannot write " + path.string() + ": " + std::strerror(errno));
  }
  return true;
}

}  // namespace SimScene
