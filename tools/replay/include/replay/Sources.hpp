// Where the replay's frames come from: a synthetic scene rendered on the fly, or a folder of
// raw frame files as the camera records them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "replay/Pipeline.hpp"
#include "simscene/scene.hpp"

namespace Replay {

class FrameSource {
public:
  virtual ~FrameSource() = default;
  virtual std::size_t shutterFrames() const = 0;
  virtual std::size_t frames() const = 0;
  // False, with the reason in `error`, when the frame cannot be had.
  virtual bool shutterFrame(std::size_t k, Frame& out, std::string& error) const = 0;
  virtual bool frame(std::size_t k, Frame& out, std::string& error) const = 0;
};

// `shutter` closed-shutter frames, then `frames` scene frames, numbered from 0 each.
std::unique_ptr<FrameSource> sceneSource(SimScene::SceneConfig const& config, std::size_t shutter,
                                         std::size_t frames);

// The files of a recording folder: "*.nuc.raw" are closed-shutter frames, the other "*.raw"
// scene frames, each kind in name order; readings and compensation status from their
// headers. Null, with the reason in `error`, when the folder cannot be listed.
std::unique_ptr<FrameSource> recordingSource(std::string const& folder, std::string& error);

// An 8-bit binary PGM image; false when it cannot be written.
bool writePGM(std::string const& path, unsigned width, unsigned height, std::vector<std::uint8_t> const& pixels);

}  // namespace Replay
