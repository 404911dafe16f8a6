// The four live views pulled at once by real RTSP clients: sizes and rate, the IR overlays
// where the maps hold something and nowhere else, the status text's colour, the Web UI's
// switches of the awareness layers, and the maps the views keep while their writers write.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>

#include "vis_rig.hpp"

namespace vistest {
namespace {

using spouttest::Picture;
using spouttest::RtspClient;

// A synthetic plume in the safety map (high threat, class 2): a disc around map (120, 80).
constexpr float kPlumeX = 120.0f, kPlumeY = 80.0f, kPlumeRadius = 20.0f;

// Map position of a result-frame pixel: the whole 960 x 540 visible frame fills the width
// of the 800 x 600 result (rows 75 to 524), the map covers the visible frame.
bool mapOf(int x, int y, float& mx, float& my) {
  if (y < 75 || y >= 525) return false;
  mx = static_cast<float>(x) * 960.0f / 800.0f / 4.0f;
  my = static_cast<float>(y - 75) * 960.0f / 800.0f * 160.0f / 540.0f;
  return true;
}

// The colour where the plume is (well inside it) and nowhere well outside it; with
// `expected` false, the colour nowhere in the displayed area.
void expectPlume(Picture const& p, bool expected, const char* view, bool (*colour)(Yuv) = isRed) {
  int insideColour = 0, inside = 0, outsideColour = 0;
  for (int y = 79; y < 525; y += 12) {
    for (int x = 4; x < 800; x += 12) {
      float mx, my;
      if (!mapOf(x, y, mx, my)) continue;
      const float d = std::hypot(mx - kPlumeX, my - kPlumeY);
      const bool coloured = colour(yuvAt(p, x, y));
      if (d < kPlumeRadius - 5) {
        ++inside;
        insideColour += coloured;
      } else if (d > kPlumeRadius + 5) {
        outsideColour += coloured;
      }
    }
  }
  EXPECT_EQ(outsideColour, 0) << view;
  EXPECT_EQ(insideColour, expected ? inside : 0) << view;
}

// The plume's disc in a map, with `value` inside.
void fillPlume(VisRig& rig, std::shared_ptr<unsigned int> const& map, unsigned value) {
  rig.fillMap<unsigned int>(map, [value](unsigned x, unsigned y) {
    return std::hypot(static_cast<float>(x) - kPlumeX, static_cast<float>(y) - kPlumeY) <= kPlumeRadius
               ? value
               : 0u;
  });
}

// The status text's box at (20, 20) in the black band above the picture.
int statusPixels(Picture const& p, bool (*cls)(Yuv)) {
  return countIn(p, 20, 20, 320, 46, cls);
}

std::map<std::string, std::string> ffprobe(int port) {
  const std::string command =
      "timeout 30 ffprobe -v error -rtsp_transport tcp -select_streams v:0 "
      "-show_entries stream=codec_name,width,height,r_frame_rate -of default=noprint_wrappers=1 " +
      spouttest::urlOf(port);
  std::map<std::string, std::string> fields;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return fields;
  char line[256];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const auto eq = text.find('=');
    if (eq != std::string::npos) fields[text.substr(0, eq)] = text.substr(eq + 1);
  }
  ::pclose(pipe);
  return fields;
}

TEST(VisStreams, FourViewsPulledAtOnceShowTheOverlaysAndTheStatus) {
  VIS_REQUIRE_NAMESPACE();
  VisRig rig;
  fillPlume(rig, rig.host.safetyMap, 2);
  rig.host.statusText.set("System OK");
  rig.host.flowRate = 12.5f;
  ASSERT_TRUE(rig.toActive());

  struct View {
    const char* name;
    int port, width, height;
    bool plume;
  };
  const View views[] = {{"awareness", VISSubsystem::kAwarenessPort, 800, 600, true},
                        {"raw", VISSubsystem::kRawPort, 960, 540, false},
                        {"safety", VISSubsystem::kSafetyPort, 800, 600, true},
                        {"emissions", VISSubsystem::kEmissionsPort, 800, 600, false}};
  std::vector<std::unique_ptr<RtspClient>> clients;
  for (View const& v : views) clients.push_back(std::make_unique<RtspClient>(v.port));
  for (auto& c : clients) ASSERT_TRUE(c->waitPictures(10, 20000ms));

  for (std::size_t i = 0; i < clients.size(); ++i) {
    const View& v = views[i];
    const Picture p = clients[i]->lastPicture();
    EXPECT_EQ(p.width, v.width) << v.name;
    EXPECT_EQ(p.height, v.height) << v.name;
    EXPECT_EQ(p.fpsN, 15) << v.name;
    EXPECT_EQ(p.fpsD, 1) << v.name;
    if (v.width == 800) expectPlume(p, v.plume, v.name);
  }
  EXPECT_TRUE(std::isfinite(rig.vis->getFrameRate()));

  // Green status text on the awareness and safety views while no status bit is set.
  for (std::size_t i : {0u, 2u}) {
    const Picture p = clients[i]->lastPicture();
    EXPECT_GT(statusPixels(p, isGreen), 50) << views[i].name;
    EXPECT_EQ(statusPixels(p, isRed), 0) << views[i].name;
  }
  rig.host.statusFlags.fetch_or(Quelda::kStatusModuleTempHigh);
  for (std::size_t i : {0u, 2u}) {
    ASSERT_TRUE(eventually([&] { return statusPixels(nextPicture(*clients[i], 1), isRed) > 50; }))
        << views[i].name;
    EXPECT_EQ(statusPixels(clients[i]->lastPicture(), isGreen), 0) << views[i].name;
  }

  // A client of another make reads the raw view while the others go on.
  const auto fields = ffprobe(VISSubsystem::kRawPort);
  EXPECT_EQ(fields.count("codec_name") ? fields.at("codec_name") : "", "h264");
  EXPECT_EQ(fields.count("width") ? fields.at("width") : "", "960");
  EXPECT_EQ(fields.count("height") ? fields.at("height") : "", "540");
  for (auto& c : clients) EXPECT_FALSE(c->ended());
}

// The marks keep the grey's green: magenta over bright grey is pale, blue over it too.
bool isMagenta(Yuv c) {
  return c.u > 140 && c.v > 140;
}
bool isBlue(Yuv c) {
  return c.u > 140 && c.v >= 0 && c.v < 135;
}

// A Web-UI switch of the awareness view: the layer of `map` appears or goes; showing
// emissions also adds the flow text below the status text.
struct LayerSwitch {
  const char* name;
  std::shared_ptr<unsigned int> QueldaSM::*map;
  unsigned value;
  bool (*colour)(Yuv);
  bool (VISSubsystem::*set)(bool);
  bool shownBefore;
  bool flowTextAfter;
};

class AwarenessLayers : public ::testing::TestWithParam<LayerSwitch> {};

TEST_P(AwarenessLayers, FollowTheWebUISwitches) {
  VIS_REQUIRE_NAMESPACE();
  const LayerSwitch& c = GetParam();
  VisRig rig;
  fillPlume(rig, rig.host.*c.map, c.value);
  ASSERT_TRUE(rig.toActive());
  RtspClient client(VISSubsystem::kAwarenessPort);
  expectPlume(nextPicture(client), c.shownBefore, "before", c.colour);
  auto whiteText = [](Yuv y) { return y.y > 200 && isGrey(y); };
  EXPECT_EQ(countIn(client.lastPicture(), 20, 50, 320, 74, whiteText), 0);

  ASSERT_TRUE((*rig.vis.*c.set)(true));
  ASSERT_TRUE(eventually([&] {
    const Picture p = nextPicture(client, 1);
    const bool coloured = c.colour(yuvAt(p, 400, 300));  // the plume's centre
    return coloured != c.shownBefore;
  }));
  expectPlume(client.lastPicture(), !c.shownBefore, "after", c.colour);
  EXPECT_EQ(countIn(client.lastPicture(), 20, 50, 320, 74, whiteText) > 50, c.flowTextAfter);
}

INSTANTIATE_TEST_SUITE_P(Switches, AwarenessLayers,
                         ::testing::Values(LayerSwitch{"HotSpots", &QueldaSM::hotSpotsMap, 1, isMagenta,
                                                       &VISSubsystem::setHSOverlayEnable, false, false},
                                           LayerSwitch{"BlueMask", &QueldaSM::badPixelsOverlay, 1, isBlue,
                                                       &VISSubsystem::setBMEnable, false, false},
                                           LayerSwitch{"ShowEmissions", &QueldaSM::safetyMap, 2, isRed,
                                                       &VISSubsystem::setShowEmissionsEnable, true, true}),
                         [](auto const& param) { return std::string(param.param.name); });

// A map the views draw, rewritten by its writer under the writer's hold: the views keep the
// map they copied last until the writer lets go, then show the new one.
struct HeldMap {
  const char* name;
  std::shared_ptr<unsigned int> QueldaSM::*map;
  Quelda::MapGuard Quelda::ViewMapGuards::*guard;
  unsigned value;
  bool (*colour)(Yuv);
  int port;  // a view that always draws the map
};

void PrintTo(HeldMap const& c, std::ostream* out) {
  *out << c.name;
}

class MapUnderItsWriter : public ::testing::TestWithParam<HeldMap> {};

TEST_P(MapUnderItsWriter, ViewsKeepTheLastCopyUntilTheWriterLetsGo) {
  VIS_REQUIRE_NAMESPACE();
  const HeldMap& c = GetParam();
  VisRig rig;
  fillPlume(rig, rig.host.*c.map, c.value);
  ASSERT_TRUE(rig.toActive());
  RtspClient client(c.port);
  expectPlume(nextPicture(client), true, "before", c.colour);
  {
    Quelda::MapGuard& guard = (*rig.host.viewMapGuards).*(c.guard);
    Quelda::MapGuard::Hold writing;
    ASSERT_TRUE(eventually([&] { return static_cast<bool>(writing = guard.write()); }));
    fillPlume(rig, rig.host.*c.map, 0);  // the writer's next map, half written
    expectPlume(nextPicture(client, 10), true, "while written", c.colour);
  }
  ASSERT_TRUE(eventually([&] { return !c.colour(yuvAt(nextPicture(client, 1), 400, 300)); }));
  expectPlume(client.lastPicture(), false, "after", c.colour);
}

INSTANTIATE_TEST_SUITE_P(
    Writers, MapUnderItsWriter,
    ::testing::Values(HeldMap{"SafetyMap", &QueldaSM::safetyMap, &Quelda::ViewMapGuards::safetyMap, 2, isRed,
                              VISSubsystem::kSafetyPort},
                      HeldMap{"HotSpotsMap", &QueldaSM::hotSpotsMap, &Quelda::ViewMapGuards::frameMaps, 1,
                              isMagenta, VISSubsystem::kSafetyPort},
                      HeldMap{"BadPixelsOverlay", &QueldaSM::badPixelsOverlay,
                              &Quelda::ViewMapGuards::badPixelsOverlay, 1, isBlue,
                              VISSubsystem::kEmissionsPort}),
    [](auto const& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace vistest
