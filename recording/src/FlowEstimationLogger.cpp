// Flow-estimation log: file creation, repeat compression and finalisation by rename. Every
// line is appended with one write and cut back if that fails, so the log holds whole lines.
#include "quelda/recording/FlowEstimationLogger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "loguru.hpp"
#include "quelda/core/FileUtils.hpp"

namespace Quelda {

FlowEstimationLogger::FlowEstimationLogger(std::string const& folder, Clock clock)
    : _folder(folder), _clock(std::move(clock)) {}

// Writes a held-back repeat before closing. The file keeps its .log.tmp name, because only
// finalizeLogFile renames it.
FlowEstimationLogger::~FlowEstimationLogger() {
  std::lock_guard<std::mutex> lock(_mutex);
  if (!isOpen()) return;
  writePendingRepeat();
  closeFile();
}

void FlowEstimationLogger::closeFile() {
  ::close(_fd);
  _fd = -1;
}

// Loops because write may take only part of the text. _size, the length of the whole lines, moves
// on only once all of it is written: with _size 100 and a 40-byte line that fails after 25 bytes,
// the file is cut back to 100. The file offset is moved back as well, since ftruncate leaves it
// where it was and the next write would leave a gap.
bool FlowEstimationLogger::append(std::string const& text) {
  char const* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t const written = ::write(_fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // Nothing of a line that could not be written whole stays in the file.
      if (::ftruncate(_fd, _size) != 0 || ::lseek(_fd, _size, SEEK_SET) < 0) {
        LOG_F(WARNING, "Flow estimation log file %s could not be cut back to its whole lines.",
              _path.c_str());
      }
      // One warning per file: the flag stays set until createNewLogFile clears it.
      if (!_lost)
        LOG_F(WARNING, "Flow estimation log file %s: entries are lost (card full?).", _path.c_str());
      _lost = true;
      return false;
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  _size += static_cast<off_t>(text.size());
  return true;
}

// _folder is joined to the name as it stands, so it must already end with a separator. On failure
// no file stays open, so the next logEntry tries again.
int FlowEstimationLogger::createNewLogFile() {
  std::string const stamp = getTimeStampedFormattedString(false, _clock());
  std::string const path = _folder + "flow_estimation_" + stamp + ".log.tmp";
  _fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  // Set before the header is written, because append names the file in its warnings.
  _path = path;
  _size = 0;
  _lost = false;
  // A log without its whole header is no log: the card may be full.
  if (!isOpen() ||
      !append("File created on: " + stamp + "\n\n" +
              "Time, Wind Speed, Wind Direction, Temporary Flow (liters/min), Overall Flow (liters)\n")) {
    if (isOpen()) {
      closeFile();
      std::remove(path.c_str());
    }
    LOG_F(WARNING, "Unable to create a new flow estimation log file at: %s", path.c_str());
    _path.clear();
    return -1;
  }
  _repeatPending = false;
  // Flows of an earlier file do not count here: the first entry is written out unless both its
  // flows are exactly -1.
  _lastTemporaryFlow = -1.0F;
  _lastOverallFlow = -1.0F;
  return 0;
}

namespace {

// The wind values come before the flows, as in the header, while logEntry takes the flows first.
std::string line(std::string const& stamp, float windSpeed, float windDirection, float temporaryFlow,
                 float overallFlow) {
  char numbers[160];
  std::snprintf(numbers, sizeof numbers, "%.2f, %.2f, %.2f, %.2f", static_cast<double>(windSpeed),
                static_cast<double>(windDirection), static_cast<double>(temporaryFlow),
                static_cast<double>(overallFlow));
  return stamp + ", " + numbers + "\n";
}

}  // namespace

bool FlowEstimationLogger::writeLine(std::string const& stamp, float windSpeed, float windDirection,
                                     float temporaryFlow, float overallFlow) {
  return append(line(stamp, windSpeed, windDirection, temporaryFlow, overallFlow));
}

// A run of repeated flows is written as its first entry, an ellipsis line and its last
// entry with that entry's own time and wind values.
bool FlowEstimationLogger::writePendingRepeat() {
  // Must run before logEntry replaces the last flows, which the closing line of the run is built
  // from.
  if (!_repeatPending) return true;
  _repeatPending = false;
  return append("... , ... , ... , ... , ...\n" + line(_repeatStamp, _repeatWindSpeed, _repeatWindDirection,
                                                       _lastTemporaryFlow, _lastOverallFlow));
}

int FlowEstimationLogger::logEntry(float const& temporaryFlow, float const& overallFlow,
                                   float const& windSpeed, float const& windDirection) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (!isOpen() && createNewLogFile() != 0) return -1;
  std::string const stamp = getTimeStampedFormattedString(true, _clock());
  // Flows are compared exactly and wind is ignored. Temporary flows 5, 5, 5, 7 with a steady
  // overall flow give the first 5, then, when 7 arrives, the ellipsis, the third 5 and the 7; the
  // second 5 is overwritten here.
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
  if (!isOpen()) {
    LOG_F(WARNING, "Flow estimation log file is not open when asked to finalize it.");
    return -1;
  }
  writePendingRepeat();
  closeFile();
  int const result = std::rename(_path.c_str(), finalPath.c_str());
  if (result != 0)
    LOG_F(WARNING, "Unable to rename (finalize) flow estimation log file to: %s", finalPath.c_str());
  // Cleared even if the rename failed, in which case the file keeps its temporary name. With the
  // descriptor closed, the next logEntry starts a new log.
  _path.clear();
  return result;
}

}  // namespace Quelda
