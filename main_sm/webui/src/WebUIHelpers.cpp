// The main machine's helpers behind the alarm-delay, snapshot and override interfaces.
#include "quelda/main_sm/webui/WebUIHelpers.hpp"

#include <dirent.h>

#include <cstring>
#include <thread>

#include "loguru.hpp"
#include "quelda/core/FileUtils.hpp"

namespace Quelda::SM {

bool AlarmDelayHelper::setDelay(unsigned seconds) {
  _config.alarmDelay = seconds;
  return true;
}

namespace {

// Files in `dir` besides "." and ".."; -1 when it cannot be opened.
int countEntries(char const* dir) {
  DIR* d = ::opendir(dir);
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace

bool SnapshotHelper::takeSnap() {
  if (!ensureEmptyPath(kSnapshotDir, 0775)) {
    LOG_F(ERROR, "Failed to ensure snapshot directory is ready for a new snapshot.");
    return false;
  }
  _request = 1;
  auto const start = std::chrono::steady_clock::now();
  auto const deadline = start + kTimeLimit;

  // Both frame loops have taken their part once the counter is back at 0.
  while (_request.load() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      LOG_F(ERROR, "Failed to take snapshot in a timely fashion.");
      _request = 0;
      return false;
    }
    std::this_thread::sleep_for(kPollPeriod);
  }
  // The IR raw frame and the visible image, once both files are there.
  while (std::chrono::steady_clock::now() < deadline) {
    int const n = countEntries(kSnapshotDir);
    if (n < 0) {
      LOG_F(ERROR, "Failed to take snapshot due to internal error - check SD-Card.");
      return false;
    }
    if (n == 2) return true;
    std::this_thread::sleep_for(kPollPeriod);
  }
  LOG_F(ERROR, "Failed to take snapshot in a timely fashion.");
  return false;
}

bool WSOverrideHelper::triggerWSOverride(float value) {
  auto event = _event.lock();
  if (!event) return false;
  _value = value;
  event->fire();
  return true;
}

}  // namespace Quelda::SM
