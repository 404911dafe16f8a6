// Recording faults on the running camera (the unchanged quelda on the simulated devices in the
// camera sandbox): an RTSP client storm, a storage card that fills up or turns read-only, and
// the event recorder's stream cut off, each while a gas threat is being recorded. The camera
// keeps detecting and sends its threat code, nothing hangs, and no file is left broken under
// a final name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quelda/test/CameraRun.hpp"

namespace fs = std::filesystem;
using Quelda::test::CameraRun;
using Quelda::test::inOrder;
using Quelda::test::slurp;

namespace {

constexpr const char* kRecorderError = "Event recorder encountered an internal error.";
// The first safety file of the plume's threat has begun.
constexpr const char* kFileBegun = "Saving to file: .*Event_";
// A long threat, recorded as files of 10 s with pauses of 2 s: a fault in the first file is
// followed by files that show whether recording came back.
constexpr const char* kConfigExtra =
    "MinEmissionMapInterval = 40\nAlarmDelay = 2\nMaxEventLength = 10\nPauseRecordingLength = 2\n";
constexpr const char* kScene = "seed=7 plume=120,80,30,10 plume-time=400,600,80";

struct RecordingFault {
  const char* name;
  std::string cardSize;  // empty: the sandbox's
  // --at actions of the sandbox; "%OUT%" stands for the run's output folder.
  std::vector<std::pair<std::string, std::string>> at;
  std::vector<std::string> logInOrder;   // between the first file and the end of the event
  bool recorderFails;                    // the recorder logs its error
  unsigned wholeEventVideos;             // at least this many whole Event_*.mp4 files
  bool unfinishedAllowed;                // a file cut short may be left as "<name>.mp4.part"
  std::vector<std::string> actionLines;  // lines the actions printed
};

// An RTSP client storm on the camera's four streams, run inside the sandbox's network
// namespace: for SECONDS, on every port at once, bare connections reset at once, requests cut
// off half-way, and RTSP clients (UDP and interleaved TCP) killed while they play.
// Arguments: SECONDS PORT...
constexpr const char* kStormScript = R"storm(set -u
seconds=$1
shift
ports=("$@")

# Connects and resets at once (SO_LINGER 0), or sends half a request and closes.
resets() {
  /usr/bin/python3 - "$1" <<'EOF'
import socket, struct, sys, time
port = int(sys.argv[1])
for i in range(20):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=1)
        if i % 2:
            s.sendall(b"DESCRIBE rtsp://127.0.0.1:%d/video RTSP/1.0\r\nCSeq: 1\r\nAcc" % port)
            time.sleep(0.01)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    except OSError:
        pass
EOF
}

# A client that plays for a moment and is then killed: its session and transport vanish.
killed_client() {
  local port=$1 protocol=$2
  gst-launch-1.0 -q rtspsrc location="rtsp://127.0.0.1:$port/video" protocols="$protocol" ! fakesink \
    > /dev/null 2>&1 &
  local pid=$!
  sleep "0.$((RANDOM % 9 + 1))"
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

end=$((SECONDS + seconds))
round=0
while [ "$SECONDS" -lt "$end" ]; do
  round=$((round + 1))
  for port in "${ports[@]}"; do
    resets "$port" &
    killed_client "$port" $([ $((round % 2)) = 0 ] && echo tcp || echo udp) &
  done
  wait
done
echo "storm: $round rounds on ports ${ports[*]}"
)storm";

// Starts the storm in the background: the sandbox waits for its actions.
std::string storm() {
  return "sh setsid bash %OUT%.storm.sh 20 8554 11554 9554 10554 > %OUT%/storm.log 2>&1 &";
}

// After the storm, every stream still serves a client. A client whose first connection fails
// just after the storm tries once more; the failed try stays in the actions' log.
std::string serving() {
  return "sh for p in 8554 11554 9554 10554; do ( for try in 1 2; do timeout 20 gst-launch-1.0 -q rtspsrc "
         "location=rtsp://127.0.0.1:$p/video protocols=tcp ! rtph264depay ! h264parse ! fakesink "
         "num-buffers=20 "
         "> /dev/null 2>&1 && { echo \"port $p serves\"; break; }; echo \"port $p: client $try failed\"; "
         "done ) & done; wait";
}

std::vector<RecordingFault> faults() {
  return {
      // Clients come and go on every stream; the recorder's own client is not disturbed.
      {"RtspClientStorm",
       "",
       {{std::string("0@") + kFileBegun, storm()}, {std::string("21@") + kFileBegun, serving()}},
       {"Threat level: HIGH", "Safety event completed."},
       false,
       2,
       false,
       {"port 8554 serves", "port 11554 serves", "port 9554 serves", "port 10554 serves"}},
      // The card fills up 3 s into the first file and has room again 6 s later: the file cut
      // short keeps its ".part" name, the recorder comes back and the next file is whole.
      {"StorageFull",
       "64m",
       {{std::string("3@") + kFileBegun, "sh dd if=/dev/zero of=/media/sdcard/filler bs=1M 2>&1 | head -1"},
        {std::string("9@") + kFileBegun, "sh rm -f /media/sdcard/filler && echo room again"}},
       {kRecorderError, "was cut short and is left unfinished.", "the stream is back.",
        "Safety event completed."},
       true,
       1,
       true,
       {"No space left on device", "room again"}},
      // The card turns read-only 3 s into the first file (a read-only mount over it: the file
      // open for writing goes on, every new file is refused). Later files cannot be written.
      {"StorageReadOnly",
       "",
       {{std::string("3@") + kFileBegun,
         "sh mount --bind /media/sdcard /media/sdcard && mount -o remount,bind,ro /media/sdcard && echo "
         "read-only"}},
       {"could not be given its name.", kRecorderError, "could not be written.", "Safety event completed."},
       true,
       0,
       true,
       {"read-only"}},
      // The connections of both event recorders to their streams are cut 3 s into the first
      // file: that file is finished as it stands, the recorders pull their streams again and
      // the next file is whole.
      {"RecorderStreamGone",
       "",
       {{std::string("3@") + kFileBegun,
         "sh ss -K '( sport = :9554 or dport = :9554 or sport = :10554 or dport = :10554 )' && echo cut"}},
       {kRecorderError, "the stream is back.", "Safety event completed."},
       true,
       2,
       false,
       {"cut"}},
  };
}

std::string replaced(std::string text, const std::string& what, const std::string& with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// Every line of every flow log after its header is whole: five fields, or the ellipsis line.
::testing::AssertionResult wholeFlowLogs(const fs::path& emissions) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(emissions, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("flow_estimation_", 0) != 0) continue;
    std::istringstream lines(slurp(e.path()));
    std::string line;
    for (int n = 1; std::getline(lines, line); ++n) {
      if (n <= 3) continue;
      if (std::count(line.begin(), line.end(), ',') != 4)
        return ::testing::AssertionFailure() << name << " line " << n << ": \"" << line << "\"";
    }
  }
  return ::testing::AssertionSuccess();
}

class RecordingFaultTest : public ::testing::TestWithParam<RecordingFault> {};

TEST_P(RecordingFaultTest, CameraKeepsDetectingAndLeavesNoBrokenFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "the camera sandbox needs root (private namespaces)";
  const RecordingFault& fault = GetParam();
  Quelda::test::CameraOptions o;
  o.out = fs::path(SCRATCH_DIR) / (std::string("recording-") + fault.name + "-" + std::to_string(::getpid()));
  o.duration = 240;
  o.scene = kScene;
  o.configExtra = kConfigExtra;
  o.cardSize = fault.cardSize;
  for (const auto& [when, action] : fault.at)
    o.at.emplace_back(when, replaced(action, "%OUT%", o.out.string()));
  // The last file is finished a moment after the event; then the ordered stop.
  o.at.emplace_back("4@Safety event completed", "signal TERM");
  std::ofstream(o.out.string() + ".storm.sh") << kStormScript;
  const CameraRun run = Quelda::test::runCamera(o);
  ASSERT_EQ(run.scriptStatus, 0) << slurp(run.out / "sandbox.out");

  // State and log: the event is detected and completed as without the fault.
  std::vector<std::string> expected{"Quelda has entered routine operational state!", "Gas was detected.",
                                    "Saving to file: "};
  expected.insert(expected.end(), fault.logInOrder.begin(), fault.logInOrder.end());
  EXPECT_TRUE(inOrder(run.log, expected));
  EXPECT_EQ(run.log.find("Quelda encountered a critical error!"), std::string::npos);
  // (Streams stopped at the end make the recorders fail too.)
  const std::string beforeStop = run.log.substr(0, run.log.find("Interrupt signal 15 received!"));
  EXPECT_EQ(beforeStop.find(kRecorderError) != std::string::npos, fault.recorderFails);
  for (const auto& line : fault.actionLines) EXPECT_NE(run.actions.find(line), std::string::npos) << line;

  // The threat code reaches the 4-20 mA line, and the line returns to normal.
  const std::vector<int> codes = run.codes();
  ASSERT_FALSE(codes.empty()) << run.board;
  EXPECT_NE(std::find(codes.begin(), codes.end(), 3), codes.end()) << run.board;
  EXPECT_EQ(codes.back(), 1) << run.board;

  // Nothing hung: the signal ended the program in order.
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(inOrder(run.log, {"Interrupt signal 15 received!",
                                "State machine resources released successfully!", "Exiting"}));

  // Files: every event file whole; a file cut short only ever under its ".part" name.
  const fs::path card = run.out / "sdcard";
  EXPECT_TRUE(Quelda::test::wholeEventFiles(card));
  EXPECT_TRUE(wholeFlowLogs(card / "emissions"));
  unsigned videos = 0;
  for (const char* folder : {"events", "emissions"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(card / folder, ec)) {
      const std::string name = e.path().filename().string();
      if (e.path().extension() == ".part") {
        EXPECT_TRUE(fault.unfinishedAllowed) << name;
        EXPECT_NE(name.find(".mp4.part"), std::string::npos) << name;
      } else if (e.path().extension() == ".mp4" && name.rfind("Event_", 0) == 0) {
        ++videos;
      }
    }
  }
  EXPECT_GE(videos, fault.wholeEventVideos);
}

INSTANTIATE_TEST_SUITE_P(Faults, RecordingFaultTest, ::testing::ValuesIn(faults()),
                         [](const ::testing::TestParamInfo<RecordingFault>& param) {
                           return param.param.name;
                         });

}  // namespace
