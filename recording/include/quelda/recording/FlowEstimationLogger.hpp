// The flow-estimation log of one emissions event: a comma-separated text file in the
// emissions folder, named ".log.tmp" until it is finalised beside the event's image. Lines
// are written whole or not at all (a full card loses entries, never half of one).
#pragma once

#include <sys/types.h>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

namespace Quelda {

class FlowEstimationLogger {
public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `folder` ends with "/"; no file is made before the first entry. `clock` gives the time
  // of file names and entries.
  explicit FlowEstimationLogger(std::string const& folder, Clock clock = std::chrono::system_clock::now);
  // Closes an open log without renaming it; a run of repeats still pending is written first.
  ~FlowEstimationLogger();
  FlowEstimationLogger(FlowEstimationLogger const&) = delete;
  FlowEstimationLogger& operator=(FlowEstimationLogger const&) = delete;

  // Adds one estimate, starting a new file when none is open. 0, or -1 when a new file
  // was needed and could not be created.
  int logEntry(float const& temporaryFlow, float const& overallFlow, float const& windSpeed,
               float const& windDirection);
  // Closes the log and moves it to `finalPath`. 0 moved; -1 no log open or the move failed.
  int finalizeLogFile(std::string finalPath);

private:
  int createNewLogFile();
  bool isOpen() const { return _fd >= 0; }
  void closeFile();
  // Appends `text` whole; on a failed write the file is cut back to where it was.
  bool append(std::string const& text);
  bool writeLine(std::string const& stamp, float windSpeed, float windDirection, float temporaryFlow,
                 float overallFlow);
  bool writePendingRepeat();

  std::mutex _mutex;  // entries come from the IR side, finalisation from the visible side
  std::string const _folder;
  Clock const _clock;
  int _fd = -1;        // the open log
  off_t _size = 0;     // bytes of whole lines in it
  bool _lost = false;  // an entry of the open log could not be written (reported once)
  std::string _path;   // of the open log; empty after a failed creation

  // The last flows written to the open log, -1 before its first entry.
  float _lastTemporaryFlow = -1.0F;
  float _lastOverallFlow = -1.0F;

  // The latest entry skipped as a repeat of the last flows written.
  bool _repeatPending = false;
  std::string _repeatStamp;
  float _repeatWindSpeed = 0.0F;
  float _repeatWindDirection = 0.0F;
};

}  // namespace Quelda
