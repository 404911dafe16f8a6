// rawQuelda's recorder: named recordings of raw IR frames (NUC frames marked) and every n-th
// visible frame, and synchronised snapshot pairs, written by two writer threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "quelda/recording/CachedAllocator.hpp"
#include "quelda/recording/JPEGWriter.hpp"
#include "quelda/recording/RawFile.hpp"
#include "rawquelda/Records.hpp"
#include "reel/video_device.hpp"

namespace TVX {

class RawRecorder {
public:
  using RawHeader = Quelda::RawFile::RawHeader;

  RawRecorder(FrameConfig const& ir, FrameConfig const& vis, unsigned long long headerWord,
              std::string const& rootPath);
  // Stops a recording still running, so the writer threads never outlive the recorder.
  ~RawRecorder();
  RawRecorder(RawRecorder const&) = delete;
  RawRecorder& operator=(RawRecorder const&) = delete;

  // Creates "<root><time>_<name>" with "IR" and "VIS" in it; blanks of the name become "_".
  // False for a name holding "/" or a control character, or when a folder cannot be made.
  bool prepForRecording(std::string const& name);
  // Creates "<root><time>_Reg" with "IR" and "VIS" in it for the next snapshot; when that
  // folder exists already (a snapshot in the same second), waits for the next second.
  bool prepForSnap();

  // Into the folders of the last prepForRecording. With `nuc`, IR frames are taken only from
  // the first NUC frame on. Always true; a running recording is left as it is.
  bool startRecording(bool storeVIS, unsigned visInterval, bool nuc);
  // Returns once every frame queued before it has been written (images: handed to the
  // encoder and, within a bound, on the card).
  bool stopRecording();
  bool isRecording() const { return recording; }
  // The SD card's folder, ending in "/".
  std::string const& cardPath() const { return rootPath; }
  // IR frames of the last recording that reached the card.
  unsigned writtenFramesIR() const { return irWritten; }

  // Frames of the last recording: taken (numbered) and saved on the card, of each kind.
  struct Counts {
    unsigned irTaken = 0;
    unsigned irSaved = 0;
    unsigned visTaken = 0;
    unsigned visSaved = 0;
    bool allSaved() const { return irSaved == irTaken && visSaved == visTaken; }
  };
  Counts lastCounts() const;
  // "Saved <n> of <m> IR frames, and <n> of <m> VIS frames."
  static std::string describe(Counts const& counts);

  // After both halves of a snapshot have been handed in: waits up to `bound` for the image
  // to be stored; true when both files are on the card.
  bool snapshotSaved(std::chrono::milliseconds bound);

  // Frame threads: copy a frame into a queue while recording. A queue holds at most the
  // frames below: with a card or encoder that does not keep up, further frames are dropped
  // (counted as taken, not saved).
  static constexpr size_t kIrQueueLimit = 64;   // about 20 MB, 7 s of IR frames
  static constexpr size_t kVisQueueLimit = 32;  // about 33 MB of visible frames
  void queueFrameIR(KRL::FrameBuffer frame, bool nuc, SensorData sensors, TCompData tcomp);
  void queueFrameVIS(KRL::FrameBuffer frame);
  // Frame threads: write the halves of a snapshot at once.
  void snapFrameIR(KRL::FrameBuffer frame, SensorData sensors, TCompData tcomp);
  void snapFrameVIS(KRL::FrameBuffer frame);

  struct IRRecord {
    char* buffer;
    unsigned length;
    RawHeader header;
    bool nuc;
  };
  struct VISRecord {
    char* buffer;
    unsigned length;
    unsigned frameIndex;
  };

private:
  RawHeader makeHeader(KRL::FrameBuffer const& frame, bool snapshot, int frameNumber, int visFrameNumber,
                       SensorData const& sensors, TCompData const& tcomp) const;
  bool makeFolders(std::string const& path, std::string& ir, std::string& vis);
  // False when the encoder did not take the image.
  bool writeImage(char const* data, unsigned length, std::string const& path);
  void irHandler();
  void visHandler();

  unsigned long long const headerWord;
  FrameConfig const visConfig;
  FrameConfig const irConfig;
  std::string const rootPath;

  // Changed under their queue's mutex by the frame threads; reset by startRecording.
  unsigned visCount = 0;
  unsigned irCount = 0;
  // Counted by the IR writer and by the encoder's report of each stored image; reset by
  // startRecording.
  std::atomic<unsigned> irWritten{0};
  std::atomic<unsigned> visWritten{0};
  // Of the last stopped recording.
  mutable std::mutex countsMutex;
  Counts counts;

  // The cache and the encoder serve the two frame threads and the two writers.
  Quelda::FrameCache cache;
  std::mutex jpegMutex;
  std::unique_ptr<Quelda::JPEGWriter> jpegWriter;

  // Set and cleared under both queue mutexes, so a frame is queued only while a recording
  // runs and every queued frame is seen by its writer.
  std::atomic<bool> recording{false};
  std::mutex controlMutex;  // one prepare, start or stop at a time; guards the folders

  std::deque<VISRecord> visQueue;
  std::mutex visMutex;
  std::condition_variable visCv;
  std::deque<IRRecord> irQueue;
  std::mutex irMutex;
  std::condition_variable irCv;
  std::thread visThread;
  std::thread irThread;

  std::string irDir, visDir;          // of the last prepared recording
  std::string recIrDir, recVisDir;    // of the running recording, read by the writers
  std::mutex snapMutex;               // the snapshot folders: the dialogue sets, the frame threads read
  std::string snapIrDir, snapVisDir;
  std::string snapVisPath;  // under snapMutex: the image the encoder reports as the snapshot's
  std::atomic<bool> snapIrSaved{false};
  std::atomic<bool> snapVisSaved{false};

  // Under irMutex: IR frames are accepted (false until the first NUC frame of a NUC recording).
  bool acceptIr = false;
  bool irDropping = false;  // the IR queue is full; logged once until a frame fits again
  // Under visMutex.
  bool storeVis = false;
  unsigned visInterval = 1;
  unsigned visPhase = 0;
  bool visDropping = false;
};

}  // namespace TVX
