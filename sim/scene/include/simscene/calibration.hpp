// Factory calibration files for a synthetic scene: the names, sizes and layouts the camera
// reads, with values that give a plain linear DL <-> degrees Celsius relation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "simscene/scene.hpp"

namespace SimScene {

// One calibration file: its path below the calibration folder and its content.
struct CalibrationFile {
  std::string path;  // "calib/reg_mat.bin", as the configuration's default names it
  std::vector<std::uint8_t> bytes;
};

// Paths below the calibration folder, the configuration defaults with "/etc/ondralabs/" cut off.
namespace CalibPath {
inline constexpr char kBandsTransform[] = "calib/reg_mat.bin";          // 3 x 3 floats
inline constexpr char kTCompFit[] = "calib/matrix_tcomp_fit.bin";       // 4 x raw pixels x {slope, offset}
inline constexpr char kDLToTempFit[] = "calib/matrix_surface_fit.bin";  // 4 x 6 planes x raw pixels
inline constexpr char kDLNormalisation[] = "calib/fit_temp.bin";        // 4 x {gain, offset}
inline constexpr char kAtmosphere[] = "calib/atmo_para.bin";            // 9 x 2 x 21 floats
inline constexpr char kCurveFits[] = "calib/fit_planck.bin";            // 55 floats
inline constexpr char kConcentrationFit[] = "calib/exp_fit.bin";        // 3 floats
inline constexpr char kVisRegistration[] = "calib/Reg_mat_vis.bin";     // 12 floats
inline constexpr char kInnerRectangle[] = "calib/inner_rectangle_points.bin";  // 4 uint32
inline constexpr char kBadPixelsMask[] = "calib/black_mask.bin";               // map pixels x uint32
inline constexpr char kSensorsCalib[] = "calib/sensors_calib.bin";             // 5 floats
inline constexpr char kHotSpotsMask[] = "optional/hot_spots_mask.bin";         // map pixels x uint32
}  // namespace CalibPath

// The transmission-to-concentration fit, stored as {offset, gain, rate}: concentration =
// gain * e^(rate * transmission) + offset, which is 0 at transmission 1 (no gas).
inline constexpr float kConcentrationRate = -3.0f;
inline constexpr float kConcentrationGain = 1052.4f;

// Every calibration file of the scene. The hot-spots mask is optional on the camera: it is
// included only when `withHotSpotsMask` is set.
std::vector<CalibrationFile> makeCalibration(Scene const& scene, bool withHotSpotsMask);

// Writes the files below `folder` (creating "calib" and "optional"); false and a reason in
// `error` when a file cannot be written.
bool writeCalibration(std::string const& folder, Scene const& scene, bool withHotSpotsMask,
                      std::string* error);

}  // namespace SimScene
