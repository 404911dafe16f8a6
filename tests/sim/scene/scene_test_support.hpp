// Test helpers around the synthetic scene: a temporary folder and a scene's calibration
// folder written into it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "simscene/calibration.hpp"
#include "simscene/scene.hpp"

namespace scene_tests {

// A fresh folder under the system's temporary folder, removed with its content.
class TempFolder {
public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "scene-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) _root = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!_root.empty()) std::filesystem::remove_all(_root, ignored);
  }
  TempFolder(TempFolder const&) = delete;
  TempFolder& operator=(TempFolder const&) = delete;

  std::string const& root() const { return _root; }
  std::string at(std::string const& relative) const { return _root + "/" + relative; }

private:
  std::string _root;
};

// A temporary folder holding the calibration files of `scene`.
class CalibrationFolder : public TempFolder {
public:
  explicit CalibrationFolder(SimScene::Scene const& scene, bool withHotSpotsMask = false) {
    std::string error;
    written = SimScene::writeCalibration(root(), scene, withHotSpotsMask, &error);
  }
  bool written = false;
};

}  // namespace scene_tests
