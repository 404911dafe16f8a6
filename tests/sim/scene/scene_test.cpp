// Tests of the synthetic scene: determinism, where plume, object and bad pixels land in the
// raw frame, noise, calibration files, recordings, settings, the camera source and the program.
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "quelda/recording/RawFile.hpp"
#include "scene_test_support.hpp"
#include "simcam/frame_source.hpp"
#include "simscene/calibration.hpp"
#include "simscene/options.hpp"
#include "simscene/scene.hpp"
#include "simscene/sequence.hpp"

namespace {

using namespace SimScene;
using scene_tests::TempFolder;

auto const caseName = [](auto const& info) { return std::string(info.param.name); };

// A scene without texture or noise: every pixel reads exactly what the scene puts there.
SceneConfig flatScene() {
  // With both amplitudes at zero the expected words can be compared exactly. The background keeps
  // its default, which the tests below take as 40 degrees.
  SceneConfig c;
  c.textureAmplitude = 0;
  c.noise = 0;
  return c;
}

// Raw frames are stored row by row, kIRWidth words to a row.
std::uint32_t at(std::vector<std::uint32_t> const& frame, RawPixel p) {
  return frame[p.y * kIRWidth + p.x];
}

// Rounds to the nearest whole level, so expectations match the rendered words only if the scene
// rounds the same way.
std::uint32_t word(float celsius) {
  return static_cast<std::uint32_t>(std::lround(celsiusToDL(celsius)));
}

std::vector<std::uint8_t> readFile(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copying with memcpy avoids reading the byte buffer through a pointer of another type. Bytes left
// over after the last whole T are dropped.
template <class T>
std::vector<T> valuesOf(std::vector<std::uint8_t> const& bytes) {
  std::vector<T> v(bytes.size() / sizeof(T));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
  return v;
}

TEST(Scene, SameSeedGivesSameFramesAndAnotherSeedOthers) {
  SceneConfig c;
  c.badPixels = 10;
  c.plume.enabled = true;
  c.object.enabled = true;
  const Scene a(c), b(c);
  c.seed = 2;
  const Scene other(c);
  // Frame 7 is rendered without the frames before it, so equality between a and b also covers a
  // jump into the sequence.
  for (std::uint64_t frame : {0u, 7u}) {
    EXPECT_EQ(a.renderIR(frame), b.renderIR(frame));
    EXPECT_EQ(a.renderShutter(frame), b.renderShutter(frame));
    EXPECT_EQ(a.renderVisible(frame), b.renderVisible(frame));
    EXPECT_NE(a.renderIR(frame), other.renderIR(frame));
    EXPECT_NE(a.renderVisible(frame), other.renderVisible(frame));
  }
  EXPECT_EQ(a.badPixels(), b.badPixels());
  EXPECT_NE(a.badPixels(), other.badPixels());
  EXPECT_NE(a.renderIR(1), a.renderIR(2));  // the noise is new in every frame
}

struct PlumeCase {
  const char* name;
  float shiftX, shiftY;
};

class PlumePlacement : public ::testing::TestWithParam<PlumeCase> {};

// The plume cools only the in-band half, at the band pixel that registration maps onto its
// out-band map position.
TEST_P(PlumePlacement, CoolsTheInBandPixelThatRegistersOntoItsMapPosition) {
  // The plume fields used here are enabled, centre x and y, radius, depth and flicker. Flicker 0
  // keeps the depth at exactly 2 degrees, so the centre reads 40 - 2 = 38.
  SceneConfig c = flatScene();
  c.registrationShiftX = GetParam().shiftX;
  c.registrationShiftY = GetParam().shiftY;
  c.plume = {true, 100.0f, 60.0f, 5.0f, 2.0f, 0.0f};
  const Scene scene(c);
  const auto frame = scene.renderIR(3);
  // The plume stays at map position (100, 60) while its in-band pixel moves with the shift: for
  // "Shifted" it is (103, 58). The out-band pixel is looked up without the shift.
  const auto bandX = static_cast<std::uint32_t>(100 + GetParam().shiftX);
  const auto bandY = static_cast<std::uint32_t>(60 + GetParam().shiftY);
  EXPECT_EQ(at(frame, inBandRawPixel(bandX, bandY)), word(38.0f));
  EXPECT_EQ(at(frame, outBandRawPixel(100, 60)), word(40.0f));
  // Cooling falls off with distance and ends at the radius.
  EXPECT_GT(at(frame, inBandRawPixel(bandX + 3, bandY)), word(38.0f));
  // The fall-off is quadratic: 3 pixels out of a radius of 5 leave 1 - 9/25 = 0.64 of the depth,
  // about 1.28 degrees, which lies between the two bounds.
  EXPECT_LT(at(frame, inBandRawPixel(bandX + 3, bandY)), word(40.0f));
  EXPECT_EQ(at(frame, inBandRawPixel(bandX + 5, bandY)), word(40.0f));
  // The count runs over the whole raw frame, so cooling that leaked into the out-band half would
  // raise it. Of the 81 integer points within distance 5, the 12 lying exactly on the circle get
  // no cooling, which leaves 69.
  std::size_t cooled = 0;
  for (std::uint32_t w : frame) cooled += w < word(40.0f);
  EXPECT_EQ(cooled, 69u);  // the integer points strictly inside a circle of radius 5
}

INSTANTIATE_TEST_SUITE_P(Registration, PlumePlacement,
                         ::testing::Values(PlumeCase{"Identity", 0, 0}, PlumeCase{"Shifted", 3, -2}),
                         caseName);

TEST(Scene, PlumeDepthFlickersWithinItsBoundsFromFrameToFrame) {
  SceneConfig c = flatScene();
  // Flicker 0.5 lets the depth of 2 swing by half either way, from 1 to 3 degrees, so the centre
  // must read between 37 and 39.
  c.plume = {true, 100.0f, 60.0f, 5.0f, 2.0f, 0.5f};
  const Scene scene(c);
  std::set<std::uint32_t> centre;
  for (std::uint64_t frame = 0; frame < 20; ++frame) {
    const std::uint32_t w = at(scene.renderIR(frame), inBandRawPixel(100, 60));
    EXPECT_GE(w, word(40.0f - 3.0f));
    EXPECT_LE(w, word(40.0f - 1.0f));
    centre.insert(w);
  }
  // Staying within the bounds would also hold for a constant depth; more than 10 different words
  // in 20 frames shows that it really varies.
  EXPECT_GT(centre.size(), 10u);
}

// The plume is absent before its start and from its end on, and its depth grows over its
// first frames; a repeating plume does all that again every `every` frames.
TEST(Scene, PlumeAppearsGrowsAndEndsOnItsFrames) {
  // growth is the fraction of the full depth expected in that frame, from 0 (no plume) to 1.
  struct Expect {
    std::uint64_t frame;
    float growth;
  };
  // every is the repeat period in frames; 0 means the plume comes once.
  struct Case {
    std::uint64_t every;
    std::vector<Expect> expects;
  };
  // With start 10, end 30 and 4 growing frames, frame 10 already has 1/4, frame 11 has 2/4, and
  // frame 13 reaches 1. Frame 29 is the last one with gas. With a period of 50, frame 60 repeats
  // frame 10, and so does 1010 = 20 * 50 + 10.
  const std::vector<Case> cases = {
      {0, {{0, 0.0f}, {9, 0.0f}, {10, 0.25f}, {11, 0.5f}, {13, 1.0f}, {29, 1.0f}, {30, 0.0f}, {100, 0.0f}}},
      {50,
       {{0, 0.0f},
        {9, 0.0f},
        {10, 0.25f},
        {29, 1.0f},
        {30, 0.0f},
        {59, 0.0f},
        {60, 0.25f},
        {61, 0.5f},
        {79, 1.0f},
        {80, 0.0f},
        {1010, 0.25f},
        {1029, 1.0f},
        {1030, 0.0f}}},
  };
  for (Case const& k : cases) {
    SceneConfig c = flatScene();
    // The last four values are start, end, growing frames and period; the option test below ties
    // the same fields to their names.
    c.plume = {true, 100.0f, 60.0f, 8.0f, 2.0f, 0.0f, 10, 30, 4, k.every};
    const Scene scene(c);
    for (Expect e : k.expects) {
      EXPECT_FLOAT_EQ(scene.plumeGrowth(e.frame), e.growth) << e.frame << " every " << k.every;
      EXPECT_FLOAT_EQ(scene.plumeCooling(e.frame, 100.0f, 60.0f), 2.0f * e.growth) << e.frame;
      // 4 pixels from the centre, a quarter of the radius squared: three quarters of the depth.
      EXPECT_FLOAT_EQ(scene.plumeCooling(e.frame, 104.0f, 60.0f), 1.5f * e.growth) << e.frame;
      // Exactly at the radius of 8 the cooling is zero in all frames, so this can be compared
      // without a tolerance.
      EXPECT_EQ(scene.plumeCooling(e.frame, 108.0f, 60.0f), 0.0f) << e.frame;
    }
  }
  // The text form must fill the same fields as the initialiser above. plume-time takes three
  // numbers, so two are refused.
  SceneConfig parsed;
  ASSERT_TRUE(parseOptions("plume=100,60,8,2 plume-time=10,30,4 plume-every=50", parsed, nullptr));
  EXPECT_EQ(parsed.plume.start, 10u);
  EXPECT_EQ(parsed.plume.end, 30u);
  EXPECT_EQ(parsed.plume.growFrames, 4u);
  EXPECT_EQ(parsed.plume.every, 50u);
  EXPECT_FALSE(parseOptions("plume-time=1,2", parsed, nullptr));
}

// A bad block marks both bands' pixels of its map rectangle, and the valid-pixel map
// shows it.
TEST(Scene, BadBlockReadsTheInvalidMarkInBothBands) {
  SceneConfig c = flatScene();
  // The values are left, top, width and height in map pixels: columns 100 to 103 and rows 60 to
  // 62. These 12 map pixels have one raw pixel in each band, hence 24 bad pixels.
  ASSERT_TRUE(parseOptions("bad-block=100,60,4,3", c, nullptr));
  const Scene scene(c);
  EXPECT_EQ(scene.badPixels().size(), 2u * 4 * 3);
  const auto raw = scene.renderIR(0);
  const auto valid = scene.validPixelMap();
  // The window reaches two pixels beyond the block on each side, so a block marked too large or
  // off by one fails as well as one too small.
  for (std::uint32_t y = 58; y < 65; ++y)
    for (std::uint32_t x = 98; x < 106; ++x) {
      const bool inside = x >= 100 && x < 104 && y >= 60 && y < 63;
      EXPECT_EQ(at(raw, outBandRawPixel(x, y)) == kBadPixelWord, inside) << x << "," << y;
      EXPECT_EQ(at(raw, inBandRawPixel(x, y)) == kBadPixelWord, inside) << x << "," << y;
      // The map holds 1 for a usable pixel and 0 for a bad one, row by row with kMapWidth entries
      // to a row.
      EXPECT_EQ(valid[y * kMapWidth + x], inside ? 0u : 1u) << x << "," << y;
    }
}

TEST(Scene, MovingObjectWarmsBothBandsAndAdvancesEachFrame) {
  SceneConfig c = flatScene();
  // The fields are enabled, start x and y, movement per frame in x and y, size and contrast. The
  // contrast of 8 degrees on a background of 40 gives the 48 expected at the centre.
  c.object = {true, 30.0f, 50.0f, 4.0f, 1.0f, 2.0f, 8.0f};
  const Scene scene(c);
  // Frame 5 puts the centre at (50, 55). Frame 60 covers the wrap: 30 + 4 * 60 = 270, which is
  // column 30 on a map 240 wide, while row 110 has not wrapped yet.
  for (std::uint64_t frame : {0u, 5u, 60u}) {
    // The object wraps around the map's width.
    const auto x = static_cast<std::uint32_t>(30 + 4 * frame) % kMapWidth;
    const auto y = static_cast<std::uint32_t>(50 + frame) % kMapHeight;
    const auto raw = scene.renderIR(frame);
    EXPECT_EQ(at(raw, outBandRawPixel(x, y)), word(48.0f)) << frame;
    EXPECT_EQ(at(raw, inBandRawPixel(x, y)), word(48.0f)) << frame;
    // Three pixels to the side is outside the object's size of 2, so the background must be back.
    // The modulo keeps the probe on the map near its right edge.
    EXPECT_EQ(at(raw, outBandRawPixel((x + 3) % kMapWidth, y)), word(40.0f)) << frame;
  }
}

TEST(Scene, BandNoiseHasTheConfiguredSpreadAndIsIndependentBetweenBands) {
  SceneConfig c = flatScene();
  // Noise is given in raw levels, not degrees: the spread is checked below against 4 levels
  // directly.
  c.noise = 4.0f;
  const Scene scene(c);
  const auto frame = scene.renderIR(0);
  const double level = celsiusToDL(40.0f);
  double sumIn = 0, sumOut = 0, sumSqIn = 0, sumSqOut = 0, sumCross = 0;
  for (std::uint32_t my = 0; my < kMapHeight; ++my) {
    for (std::uint32_t mx = 0; mx < kMapWidth; ++mx) {
      // Subtracting a double turns the unsigned word into a double first, so values below the
      // level come out negative instead of wrapping.
      const double in = at(frame, inBandRawPixel(mx, my)) - level;
      const double out = at(frame, outBandRawPixel(mx, my)) - level;
      sumIn += in;
      sumOut += out;
      sumSqIn += in * in;
      sumSqOut += out * out;
      sumCross += in * out;
    }
  }
  // With 240 * 160 = 38400 samples the mean of noise with spread 4 strays by about 4 / 196 = 0.02,
  // so the tolerance of 0.1 leaves about five times that.
  const double n = kMapPixels;
  EXPECT_NEAR(sumIn / n, 0.0, 0.1);
  EXPECT_NEAR(sumOut / n, 0.0, 0.1);
  // Rounding to whole levels adds 1/12 to the variance.
  EXPECT_NEAR(std::sqrt(sumSqIn / n), std::sqrt(16.0 + 1.0 / 12), 0.1);
  EXPECT_NEAR(std::sqrt(sumSqOut / n), std::sqrt(16.0 + 1.0 / 12), 0.1);
  // This is the correlation between the bands, with the means taken as zero after the checks
  // above. Independent noise strays by about 1 / 196 = 0.005; noise shared by both bands would
  // give a value near 1.
  EXPECT_NEAR(sumCross / std::sqrt(sumSqIn * sumSqOut), 0.0, 0.02);
}

TEST(Scene, TextureHasTheConfiguredSpreadInBothBands) {
  SceneConfig c;
  // Only the noise is switched off; the texture keeps its default amplitude, for which the test
  // expects a spread of 2 degrees.
  c.noise = 0;
  const Scene scene(c);
  const auto frame = scene.renderIR(0);
  double sum = 0, sumSq = 0;
  for (std::uint32_t i = 0; i < kIRPixels; ++i) {
    const double t = dlToCelsius(static_cast<float>(frame[i])) - 40.0;
    sum += t;
    sumSq += t * t;
  }
  // The texture's mean may sit up to half a degree off the background, so it is subtracted before
  // the spread is taken.
  const double mean = sum / kIRPixels;
  EXPECT_NEAR(mean, 0.0, 0.5);
  EXPECT_NEAR(std::sqrt(sumSq / kIRPixels - mean * mean), 2.0, 0.6);
  // Both bands see the same texture at the same map point.
  EXPECT_EQ(at(frame, inBandRawPixel(17, 33)), at(frame, outBandRawPixel(17, 33)));
  // The frame holds whole levels while temperature() is compared before that rounding, hence the
  // small tolerance.
  EXPECT_NEAR(dlToCelsius(static_cast<float>(at(frame, outBandRawPixel(17, 33)))),
              scene.temperature(0, 17, 33), 0.02);
}

TEST(Scene, ShutterFramesAreUniformAtTheShutterTemperature) {
  SceneConfig c;
  c.shutterTemp = 25.0f;
  const Scene scene(c);
  const auto frame = scene.renderShutter(4);
  double sum = 0;
  for (std::uint32_t w : frame) sum += w;
  // Averaging over the frame removes the noise, which this configuration leaves on; single pixels
  // would not match. The next check relies on that same noise to make two shutter frames differ.
  EXPECT_NEAR(sum / kIRPixels, celsiusToDL(25.0f), 0.05);
  EXPECT_NE(scene.renderShutter(4), scene.renderShutter(5));
}

TEST(Scene, BadPixelsReadTheInvalidMarkInEveryFrameAndAreLeftOutOfTheValidMap) {
  SceneConfig c;
  c.badPixels = 25;
  // With plume, texture and noise active, the comparison below also shows that no ordinary pixel
  // happens to read the invalid mark.
  c.plume.enabled = true;
  const Scene scene(c);
  ASSERT_EQ(scene.badPixels().size(), 25u);
  for (auto const& frame : {scene.renderIR(0), scene.renderIR(9), scene.renderShutter(0)}) {
    std::vector<std::uint32_t> marked;
    for (std::uint32_t i = 0; i < kIRPixels; ++i)
      if (frame[i] == kBadPixelWord) marked.push_back(i);
    // marked is built in rising index order, so equality also requires badPixels() to be sorted
    // and free of duplicates.
    EXPECT_EQ(marked, scene.badPixels());
  }
  // With the identity registration each bad raw pixel invalidates its own map pixel.
  const auto valid = scene.validPixelMap();
  // A set is needed because bad pixels of both bands can fall on one map pixel. Raw column 5 and
  // raw column kIRWidth / 2 + 5, both in row 7, give map row 5, column 7.
  std::set<std::uint32_t> expected;
  for (std::uint32_t index : scene.badPixels()) {
    const std::uint32_t x = index % kIRWidth, y = index / kIRWidth;
    const std::uint32_t mapY = x < kIRWidth / 2 ? x : x - kIRWidth / 2;  // the map is the transposed half
    expected.insert(mapY * kMapWidth + y);
  }
  std::set<std::uint32_t> invalid;
  for (std::uint32_t i = 0; i < kMapPixels; ++i)
    if (valid[i] == 0) invalid.insert(i);
  EXPECT_EQ(invalid, expected);
}

TEST(Scene, HotSpotsMaskClearsTheHotSpotAndTwoPixelsAround) {
  SceneConfig c = flatScene();
  // The fields are enabled, centre x and y, reach and temperature. A reach of 1 covers columns 59
  // to 61 and rows 39 to 41.
  c.hotSpot = {true, 60, 40, 1, 150.0f};
  const Scene scene(c);
  // (61, 39) is a corner of the 3 x 3 block, so this shows that the hot spot is a square and not a
  // disc; the column next to it is back at the background.
  EXPECT_EQ(at(scene.renderIR(0), outBandRawPixel(61, 39)), word(150.0f));
  EXPECT_EQ(at(scene.renderIR(0), outBandRawPixel(62, 39)), word(40.0f));
  const auto mask = scene.hotSpotsMask();
  std::size_t cleared = 0;
  for (std::uint32_t v : mask) cleared += v == 0;
  EXPECT_EQ(cleared, 49u);  // 3 x 3 grown by two pixels on each side
  // Grown by two, the cleared square spans columns 57 to 63 and rows 37 to 43. (57, 37) is its
  // corner, and (56, 37) just outside keeps its 1.
  EXPECT_EQ(mask[37 * kMapWidth + 57], 0u);
  EXPECT_EQ(mask[37 * kMapWidth + 56], 1u);
}

TEST(Scene, VisibleFrameShowsTheObjectWhereTheRegistrationPutsIt) {
  SceneConfig c = flatScene();
  // The movement is zero, so the object stays at the map's centre, (120, 80), with a size of 10
  // map pixels.
  c.object = {true, 120.0f, 80.0f, 0.0f, 0.0f, 10.0f, 5.0f};
  const Scene scene(c);
  const auto frame = scene.renderVisible(0);
  ASSERT_EQ(frame.size(), 960u * 540u * 2u);
  const auto reg = Scene::visibleRegistration(960, 540);
  // UYVY stores two bytes per pixel with the luma in the second one, hence the + 1.
  auto luma = [&](std::uint32_t u, std::uint32_t v) { return frame[(v * 960 + u) * 2 + 1]; };
  // The registration gives each map coordinate as a constant plus a factor times the visible
  // coordinate, in units of a third of a map pixel; dividing by 3 brings it back to map pixels.
  auto mapX = [&](std::uint32_t u) { return (reg[0] + reg[1] * static_cast<float>(u)) / 3.0f; };
  auto mapY = [&](std::uint32_t v) { return (reg[6] + reg[8] * static_cast<float>(v)) / 3.0f; };
  // Visible pixel (480, 270) is the map's centre; the object is 10 map pixels from it at most.
  EXPECT_NEAR(mapX(480), 120.0f, 0.5f);
  EXPECT_NEAR(mapY(270), 80.0f, 0.5f);
  EXPECT_NEAR(luma(480, 270), 128 + 60, 6);
  EXPECT_NEAR(luma(10, 10), 128, 6);
  // The object's edge in the visible image is where the registration maps it.
  std::uint32_t edge = 480;
  while (luma(edge, 270) > 128 + 30) ++edge;
  // The loop walks right from the centre until the luma drops to halfway between object (about
  // 188) and background (128). That edge must map to the object's centre plus its size, 120 + 10.
  EXPECT_NEAR(mapX(edge), 130.0f, 0.5f);
  // The even bytes are chroma; 128 in all of them means a picture without colour.
  for (std::size_t i = 0; i < frame.size(); i += 2) ASSERT_EQ(frame[i], 128);
}

TEST(Scene, VisibleRegistrationCoversTheWholeMap) {
  // Four visible pixels share one map column, so the centre of visible column 0 lies at 0.5 / 4 -
  // 0.5 = -0.375 and that of column 959 at 959.5 / 4 - 0.5 = 239.375. Downwards, 539.5 * 160 / 540
  // - 0.5 gives 159.35.
  const auto reg = Scene::visibleRegistration(960, 540);
  ASSERT_EQ(reg.size(), 12u);
  // First and last visible pixels sit on the map's first and last pixel centres, near enough.
  EXPECT_NEAR(reg[0] / 3, -0.375f, 1e-6f);
  EXPECT_NEAR((reg[0] + reg[1] * 959) / 3, 239.375f, 1e-4f);
  EXPECT_NEAR((reg[6] + reg[8] * 539) / 3, 159.35f, 1e-2f);
}

// path is relative to the calibration folder, and bytes is the exact file size, not a minimum.
struct FileCase {
  const char* name;
  const char* path;
  std::size_t bytes;
};

class CalibrationFiles : public ::testing::TestWithParam<FileCase> {};

TEST_P(CalibrationFiles, AreWrittenAtTheirPathWithTheirSize) {
  SceneConfig c;
  c.hotSpot.enabled = true;
  const scene_tests::CalibrationFolder folder(Scene(c), true);
  // Checked before the size, because file_size() throws when the file does not exist.
  ASSERT_TRUE(folder.written);
  EXPECT_EQ(std::filesystem::file_size(folder.at(GetParam().path)), GetParam().bytes);
}

// The sizes follow from the layouts used in the temperature chain test: four ranges of 2 floats
// make 32 bytes per raw pixel for TCompFit, and four ranges of 6 floats make 96 for DLToTempFit.
constexpr std::size_t kRaw = kIRPixels;
constexpr std::size_t kMap = kMapPixels;
INSTANTIATE_TEST_SUITE_P(Files, CalibrationFiles,
                         ::testing::Values(FileCase{"BandsTransform", CalibPath::kBandsTransform, 36},
                                           FileCase{"TCompFit", CalibPath::kTCompFit, kRaw * 32},
                                           FileCase{"DLToTempFit", CalibPath::kDLToTempFit, kRaw * 96},
                                           FileCase{"DLNormalisation", CalibPath::kDLNormalisation, 32},
                                           FileCase{"Atmosphere", CalibPath::kAtmosphere, 1512},
                                           FileCase{"CurveFits", CalibPath::kCurveFits, 220},
                                           FileCase{"ConcentrationFit", CalibPath::kConcentrationFit, 12},
                                           FileCase{"VisRegistration", CalibPath::kVisRegistration, 48},
                                           FileCase{"InnerRectangle", CalibPath::kInnerRectangle, 16},
                                           FileCase{"BadPixelsMask", CalibPath::kBadPixelsMask, kMap * 4},
                                           FileCase{"SensorsCalib", CalibPath::kSensorsCalib, 20},
                                           FileCase{"HotSpotsMask", CalibPath::kHotSpotsMask, kMap * 4}),
                         caseName);

TEST(Calibration, HotSpotsMaskIsOptional) {
  // The second argument asks for the hot spots mask; here it is off, and the rest must still be
  // written.
  const scene_tests::CalibrationFolder folder(Scene(SceneConfig{}), false);
  ASSERT_TRUE(folder.written);
  EXPECT_FALSE(std::filesystem::exists(folder.at(CalibPath::kHotSpotsMask)));
}

// The camera's temperature chain on the host: frame - compensation offset, normalised, plus
// the shutter mean, through the surface fit. With the scene's files a pixel of DL d reads
// dlToCelsius(d) in every compensation range.
TEST(Calibration, TemperatureChainGivesTheSceneLinearRelation) {
  SceneConfig c;
  c.shutterTemp = 22.0f;
  const Scene scene(c);
  const auto files = makeCalibration(scene, false);
  // An unknown path gives an empty vector, and the reads below index without asking for its size,
  // so the paths must be ones that makeCalibration() produces.
  auto content = [&](const char* path) {
    for (auto const& f : files)
      if (f.path == path) return valuesOf<float>(f.bytes);
    return std::vector<float>{};
  };
  const auto tcomp = content(CalibPath::kTCompFit);
  const auto surface = content(CalibPath::kDLToTempFit);
  const auto norm = content(CalibPath::kDLNormalisation);
  // Must use the same temperature as shutterTemp above: the chain adds the shutter's mean level
  // back after the offset is removed.
  const float shutterMean = celsiusToDL(22.0f);
  for (std::uint32_t range = 0; range < 4; ++range) {
    for (std::uint32_t pixel : {0u, 12345u, kIRPixels - 1}) {
      const float u = 1200.0f;  // compensation value
      // Slope and constant lie side by side for each pixel, pixel after pixel, with one full frame
      // of such pairs per range.
      const float offset =
          tcomp[(range * kIRPixels + pixel) * 2] * u + tcomp[(range * kIRPixels + pixel) * 2 + 1];
      for (float dl : {3000.0f, 4000.0f, 7000.0f}) {
        const float v = norm[range * 2] * (dl - offset) + norm[range * 2 + 1] + shutterMean;
        // Here the layout is by planes: each range has six, each holding one coefficient for all
        // raw pixels. Stepping by kIRPixels therefore moves to the next coefficient of the same
        // pixel.
        const float* plane = surface.data() + static_cast<std::size_t>(range) * 6 * kIRPixels + pixel;
        // The planes hold the factors of 1, u, v, u * u, u * v and v * v in this order. The result
        // must depend on dl alone, although u = 1200 goes into both the offset and the fit.
        const float t = plane[0] + plane[kIRPixels] * u + plane[2 * kIRPixels] * v +
                        plane[3 * kIRPixels] * u * u + plane[4 * kIRPixels] * u * v +
                        plane[5 * kIRPixels] * v * v;
        EXPECT_NEAR(t, dlToCelsius(dl), 1e-3f) << range << " " << pixel << " " << dl;
      }
    }
  }
  // Without a registration shift the band transform is the 3 x 3 identity matrix.
  const auto bands = content(CalibPath::kBandsTransform);
  EXPECT_EQ(bands, (std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  // The curve is fit[1] * exp(fit[2] * transmission) + fit[0]. Half the transmission must read as
  // a positive amount of gas, which fixes the sign of the relation.
  const auto fit = content(CalibPath::kConcentrationFit);
  EXPECT_NEAR(fit[1] * std::exp(fit[2] * 1.0f) + fit[0], 0.0f, 1e-3f);  // transmission 1: no gas
  EXPECT_GT(fit[1] * std::exp(fit[2] * 0.5f) + fit[0], 0.0f);
}

TEST(Sequence, WritesShutterAndSceneFramesWithTheirHeadersAndVisibleFrames) {
  SceneConfig c;
  c.plume.enabled = true;
  // 12.5 has an exact float form, so the header value below can be compared with plain equality.
  c.ambient.tAmb = 12.5f;
  const Scene scene(c);
  TempFolder folder;
  SequenceSettings settings;
  settings.shutterFrames = 2;
  settings.frames = 3;
  std::string error;
  ASSERT_TRUE(writeSequence(folder.at("rec"), scene, settings, &error)) << error;

  std::set<std::string> names;
  // Comparing the complete set of names also catches extra files. Infrared numbers run on from
  // shutter to scene frames, while visible frames count from 1 on their own.
  for (auto const& e : std::filesystem::directory_iterator(folder.at("rec")))
    names.insert(e.path().filename());
  EXPECT_EQ(names,
            (std::set<std::string>{"ir_00001.nuc.raw", "ir_00002.nuc.raw", "ir_00003.raw", "ir_00004.raw",
                                   "ir_00005.raw", "vis_00001.uyvy", "vis_00002.uyvy", "vis_00003.uyvy"}));

  Quelda::RawReader shutter(folder.at("rec/ir_00002.nuc.raw"));
  Quelda::RawReader sceneFrame(folder.at("rec/ir_00005.raw"));
  Quelda::RawFile::RawHeader h{};
  ASSERT_EQ(sceneFrame.header(h), 0);
  EXPECT_EQ(h.frameNumber, 5);
  EXPECT_EQ(h.visFrameNumber, 3);
  // File number 5 is the fifth frame from time zero, so four periods have passed; the two shutter
  // frames count as well.
  EXPECT_EQ(h.captureTime, 4u * settings.framePeriodUs);
  EXPECT_EQ(h.width, kIRWidth);
  EXPECT_EQ(h.height, kIRHeight);
  EXPECT_EQ(h.bitsPerPixel, 32u);
  EXPECT_EQ(h.bytesPerLine, kIRWidth * 4);
  EXPECT_EQ(h.sensors[6], 12.5f);
  EXPECT_EQ(h.tcompRange, 1);
  ASSERT_EQ(sceneFrame.imageSize(), kIRPixels * 4);
  // Files count from 1 and renderings from 0: ir_00005 follows two shutter frames, so it is scene
  // frame 2, and ir_00002.nuc is shutter frame 1.
  const auto expected = scene.renderIR(2);
  EXPECT_EQ(std::memcmp(sceneFrame.image(), expected.data(), kIRPixels * 4), 0);
  const auto expectedShutter = scene.renderShutter(1);
  ASSERT_EQ(shutter.imageSize(), kIRPixels * 4);
  EXPECT_EQ(std::memcmp(shutter.image(), expectedShutter.data(), kIRPixels * 4), 0);
  EXPECT_EQ(readFile(folder.at("rec/vis_00003.uyvy")), scene.renderVisible(2));
}

struct OptionCase {
  const char* name;
  const char* text;
  bool accepted;
};

class Options : public ::testing::TestWithParam<OptionCase> {};

TEST_P(Options, AreAcceptedOrRejectedWithoutAPartialChange) {
  SceneConfig c;
  std::string error;
  EXPECT_EQ(parseOptions(GetParam().text, c, &error), GetParam().accepted) << error;
  if (!GetParam().accepted) {
    EXPECT_FALSE(error.empty());
    // The rejected texts begin with a valid seed=7, so a parser that stored settings as it went
    // would be caught here. This works as long as the default seed is not 7.
    EXPECT_EQ(c.seed, SceneConfig{}.seed);  // a rejected list changes nothing, also before the fault
    EXPECT_FALSE(c.plume.enabled);
  }
}

// Some refusals rest on limits: hot-spot column 240 is one past the last map column, 239, and an
// odd visible width does not fit UYVY, where two neighbouring pixels share their chroma.
INSTANTIATE_TEST_SUITE_P(
    Settings, Options,
    ::testing::Values(
        OptionCase{"Empty", "", true}, OptionCase{"SeedAndPlume", "seed=7 plume=120,80,12,1.5", true},
        OptionCase{"Everything",
                   "seed=3 background=35 texture=1 noise=0.3 shutter=20 bad-pixels=4 shift=1,-1 "
                   "flicker=0.2 object=5,5,1,0 object-size=3 object-contrast=6 hot-spot=10,10,0,120 "
                   "ambient=15,60 tcomp=2,900 vis-size=1920x1080",
                   true},
        OptionCase{"UnknownKey", "seed=7 colour=3", false},
        OptionCase{"MissingValue", "seed=7 plume=1,2,3", false},
        OptionCase{"NotANumber", "seed=7 noise=abc", false},
        OptionCase{"NegativeNoise", "seed=7 noise=-1", false}, OptionCase{"NoEquals", "seed=7 plume", false},
        OptionCase{"HotSpotOutsideTheMap", "seed=7 hot-spot=240,0,0,100", false},
        OptionCase{"OddVisibleWidth", "seed=7 vis-size=961x540", false},
        OptionCase{"InfiniteValue", "seed=7 background=inf", false},
        OptionCase{"RepeatingPlume", "seed=7 plume=120,80,30,10 plume-time=400,1500,150 plume-every=2700",
                   true},
        OptionCase{"FractionalRepeat", "seed=7 plume-every=2.5", false}),
    caseName);

TEST(Options, SettingsReachTheScene) {
  SceneConfig c;
  ASSERT_TRUE(parseOptions("seed=9 plume=100,50,8,2.5 shift=2,-3 vis-size=1920x1080", c, nullptr));
  EXPECT_EQ(c.seed, 9u);
  EXPECT_TRUE(c.plume.enabled);
  EXPECT_EQ(c.plume.x, 100.0f);
  EXPECT_EQ(c.plume.depth, 2.5f);
  EXPECT_EQ(c.registrationShiftY, -3.0f);
  EXPECT_EQ(c.visWidth, 1920u);
}

// The camera simulator serves the same frames as the scene renders, in the cameras' layouts.
class CameraSource : public ::testing::Test {
protected:
  // The environment belongs to the whole process, so the setting is removed even after a failed
  // assertion; otherwise later tests would see it.
  void TearDown() override { ::unsetenv("SIMCAM_SCENE"); }
};

TEST_F(CameraSource, ServesSceneFramesInTheCamerasLayouts) {
  // Must come before makeFrameSource(), which takes the scene's settings from this variable.
  ASSERT_EQ(::setenv("SIMCAM_SCENE", "seed=5 plume=100,60,10,2 object=10,10,2,0", 1), 0);
  std::string error;
  auto source = SimCam::makeFrameSource("scene", &error);
  ASSERT_NE(source, nullptr) << error;
  SceneConfig c;
  // The reference scene is parsed from the same text; if the two strings drift apart, the frame
  // comparisons fail.
  ASSERT_TRUE(parseOptions("seed=5 plume=100,60,10,2 object=10,10,2,0", c, nullptr));
  const Scene scene(c);

  // The layout lists pixel format, width, height, bytes per line and image size; XBGR32 takes 4
  // bytes per pixel.
  SimCam::FrameLayout ir{V4L2_PIX_FMT_XBGR32, kIRWidth, kIRHeight, kIRWidth * 4, kIRPixels * 4};
  std::vector<std::uint32_t> irFrame(kIRPixels);
  ASSERT_TRUE(source->render(ir, 4, reinterpret_cast<std::uint8_t*>(irFrame.data())));
  EXPECT_EQ(irFrame, scene.renderIR(4));

  // UYVY takes 2 bytes per pixel, so a line of 1920 pixels has 3840 bytes. The size differs from
  // the 960 x 540 used above, which shows that the source follows the requested layout.
  SimCam::FrameLayout vis{V4L2_PIX_FMT_UYVY, 1920, 1080, 3840, 3840 * 1080};
  std::vector<std::uint8_t> visFrame(vis.sizeImage), expected(vis.sizeImage);
  ASSERT_TRUE(source->render(vis, 4, visFrame.data()));
  scene.renderVisible(4, 1920, 1080, 3840, expected.data());
  EXPECT_EQ(visFrame, expected);

  // The format is the infrared one but the size is not, and render() must refuse it by returning
  // false.
  SimCam::FrameLayout other{V4L2_PIX_FMT_XBGR32, 640, 480, 2560, 2560 * 480};
  std::vector<std::uint8_t> unused(other.sizeImage);
  EXPECT_FALSE(source->render(other, 0, unused.data()));
}

TEST_F(CameraSource, RejectsMalformedSettings) {
  ASSERT_EQ(::setenv("SIMCAM_SCENE", "seed=5 plume=oops", 1), 0);
  std::string error;
  EXPECT_EQ(SimCam::makeFrameSource("scene", &error), nullptr);
  // The message has to name the variable, so that a user can tell where the bad setting came from.
  EXPECT_NE(error.find("SIMCAM_SCENE"), std::string::npos) << error;
}

// Runs the program through the shell with its output discarded, so the arguments are split at
// blanks and must not need quoting. Returns the exit status, or -1 when the process did not end by
// a normal exit.
int runProgram(std::string const& arguments) {
  const int status =
      std::system((std::string(SCENE_GEN_PROGRAM) + " " + arguments + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Program, WritesCalibrationAndFramesAndRejectsBadArguments) {
  TempFolder folder;
  // One shutter frame and two scene frames give infrared files 1 to 3 and visible files 1 and 2.
  // Scene settings are passed as --key=value with the keys that parseOptions() knows.
  ASSERT_EQ(
      runProgram("--out " + folder.root() + " --frames 2 --shutter-frames 1 --seed=4 --plume=100,60,10,2"),
      0);
  EXPECT_TRUE(std::filesystem::exists(folder.at(CalibPath::kDLToTempFit)));
  EXPECT_TRUE(std::filesystem::exists(folder.at("frames/ir_00001.nuc.raw")));
  EXPECT_TRUE(std::filesystem::exists(folder.at("frames/ir_00003.raw")));
  EXPECT_TRUE(std::filesystem::exists(folder.at("frames/vis_00002.uyvy")));
  SceneConfig c;
  ASSERT_TRUE(parseOptions("seed=4 plume=100,60,10,2", c, nullptr));
  Quelda::RawReader frame(folder.at("frames/ir_00003.raw"));
  ASSERT_EQ(frame.imageSize(), kIRPixels * 4);
  // ir_00003 comes after the single shutter frame, so it is the second scene frame, index 1.
  const auto expected = Scene(c).renderIR(1);
  EXPECT_EQ(std::memcmp(frame.image(), expected.data(), kIRPixels * 4), 0);

  // Status 2 stands for unusable arguments: a plume with too few numbers, a missing --out, and a
  // frame count that is not a number. Asking for help is a success.
  EXPECT_EQ(runProgram("--out " + folder.at("x") + " --plume=1,2"), 2);
  EXPECT_EQ(runProgram("--frames 2"), 2);
  EXPECT_EQ(runProgram("--out " + folder.at("y") + " --frames many"), 2);
  EXPECT_EQ(runProgram("--help"), 0);
}

}  // namespace
