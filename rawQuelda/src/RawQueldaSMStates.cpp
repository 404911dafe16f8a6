// The main machine's states: start-up and finish, and the operator's screens on the console.
#include "rawquelda/RawQueldaSMStates.hpp"

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include "loguru.hpp"
#include "rawquelda/Console.hpp"
#include "rawquelda/Program.hpp"
#include "rawquelda/RAWQueldaSM.hpp"

namespace TVX::SM::RawQueldaSMStates {

namespace {

// The event is held weakly: one that no longer exists is skipped without a word, and a live one is
// kept alive for the length of the call.
void fire(EventRef const& event) {
  if (auto e = event.lock()) e->fire();
}

Console& console() {
  return Console::instance();
}

void print(std::string const& text) {
  console().print(text);
}

// A one-letter answer: the first non-blank character of the input, the rest of its line
// dropped; lower case. Nothing at the end of input or on a stop.
std::optional<char> letter(Console::KeepGoing const& keepGoing) {
  auto w = console().word(keepGoing);
  // No word means the input ended or keepGoing said stop. Callers get an empty optional, which is
  // not the same as a wrong letter.
  if (!w) return std::nullopt;
  // Without this, the rest of a longer answer would be read as the answer to the next question:
  // "yes please" would leave "please" behind.
  console().discardLine(keepGoing);
  // The cast to unsigned char matters: tolower is undefined for a negative char, which a byte
  // above 0x7F can be.
  return static_cast<char>(std::tolower(static_cast<unsigned char>((*w)[0])));
}

// Asks until the answer is y or n.
std::optional<bool> yesNo(std::string const& question, Console::KeepGoing const& keepGoing) {
  // Only the first letter counts, so "Yes" and "y" are the same and "maybe" asks again. An empty
  // result is neither yes nor no: callers must test it before they read the answer.
  for (;;) {
    print(question);
    auto c = letter(keepGoing);
    if (!c) return std::nullopt;
    if (*c == 'y') return true;
    if (*c == 'n') return false;
  }
}

// A number read as `>>` reads it: its leading part must be a number.
std::optional<long> leadingInteger(std::string const& word) {
  char* end = nullptr;
  long const value = std::strtol(word.c_str(), &end, 10);
  // strtol leaves end at the start when it found no digits. "3abc" gives 3 and "abc" gives
  // nothing; a number too large is held at the limit of long.
  if (end == word.c_str()) return std::nullopt;
  return value;
}

// A coefficient: the word's leading part must be a finite number (`>>` takes neither "nan"
// nor "inf", nor a value out of range, and none of them is a coefficient the board can use).
std::optional<float> leadingFloat(std::string const& word) {
  char* end = nullptr;
  float const value = std::strtof(word.c_str(), &end);
  // "1.5x" gives 1.5. "1e50" overflows a float to infinity, so isfinite turns it away together
  // with "nan" and "inf".
  if (end == word.c_str() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Tells the operator when the board did not take a set of coefficients.
void reportSetResult(int result, char const* which) {
  // Success prints nothing. A failure goes to the log with its number, and to the operator in
  // words that tell a silent board from one that refused.
  if (result == tq52pSocCom::RESULT_OK) return;
  LOG_F(ERROR, "Setting %s calibration coefficients failed (%d).", which, result);
  // Setup starts from this same result, so a board object that is already gone is reported here as
  // well.
  if (result == tq52pSocCom::RESULT_NO_REPLY) {
    print(std::string("The board controller did not answer: ") + which +
          " calibration coefficients not set.\n");
  } else {
    print(std::string("The board controller did not accept the ") + which +
          " calibration coefficients (error " + std::to_string(result) + ").\n");
  }
}

// Default stream format: six significant digits, so 0.1234567 is shown as 0.123457.
std::string text(float value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

template <typename T>
std::string number(T value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Five floats in a fixed order: the RH pair, then the TAmb offset, linear and squared terms. The
// compiler cannot notice two swapped arguments, so callers must keep to this order.
void printCoefficients(float rhZero, float rhSlope, float tOffset, float tLinear, float tSquared) {
  print(" - RH Zero offset    = " + text(rhZero) + "\n");
  print(" - RH Slope          = " + text(rhSlope) + "\n");
  print(" - TAmb offset       = " + text(tOffset) + "\n");
  print(" - TAmb linear gain  = " + text(tLinear) + "\n");
  print(" - TAmb squared gain = " + text(tSquared) + "\n");
}

// How long a snapshot waits for the encoder to store its image.
constexpr std::chrono::milliseconds kSnapshotStoreWait{3000};

// For the screens that read inside entry() and have no stop to ask about: their reads end with an
// answer or with the end of input.
Console::KeepGoing always() {
  return [] { return true; };
}

// Lets a dialogue poll for a failure: the watch listens to the error event, and the dialogue's
// waiting loops ask it.
void watch(EventRef const& event, std::shared_ptr<FailureWatch> const& failure) {
  if (auto e = event.lock()) e->addListener(failure);
}

// The card is checked again before anything goes onto it: unmounted, its folder would be the
// module's own storage.
bool cardThere(RawRecorder const& recorder) {
  // Asks about the recorder's own path, so the check and the folders made after it concern the
  // same place.
  if (RAWQueldaSM::cardMountedAt(recorder.cardPath())) return true;
  LOG_F(ERROR, "SD Card is no longer mounted at: %s", recorder.cardPath().c_str());
  return false;
}

}  // namespace

Init::Init(PassKey<RAWQueldaSM>&, EventRef initDone, EventRef error)
    : initDoneEvent(std::move(initDone)), errorEvent(std::move(error)) {}

// There is nothing to wait for here: entering the state reports at once that start-up is done.
void Init::entry() {
  LOG_F(9, "Init::entry()");
  fire(initDoneEvent);
}

void Init::exit() {
  LOG_F(9, "Init::exit()");
}

// Both are references to objects owned elsewhere, so they must outlive this state.
Finishing::Finishing(PassKey<RAWQueldaSM>&, std::condition_variable& cv, bool& flag) : exitCv(cv), exitFlag(flag) {}

void Finishing::entry() {
  LOG_F(9, "Finishing::entry()");
  // The flag changes under the mutex, so a waiter that tests it under the same mutex cannot miss
  // the notification between its test and its sleep.
  std::lock_guard<std::mutex> lock(cvar_m);
  exitFlag = true;
  exitCv.notify_one();
}

void Finishing::exit() {
  LOG_F(9, "Finishing::exit()");
}

// This is the last stop. Derived states with a dialogue stop it in their own destructors, so
// stopDialogue() must bear being called more than once.
DialogueState::~DialogueState() {
  stopDialogue();
}

MainMenu::MainMenu(PassKey<RAWQueldaSM>&, EventRef newRecording, EventRef information, EventRef setup,
                   EventRef snapshotMode, EventRef version, EventRef finish, EventRef error)
    : newRecordingEvent(std::move(newRecording)),
      informationEvent(std::move(information)),
      setupEvent(std::move(setup)),
      snapshotModeEvent(std::move(snapshotMode)),
      versionEvent(std::move(version)),
      finishEvent(std::move(finish)),
      errorEvent(std::move(error)) {}

// Stopping in the base destructor alone would be too late: dialogue() uses this class's events,
// and they are destroyed before the base destructor runs.
MainMenu::~MainMenu() {
  stopDialogue();
}

void MainMenu::entry() {
  LOG_F(9, "MainMenu::entry()");
  startDialogue("MainMenu");
}

void MainMenu::exit() {
  stopDialogue();
  LOG_F(9, "MainMenu::exit()");
}

// Asks until a choice is valid, then fires exactly one event and returns. The next screen is not
// called from here; it follows from the event.
void MainMenu::dialogue() {
  auto const keep = [this] { return keepGoing(); };
  print("Main Menu\n~~~~~~~~~\n1. Perform a new recording\n2. Information\n3. Setup\n4. Exit\n5. Snapshot mode\n"
        "6. Get rawQuelda version\n\n");
  for (;;) {
    print("Please make your selection: ");
    auto w = console().word(keep);
    if (!w) {
      // The input has ended: nobody can answer any more, so the program ends as with 4.
      if (keepGoing() && console().ended()) fire(finishEvent);
      return;
    }
    // The rest of the line goes, so "1 y" does not also answer the first question of the recording
    // screen.
    console().discardLine(keep);
    auto const choice = leadingInteger(*w);
    EventRef const* chosen = nullptr;
    // Input that is no number becomes 0, which has no case: "abc", "0" and "9" all end as invalid,
    // while "2x" selects 2.
    switch (choice ? *choice : 0) {
      case 1: chosen = &newRecordingEvent; break;
      case 2: chosen = &informationEvent; break;
      case 3: chosen = &setupEvent; break;
      case 4: chosen = &finishEvent; break;
      case 5: chosen = &snapshotModeEvent; break;
      case 6: chosen = &versionEvent; break;
      default: break;
    }
    if (chosen != nullptr) {
      fire(*chosen);
      // The dialogue must end here: the next screen reads from the same console.
      return;
    }
    print("Invalid selection.\n\n");
  }
}

SetRecording::SetRecording(PassKey<RAWQueldaSM>&, std::weak_ptr<RawRecorder> recorder, EventRef backToMenu,
                           EventRef nucRequest, EventRef error)
    : rawRecorder(std::move(recorder)),
      backToMenuEvent(std::move(backToMenu)),
      nucRequestEvent(std::move(nucRequest)),
      errorEvent(std::move(error)) {
  // The member is passed, not the parameter, which has been moved from by now.
  watch(errorEvent, failure);
}

// The dialogue uses the recorder, the events and the failure watch, so it must have ended before
// they are destroyed.
SetRecording::~SetRecording() {
  stopDialogue();
}

void SetRecording::entry() {
  LOG_F(9, "SetRecording::entry()");
  startDialogue("SetRecording");
}

void SetRecording::exit() {
  stopDialogue();
  LOG_F(9, "SetRecording::exit()");
}

// Gathers all answers first and touches the card only after the last confirmation. From then on
// the order is card check, folders, NUC request, start, wait, stop, report.
void SetRecording::dialogue() {
  auto const keep = [this] { return keepGoing(); };
  // Leaves for the menu; at the end of input or on a stop nothing more is asked.
  auto const back = [this] {
    // At the end of input this still leads to the menu, whose own read then finds the input ended
    // and finishes the program. On a stop no event is fired.
    if (keepGoing()) fire(backToMenuEvent);
  };
  print("New recording\n~~~~~~~~~~~~~\n");
  std::string name;
  for (;;) {
    print("Recording name: ");
    // A whole line is read, not a word, so a name may hold blanks; the recorder replaces them in
    // the folder name.
    auto line = console().line(keep);
    if (!line) return back();
    name = *line;
    auto confirmed = yesNo("Confirm recording name [y/n]? ", keep);
    if (!confirmed) return back();
    // An "n" goes round again and asks for a new name; it does not leave the screen.
    if (*confirmed) break;
  }
  auto nuc = yesNo("Perform NUC at the beginning of recording [y/n]? ", keep);
  if (!nuc) return back();
  auto storeVis = yesNo("Save VIS frames [y/n]? ", keep);
  if (!storeVis) return back();
  // Stays 1 when no VIS frames are wanted; the recorder then leaves VIS frames out whatever the
  // interval is.
  unsigned interval = 1;
  if (*storeVis) {
    for (;;) {
      print("VIS frames interval [1..6]? ");
      auto c = letter(keep);
      if (!c) return back();
      // One digit is all that is looked at: '4' - '0' gives 4, and "12" is taken as 1. Anything
      // outside 1 to 6 asks again.
      if (*c >= '1' && *c <= '6') {
        interval = static_cast<unsigned>(*c - '0');
        break;
      }
    }
  }
  std::string summary = "\nNew recording setup:\n  Name:         " + name + "\n  Perform NUC:  " +
                        (*nuc ? "Y" : "N") + "\n  Store VIS:    " + (*storeVis ? "Y" : "N") + "\n";
  if (*storeVis) summary += "  VIS interval: " + number(interval) + "\n";
  print(summary + "\n");
  auto begin = yesNo("Confirm and begin recording [y/n]? ", keep);
  if (!begin || !*begin) return back();
  // The lock is held to the end of the dialogue, so the recorder cannot go away between start and
  // stop.
  auto recorder = rawRecorder.lock();
  // This must come before prepForRecording, which already creates folders. A recorder that is gone
  // falls through to the next check and is reported there.
  if (recorder && !cardThere(*recorder)) {
    print("Recording not started: the SD card is not mounted.\n");
    return back();
  }
  if (!recorder || !recorder->prepForRecording(name)) {
    LOG_F(ERROR, "Failed to prepare folder for recording.");
    print("Recording not started: unable to prepare its folder.\n");
    return back();
  }
  if (*nuc) fire(nucRequestEvent);
  // With a NUC asked for, the recorder passes over IR frames until the first one marked as NUC
  // arrives.
  recorder->startRecording(*storeVis, interval, *nuc);
  print("Type 'q' and Enter to return to main menu...\n");
  // A failed sub-system has stopped the frame loops: the screen stops waiting for "q".
  (void)letter([this] { return keepGoing() && !failure->failed(); });
  // Read before stopRecording(), which can take seconds: a failure during the stop must not be
  // given as the reason for it.
  bool const failed = failure->failed();
  // Reached on a stop of the screen too, so a started recording is ended on each path. Only after
  // it returns are the counts below those of this recording.
  recorder->stopRecording();
  if (failed) {
    LOG_F(ERROR, "Recording stopped: a sub-system failed.");
    print("The recording has stopped: the cameras or the sensors failed.\n");
  }
  // Frames lost on the way (a full card, a stalled encoder): the operator learns how many
  // of each kind are on the card.
  auto const counts = recorder->lastCounts();
  // When every frame taken was saved, nothing is printed.
  if (!counts.allSaved()) print(RawRecorder::describe(counts) + "\n");
  // No IR frame on the card (none came, the NUC never ran, or every write failed): an empty
  // recording must not pass for a good one.
  if (recorder->writtenFramesIR() == 0) print("Nothing was recorded: no IR frame was saved.\n");
  back();
}

// The snapshot counter is shared by reference: this screen sets it to 1 as a request and takes its
// return to 0 as the sign that the frames were handled.
Registration::Registration(PassKey<RAWQueldaSM>&, std::weak_ptr<RawRecorder> recorder,
                           std::atomic<unsigned>& snapshot, EventRef backToMenu, EventRef error)
    : rawRecorder(std::move(recorder)),
      snapshotFlag(snapshot),
      backToMenuEvent(std::move(backToMenu)),
      errorEvent(std::move(error)) {
  watch(errorEvent, failure);
}

Registration::~Registration() {
  stopDialogue();
}

void Registration::entry() {
  LOG_F(9, "Registration::entry()");
  startDialogue("Registration");
}

void Registration::exit() {
  stopDialogue();
  LOG_F(9, "Registration::exit()");
}

// One round per snapshot: ask, check the card, make the folders, raise the request, then poll
// until it is served, fails, times out or the screen is stopped.
void Registration::dialogue() {
  auto const keep = [this] { return keepGoing(); };
  auto const back = [this] {
    if (keepGoing()) fire(backToMenuEvent);
  };
  print("Snapshot mode \n~~~~~~~~~~~~~\nSnapshot mode enables you to acquire synchronized frames of raw IR and VIS.\n\n");
  while (keepGoing()) {
    print("Press 'n' to take a new snapshot, or 'q' to return to main menu.\n");
    auto c = letter(keep);
    // No letter and 'q' are treated alike; back() itself tells the end of input from a stop.
    if (!c || *c == 'q') return back();
    if (*c != 'n') {
      print("Invalid selection.\n");
      continue;
    }
    auto recorder = rawRecorder.lock();
    if (recorder && !cardThere(*recorder)) {
      print("Snapshot not taken: the SD card is not mounted.\n");
      return back();
    }
    // The folders must be ready before the request is raised, since the recorder builds the image
    // paths from them as soon as a frame comes.
    if (!recorder || !recorder->prepForSnap()) {
      LOG_F(ERROR, "Failed to prepare folder for snapshot.");
      print("Snapshot not taken: unable to prepare its folder.\n");
      return back();
    }
    snapshotFlag = 1;
    auto const requested = std::chrono::steady_clock::now();
    for (;;) {
      // Tested before failure and time-out, so a snapshot served at the last moment still counts.
      // Zero says only that the request was served; whether both images reached the card is asked
      // of the recorder.
      if (snapshotFlag.load() == 0) {
        if (!recorder->snapshotSaved(kSnapshotStoreWait)) {
          LOG_F(ERROR, "Failed to save snapshot.");
          print("The snapshot could not be saved.\n");
        }
        // Leaves the polling loop only: the operator is asked for the next snapshot.
        break;
      }
      if (failure->failed()) {
        LOG_F(ERROR, "Snapshot stopped: a sub-system failed.");
        // The request is withdrawn before leaving, or it would still stand after the screen has
        // gone.
        snapshotFlag = 0;
        print("The snapshot was not taken: the cameras or the sensors failed.\n");
        return back();
      }
      // Just under one second, measured on the steady clock so that setting the wall clock does
      // not matter. With the 100 ms sleep below, the time-out is noticed some 1.0 to 1.1 seconds
      // after the request.
      if (std::chrono::steady_clock::now() - requested > std::chrono::nanoseconds(999999999)) {
        LOG_F(ERROR, "Failed to take snapshot in a timely fashion.");
        snapshotFlag = 0;
        print("The snapshot was not taken: no frame came in time.\n");
        return back();
      }
      // On a stop the request is withdrawn, but no event is fired and nothing is printed.
      if (!keepGoing()) {
        snapshotFlag = 0;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

Setup::Setup(PassKey<RAWQueldaSM>&, std::weak_ptr<tq52pSocCom> board, EventRef backToMenu, EventRef error)
    : pSocCom(std::move(board)), backToMenuEvent(std::move(backToMenu)), errorEvent(std::move(error)) {}

// The whole screen runs inside entry(), which returns only when the operator has finished. Nothing
// goes to the board until all five values are valid and confirmed.
void Setup::entry() {
  LOG_F(9, "Setup::entry()");
  auto const keep = always();
  print("Setup\n~~~~~\n");
  // Indexes 0 and 1 are the RH pair, 2 to 4 the TAmb terms; the prompts, the headings and the two
  // calls to the board rely on this order.
  float values[5];
  char const* const prompts[5] = {"Please enter value for RH Zero-offset coefficient: \n",
                                  "Please enter value for RH Slope coefficient: \n",
                                  "Please enter value for TAmb offset coefficient: \n",
                                  "Please enter value for TAmb linear gain coefficient: \n",
                                  "Please enter value for TAmb squared gain coefficient: \n"};
  for (int i = 0; i < 5; ++i) {
    if (i == 0) print("RH calibration coefficients:\n");
    if (i == 2) print("TAmb calibration coefficients:\n");
    std::optional<float> v;
    // The index moves on only with a valid number. The headings stand outside this loop, so a
    // repeated question does not repeat them.
    while (!v) {
      print(prompts[i]);
      auto w = console().word(keep);
      if (!w) {
        // No more input: nothing is sent, and the menu ends the program.
        LOG_F(INFO, "User decided to abort calibration coefficients update.");
        fire(backToMenuEvent);
        return;
      }
      // After a good value the rest of the line is kept: "0.5 1.2" answers this question and the
      // next one.
      v = leadingFloat(*w);
      // Not a number: the rest of its line goes with it and the question is asked again.
      if (!v) console().discardLine(keep);
    }
    values[i] = *v;
  }
  print("\nThe values entered are:\n");
  printCoefficients(values[0], values[1], values[2], values[3], values[4]);
  auto confirmed = yesNo("Please confirm this change [y/n]: ", keep);
  // The end of input counts as a refusal, the same as "n".
  if (confirmed && *confirmed) {
    LOG_F(INFO, "User updated RH and TAmb calibration coefficients.");
    // Starting from "no reply" means that a board object that is gone is reported as a failure,
    // not passed over.
    int rh = tq52pSocCom::RESULT_NO_REPLY;
    int tamb = tq52pSocCom::RESULT_NO_REPLY;
    if (auto board = pSocCom.lock()) {
      rh = board->setHumidityCalibParams(values[0], values[1]);
      // Sent whatever became of the RH pair: the two sets are independent, so one may be taken and
      // the other refused. Each gets its own report.
      tamb = board->setAmbTempCalibParams(values[2], values[3], values[4]);
    }
    reportSetResult(rh, "RH");
    reportSetResult(tamb, "TAmb");
  } else {
    LOG_F(INFO, "User decided to abort calibration coefficients update.");
  }
  fire(backToMenuEvent);
}

void Setup::exit() {
  LOG_F(9, "Setup::exit()");
}

Information::Information(PassKey<RAWQueldaSM>&, std::weak_ptr<tq52pSocCom> board, std::weak_ptr<TCompData> tcomp,
                         std::weak_ptr<SensorData> sensors, std::weak_ptr<SoMSensorData> som, EventRef backToMenu,
                         EventRef error)
    : pSocCom(std::move(board)),
      tCompData(std::move(tcomp)),
      sensorData(std::move(sensors)),
      somSensorData(std::move(som)),
      backToMenuEvent(std::move(backToMenu)),
      errorEvent(std::move(error)) {}

// Shows the values as they are on entry; they are not refreshed while the screen waits.
void Information::entry() {
  LOG_F(9, "Information::entry()");
  print("Information\n~~~~~~~~~~~\n");
  // Coefficients the board did not send are shown as NaN.
  float rhZero = kNotMeasured, rhSlope = kNotMeasured;
  float tOffset = kNotMeasured, tLinear = kNotMeasured, tSquared = kNotMeasured;
  if (auto board = pSocCom.lock()) {
    board->getHumidityCalibParams(rhZero, rhSlope);
    board->getAmbTempCalibParams(tOffset, tLinear, tSquared);
  }
  print("Current calibration coefficients are set to:\n");
  printCoefficients(rhZero, rhSlope, tOffset, tLinear, tSquared);
  print("\n");
  SensorData sensors;
  // Printed from a local copy. If the source is gone, the values of a newly made SensorData are
  // shown instead.
  if (auto s = sensorData.lock()) sensors = *s;
  print("Currernt sensory data:\n");
  print(" - TAmb              = " + text(sensors.tAmb) + "\n");
  print(" - RH %              = " + text(sensors.relativeHumidity) + "\n");
  print(" - Pressure          = " + text(sensors.pressure) + "\n");
  print(" - Internal temp 1   = " + text(sensors.internalTemp1) + "\n");
  print(" - Internal temp 2   = " + text(sensors.internalTemp2) + "\n");
  print(" - Internal temp 3   = " + text(sensors.internalTemp3) + "\n");
  print(" - Internal temp 4   = " + text(sensors.internalTemp4) + "\n");
  print(" - Wind speed        = " + text(sensors.windSpeed) + "\n");
  print(" - Wind direction    = " + text(sensors.windDirection) + "\n\n");
  TCompData tcomp;
  if (auto t = tCompData.lock()) tcomp = *t;
  print("Currernt TComp data:\n");
  print(" - Range             = " + number(tcomp.range.load()) + "\n");
  print(" - Value             = " + number(tcomp.value.load()) + "\n\n");
  SoMSensorData som;
  if (auto m = somSensorData.lock()) som = *m;
  print("Currernt SoM data:\n");
  print(" - CPU temp          = " + text(som.zone0) + "\n");
  print(" - Mem temp          = " + text(som.zone2) + "\n");
  // The zones are not printed in number order: zone 1 is the GPU and zone 2, above, the memory.
  print(" - GPU temp          = " + text(som.zone1) + "\n\n");
  print("Type 'q' and Enter to return to main menu...\n");
  (void)letter(always());
  fire(backToMenuEvent);
}

void Information::exit() {
  LOG_F(9, "Information::exit()");
}

Version::Version(PassKey<RAWQueldaSM>&, EventRef backToMenu, EventRef error)
    : backToMenuEvent(std::move(backToMenu)), errorEvent(std::move(error)) {}

void Version::entry() {
  LOG_F(9, "Version::entry()");
  static char const* const kVersion = "MAJOR=0\nMINOR=6\nPATCH=1\n";
  std::istringstream lines(kVersion);
  std::string line;
  std::string shown;
  // Takes the part after '=' from each of the three lines and joins them with dots, which gives
  // "0.6.1".
  for (int i = 0; i < 3 && std::getline(lines, line); ++i) {
    if (i > 0) shown += ".";
    // A line without '=' would be kept whole: find gives npos, and npos + 1 wraps round to 0.
    shown += line.substr(line.find('=') + 1);
  }
  print("rawQuelda version = " + shown + "\n\n");
  // No key is awaited, so the menu follows directly below the version.
  fire(backToMenuEvent);
}

void Version::exit() {
  LOG_F(9, "Version::exit()");
}

}  // namespace TVX::SM::RawQueldaSMStates
