// The main program's raw-frame recorder: IR and visible snapshots, and raw recordings of
// every IR frame and up to ten visible frames a second, written by two handler threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "quelda/core/DataExchange.hpp"
#include "quelda/core/FrameConfig.hpp"
#include "quelda/core/Records.hpp"
#include "quelda/recording/CachedAllocator.hpp"
#include "quelda/recording/JPEGWriter.hpp"
#include "quelda/recording/RawFile.hpp"
#include "reel/video_device.hpp"

namespace Quelda {

class RawRecorder : public DataEx::IRawRecorder {
public:
  // The recording folder, emptied by every new recording, and the snapshot folder, which
  // its owner prepares.
  static std::string const _recPath;
  static std::string const _snapPath;

  // Visible frames of one recording are at least this far apart in capture time.
  static constexpr unsigned long long kVisFrameSpacingUs = 100000;

  RawRecorder(FrameConfig const& ir, FrameConfig const& vis, unsigned long long tag,
              std::string recordingFolder = _recPath, std::string snapshotFolder = _snapPath);
  // Stops a recording still running, so its threads never outlive the recorder.
  ~RawRecorder() override;
  RawRecorder(RawRecorder const&) = delete;
  RawRecorder& operator=(RawRecorder const&) = delete;

  // False before the IR warm-up has ended or when the folder cannot be emptied.
  bool startRecording() override;
  // Returns once every frame queued before the call has been written.
  bool stopRecording() override;
  bool isActiveRecording() override;

  // Frame threads: copy a frame into a queue while recording (capture is never held up by
  // the card).
  void queueFrameIR(KRL::FrameBuffer frame, bool nuc, SensorData sensors, TCompData tcomp);
  void queueFrameVIS(KRL::FrameBuffer frame);
  // Frame threads: write a snapshot at once, recording or not.
  void snapFrameIR(KRL::FrameBuffer frame, SensorData sensors, TCompData tcomp);
  void snapFrameVIS(KRL::FrameBuffer frame);

  // Set by the IR subsystem once its warm-up has ended; recordings start only after it.
  std::atomic<bool> irWarmupDone{false};

  struct IRRecord {
    char* buffer;  // from the cache, returned to it once written
    unsigned length;
    RawFile::RawHeader header;
    bool nuc;
  };

  struct VISRecord {
    char* buffer;  // from the cache, returned to it once written
    unsigned length;
    unsigned frameNumber;
  };

private:
  RawFile::RawHeader makeHeader(KRL::FrameBuffer const& frame, int frameNumber, int visFrameNumber,
                                SensorData const& sensors, TCompData const& tcomp) const;
  void saveRawIR(IRRecord& record);
  void saveVIS(VISRecord& record);
  void irHandler();
  void visHandler();

  unsigned long long const _tag;
  FrameConfig const _visConfig;
  FrameConfig const _irConfig;
  std::string const _recordingFolder;
  std::string const _snapshotFolder;

  // Changed by the frame threads under their queue's mutex; reset by startRecording under
  // both before the flag is set.
  std::atomic<unsigned> _visCount{0};
  std::atomic<unsigned> _irCount{0};
  unsigned long long _lastVisCaptureTime = 0;  // under the visible mutex

  FrameCache _cache;  // serves the two frame threads and the two handlers
  std::unique_ptr<JPEGWriter> _jpegWriter;

  std::mutex _controlMutex;  // one start or stop at a time
  // Set and cleared under both queue mutexes, so a frame is queued only while a recording
  // runs and every queued frame is seen by its handler.
  std::atomic<bool> _recording{false};

  std::thread _visThread;
  std::deque<VISRecord> _visQueue;
  std::mutex _visMutex;
  std::condition_variable _visCv;

  std::thread _irThread;
  std::deque<IRRecord> _irQueue;
  std::mutex _irMutex;
  std::condition_variable _irCv;
};

}  // namespace Quelda
