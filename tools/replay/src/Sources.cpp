// Frame sources of the replay: the synthetic scene and recording folders; PGM output.
#include "replay/Sources.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "quelda/recording/RawFile.hpp"

namespace Replay {

namespace {

// Supplies frames by index, either rendered from a synthetic scene or loaded from files, and
// writes 8-bit images. Both sources pass their readings through one nine-value array, so its order
// here must match the one built in SceneSource::readings() and the one stored in the raw file
// header. A recording is listed and sorted once, up front, while its pixels are read only when a
// frame is asked for.
void setSensors(Quelda::SensorData& s, float const (&v)[9]) {
  s.relativeHumidity = v[0];
  s.pressure = v[1];
  s.internalTemp1 = v[2];
  s.internalTemp2 = v[3];
  s.internalTemp3 = v[4];
  s.internalTemp4 = v[5];
  s.tAmb = v[6];
  s.windSpeed = v[7];
  s.windDirection = v[8];
}

// Renders on request and stores no frames, so the same index can be asked for again. The two
// counts are only reported to the caller; an index is not checked against them.
class SceneSource : public FrameSource {
public:
  SceneSource(SimScene::SceneConfig const& config, std::size_t shutter, std::size_t frames)
      : _scene(config), _shutter(shutter), _frames(frames) {}
  std::size_t shutterFrames() const override { return _shutter; }
  std::size_t frames() const override { return _frames; }
  bool shutterFrame(std::size_t k, Frame& out, std::string&) const override {
    out.raw = _scene.renderShutter(k);
    readings(k, out);
    return true;
  }
  bool frame(std::size_t k, Frame& out, std::string&) const override {
    out.raw = _scene.renderIR(k);
    readings(k, out);
    return true;
  }

private:
  void readings(std::size_t k, Frame& out) const {
    // Shutter and scene frames are both numbered from 0 and share this lookup, so shutter frame 5
    // and scene frame 5 get the same ambient readings.
    const SimScene::Ambient a = _scene.ambient(k);
    const float v[9] = {a.relativeHumidity, a.pressure,       a.internalTemp[0], a.internalTemp[1], a.internalTemp[2],
                        a.internalTemp[3],  a.tAmb,           a.windSpeed,       a.windDirection};
    setSensors(out.sensors, v);
    out.tcomp.range = a.tcompRange;
    out.tcomp.value = a.tcompValue;
    out.tcomp.status = Quelda::kTCompActive;
  }

  SimScene::Scene _scene;
  std::size_t _shutter;
  std::size_t _frames;
};

// Holds paths only, so a damaged file shows up when its frame is requested. An index past the end
// throws std::out_of_range from at().
class RecordingSource : public FrameSource {
public:
  RecordingSource(std::vector<std::string> shutter, std::vector<std::string> frames)
      : _shutter(std::move(shutter)), _frames(std::move(frames)) {}
  std::size_t shutterFrames() const override { return _shutter.size(); }
  std::size_t frames() const override { return _frames.size(); }
  bool shutterFrame(std::size_t k, Frame& out, std::string& error) const override {
    return load(_shutter.at(k), out, error);
  }
  bool frame(std::size_t k, Frame& out, std::string& error) const override { return load(_frames.at(k), out, error); }

private:
  // `out` is written only after the header has passed its checks, so a rejected file leaves the
  // caller's frame as it was.
  static bool load(std::string const& path, Frame& out, std::string& error) {
    Quelda::RawReader reader(path);
    Quelda::RawFile::RawHeader h{};
    if (reader.header(h) != 0) {
      error = path + ": not a raw frame file";
      return false;
    }
    // The copy below is a single block, so rows must be unpadded 32-bit words and the file must
    // hold them all. For 640 x 512 that is 2560 bytes per line, 327680 words and 1310720 bytes.
    const std::size_t words = static_cast<std::size_t>(h.width) * h.height;
    // A header of no pixels describes no frame (and would copy into no buffer at all).
    if (words == 0 || h.bitsPerPixel != 32 || h.bytesPerLine != h.width * 4 || reader.imageSize() < words * 4) {
      error = path + ": unexpected frame geometry";
      return false;
    }
    out.raw.resize(words);
    std::memcpy(out.raw.data(), reader.image(), words * 4);
    setSensors(out.sensors, h.sensors);
    // A negative range marks compensation that was not active; the pre-processing rejects it.
    out.tcomp.range = static_cast<std::uint16_t>(h.tcompRange);
    out.tcomp.value = static_cast<std::uint16_t>(h.tcompValue);
    out.tcomp.word1 = static_cast<std::uint16_t>(h.tcompWord1);
    out.tcomp.word2 = static_cast<std::uint16_t>(h.tcompWord2);
    // Tested on the signed header value, because a range of -1 has already become 65535 in
    // out.tcomp.range.
    out.tcomp.status = h.tcompRange >= 0 ? Quelda::kTCompActive : 0;
    return true;
  }

  std::vector<std::string> _shutter;
  std::vector<std::string> _frames;
};

bool endsWith(std::string const& s, std::string const& suffix) {
  // The length test comes first, since the unsigned subtraction would wrap for a name shorter than
  // the suffix.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::unique_ptr<FrameSource> sceneSource(SimScene::SceneConfig const& config, std::size_t shutter,
                                         std::size_t frames) {
  return std::make_unique<SceneSource>(config, shutter, frames);
}

// A folder that can be listed but holds no matching files still gives a source, one with zero
// frames.
std::unique_ptr<FrameSource> recordingSource(std::string const& folder, std::string& error) {
  std::vector<std::string> shutter, frames;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string name = it->path().filename().string();
    // Tested first because such a name also ends in ".raw" and would otherwise count as a scene
    // frame.
    if (endsWith(name, ".nuc.raw")) {
      shutter.push_back(it->path().string());
    } else if (endsWith(name, ".raw")) {
      frames.push_back(it->path().string());
    }
  }
  if (ec) {
    error = folder + ": " + ec.message();
    return nullptr;
  }
  // Directory order is unspecified. The sort compares text, so "10.raw" comes before "9.raw" and
  // numbers need zero padding to replay in sequence.
  std::sort(shutter.begin(), shutter.end());
  std::sort(frames.begin(), frames.end());
  return std::make_unique<RecordingSource>(std::move(shutter), std::move(frames));
}

// `pixels` must hold width x height bytes, row by row, as the header written here promises readers
// that many.
bool writePGM(std::string const& path, unsigned width, unsigned height, std::vector<std::uint8_t> const& pixels) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "P5\n" << width << ' ' << height << "\n255\n";
  out.write(reinterpret_cast<char const*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
  return static_cast<bool>(out);
}

}  // namespace Replay
