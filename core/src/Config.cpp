// Reads the configuration file over the defaults and reports how the parse went.
#include "quelda/core/Config.hpp"

#include <confuse.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "ConfigOptions.hpp"
#include "loguru.hpp"

namespace Quelda {

Config::Config(std::string const& path) {
  loaded = false;
  parseFailed = false;
  LOG_SCOPE_F(9, "Configuration construction");
  LOG_F(INFO, "Using configuration file: %s", path.c_str());

  setDefaults();
  ConfigOptions::ParserTables tables(*this);
  LOG_F(9, "Attempting to open configuration file...");
  cfg_t* parser = cfg_init(tables.root(), CFGF_NONE);
  int result = CFG_PARSE_ERROR;  // also when the parser could not be set up
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) {
    // The parser's scanner ends the whole process on a folder; it is no file to read.
    result = CFG_FILE_ERROR;
  } else if (parser != nullptr) {
    cfg_set_error_function(parser, &Config::logParseError);
    result = cfg_parse(parser, path.c_str());
  }

  if (result != 0) {
    if (result == CFG_FILE_ERROR) {
      LOG_F(WARNING, "Unable to open configuration file!");
    } else {
      LOG_F(WARNING, "Encountered errors while parsing configuration file!");
    }
    // Nothing was copied: a file that failed half-way leaves every member at its default.
    LOG_F(WARNING, "Reverting to default configuration...");
    parseFailed = true;
  } else {
    LOG_F(9, "successfully parsed configuration file!");
    ConfigOptions::copyParsedValues(parser, *this);
  }
  if (parser != nullptr) cfg_free(parser);

  if (!parseFailed) {
    LOG_F(9, "thresh values: %.2f, %.2f, %.2f, %.2f", motionMask.motionThresholdLow,
          motionMask.motionThresholdNormal, motionMask.motionThresholdHigh,
          motionMask.motionThresholdVeryHigh);
    LOG_F(9, "defaul thresh values: %.2f, %.2f, %.2f, %.2f", _defaultMotionMaskCfg.motionThresholdLow,
          _defaultMotionMaskCfg.motionThresholdNormal, _defaultMotionMaskCfg.motionThresholdHigh,
          _defaultMotionMaskCfg.motionThresholdVeryHigh);
  }
  loaded = true;
}

void Config::logParseError(cfg_t* /*cfg*/, char const* format, va_list args) {
  char message[256];
  std::vsnprintf(message, sizeof message, format, args);
  LOG_F(ERROR, "%s", message);
}

int Config::check(std::string const& path) {
  Config const config(path);
  if (!config.loaded || config.parseFailed) return -2;
  // A value the IR pipeline refuses would start the camera without its IR side.
  std::vector<std::string> const refused = config.refusedValues();
  for (std::string const& line : refused) LOG_F(ERROR, "Configuration error: %s", line.c_str());
  return refused.empty() ? 0 : -2;
}

std::vector<std::string> Config::refusedValues() const {
  std::vector<std::string> out;
  if (emissionsClassifier.numThresholdFrames == 1)
    out.push_back("NumThresholdFrames = 1: the emissions threshold needs a deviation over at least 2 frames");
  if (emissionsClassifier.lelmTMeanPeriod == 0)
    out.push_back("LELmTMeanPeriod = 0: the emissions concentration mean needs at least 1 frame");
  if (emissionsClassifier.ppmAccumulationPeriod == 0)
    out.push_back("PPMAccumulationPeriod = 0: the flow estimate needs at least 1 frame");
  if (inhibition.roiWidth == 0) out.push_back("ROIWidth = 0: the inhibition ROI needs at least one pixel");
  if (inhibition.roiHeight == 0) out.push_back("ROIHeight = 0: the inhibition ROI needs at least one pixel");
  return out;
}

}  // namespace Quelda
