// Flow-estimation log: file creation, repeat compression and finalisation by rename.
#include "quelda/recording/FlowEstimationLogger.hpp"

#include <cstdio>
#include <utility>

#include "loguru.hpp"
#include "quelda/core/FileUtils.hpp"

namespace Quelda {

FlowEstimationLogger::FlowEstimationLogger(std::string const& folder, Clock clock)
    : _folder(folder), _clock(std::move(clock)) {}

FlowEstimationLogger::~FlowEstimationLogger() {
  std::lock_guard<std::mutex> lock(_mutex);
  if (!_file.is_open()) return;
  writePendingRepeat();
  _file.close();
}

int FlowEstimationLogger::createNewLogFile() {
  std::string const stamp = getTimeStampedFormattedString(false, _clock());
  std::string const path = _folder + "flow_estimation_" + stamp + ".log.tmp";
  _file.clear();
  _file.open(path, std::ios::out | std::ios::trunc);
  if (!_file.is_open()) {
    LOG_F(WARNING, "Unable to create a new flow estimation log file at: %s", path.c_str());
    _path.clear();
    return -1;
  }
  _path = path;
  _file << "File created on: " << stamp << "\n\n"
        << "Time, Wind Speed, Wind Direction, Temporary Flow (liters/min), Overall Flow (liters)\n";
  _file.flush();
  _repeatPending = false;
  _lastTemporaryFlow = -1.0F;
  _lastOverallFlow = -1.0F;
  return 0;
}

void FlowEstimationLogger::writeLine(std::string const& stamp, float windSpeed, float windDirection,
                                     float temporaryFlow, float overallFlow) {
  char numbers[160];
  std::snprintf(numbers, sizeof numbers, "%.2f, %.2f, %.2f, %.2f", static_cast<double>(windSpeed),
                static_cast<double>(windDirection), static_cast<double>(temporaryFlow),
                static_cast<double>(overallFlow));
  _file << stamp << ", " << numbers << "\n";
  _file.flush();
}

// A run of repeated flows is written as its first entry, an ellipsis line and its last
// entry with that entry's own time and wind values.
void FlowEstimationLogger::writePendingRepeat() {
  if (!_repeatPending) return;
  _file << "... , ... , ... , ... , ...\n";
  _file.flush();
  writeLine(_repeatStamp, _repeatWindSpeed, _repeatWindDirection, _lastTemporaryFlow, _lastOverallFlow);
  _repeatPending = false;
}

int FlowEstimationLogger::logEntry(float const& temporaryFlow, float const& overallFlow,
                                   float const& windSpeed, float const& windDirection) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (!_file.is_open() && createNewLogFile() != 0) return -1;
  std::string const stamp = getTimeStampedFormattedString(true, _clock());
  if (temporaryFlow == _lastTemporaryFlow && overallFlow == _lastOverallFlow) {
    _repeatPending = true;
    _repeatStamp = stamp;
    _repeatWindSpeed = windSpeed;
    _repeatWindDirection = windDirection;
    return 0;
  }
  writePendingRepeat();
  writeLine(stamp, windSpeed, windDirection, temporaryFlow, overallFlow);
  _lastTemporaryFlow = temporaryFlow;
  _lastOverallFlow = overallFlow;
  return 0;
}

int FlowEstimationLogger::finalizeLogFile(std::string finalPath) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (!_file.is_open()) {
    LOG_F(WARNING, "Flow estimation log file is not open when asked to finalize it.");
    return -1;
  }
  writePendingRepeat();
  _file.close();
  int const result = std::rename(_path.c_str(), finalPath.c_str());
  if (result != 0)
    LOG_F(WARNING, "Unable to rename (finalize) flow estimation log file to: %s", finalPath.c_str());
  _path.clear();
  return result;
}

}  // namespace Quelda
