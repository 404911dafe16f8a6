// rawQuelda's console dialogue driven as an operator would: the program as built on a
// pseudo-terminal, both serial simulators and both simulated cameras; each case types its
// answers (waiting for what it expects to see first) and checks the screen, the card and
// the set requests the board received.
#include <sys/mount.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "machine_fixture.hpp"

namespace {

using namespace rqtest;
namespace board = sim::board;

// One operator's step: the keys typed at once ("\x04" is Ctrl-D, the end of input at the
// start of a line), then what to wait for before the next step: text on the screen (after
// the previous step's), a file on the card ("<folder suffix>/<path in it>"), or a line in
// the log. Before its keys a step may list camera nodes that stall from then on ("video0"),
// send the program a signal, or unmount the card.
struct Step {
  std::string keys;
  std::string until = {};
  std::string file = {};
  std::string logLine = {};
  std::string stall = {};
  int signal = 0;
  bool unmountCard = false;
};

struct DialogueCase {
  char const* name;
  std::vector<Step> steps;
  std::vector<std::string> shown;          // on the screen, in this order
  std::vector<std::string> notShown = {};  // nowhere on the screen
  size_t folders = 0;                      // folders the card holds at the end
  std::vector<std::string> files = {};     // "<folder suffix>/<path>" present
  std::vector<std::string> noFiles = {};   // ... and absent
  std::vector<uint16_t> sets = {};         // first parameter of each set request, in order
  std::vector<std::string> logged = {};
  // The peers: board faults applied once the menu is up, the cameras' frame source, a
  // read-only card.
  std::vector<board::Misbehaviour> faults = {};
  std::vector<std::string> environment = {};
  bool readOnlyCard = false;
  // Board faults applied before the program starts; the card's size ("1000k"), empty for no limit.
  std::vector<board::Misbehaviour> startFaults = {};
  std::string cardSize = {};
  // The recording in the folder of this suffix lost frames: the screen and the log give the
  // saved and taken counts, and the saved ones are the files on the card.
  std::string lostFramesOf = {};
  // Snapshot folders that hold both halves of their snapshot.
  size_t wholeSnapshots = 0;
};

std::string const kMenu =
    "Main Menu\n~~~~~~~~~\n1. Perform a new recording\n2. Information\n3. Setup\n4. Exit\n5. Snapshot mode\n"
    "6. Get rawQuelda version\n\nPlease make your selection: ";
std::string const kBackToMenu = "Main Menu\n~~~~~~~~~\n";
std::string const kTypeQ = "Type 'q' and Enter to return to main menu...\n";
std::string const kSnapPrompt = "Press 'n' to take a new snapshot, or 'q' to return to main menu.\n";
std::string const kSetupPrompts =
    "Setup\n~~~~~\nRH calibration coefficients:\nPlease enter value for RH Zero-offset coefficient: \n";

board::Misbehaviour fault(board::Fault kind, std::uint16_t param) {
  board::Misbehaviour m;
  m.fault = kind;
  m.param = param;
  m.count = 1;
  return m;
}

void PrintTo(DialogueCase const& c, std::ostream* out) {
  *out << c.name;
}

class Dialogue : public Program, public ::testing::WithParamInterface<DialogueCase> {
protected:
  // The card's one folder whose name ends in the first component of `spec`, and the rest.
  fs::path onCard(std::string const& spec) {
    size_t const slash = spec.find('/');
    fs::path const folder = folderEnding(spec.substr(0, slash));
    if (folder.empty()) return {};
    return folder / spec.substr(slash + 1);
  }

  size_t foldersOnCard() {
    return static_cast<size_t>(std::distance(fs::directory_iterator(sdCard), fs::directory_iterator()));
  }

  // The first parameter of every set request the board received from `from` on.
  std::vector<uint16_t> setRequests(size_t from) {
    std::vector<uint16_t> ids;
    auto const frames = board.receivedFrames();
    for (size_t i = from; i < frames.size(); ++i) {
      auto const& bytes = frames[i].bytes;
      if (bytes.size() >= 7 && bytes[4] == board::kSetRequest)
        ids.push_back(static_cast<uint16_t>(bytes[5] << 8 | bytes[6]));
    }
    return ids;
  }
};

TEST_P(Dialogue, OperatorSession) {
  DialogueCase const& c = GetParam();
  if (c.readOnlyCard) {
    ASSERT_EQ(::mount(nullptr, sdCard.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  }
  if (!c.cardSize.empty()) {
    ASSERT_EQ(::mount(nullptr, sdCard.c_str(), nullptr, MS_REMOUNT, ("size=" + c.cardSize).c_str()), 0);
  }
  for (auto const& f : c.startFaults) board.misbehave(f);
  std::string const stallFile = root + "/stall";
  std::vector<std::string> environment = c.environment;
  environment.push_back("SIMCAM_STALL_FILE=" + stallFile);
  start(Attach::Terminal, environment);
  ASSERT_FALSE(HasFatalFailure());
  size_t seen = waitShown(kMenu, 0);
  ASSERT_NE(seen, std::string::npos) << screen();
  size_t const framesBefore = board.receivedFrames().size();
  for (auto const& f : c.faults) board.misbehave(f);

  for (auto const& step : c.steps) {
    if (!step.stall.empty()) std::ofstream(stallFile) << step.stall << "\n";
    if (step.signal != 0) {
      ASSERT_EQ(::kill(pid, step.signal), 0);
    }
    if (step.unmountCard) {
      ASSERT_EQ(::umount2(sdCard.c_str(), MNT_DETACH), 0);
    }
    send(step.keys);
    if (!step.until.empty()) {
      size_t const next = waitShown(step.until, seen);
      ASSERT_NE(next, std::string::npos) << "after " << ::testing::PrintToString(step.keys) << " waiting for "
                                         << ::testing::PrintToString(step.until) << "; screen:\n"
                                         << screen();
      seen = next;
    }
    if (!step.file.empty()) {
      auto const end = Clock::now() + 20s;
      while (Clock::now() < end && (onCard(step.file).empty() || !fs::exists(onCard(step.file))))
        std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(fs::exists(onCard(step.file))) << step.file << " never written";
    }
    if (!step.logLine.empty()) {
      auto const end = Clock::now() + 20s;
      while (Clock::now() < end && readAll("/var/log/ondra-tvx.log").find(step.logLine) == std::string::npos)
        std::this_thread::sleep_for(50ms);
      ASSERT_NE(readAll("/var/log/ondra-tvx.log").find(step.logLine), std::string::npos)
          << step.logLine << " never logged";
    }
  }
  // Every session ends the program, by choice 4 or by the end of input.
  EXPECT_EQ(waitExit(), 0) << screen();
  std::string const log = readAll("/var/log/ondra-tvx.log");
  EXPECT_NE(log.find("RawQuelda execution finished!"), std::string::npos);

  std::string const text = screen();
  size_t from = 0;
  for (auto const& fragment : c.shown) {
    size_t const at = text.find(fragment, from);
    EXPECT_NE(at, std::string::npos) << "not shown (in order): " << ::testing::PrintToString(fragment)
                                     << "\nscreen:\n"
                                     << text;
    if (at != std::string::npos) from = at + fragment.size();
  }
  // The console carries the dialogue only: no log line, no library's complaint.
  std::vector<std::string> absent = c.notShown;
  for (char const* foreign : {"ERROR", "WARN", "INFO", "CRITICAL", "loguru"}) absent.emplace_back(foreign);
  for (auto const& fragment : absent)
    EXPECT_EQ(text.find(fragment), std::string::npos) << "shown: " << fragment << "\nscreen:\n" << text;

  EXPECT_EQ(foldersOnCard(), c.folders);
  for (auto const& file : c.files) {
    fs::path const path = onCard(file);
    EXPECT_TRUE(!path.empty() && fs::exists(path)) << file;
  }
  for (auto const& file : c.noFiles) {
    fs::path const path = onCard(file);
    EXPECT_TRUE(path.empty() || !fs::exists(path)) << file;
  }
  EXPECT_EQ(setRequests(framesBefore), c.sets);
  for (auto const& line : c.logged) EXPECT_NE(log.find(line), std::string::npos) << line;

  // Whatever is on the card is whole: a raw file holds its marks, header and image, an
  // image is not empty, and no temporary file is left.
  for (auto const& e : fs::recursive_directory_iterator(sdCard)) {
    if (!e.is_regular_file()) continue;
    EXPECT_NE(e.path().extension(), ".part") << e.path();
    if (e.path().extension() == ".raw") {
      EXPECT_EQ(fs::file_size(e.path()), 2u + 92u + 2u + 320u * 240u * 4u) << e.path();
    } else if (e.path().extension() == ".jpg") {
      EXPECT_GT(fs::file_size(e.path()), 0u) << e.path();
    }
  }

  if (c.wholeSnapshots > 0) {
    size_t whole = 0;
    for (auto const& e : fs::directory_iterator(sdCard)) {
      std::string const name = e.path().filename().string();
      if (name.size() > 4 && name.compare(name.size() - 4, 4, "_Reg") == 0 &&
          fs::exists(e.path() / "IR" / "0.raw") && fs::exists(e.path() / "VIS" / "0.jpg"))
        ++whole;
    }
    EXPECT_EQ(whole, c.wholeSnapshots);
  }

  if (!c.lostFramesOf.empty()) {
    std::regex const counts("Saved ([0-9]+) of ([0-9]+) IR frames, and ([0-9]+) of ([0-9]+) VIS frames\\.");
    std::smatch shownCounts, loggedCounts;
    ASSERT_TRUE(std::regex_search(text, shownCounts, counts)) << text;
    ASSERT_TRUE(std::regex_search(log, loggedCounts, counts)) << "the log gives no saved counts";
    EXPECT_EQ(shownCounts.str(0), loggedCounts.str(0));
    unsigned const irSaved = std::stoul(shownCounts[1]), irTaken = std::stoul(shownCounts[2]);
    unsigned const visSaved = std::stoul(shownCounts[3]), visTaken = std::stoul(shownCounts[4]);
    EXPECT_LT(irSaved, irTaken);
    EXPECT_LE(visSaved, visTaken);
    fs::path const folder = folderEnding(c.lostFramesOf);
    ASSERT_FALSE(folder.empty());
    auto const count = [](fs::path const& dir) {
      return static_cast<unsigned>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    };
    EXPECT_EQ(count(folder / "IR"), irSaved);
    EXPECT_EQ(count(folder / "VIS"), visSaved);
  }
}

std::string caseName(::testing::TestParamInfo<DialogueCase> const& info) {
  return info.param.name;
}

// --- every screen, with wrong answers and lines carrying more than the answer.

INSTANTIATE_TEST_SUITE_P(
    Screens, Dialogue,
    ::testing::Values(
        DialogueCase{"MenuInvalidChoicesThenVersionAndExit",
                     {{"7\n", "Invalid selection.\n\n"},
                      {"x\n", "Invalid selection.\n\n"},
                      {"\n6 and more words\n", "rawQuelda version = 0.6.1\n\n"},
                      {"4\n"}},
                     {kMenu +
                      "Invalid selection.\n\nPlease make your selection: Invalid selection.\n\n"
                      "Please make your selection: rawQuelda version = 0.6.1\n\n" +
                      kMenu}},
        DialogueCase{
            "SetupConfirmedAfterANonNumber",
            {{"3 with trailing text\n", "coefficient: \n"},
             {"1.5\n2\nabc def\nnan\n0.5\n1.25\n0.01\n", "Please confirm this change [y/n]: "},
             {"maybe\n", "Please confirm this change [y/n]: "},
             {"Yes please\n", kBackToMenu},
             {"4\n"}},
            {kSetupPrompts + "Please enter value for RH Slope coefficient: \nTAmb calibration coefficients:\n"
                             "Please enter value for TAmb offset coefficient: \n"
                             "Please enter value for TAmb offset coefficient: \n"
                             "Please enter value for TAmb offset coefficient: \n"
                             "Please enter value for TAmb linear gain coefficient: \n"
                             "Please enter value for TAmb squared gain coefficient: \n\n"
                             "The values entered are:\n - RH Zero offset    = 1.5\n"
                             " - RH Slope          = 2\n - TAmb offset       = 0.5\n"
                             " - TAmb linear gain  = 1.25\n - TAmb squared gain = 0.01\n"
                             "Please confirm this change [y/n]: Please confirm this change [y/n]: "
                             "Main Menu\n"},
            {"The board controller"},
            0,
            {},
            {},
            {board::param::kRhZeroOffset, board::param::kTAmbOffset},
            {"User updated RH and TAmb calibration coefficients."}},
        DialogueCase{
            "SetupRefused",
            {{"3\n1\n2\n3\n4\n5\n", "Please confirm this change [y/n]: "}, {"n\n", kBackToMenu}, {"4\n"}},
            {" - TAmb squared gain = 5\nPlease confirm this change [y/n]: Main Menu\n"},
            {},
            0,
            {},
            {},
            {},
            {"User decided to abort calibration coefficients update."}},
        // The board ignores the humidity coefficients and answers the temperature ones with
        // noise: both sets are sent, the operator is told of each, and the link's complaint
        // on the standard error stream lands in the log, not on the screen.
        DialogueCase{
            "SetupTheBoardDoesNotTake",
            {{"3\n1\n2\n3\n4\n5\n", "Please confirm this change [y/n]: "}, {"y\n", kBackToMenu}, {"4\n"}},
            {"Please confirm this change [y/n]: "
             "The board controller did not answer: RH calibration coefficients not set.\n"
             "The board controller did not accept the TAmb calibration coefficients (error 102).\n"
             "Main Menu\n"},
            {},
            0,
            {},
            {},
            {board::param::kRhZeroOffset, board::param::kTAmbOffset},
            {"Setting RH calibration coefficients failed (100).",
             "Setting TAmb calibration coefficients failed (102).", "no valid messaged in the read buffer"},
            {fault(board::Fault::Silence, board::param::kRhZeroOffset),
             fault(board::Fault::Garbage, board::param::kTAmbOffset)}},
        DialogueCase{"InformationShowsTheBoardAndTheRecords",
                     {{"2\n", kTypeQ}, {"q\n", kBackToMenu}, {"4\n"}},
                     {"Please make your selection: Information\n~~~~~~~~~~~\n"
                      "Current calibration coefficients are set to:\n - RH Zero offset    = 0\n"
                      " - RH Slope          = 1\n - TAmb offset       = 0\n - TAmb linear gain  = 1\n"
                      " - TAmb squared gain = 0\n\nCurrernt sensory data:\n - TAmb              = 21.5\n"
                      " - RH %              = 45\n - Pressure          = 1013.25\n - Internal temp 1   = 35\n"
                      " - Internal temp 2   = 36\n - Internal temp 3   = 37\n - Internal temp 4   = 38\n"
                      " - Wind speed        = 3.5\n - Wind direction    = 270\n\nCurrernt TComp data:\n"
                      " - Range             = ",
                      "\n - Value             = ",
                      "\n\nCurrernt SoM data:\n - CPU temp          = 45\n - Mem temp          = 47\n"
                      " - GPU temp          = 46\n\n" +
                          kTypeQ + "Main Menu\n"}},
        DialogueCase{"InformationWhenTheBoardDoesNotAnswer",
                     {{"2\n", kTypeQ}, {"q\n", kBackToMenu}, {"4\n"}},
                     {"Current calibration coefficients are set to:\n - RH Zero offset    = nan\n"
                      " - RH Slope          = nan\n - TAmb offset       = 0\n"},
                     {},
                     0,
                     {},
                     {},
                     {},
                     {},
                     {fault(board::Fault::Silence, board::param::kRhZeroOffset)}},
        DialogueCase{"SnapshotAfterAnInvalidAnswer",
                     {{"5\n", kSnapPrompt},
                      {"x\n", kSnapPrompt},
                      {"n\n", kSnapPrompt, "_Reg/VIS/0.jpg"},
                      {"Q\n", kBackToMenu},
                      {"4\n"}},
                     {"Please make your selection: Snapshot mode \n~~~~~~~~~~~~~\n"
                      "Snapshot mode enables you to acquire synchronized frames of raw IR and VIS.\n\n" +
                      kSnapPrompt + "Invalid selection.\n" + kSnapPrompt + kSnapPrompt + "Main Menu\n"},
                     {},
                     1,
                     {"_Reg/IR/0.raw", "_Reg/VIS/0.jpg"}},
        // Declined at the last question, then a second recording: the name asked again after
        // a "no", neither NUC nor visible frames.
        DialogueCase{"RecordingDeclinedThenOneWithoutNucOrVisible",
                     {{"1\nnever\ny\nn\nn\n", "Confirm and begin recording [y/n]? "},
                      {"n\n", kBackToMenu},
                      {"1\n", "Recording name: "},
                      {"first try\n", "Confirm recording name [y/n]? "},
                      {"n\n", "Recording name: "},
                      {"bay 4\nyes\nN\nno\n", "Confirm and begin recording [y/n]? "},
                      {"y\n", kTypeQ, "_bay_4/IR/00005.raw"},
                      {"q\n", kBackToMenu},
                      {"4\n"}},
                     {"Confirm and begin recording [y/n]? Main Menu\n",
                      "New recording\n~~~~~~~~~~~~~\nRecording name: Confirm recording name [y/n]? "
                      "Recording name: Confirm recording name [y/n]? "
                      "Perform NUC at the beginning of recording [y/n]? Save VIS frames [y/n]? \n"
                      "New recording setup:\n  Name:         bay 4\n  Perform NUC:  N\n  Store VIS:    N\n\n"
                      "Confirm and begin recording [y/n]? " +
                          kTypeQ + "Main Menu\n"},
                     {"Nothing was recorded", "VIS interval"},
                     1,
                     {"_bay_4/IR/00001.raw"},
                     {"_bay_4/VIS/00001.jpg", "_bay_4/IR/00001.nuc.raw"},
                     {},
                     {"Finished recording raw frames."}},
        // An empty name, NUC, and every second visible frame after two intervals out of range.
        DialogueCase{
            "RecordingWithNucAndEverySecondVisibleFrame",
            {{"1\n\ny\ny\ny\n0\n7\n2\n", "Confirm and begin recording [y/n]? "},
             {"y\n", kTypeQ, "_/IR/00018.nuc.raw"},
             {"", "", "_/IR/00022.raw"},
             {"q\n", kBackToMenu},
             {"4\n"}},
            {"Save VIS frames [y/n]? VIS frames interval [1..6]? VIS frames interval [1..6]? "
             "VIS frames interval [1..6]? \nNew recording setup:\n  Name:         \n  Perform NUC:  Y\n"
             "  Store VIS:    Y\n  VIS interval: 2\n\nConfirm and begin recording [y/n]? " +
             kTypeQ + "Main Menu\n"},
            {"Nothing was recorded"},
            1,
            {"_/IR/00001.nuc.raw", "_/IR/00022.raw", "_/VIS/00001.jpg"},
            {"_/IR/00001.raw"},
            {},
            {"IR processing sub-system exited NUC state!"}},
        // A card that takes no folder: neither a recording nor a snapshot starts, and the
        // operator is told of the recording.
        DialogueCase{
            "ReadOnlyCardRecordsNothing",
            {{"1\nlost\ny\nn\nn\ny\n", kBackToMenu}, {"4\n"}},
            {"Confirm and begin recording [y/n]? Recording not started: unable to prepare its folder.\n"
             "Main Menu\n"},
            {kTypeQ},
            0,
            {},
            {},
            {},
            {"Failed to prepare folder for recording."},
            {},
            {},
            true},
        // Cameras that deliver nothing: the NUC asked for never runs and no frame is recorded,
        // which the screen says instead of passing it off as a recording.
        DialogueCase{"SilentCamerasRecordNothing",
                     {{"1\nidle\ny\ny\nn\ny\n", kTypeQ}, {"q\n", kBackToMenu}, {"4\n"}},
                     {kTypeQ + "Nothing was recorded: no IR frame was saved.\nMain Menu\n"},
                     {},
                     1,
                     {"_idle/IR"},
                     {"_idle/IR/00001.nuc.raw"},
                     {},
                     {},
                     {},
                     {"SIMCAM_SOURCE=silent"}}),
    caseName);

// --- the peers let the operator down: an old board, a card that fills.

board::Misbehaviour silentOn(std::uint16_t param) {
  board::Misbehaviour m = fault(board::Fault::Silence, param);
  m.count = 0;
  return m;
}

INSTANTIATE_TEST_SUITE_P(
    Peers, Dialogue,
    ::testing::Values(
        // An older board does not answer the firmware request: the program starts all the same.
        DialogueCase{"BoardWithoutFirmwareVersion",
                     {{"6\n", "rawQuelda version = 0.6.1\n\n"}, {"4\n"}},
                     {"rawQuelda version = 0.6.1\n\n" + kMenu},
                     {},
                     0,
                     {},
                     {},
                     {},
                     {"pSoC firmware may be outdated!"},
                     {},
                     {},
                     false,
                     {silentOn(board::param::kFirmwareVersion)}},
        // Three raw files fit on the card: the rest are lost, and the operator is told how many
        // of each kind were saved.
        DialogueCase{"CardFillsDuringARecording",
                     {{"1\nfull\ny\nn\ny\n1\n", "Confirm and begin recording [y/n]? "},
                      {"y\n", kTypeQ, "", "Failed to save Raw IR frame at path"},
                      {"q\n", kBackToMenu},
                      {"4\n"}},
                     {kTypeQ + "Saved ", " VIS frames.\nMain Menu\n"},
                     {"Nothing was recorded"},
                     1,
                     {"_full/IR/00001.raw"},
                     {},
                     {},
                     {"Failed to save Raw IR frame at path"},
                     {},
                     {},
                     false,
                     {},
                     "1000k",
                     "_full"},
        // No room for the snapshot's raw frame: no part of it stays, and the operator is told.
        DialogueCase{"CardFullForASnapshot",
                     {{"5\n", kSnapPrompt}, {"n\n", kSnapPrompt}, {"q\n", kBackToMenu}, {"4\n"}},
                     {kSnapPrompt + "The snapshot could not be saved.\n" + kSnapPrompt + "Main Menu\n"},
                     {},
                     1,
                     {},
                     {"_Reg/IR/0.raw"},
                     {},
                     {"Failed to save Snapshot IR frame at path"},
                     {},
                     {},
                     false,
                     {},
                     "200k"}),
    caseName);

DialogueCase withSteps(char const* name, std::vector<Step> steps, std::vector<std::string> shown,
                       size_t folders, std::vector<std::string> files = {},
                       std::vector<std::string> logged = {}) {
  DialogueCase c{name, std::move(steps), std::move(shown)};
  c.folders = folders;
  c.files = std::move(files);
  c.logged = std::move(logged);
  return c;
}

// --- what stops a recording or a snapshot is told on the screen.

INSTANTIATE_TEST_SUITE_P(
    Stops, Dialogue,
    ::testing::Values(
        // The IR camera stops delivering: the sub-systems give up after 10 s, and the recording
        // screen says so and returns to the menu instead of waiting for "q".
        withSteps("CameraStallsDuringARecording",
                  {{"1\nstall\ny\nn\nn\ny\n", kTypeQ, "_stall/IR/00003.raw"},
                   {"", "The recording has stopped", "", "", "video0"},
                   {"", kBackToMenu},
                   {"4\n"}},
                  {kTypeQ + "The recording has stopped: the cameras or the sensors failed.\n", "Main Menu\n"},
                  1, {"_stall/IR/00003.raw"},
                  {"No IR frame acquired for a over 10 seconds. Something is wrong!"}),
        // No visible frame comes for the snapshot.
        withSteps("SnapshotWithAStalledCamera",
                  {{"5\n", kSnapPrompt, "", "", "video1"}, {"n\n", kBackToMenu}, {"4\n"}},
                  {kSnapPrompt + "The snapshot was not taken: no frame came in time.\nMain Menu\n"}, 1, {},
                  {"Failed to take snapshot in a timely fashion."}),
        // The card was taken out after the start: nothing goes into the bare mount folder.
        withSteps("CardUnmountedAfterTheStart",
                  {{"1\nlost\ny\nn\nn\ny\n", kBackToMenu, "", "", "", 0, true},
                   {"5\n", kSnapPrompt},
                   {"n\n", kBackToMenu},
                   {"4\n"}},
                  {"Confirm and begin recording [y/n]? Recording not started: the SD card is not mounted.\n"
                   "Main Menu\n",
                   kSnapPrompt + "Snapshot not taken: the SD card is not mounted.\nMain Menu\n"},
                  0),
        // The console's session drops during a recording: the hang-up is logged, the end of
        // input that follows stops the recording and ends the program.
        withSteps("HangUpDuringARecording",
                  {{"1\nhup\ny\nn\nn\ny\n", kTypeQ, "_hup/IR/00003.raw"}, {"\x04", "", "", "", "", SIGHUP}},
                  {kTypeQ}, 1, {"_hup/IR/00003.raw"},
                  {"Interrupt signal 1 received!", "Finished recording raw frames."})),
    caseName);

// Three snapshots typed at once fall into one or two wall-clock seconds: each gets a folder.
DialogueCase threeSnapshots() {
  DialogueCase c = withSteps("ThreeSnapshotsAtOnce",
                             {{"5\n", kSnapPrompt},
                              {"n\nn\nn\n", kSnapPrompt + kSnapPrompt + kSnapPrompt},
                              {"q\n", kBackToMenu},
                              {"4\n"}},
                             {kSnapPrompt + kSnapPrompt + kSnapPrompt + kSnapPrompt + "Main Menu\n"}, 3);
  c.notShown = {"could not be saved", "not taken"};
  c.wholeSnapshots = 3;
  return c;
}

INSTANTIATE_TEST_SUITE_P(Snapshots, Dialogue, ::testing::Values(threeSnapshots()), caseName);

// --- the end of input at each kind of question: the screen is left without acting and the
// program ends as with choice 4.

DialogueCase endOfInput(char const* name, std::vector<Step> steps, std::string shown, size_t folders = 0,
                        std::vector<std::string> files = {}, std::vector<std::string> logged = {}) {
  steps.push_back({"\x04"});
  return DialogueCase{name, steps, {shown + kMenu}, {"Nothing was recorded"}, folders, files, {}, {}, logged};
}

INSTANTIATE_TEST_SUITE_P(
    EndOfInput, Dialogue,
    ::testing::Values(endOfInput("AtTheMenu", {}, ""),
                      endOfInput("AtTheName", {{"1\n", "Recording name: "}}, "Recording name: "),
                      endOfInput("AtAYesNoQuestion", {{"1\nx\ny\n", "[y/n]? "}},
                                 "Perform NUC at the beginning of recording [y/n]? "),
                      endOfInput("AtTheInterval", {{"1\nx\ny\nn\ny\n", "VIS frames interval [1..6]? "}},
                                 "VIS frames interval [1..6]? "),
                      endOfInput("WhileRecording", {{"1\nrun\ny\nn\nn\ny\n", kTypeQ, "_run/IR/00003.raw"}},
                                 kTypeQ, 1, {"_run/IR/00003.raw"}, {"Finished recording raw frames."}),
                      endOfInput("AtACoefficient", {{"3\n1\n", "Slope coefficient: \n"}},
                                 "Slope coefficient: \n", 0, {},
                                 {"User decided to abort calibration coefficients update."}),
                      endOfInput("AtTheSetupConfirmation", {{"3\n1\n2\n3\n4\n5\n", "[y/n]: "}},
                                 "Please confirm this change [y/n]: "),
                      endOfInput("AtInformation", {{"2\n", kTypeQ}}, kTypeQ),
                      endOfInput("InSnapshotMode", {{"5\n", kSnapPrompt}}, kSnapPrompt)),
    caseName);

}  // namespace
