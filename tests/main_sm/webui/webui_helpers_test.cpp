// The main machine's helpers behind the alarm delay, the 4-20 mA override and the snapshot;
// the snapshot through the server, with simulated frame loops.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "quelda/main_sm/webui/WebUIHelpers.hpp"
#include "webui_fixture.hpp"

namespace webui_tests {
namespace {

using namespace Quelda::SM::WebUI;
using Quelda::SM::AlarmDelayHelper;
using Quelda::SM::SnapshotHelper;
using Quelda::SM::WSOverrideHelper;
using namespace std::chrono_literals;

// The configuration path names no real file, so the outcome does not depend on the machine. The
// delay is read back from the same config object that the helper was given.
TEST(AlarmDelayHelperTest, WritesTheConfiguredDelay) {
  LogCapture quiet;
  Quelda::Config config("/nonexistent/quelda.conf");
  AlarmDelayHelper helper(config);
  EXPECT_TRUE(helper.setDelay(10));
  EXPECT_EQ(config.alarmDelay.load(), 10u);
}

TEST(WSOverrideHelperTest, StoresTheValueThenFiresTheEventWhileItExists) {
  QueldaSM host;
  auto event = std::make_shared<TARN::Event>();
  host.watch("wsOverrideEvent", event);
  Quelda::SharedValue<float> value{0.0f};
  WSOverrideHelper helper(event, value);

  EXPECT_TRUE(helper.triggerWSOverride(12.0f));
  // The same value again must still fire the event: two calls give a count of two, although 12.0
  // was already stored.
  EXPECT_TRUE(helper.triggerWSOverride(12.0f));
  EXPECT_EQ(host.journal().count("wsOverrideEvent"), 2u);
  EXPECT_EQ(value.load(), 12.0f);

  // Dropping this reference must be enough to end the event, so the helper may not own it. The
  // next trigger then has nothing to fire and reports false.
  event.reset();
  EXPECT_FALSE(helper.triggerWSOverride(16.0f));
}

// --- snapshots -------------------------------------------------------------------------------

// The two frame loops' parts of a snapshot: the IR loop writes its raw frame and moves the
// request from 1 to 2, the visible loop writes its image and moves it from 2 to 0.
enum class Loops { Both, IROnly, VisibleWritesNothing };

// One thread plays both loops and looks at the request every 5 ms. It holds the request by
// reference, so the atomic must outlive this object.
class FrameLoops {
public:
  FrameLoops(std::atomic<unsigned>& request, Loops loops) : _request(request), _loops(loops) {
    // Started in the constructor body, when `_stop` is already initialised, because run() reads it
    // at once.
    _thread = std::thread([this] { run(); });
  }
  // The flag comes first, or join() would wait for ever. The join is needed because destroying a
  // joinable std::thread terminates the program.
  ~FrameLoops() {
    _stop = true;
    _thread.join();
  }

private:
  void run() {
    std::string const dir = SnapshotHelper::kSnapshotDir;
    while (!_stop) {
      unsigned expected = 1;
      if (_request.load() == 1) {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the request moves on.
        std::ofstream(dir + "ir.raw") << "raw";
        // Moves on only if the request is still 1. If it was withdrawn to 0 while the file was
        // being written, it stays 0 and is not revived as 2.
        _request.compare_exchange_strong(expected, 2);
      } else if (_request.load() == 2 && _loops != Loops::IROnly) {
        // With VisibleWritesNothing the request still goes to 0 but no vis.jpg appears, so a
        // finished request alone does not prove that both images exist.
        if (_loops == Loops::Both) std::ofstream(dir + "vis.jpg") << "jpg";
        // `expected` holds 1 from the top of the loop, and the exchange from 2 to 0 would fail
        // with it.
        expected = 2;
        _request.compare_exchange_strong(expected, 0);
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  std::atomic<unsigned>& _request;
  Loops const _loops;
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

struct SnapCase {
  char const* name;
  Loops loops;
  bool cardIsAFile;  // the snapshot folder cannot be made
  std::uint8_t status;
  char const* log;
};

// gtest picks this up to print the parameter by name in its messages.
void PrintTo(SnapCase const& c, std::ostream* os) {
  *os << c.name;
}

class Snapshots : public ServerFixture, public ::testing::WithParamInterface<SnapCase> {};

TEST_P(Snapshots, ThroughTheServer) {
  SnapCase const& c = GetParam();
  if (c.cardIsAFile) {
    // A regular file at this path makes creating any folder below it fail.
    std::ofstream("/media/sdcard") << "not a folder";
  } else {
    ASSERT_EQ(::mkdir("/media/sdcard", 0775), 0);
    ASSERT_EQ(::mkdir("/media/sdcard/snapshot", 0775), 0);
    std::ofstream("/media/sdcard/snapshot/old.jpg") << "an earlier snapshot";
  }
  // Set before start(), which passes this helper instead of the fake services when it is not null.
  snapshot = std::make_shared<SnapshotHelper>(host.snapshotRequest);
  // As a local it is joined at the end of the test body, before TearDown() stops the server.
  FrameLoops loops(host.snapshotRequest, c.loops);
  start();
  // The 10 s limit is longer than the 3 s after which a request is withdrawn, so the failure reply
  // is still received.
  EXPECT_EQ(hex(ask(path, Request(WEBUI_SET, WUI_SNAPSHOT), true, 10s).reply),
            hex(Bytes{WEBUI_SET_REPLY, WUI_SNAPSHOT, c.status}));
  EXPECT_EQ(host.snapshotRequest.load(), 0u) << "no request is left behind";
  if (*c.log) {
    EXPECT_TRUE(log.contains(c.log)) << c.log;
  }
  // Checked for success only, because FolderCannotBeMade never has an old.jpg to begin with.
  if (c.status == WEBUI_OK) {
    struct stat st {};
    EXPECT_NE(::stat("/media/sdcard/snapshot/old.jpg", &st), 0) << "the folder is emptied first";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Snapshot, Snapshots,
    ::testing::Values(SnapCase{"BothImagesWritten", Loops::Both, false, WEBUI_OK,
                               "Snapshot successfully taken!"},
                      // The visible image never comes: the request is withdrawn after 3 s.
                      SnapCase{"VisibleImageNeverComes", Loops::IROnly, false, WEBUI_FAILED,
                               "Failed to take snapshot in a timely fashion."},
                      SnapCase{"OnlyOneFileWritten", Loops::VisibleWritesNothing, false, WEBUI_FAILED,
                               "Failed to take snapshot in a timely fashion."},
                      SnapCase{"FolderCannotBeMade", Loops::Both, true, WEBUI_FAILED,
                               "Failed to ensure snapshot directory is ready for a new snapshot."}),
    [](::testing::TestParamInfo<SnapCase> const& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace webui_tests

// The environment has to be registered before RUN_ALL_TESTS(), which sets it up ahead of the first
// test. gtest takes ownership of it and deletes it.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new webui_tests::PrivateTmp);
  return RUN_ALL_TESTS();
}
