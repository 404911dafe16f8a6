// rawQuelda's recorder: folders, the two queues with their writer threads, and snapshots.
#include "rawquelda/RawRecorder.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "loguru.hpp"
#include "quelda/recording/ServeQueue.hpp"

namespace TVX {

namespace {

// How long a writer waits for the encoder to take an image before dropping it, and how long
// a stop waits for the encoder to put the last images on the card.
constexpr std::chrono::milliseconds kEncoderBufferWait{1000};
constexpr std::chrono::milliseconds kEncoderDrainWait{3000};
// Longest wait for the wall clock's next second (a snapshot folder name of its own).
constexpr std::chrono::milliseconds kNextSecondWait{1500};

// Local time down to the second: at 09:05:07 the text ends in "_090507_". Two calls within one
// second give the same prefix, which prepForSnap has to allow for.
std::string timePrefix() {
  std::time_t const now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[255];
  std::strftime(text, sizeof text, "%Y%m%d_%H%M%S_", &local);
  return text;
}

// Pads to five digits, so 7 with ".raw" gives "/00007.raw" and files sort in frame order up to
// 99999. Larger numbers simply grow longer, and even ten digits with ".nuc.raw" fit the buffer.
std::string numbered(std::string const& dir, unsigned number, char const* extension) {
  char name[32];
  std::snprintf(name, sizeof name, "/%05u%s", number, extension);
  return dir + name;
}

// A name becomes one folder-name component: no separator, nothing a terminal would act on.
bool acceptableName(std::string const& name) {
  // The bytes are read as unsigned, so those of accented letters in UTF-8 are not mistaken for
  // control characters. An empty name passes: the folder is then named by the time alone.
  for (unsigned char c : name) {
    if (c == '/' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

RawRecorder::RawRecorder(FrameConfig const& ir, FrameConfig const& vis, unsigned long long word,
                         std::string const& root)
    : headerWord(word),
      visConfig(vis),
      irConfig(ir),
      rootPath(root),
      jpegWriter(std::make_unique<Quelda::JPEGWriter>(vis.width, vis.height, vis.width, vis.height, vis.size,
                                                      10, "UYVY")) {
  // The encoder reports each image it stored: the snapshot's, or one more of the recording's.
  jpegWriter->setCallback([this](std::string const& path) {
    {
      // snapVisPath changes with each snapshot, so it is compared under its mutex. The path alone
      // tells the two kinds apart: a snapshot is "0.jpg" in its own folder, a recorded frame has
      // five digits.
      std::lock_guard<std::mutex> lock(snapMutex);
      if (path == snapVisPath) {
        snapVisSaved = true;
        return;
      }
    }
    ++visWritten;
  });
}

RawRecorder::~RawRecorder() {
  // Joins the writer threads if a recording is still running; they use the members destroyed after
  // this body.
  stopRecording();
  // The encoder goes first: its reports reach the members above until it has stopped.
  {
    std::lock_guard<std::mutex> lock(jpegMutex);
    jpegWriter.reset();
  }
  // Comes last, when neither the writers nor the encoder are left to use a buffer.
  cache.freeAll();
}

bool RawRecorder::makeFolders(std::string const& path, std::string& ir, std::string& vis) {
  // mkdir fails if the folder exists, so a recording never goes into an older one's folder, and
  // also if the parent is missing. Folders made before a later failure stay on the card.
  if (::mkdir(path.c_str(), 0775) != 0) {
    LOG_F(ERROR, "Recording folder with name '%s' already exist.", path.c_str());
    return false;
  }
  ir = path + "/IR";
  if (::mkdir(ir.c_str(), 0775) != 0) {
    LOG_F(ERROR, "Unable to create sub-folder for IR frames.");
    return false;
  }
  vis = path + "/VIS";
  if (::mkdir(vis.c_str(), 0775) != 0) {
    LOG_F(ERROR, "Unable to create sub-folder for VIS frames.");
    return false;
  }
  return true;
}

bool RawRecorder::prepForRecording(std::string const& name) {
  if (!acceptableName(name)) {
    LOG_F(ERROR, "Recording name '%s' holds a '/' or a control character.", name.c_str());
    return false;
  }
  // Blanks are replaced in the name only: the card's own path is left as it is.
  std::string folderName = name;
  for (char& c : folderName) {
    if (c == ' ') c = '_';
  }
  std::lock_guard<std::mutex> control(controlMutex);
  std::string ir, vis;
  // The root is joined without a separator, so it has to bring its own trailing slash. The results
  // go to locals first: a failure leaves the folders prepared earlier in force.
  if (!makeFolders(rootPath + timePrefix() + folderName, ir, vis)) return false;
  irDir = ir;
  visDir = vis;
  return true;
}

bool RawRecorder::prepForSnap() {
  std::lock_guard<std::mutex> control(controlMutex);
  std::time_t const taken = std::time(nullptr);
  std::string path = rootPath + timePrefix() + "Reg";
  struct stat existing {};
  // stat succeeding means that the name is taken, for example by a second snapshot within the same
  // second.
  if (::stat(path.c_str(), &existing) == 0) {
    // Snapshot folders are named by the second: the next second gives a name of its own.
    auto const bound = std::chrono::steady_clock::now() + kNextSecondWait;
    // The wait is bounded by the steady clock, as the wall clock alone might be held or set back.
    // If no new second comes in time, makeFolders fails on the existing folder.
    while (std::time(nullptr) == taken && std::chrono::steady_clock::now() < bound)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    path = rootPath + timePrefix() + "Reg";
  }
  std::string ir, vis;
  if (!makeFolders(path, ir, vis)) return false;
  std::lock_guard<std::mutex> lock(snapMutex);
  snapIrDir = ir;
  snapVisDir = vis;
  // Must be the very path that snapFrameVIS hands to the encoder; otherwise the encoder's report
  // would be counted as a recorded frame.
  snapVisPath = vis + "/0.jpg";
  // Cleared for each snapshot, or the success of the previous one would be reported for this one.
  snapIrSaved = false;
  snapVisSaved = false;
  return true;
}

bool RawRecorder::snapshotSaved(std::chrono::milliseconds bound) {
  {
    // Waits without snapMutex, which the encoder's report needs: holding it here would keep that
    // report from arriving until the wait ran out.
    std::lock_guard<std::mutex> lock(jpegMutex);
    jpegWriter->waitUntilWritten(bound);
  }
  // The IR flag is set by snapFrameIR after its own write, the VIS flag by the encoder's report.
  // Both images must be there.
  return snapIrSaved && snapVisSaved;
}

// These are the figures of the last finished recording; while one runs they are still those of the
// one before.
RawRecorder::Counts RawRecorder::lastCounts() const {
  std::lock_guard<std::mutex> lock(countsMutex);
  return counts;
}

std::string RawRecorder::describe(Counts const& c) {
  char text[160];
  std::snprintf(text, sizeof text, "Saved %u of %u IR frames, and %u of %u VIS frames.", c.irSaved, c.irTaken,
                c.visSaved, c.visTaken);
  return text;
}

bool RawRecorder::startRecording(bool storeVIS, unsigned interval, bool nuc) {
  std::lock_guard<std::mutex> control(controlMutex);
  // A second start changes nothing: the running recording keeps its folders and settings.
  if (recording) return true;
  // The writers get their own copies, so preparing another folder during a recording does not
  // redirect the files of this one.
  recIrDir = irDir;
  recVisDir = visDir;
  LOG_F(INFO, "Staring to record raw frames.");
  {
    std::scoped_lock queues(irMutex, visMutex);
    storeVis = storeVIS;
    // An interval of 0 is taken as 1, meaning every frame.
    visInterval = interval == 0 ? 1 : interval;
    // With a NUC asked for, the gate for IR frames starts closed; queueFrameIR opens it.
    acceptIr = !nuc;
    irDropping = false;
    visDropping = false;
    visPhase = 0;
    visCount = 0;
    irCount = 0;
    irWritten = 0;
    visWritten = 0;
    // Set last, once the counters are reset, and before the threads start, since they are served
    // by this flag.
    recording = true;
  }
  irThread = std::thread(&RawRecorder::irHandler, this);
  visThread = std::thread(&RawRecorder::visHandler, this);
  return true;
}

bool RawRecorder::stopRecording() {
  std::lock_guard<std::mutex> control(controlMutex);
  // Without a recording there are no threads to join, so repeated stops do nothing.
  if (!recording) return true;
  unsigned irFrames = 0;
  unsigned visFrames = 0;
  {
    // The flag falls under both mutexes, so a writer either sees it before it waits or is
    // woken by this notification: no wake-up is lost.
    std::scoped_lock queues(irMutex, visMutex);
    recording = false;
    irFrames = irCount;
    visFrames = visCount;
    irCv.notify_all();
    visCv.notify_all();
  }
  irThread.join();
  // The VIS writer must have finished before the encoder is waited for, as it is the one that
  // feeds it.
  visThread.join();
  {
    std::lock_guard<std::mutex> lock(jpegMutex);
    jpegWriter->waitUntilWritten(kEncoderDrainWait);
  }
  LOG_F(INFO, "Finished recording raw frames.");
  LOG_F(INFO, "Recorded %d IR frames, and %d VIS frames.", static_cast<int>(irFrames), static_cast<int>(visFrames));
  // Built only after the encoder wait, because visWritten rises with the encoder's reports and not
  // when an image is queued.
  Counts const last{irFrames, irWritten, visFrames, visWritten};
  if (!last.allSaved()) LOG_F(WARNING, "%s", describe(last).c_str());
  std::lock_guard<std::mutex> lock(countsMutex);
  counts = last;
  return true;
}

RawRecorder::RawHeader RawRecorder::makeHeader(KRL::FrameBuffer const& frame, bool snapshot, int frameNumber,
                                               int visFrameNumber, SensorData const& sensors,
                                               TCompData const& tcomp) const {
  // A snapshot passes 0 and a recorded frame 1; the last argument is true only while the TComp
  // status equals the active one.
  return Quelda::makeRawHeader(irConfig, headerWord, snapshot ? 0 : 1, frameNumber, visFrameNumber,
                               frame._timestampUs, sensors, tcomp, tcomp.status == kTCompActive);
}

bool RawRecorder::writeImage(char const* data, unsigned length, std::string const& path) {
  std::lock_guard<std::mutex> lock(jpegMutex);
  // True means that the encoder took the image, not that it is on the card. The lock is needed
  // because the recording's writer and a snapshot can both come here.
  return jpegWriter->queueImage(data, length, path, kEncoderBufferWait);
}

void RawRecorder::queueFrameIR(KRL::FrameBuffer frame, bool nuc, SensorData sensors, TCompData tcomp) {
  if (!recording || frame._start == nullptr || frame._length == 0) return;
  std::lock_guard<std::mutex> lock(irMutex);
  // Asked again under the mutex: stopRecording clears the flag while holding it, so no frame is
  // queued after the stop.
  if (!recording) return;
  // The NUC frame opens the gate and is itself recorded, as the first IR frame.
  if (nuc) acceptIr = true;
  if (!acceptIr) return;
  unsigned const number = ++irCount;  // a frame dropped below leaves a gap in the numbers
  if (irQueue.size() >= kIrQueueLimit) {
    // Warns once for each run of lost frames; the mark is cleared when the queue has room again.
    if (!irDropping) LOG_F(WARNING, "IR frame queue full: frames are dropped until the card catches up.");
    irDropping = true;
    return;
  }
  irDropping = false;
  char* buffer = cache.copy(frame._start, frame._length);
  if (buffer == nullptr) {
    LOG_F(WARNING, "Unable to allocate buffer for queuing IR frame in RawRecorder.");
    return;
  }
  // The header is made now, not by the writer, so it carries the sensor values and the VIS number
  // of the moment the frame came. The record owns the buffer until irHandler gives it back.
  irQueue.push_back({buffer, frame._length,
                     makeHeader(frame, false, static_cast<int>(number), static_cast<int>(visCount), sensors, tcomp),
                     nuc});
  irCv.notify_one();
}

void RawRecorder::queueFrameVIS(KRL::FrameBuffer frame) {
  if (!recording || frame._start == nullptr || frame._length == 0) return;
  std::lock_guard<std::mutex> vis(visMutex);
  if (!recording || !storeVis) return;
  // With an interval of 3, the phase runs 0, 1, 2, 0: frames 1, 4 and 7 are taken and numbered 1,
  // 2 and 3.
  if (visPhase == 0) {
    // visCount is read by the IR thread for its headers under irMutex as well.
    unsigned index = 0;
    {
      // Taken while visMutex is held. No code may take the two one by one in the opposite order,
      // or the threads could block each other.
      std::lock_guard<std::mutex> ir(irMutex);
      index = ++visCount;
    }
    if (visQueue.size() >= kVisQueueLimit) {
      if (!visDropping) LOG_F(WARNING, "VIS frame queue full: frames are dropped until the card catches up.");
      visDropping = true;
      // A dropped frame uses up its turn, so the spacing of the others stays as asked.
      if (++visPhase >= visInterval) visPhase = 0;
      return;
    }
    visDropping = false;
    char* buffer = cache.copy(frame._start, frame._length);
    if (buffer == nullptr) {
      LOG_F(WARNING, "Unable to allocate buffer for queuing VIS frame in RawRecorder.");
      return;
    }
    visQueue.push_back({buffer, frame._length, index});
    visCv.notify_one();
  }
  if (++visPhase >= visInterval) visPhase = 0;
}

void RawRecorder::snapFrameIR(KRL::FrameBuffer frame, SensorData sensors, TCompData tcomp) {
  if (frame._start == nullptr || frame._length == 0) return;
  std::string path;
  {
    std::lock_guard<std::mutex> lock(snapMutex);
    // The path is copied under the lock and the file written without it, so the encoder's report
    // is not held up by the card.
    path = snapIrDir + "/0.raw";
  }
  Quelda::RawWriter writer(makeHeader(frame, true, 0, 0, sensors, tcomp),
                           static_cast<unsigned char const*>(frame._start), frame._length, path);
  // Each early return leaves snapIrSaved false, and snapshotSaved then reports the snapshot as
  // failed.
  if (!writer.isLoaded()) return;
  if (writer.write() != 0) {
    LOG_F(WARNING, "Failed to save Snapshot IR frame at path: %s", path.c_str());
    return;
  }
  snapIrSaved = true;
}

void RawRecorder::snapFrameVIS(KRL::FrameBuffer frame) {
  if (frame._start == nullptr || frame._length == 0) return;
  std::string path;
  {
    std::lock_guard<std::mutex> lock(snapMutex);
    path = snapVisDir + "/0.jpg";
  }
  // Success here is not yet a saved image; only the encoder's report sets snapVisSaved.
  if (!writeImage(static_cast<char const*>(frame._start), frame._length, path))
    LOG_F(WARNING, "Failed to save Snapshot VIS frame at path: %s", path.c_str());
}

void RawRecorder::irHandler() {
  loguru::set_thread_name("RR::irHandler");
  Quelda::serveQueue(irQueue, irMutex, irCv, recording, [this](IRRecord& record) {
    std::string const path =
        numbered(recIrDir, static_cast<unsigned>(record.header.frameNumber), record.nuc ? ".nuc.raw" : ".raw");
    Quelda::RawWriter writer(record.header, reinterpret_cast<unsigned char const*>(record.buffer), record.length,
                             path);
    if (!writer.isLoaded() || writer.write() != 0) {
      LOG_F(WARNING, "Failed to save Raw IR frame at path: %s", path.c_str());
    } else {
      ++irWritten;
    }
    // Given back after a failed write too, or the cache would lose one buffer with each error.
    cache.giveBack(record.buffer);
  });
}

void RawRecorder::visHandler() {
  loguru::set_thread_name("RR::visHandler");
  Quelda::serveQueue(visQueue, visMutex, visCv, recording, [this](VISRecord& record) {
    std::string const path = numbered(recVisDir, record.frameIndex, ".jpg");
    // Nothing is counted here, unlike in irHandler: visWritten rises when the encoder reports the
    // stored file.
    if (!writeImage(record.buffer, record.length, path))
      LOG_F(WARNING, "Failed to save VIS frame at path: %s", path.c_str());
    cache.giveBack(record.buffer);
  });
}

}  // namespace TVX
