// scene_gen: writes the calibration folder and a recorded frame sequence of a synthetic scene.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "simscene/calibration.hpp"
#include "simscene/options.hpp"
#include "simscene/scene.hpp"
#include "simscene/sequence.hpp"

namespace {

// Turns the command line into scene and sequence settings, builds one Scene from them, then writes
// the calibration files and after them the frames. Parsing must finish before the Scene is built,
// because its constructor draws the texture and the bad pixels from the configuration. Calibration
// and frames share that one Scene, so both describe the same settings. The exit status is 2 for a
// bad command line and 1 when writing fails.
void usage(const char* program, FILE* to) {
  std::fprintf(to,
               "Usage: %s --out DIR [--frames N] [--shutter-frames N] [--calib-only] [--no-visible]\n"
               "          [--hot-spots-mask] [--SETTING=VALUE ...]\n"
               "Writes DIR/calib/ and DIR/optional/ (calibration files as the camera reads them from\n"
               "/etc/ondralabs/) and DIR/frames/ (ir_NNNNN.nuc.raw shutter frames, ir_NNNNN.raw scene\n"
               "frames, vis_NNNNN.uyvy visible frames). Scene settings:\n%s",
               program, SimScene::optionsHelp().c_str());
}

bool parseCount(const char* text, std::uint32_t& out) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  // Refuses text without digits, trailing characters as in "10x" and counts above a million. A
  // number too large for strtoul comes back as ULONG_MAX, so the upper limit catches it too. On
  // failure out keeps its old value.
  if (end == text || *end != '\0' || v > 1000000) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  // Codes start at 1000, clear of the '?' that getopt_long returns for an unknown option. kSetting
  // must stay last: setting i gets the code kSetting + i, so a later enumerator would collide with
  // a setting.
  enum : int { kOut = 1000, kFrames, kShutterFrames, kCalibOnly, kNoVisible, kHotSpotsMask, kHelp, kSetting };
  // The scene settings are long options of their own, each taking a value.
  const std::vector<std::string> keys = SimScene::optionKeys();
  std::vector<option> options = {{"out", required_argument, nullptr, kOut},
                                 {"frames", required_argument, nullptr, kFrames},
                                 {"shutter-frames", required_argument, nullptr, kShutterFrames},
                                 {"calib-only", no_argument, nullptr, kCalibOnly},
                                 {"no-visible", no_argument, nullptr, kNoVisible},
                                 {"hot-spots-mask", no_argument, nullptr, kHotSpotsMask},
                                 {"help", no_argument, nullptr, kHelp}};
  // The entries borrow the characters of the key strings, so keys must stay alive and unchanged
  // until parsing ends.
  for (std::size_t i = 0; i < keys.size(); ++i)
    options.push_back({keys[i].c_str(), required_argument, nullptr, kSetting + static_cast<int>(i)});
  // getopt_long finds the end of the table by this all-zero entry.
  options.push_back({nullptr, 0, nullptr, 0});

  std::string out;
  SimScene::SceneConfig config;
  SimScene::SequenceSettings sequence;
  bool calibOnly = false;
  bool hotSpotsMask = false;
  int c;
  while ((c = getopt_long(argc, argv, "", options.data(), nullptr)) != -1) {
    std::string error;
    switch (c) {
      case kOut:
        out = optarg;
        break;
      case kFrames:
      case kShutterFrames:
        if (!parseCount(optarg, c == kFrames ? sequence.frames : sequence.shutterFrames)) {
          std::fprintf(stderr, "%s: not a frame count: %s\n", argv[0], optarg);
          return 2;
        }
        break;
      case kCalibOnly:
        calibOnly = true;
        break;
      case kNoVisible:
        sequence.visible = false;
        break;
      case kHotSpotsMask:
        hotSpotsMask = true;
        break;
      case kHelp:
        usage(argv[0], stdout);
        return 0;
      default:
        // Undoes the numbering above: code kSetting + 3 selects keys[3]. Other codes, such as '?',
        // go on to the usage text.
        if (c >= kSetting && c < kSetting + static_cast<int>(keys.size())) {
          if (!SimScene::applyOption(config, keys[static_cast<std::size_t>(c - kSetting)], optarg, &error)) {
            std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
            return 2;
          }
          break;
        }
        usage(argv[0], stderr);
        return 2;
    }
  }
  // After parsing, optind is the index of the first argument that is no option, so stray words are
  // refused instead of ignored.
  if (out.empty() || optind != argc) {
    usage(argv[0], stderr);
    return 2;
  }

  const SimScene::Scene scene(config);
  std::string error;
  if (!SimScene::writeCalibration(out, scene, hotSpotsMask, &error)) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
    return 1;
  }
  if (!calibOnly && !SimScene::writeSequence(out + "/frames", scene, sequence, &error)) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
    return 1;
  }
  std::printf("calibration: %s/calib\n", out.c_str());
  if (!calibOnly) {
    std::printf("frames: %s/frames (%u shutter, %u scene%s)\n", out.c_str(), sequence.shutterFrames,
                sequence.frames, sequence.visible ? ", visible" : "");
  }
  return 0;
}
