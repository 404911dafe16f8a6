// Builds and writes the calibration files of a synthetic scene.
#include "simscene/calibration.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace SimScene {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "calibration files are little-endian, as the module is");

namespace {

constexpr unsigned kTCompRanges = 4;
constexpr unsigned kSurfacePlanes = 6;
constexpr unsigned kDistanceBands = 9;
constexpr unsigned kAtmosphereTerms = 21;
constexpr unsigned kTemperatureBands = 5;

template <class T>
CalibrationFile file(std::string path, std::vector<T> const& values) {
  CalibrationFile f{std::move(path), std::vector<std::uint8_t>(values.size() * sizeof(T))};
  if (!values.empty()) std::memcpy(f.bytes.data(), values.data(), f.bytes.size());
  return f;
}

// In-band half coordinates = out-band map coordinates + the scene's shift; the camera reads
// the first two rows.
std::vector<float> bandsTransform(SceneConfig const& c) {
  return {1, 0, c.registrationShiftX, 0, 1, c.registrationShiftY, 0, 0, 1};
}

// No drift with the compensation value: every slope and offset is 0.
std::vector<float> tcompFit() {
  return std::vector<float>(kTCompRanges * kIRPixels * 2, 0.0f);
}

// T = c0 + c2 * DL in every range: c0 and c2 planes set, the others 0.
std::vector<float> dlToTempFit() {
  std::vector<float> fit(kTCompRanges * kSurfacePlanes * kIRPixels, 0.0f);
  for (unsigned range = 0; range < kTCompRanges; ++range) {
    float* block = fit.data() + static_cast<std::size_t>(range) * kSurfacePlanes * kIRPixels;
    std::fill(block, block + kIRPixels, -kDLAtZeroCelsius / kDLPerKelvin);
    std::fill(block + 2 * kIRPixels, block + 3 * kIRPixels, 1.0f / kDLPerKelvin);
  }
  return fit;
}

// The camera adds the shutter mean to the normalised frame; the offset takes the shutter's
// level back out, so a scene pixel's DL reaches the temperature fit unchanged.
std::vector<float> dlNormalisation(SceneConfig const& c) {
  std::vector<float> pairs;
  for (unsigned range = 0; range < kTCompRanges; ++range) {
    pairs.push_back(1.0f);
    pairs.push_back(-celsiusToDL(c.shutterTemp));
  }
  return pairs;
}

// Transmissions that fall slowly with distance, constant in humidity and temperature.
std::vector<float> atmosphere() {
  std::vector<float> table(kDistanceBands * 2 * kAtmosphereTerms, 0.0f);
  for (unsigned band = 0; band < kDistanceBands; ++band) {
    table[band * 2 * kAtmosphereTerms] = 0.98f - 0.005f * static_cast<float>(band);
    table[band * 2 * kAtmosphereTerms + kAtmosphereTerms] = 0.99f - 0.003f * static_cast<float>(band);
  }
  return table;
}

// Radiance equal to the temperature in both bands ({c3, c2, c1, c0} = {0, 0, 1, 0}) and a
// background fit that passes the out-band radiance through ({0, 1, 0}).
std::vector<float> curveFits() {
  std::vector<float> fits;
  for (unsigned half = 0; half < 2; ++half)
    for (unsigned band = 0; band < kTemperatureBands; ++band)
      fits.insert(fits.end(), {0.0f, 0.0f, 1.0f, 0.0f});
  for (unsigned band = 0; band < kTemperatureBands; ++band) fits.insert(fits.end(), {0.0f, 1.0f, 0.0f});
  return fits;
}

std::vector<float> concentrationFit() {
  // offset = -gain * e^rate makes transmission 1 read as no gas.
  return {-kConcentrationGain * std::exp(kConcentrationRate), kConcentrationGain, kConcentrationRate};
}

}  // namespace

std::vector<CalibrationFile> makeCalibration(Scene const& scene, bool withHotSpotsMask) {
  SceneConfig const& c = scene.config();
  std::vector<CalibrationFile> files;
  files.push_back(file(CalibPath::kBandsTransform, bandsTransform(c)));
  files.push_back(file(CalibPath::kTCompFit, tcompFit()));
  files.push_back(file(CalibPath::kDLToTempFit, dlToTempFit()));
  files.push_back(file(CalibPath::kDLNormalisation, dlNormalisation(c)));
  files.push_back(file(CalibPath::kAtmosphere, atmosphere()));
  files.push_back(file(CalibPath::kCurveFits, curveFits()));
  files.push_back(file(CalibPath::kConcentrationFit, concentrationFit()));
  files.push_back(file(CalibPath::kVisRegistration, Scene::visibleRegistration(c.visWidth, c.visHeight)));
  // {top, left, bottom, right}, inclusive: the whole visible frame.
  files.push_back(
      file(CalibPath::kInnerRectangle, std::vector<std::uint32_t>{0, 0, c.visHeight - 1, c.visWidth - 1}));
  files.push_back(file(CalibPath::kBadPixelsMask, scene.validPixelMap()));
  // Humidity offset 0 and slope 1; ambient temperature gains 0 (squared) and 1, offset 0.
  files.push_back(file(CalibPath::kSensorsCalib, std::vector<float>{0.0f, 1.0f, 0.0f, 1.0f, 0.0f}));
  if (withHotSpotsMask) files.push_back(file(CalibPath::kHotSpotsMask, scene.hotSpotsMask()));
  return files;
}

bool writeCalibration(std::string const& folder, Scene const& scene, bool withHotSpotsMask,
                      std::string* error) {
  for (CalibrationFile const& f : makeCalibration(scene, withHotSpotsMask)) {
    const std::filesystem::path path = std::filesystem::path(folder) / f.path;
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<char const*>(f.bytes.data()), static_cast<std::streamsize>(f.bytes.size()));
    out.close();
    if (out.fail()) {
      if (error != nullptr) *error = "cannot write " + path.string() + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace SimScene
