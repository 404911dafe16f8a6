// Recordings of a synthetic scene in the camera's raw frame file format, with the visible
// frames beside them.
#pragma once

#include <cstdint>
#include <string>

#include "quelda/recording/RawFile.hpp"
#include "simscene/scene.hpp"

namespace SimScene {

struct SequenceSettings {
  std::uint32_t shutterFrames = 18;      // closed-shutter frames first, as a calibration takes them
  std::uint32_t frames = 90;             // scene frames after them
  bool visible = true;                   // one visible frame per scene frame
  std::uint64_t framePeriodUs = 111111;  // the thermal core's 9 frames per second
};

// The raw file header of a frame: geometry, capture time, ambient readings and the
// compensation status of the scene.
Quelda::RawFile::RawHeader makeHeader(Scene const& scene, std::uint64_t frame, std::int32_t frameNumber,
                                      std::int32_t visFrameNumber, std::uint64_t captureTimeUs);

// Writes into `folder` (created if missing), numbered from 1 with at least five digits:
// "ir_00001.nuc.raw" ... for the shutter frames, then "ir_NNNNN.raw" for the scene frames
// (the numbers continue), and "vis_00001.uyvy" ... (plain UYVY, the visible camera's size)
// for scene frame 1 onwards. false and a reason in `error` when a file cannot be written.
bool writeSequence(std::string const& folder, Scene const& scene, SequenceSettings const& settings,
                   std::string* error);

}  // namespace SimScene
