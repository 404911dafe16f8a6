// replay: runs a recorded or synthetic sequence of raw IR frames through the detection
// pipeline offline and prints what each frame gave; optionally writes the maps as images.
#include <getopt.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "loguru.hpp"
#include "quelda/core/Config.hpp"
#include "replay/Pipeline.hpp"
#include "replay/Sources.hpp"
#include "simscene/calibration.hpp"
#include "simscene/options.hpp"

namespace {

// Turns the command line into a configuration, a frame source and a calibration folder, then
// calibrates the pipeline and prints one line per scene frame and a closing tally. The calibration
// paths have to be settled before the pipeline is built, because its constructor reads them. Bad
// usage exits with 2 and a setup, source or output error with 1. A frame that fails inside the
// pipeline is only printed and counted, and the run goes on.
void usage(char const* program, std::FILE* out) {
  std::fprintf(out,
               "Usage: %s (--recording DIR | --scene SETTINGS) [options]\n"
               "  --recording DIR     raw frame files: *.nuc.raw closed-shutter frames, *.raw scene frames\n"
               "  --scene SETTINGS    a synthetic scene, as scene_gen takes its settings: \"seed=7 plume=120,80,12,8\"\n"
               "  --frames N          scene frames of a synthetic scene (default 300)\n"
               "  --shutter-frames N  its closed-shutter frames (default: as many as the calibration takes)\n"
               "  --calib DIR         folder holding calib/ and optional/ in place of /etc/ondralabs\n"
               "                      (required with --recording; a synthetic scene writes its own)\n"
               "  --config FILE       configuration file (default: the built-in defaults)\n"
               "  --maps DIR          write each frame's maps as PGM images into DIR\n"
               "  --default-stream    run every GPU step on the default stream\n"
               "  -v LEVEL            log verbosity on the standard error (default: errors only)\n"
               "Prints one line per scene frame: frame, level, level name, safety event, gas pixels,\n"
               "flow rate, overall flow, inhibit and uninhibit proposals, inhibited, ROI temperature.\n",
               program);
}

// `out` changes only on success. Empty text and trailing characters as in "12x" are refused
// through `end`. The minus sign needs its own test, because strtoull accepts "-1" and wraps it to
// a huge count.
bool parseCount(char const* text, std::size_t& out) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || text[0] == '-') return false;
  out = static_cast<std::size_t>(v);
  return true;
}

// A temporary folder removed with its content.
class TempFolder {
public:
  TempFolder() {
    // mkdtemp() replaces the X characters in place, so it needs this writable string and leaves
    // the final name in it. If it fails, path() stays empty, which the caller checks.
    std::string pattern = (std::filesystem::temp_directory_path() / "replay-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) _path = pattern;
  }
  ~TempFolder() {
    // The overload taking an error code keeps a failed removal from throwing out of the
    // destructor.
    std::error_code ignored;
    if (!_path.empty()) std::filesystem::remove_all(_path, ignored);
  }
  std::string const& path() const { return _path; }

private:
  std::string _path;
};

}  // namespace

int main(int argc, char* argv[]) {
  // Values from 1000 up cannot collide with the character codes getopt_long returns for short
  // options such as 'v'.
  enum : int { kRecording = 1000, kScene, kFrames, kShutterFrames, kCalib, kConfig, kMaps, kDefaultStream, kHelp };
  const option options[] = {{"recording", required_argument, nullptr, kRecording},
                            {"scene", required_argument, nullptr, kScene},
                            {"frames", required_argument, nullptr, kFrames},
                            {"shutter-frames", required_argument, nullptr, kShutterFrames},
                            {"calib", required_argument, nullptr, kCalib},
                            {"config", required_argument, nullptr, kConfig},
                            {"maps", required_argument, nullptr, kMaps},
                            {"default-stream", no_argument, nullptr, kDefaultStream},
                            {"help", no_argument, nullptr, kHelp},
                            {nullptr, 0, nullptr, 0}};
  std::string recording, calib, configPath, maps;
  bool scene = false, useDefaultStream = false;
  SimScene::SceneConfig sceneConfig;
  std::size_t frames = 300, shutterFrames = 0;
  // Tells an explicit count from the default, so that "--shutter-frames 0" is taken literally and
  // not replaced by the configured number.
  bool shutterGiven = false;
  loguru::g_stderr_verbosity = loguru::Verbosity_ERROR;
  int c;
  while ((c = getopt_long(argc, argv, "v:", options, nullptr)) != -1) {
    std::string error;
    switch (c) {
      case kRecording:
        recording = optarg;
        break;
      case kScene:
        scene = true;
        if (!SimScene::parseOptions(optarg, sceneConfig, &error)) {
          std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
          return 2;
        }
        break;
      case kFrames:
      case kShutterFrames:
        // The conditional selects the variable itself, so one call fills whichever count the
        // option names.
        if (!parseCount(optarg, c == kFrames ? frames : shutterFrames)) {
          std::fprintf(stderr, "%s: not a frame count: %s\n", argv[0], optarg);
          return 2;
        }
        shutterGiven = shutterGiven || c == kShutterFrames;
        break;
      case kCalib:
        calib = optarg;
        break;
      case kConfig:
        configPath = optarg;
        break;
      case kMaps:
        maps = optarg;
        break;
      case kDefaultStream:
        useDefaultStream = true;
        break;
      case 'v':
        loguru::g_stderr_verbosity = std::atoi(optarg);
        break;
      case kHelp:
        usage(argv[0], stdout);
        return 0;
      default:
        usage(argv[0], stderr);
        return 2;
    }
  }
  // `scene == !recording.empty()` is true when both sources were given and when neither was, so
  // exactly one passes. A recording also needs a calibration folder, as only a synthetic scene can
  // produce its own.
  if (optind != argc || scene == !recording.empty() || (!recording.empty() && calib.empty())) {
    usage(argv[0], stderr);
    return 2;
  }

  Quelda::Config config(configPath);
  std::unique_ptr<Replay::FrameSource> source;
  // Declared before the pipeline and so destroyed after it: the calibration files remain on disk
  // for as long as the pipeline exists.
  TempFolder sceneCalibration;
  std::string error;
  if (scene) {
    if (calib.empty()) {
      calib = sceneCalibration.path();
      // Built from the same settings as the frames' source below, so the calibration belongs to
      // the scene being replayed.
      if (calib.empty() || !SimScene::writeCalibration(calib, SimScene::Scene(sceneConfig), false, &error)) {
        std::fprintf(stderr, "%s: cannot write the scene's calibration: %s\n", argv[0], error.c_str());
        return 1;
      }
    }
    // The configured number is what the calibration asks for, so the default gives it enough
    // frames.
    if (!shutterGiven) shutterFrames = config.preProcess.numFramesForDLShutter;
    source = Replay::sceneSource(sceneConfig, shutterFrames, frames);
  } else {
    source = Replay::recordingSource(recording, error);
    if (!source) {
      std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
      return 1;
    }
  }
  // `calib` is set on every path that gets here: by the option, or by the temporary folder.
  Replay::relocateCalibration(config, calib);
  if (!maps.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(maps, ec);
    if (ec) {
      std::fprintf(stderr, "%s: %s: %s\n", argv[0], maps.c_str(), ec.message().c_str());
      return 1;
    }
  }

  // The pipeline keeps a reference to `config`, which must outlive it. A failed construction is
  // not tested here: calibrate() then returns false and error() gives the constructor's reason.
  Replay::Pipeline pipeline(config, useDefaultStream);
  // All closed-shutter frames are loaded before calibrating, as calibrate() takes them as one set;
  // scene frames are read one by one.
  std::vector<Replay::Frame> shutter(source->shutterFrames());
  for (std::size_t k = 0; k < shutter.size(); ++k) {
    if (!source->shutterFrame(k, shutter[k], error)) {
      std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
      return 1;
    }
  }
  if (!pipeline.calibrate(shutter)) {
    std::fprintf(stderr, "%s: %s\n", argv[0], pipeline.error().c_str());
    return 1;
  }

  std::printf("# frame level name event gas_pixels flow overall_flow inhibit uninhibit inhibited roi_temperature\n");
  std::size_t counts[5] = {};  // none, gas, low, high, failed
  const Replay::MapKind kinds[] = {Replay::MapKind::safety,        Replay::MapKind::emissions,
                                   Replay::MapKind::motion,        Replay::MapKind::validContrast,
                                   Replay::MapKind::badPixels,     Replay::MapKind::heatMap,
                                   Replay::MapKind::concentration};
  Replay::Frame frame;
  for (std::size_t k = 0; k < source->frames(); ++k) {
    // A frame that cannot be read ends the run without the closing tally, unlike one that fails
    // inside the pipeline.
    if (!source->frame(k, frame, error)) {
      std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
      return 1;
    }
    const Replay::FrameResult r = pipeline.process(frame);
    if (!r.processed) {
      ++counts[4];
      // Placeholders stand in for the level, event and gas count, so the line has the same eleven
      // columns as that of a processed frame.
      std::printf("%zu - failed - 0 %.3f %.3f %d %d %d %.2f\n", k, r.flowRate, r.overallFlow, r.inhibit,
                  r.uninhibit, r.inhibited, r.roiTemperature);
    } else {
      const auto level = static_cast<unsigned>(r.level);
      // Maps the level to its slot in `counts`: 0 to slot 0, 256 to slot 1, 1 to slot 2 and the
      // rest to slot 3.
      ++counts[level == 0 ? 0 : level == 256 ? 1 : level == 1 ? 2 : 3];
      std::printf("%zu %u %s %s %u %.3f %.3f %d %d %d %.2f\n", k, level, Replay::levelName(r.level),
                  Replay::eventName(r.event), r.gasPixels, r.flowRate, r.overallFlow, r.inhibit, r.uninhibit,
                  r.inhibited, r.roiTemperature);
    }
    // Failed frames get their images too, so some of these may show what an earlier frame left in
    // the maps.
    if (!maps.empty()) {
      char number[24];
      // Zero padding keeps the files in frame order when sorted by name: frame 42 gives
      // "safety_00042.pgm". The buffer has room for the 20 digits of the largest 64-bit index.
      std::snprintf(number, sizeof number, "%05zu", k);
      for (Replay::MapKind kind : kinds) {
        const std::string path = maps + "/" + Replay::mapName(kind) + "_" + number + ".pgm";
        if (!Replay::writePGM(path, pipeline.mapGeometry().width, pipeline.mapGeometry().height,
                              pipeline.image(kind))) {
          std::fprintf(stderr, "%s: cannot write %s\n", argv[0], path.c_str());
          return 1;
        }
      }
    }
  }
  std::printf("# frames %zu: none %zu, gas without threat %zu, low threat %zu, high threat %zu, failed %zu\n",
              source->frames(), counts[0], counts[1], counts[2], counts[3], counts[4]);
  // Failed frames do not change the exit status; a script has to read the tally to notice them.
  return 0;
}
