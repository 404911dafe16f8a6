// Raw-frame recorder: snapshots, the two recording queues and their handler threads.
#include "quelda/recording/RawRecorder.hpp"

#include <chrono>
#include <cstdio>
#include <utility>

#include "loguru.hpp"
#include "quelda/core/FileUtils.hpp"
#include "quelda/recording/ServeQueue.hpp"

namespace Quelda {

std::string const RawRecorder::_recPath = "/media/sdcard/rawrec/";
std::string const RawRecorder::_snapPath = "/media/sdcard/snapshot/";

namespace {

// How long the visible handler waits for the encoder to take a frame before it drops it,
// and how long a stop waits for the encoder to deliver the last images.
constexpr std::chrono::milliseconds kEncoderBufferWait{1000};
constexpr std::chrono::milliseconds kEncoderDrainWait{3000};

std::string withTrailingSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

std::string numbered(std::string const& folder, char const* prefix, unsigned number, char const* extension) {
  char name[32];
  std::snprintf(name, sizeof name, "%s%05u%s", prefix, number, extension);
  return folder + name;
}

}  // namespace

RawRecorder::RawRecorder(FrameConfig const& ir, FrameConfig const& vis, unsigned long long tag,
                         std::string recordingFolder, std::string snapshotFolder)
    : _tag(tag),
      _visConfig(vis),
      _irConfig(ir),
      _recordingFolder(withTrailingSlash(std::move(recordingFolder))),
      _snapshotFolder(withTrailingSlash(std::move(snapshotFolder))),
      _jpegWriter(
          std::make_unique<JPEGWriter>(vis.width, vis.height, vis.width, vis.height, vis.size, 10, "UYVY")) {}

RawRecorder::~RawRecorder() {
  stopRecording();
}

bool RawRecorder::startRecording() {
  if (!irWarmupDone) return false;
  std::lock_guard<std::mutex> control(_controlMutex);
  if (_recording) return true;
  if (!ensureEmptyPath(_recordingFolder, 0775)) {
    LOG_F(ERROR, "Failed to ensure recording directory is ready for a new recording.");
    return false;
  }
  LOG_F(INFO, "Staring to record raw frames.");
  {
    std::scoped_lock queues(_irMutex, _visMutex);
    _irCount = 0;
    _visCount = 0;
    _lastVisCaptureTime = 0;
    _recording = true;
  }
  _irThread = std::thread(&RawRecorder::irHandler, this);
  _visThread = std::thread(&RawRecorder::visHandler, this);
  return true;
}

bool RawRecorder::stopRecording() {
  std::lock_guard<std::mutex> control(_controlMutex);
  if (!_recording) return true;
  {
    std::scoped_lock queues(_irMutex, _visMutex);
    _recording = false;
    _irCv.notify_all();
    _visCv.notify_all();
  }
  _irThread.join();
  _visThread.join();
  // Visible images are on the card only once the encoder has delivered them.
  if (_jpegWriter) _jpegWriter->waitUntilWritten(kEncoderDrainWait);
  LOG_F(INFO, "Finished recording raw frames.");
  LOG_F(INFO, "Recorded %d IR frames, and %d VIS frames.", static_cast<int>(_irCount.load()),
        static_cast<int>(_visCount.load()));
  return true;
}

bool RawRecorder::isActiveRecording() {
  return _recording;
}

RawFile::RawHeader RawRecorder::makeHeader(KRL::FrameBuffer const& frame, int frameNumber, int visFrameNumber,
                                           SensorData const& sensors, TCompData const& tcomp) const {
  return makeRawHeader(_irConfig, _tag, 1, frameNumber, visFrameNumber, frame._timestampUs, sensors, tcomp,
                       tcomp.status == kTCompActive);
}

void RawRecorder::queueFrameIR(KRL::FrameBuffer frame, bool nuc, SensorData sensors, TCompData tcomp) {
  if (!_recording || frame._start == nullptr || frame._length == 0) return;
  // Tested again and appended under the queue's mutex: a frame that arrives as a stop
  // drains the queue is either written by this recording or dropped, never left over.
  std::lock_guard<std::mutex> lock(_irMutex);
  if (!_recording) return;
  unsigned const number = ++_irCount;  // a frame dropped below leaves a gap in the numbers
  char* buffer = _cache.copy(frame._start, frame._length);
  if (buffer == nullptr) {
    LOG_F(WARNING, "Unable to allocate buffer for queuing IR frame in RawRecorder.");
    return;
  }
  _irQueue.push_back(
      {buffer, frame._length,
       makeHeader(frame, static_cast<int>(number), static_cast<int>(_visCount.load()), sensors, tcomp), nuc});
  _irCv.notify_one();
}

void RawRecorder::queueFrameVIS(KRL::FrameBuffer frame) {
  if (!_recording || frame._start == nullptr || frame._length == 0) return;
  std::lock_guard<std::mutex> lock(_visMutex);
  if (!_recording || frame._timestampUs < _lastVisCaptureTime + kVisFrameSpacingUs) return;
  _lastVisCaptureTime = frame._timestampUs;
  unsigned const number = ++_visCount;  // a frame dropped below leaves a gap in the numbers
  char* buffer = _cache.copy(frame._start, frame._length);
  if (buffer == nullptr) {
    LOG_F(WARNING, "Unable to allocate buffer for queuing VIS frame in RawRecorder.");
    return;
  }
  _visQueue.push_back({buffer, frame._length, number});
  _visCv.notify_one();
}

void RawRecorder::snapFrameIR(KRL::FrameBuffer frame, SensorData sensors, TCompData tcomp) {
  if (frame._start == nullptr || frame._length == 0) return;
  std::string const path = _snapshotFolder + "ir_" + getTimeStampedFormattedString(false) + ".raw";
  RawWriter writer(makeHeader(frame, -1, -1, sensors, tcomp), static_cast<unsigned char const*>(frame._start),
                   frame._length, path);
  if (!writer.isLoaded() || writer.write() != 0)
    LOG_F(WARNING, "Failed to save Snapshot IR frame at path: %s", path.c_str());
}

void RawRecorder::snapFrameVIS(KRL::FrameBuffer frame) {
  if (frame._start == nullptr || frame._length == 0 || !_jpegWriter) return;
  _jpegWriter->queueImage(static_cast<char const*>(frame._start), frame._length,
                          _snapshotFolder + "vis_" + getTimeStampedFormattedString(false) + ".jpg");
}

void RawRecorder::saveRawIR(IRRecord& record) {
  std::string const path = numbered(_recordingFolder, "ir_", static_cast<unsigned>(record.header.frameNumber),
                                    record.nuc ? ".nuc.raw" : ".raw");
  RawWriter writer(record.header, reinterpret_cast<unsigned char const*>(record.buffer), record.length, path);
  if (!writer.isLoaded() || writer.write() != 0)
    LOG_F(WARNING, "Failed to save Raw IR frame at path: %s", path.c_str());
}

void RawRecorder::saveVIS(VISRecord& record) {
  if (!_jpegWriter) return;
  // The writer copies the frame before it returns; waiting for a pool buffer keeps a burst
  // from being dropped while the encoder catches up.
  _jpegWriter->queueImage(record.buffer, record.length,
                          numbered(_recordingFolder, "vis_", record.frameNumber, ".jpg"), kEncoderBufferWait);
}

void RawRecorder::irHandler() {
  loguru::set_thread_name("RR::irHandler");
  serveQueue(_irQueue, _irMutex, _irCv, _recording, [this](IRRecord& record) {
    saveRawIR(record);
    _cache.giveBack(record.buffer);
  });
}

void RawRecorder::visHandler() {
  loguru::set_thread_name("RR::visHandler");
  serveQueue(_visQueue, _visMutex, _visCv, _recording, [this](VISRecord& record) {
    saveVIS(record);
    _cache.giveBack(record.buffer);
  });
}

}  // namespace Quelda
