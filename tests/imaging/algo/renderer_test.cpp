// The renderer: construction from its calibration files, placement and rotation of the
// visible frame, the layers, the texts, the stored frame of the emissions picture, the
// mock-up frames, two rendering threads, and two frames written as PNG to look at.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "algo_test_support.hpp"
#include "loguru.hpp"
#include "quelda/algo/Renderer.hpp"
#include "renderer_support.hpp"
#include "simscene/scene.hpp"
#include "stream_modes.hpp"

namespace {

using gputest::DeviceBuffer;
using Quelda::FrameConfig;
using Quelda::Algo::Renderer;
using Quelda::Algo::text_overlay;
using namespace rtest;

const std::size_t kI420Bytes = static_cast<std::uint32_t>(kResult.width * kResult.height * 1.5);
const float4 kWhiteText = make_float4(255, 255, 255, 255);
const float4 kClear = make_float4(0, 0, 0, 0);

void expectNear(const Yuv& actual, const Yuv& expected, int tolerance, const std::string& where) {
  EXPECT_LE(std::abs(actual.y - expected.y), tolerance) << where << ": " << actual << " vs " << expected;
  EXPECT_LE(std::abs(actual.u - expected.u), tolerance) << where << ": " << actual << " vs " << expected;
  EXPECT_LE(std::abs(actual.v - expected.v), tolerance) << where << ": " << actual << " vs " << expected;
}

// A renderer over freshly written calibration files, with the frames and maps tests feed it.
class RendererTest : public ::testing::Test {
protected:
  void TearDown() override {
#if !defined(GPU_USE_CUDA)
    gpucpu::clearFaults();
#endif
  }

  std::unique_ptr<Renderer> make(FrameConfig vis = kVis, Rect rect = kWholeVis,
                                 const Registration& registration = scaledRegistration(), bool rotate = false,
                                 bool useDefaultStream = false) {
    files.write(registration, rect);
    return std::make_unique<Renderer>(vis, kMap, kResult, files.config(rotate), useDefaultStream);
  }

  // Uploads `frame` (and waits for it), then renders `layers` and `texts`.
  std::vector<unsigned char> render(Renderer& r, const std::vector<unsigned char>& frame, layers_array layers,
                                    std::vector<text_overlay> texts = {}) {
    std::vector<unsigned char> out(kI420Bytes);
    EXPECT_EQ(r.uploadFrame(frame.data(), false), 0);
    EXPECT_EQ(r.waitForFrameUploadCompletion(), 0);
    EXPECT_EQ(r.renderAugmentedVis(layers, out.data(), texts), 0);
    return out;
  }

  static layers_array noLayers() {
    return layers_array{};
  }
  static layers_array oneLayer(const unsigned* map, layer_kind kind, bool enabled = true) {
    layers_array layers{};
    layers.layers[0] = {map, kind, enabled};
    layers.count = 1;
    return layers;
  }

  CalibrationFiles files;
};

// ---------------------------------------------------------------------------------------
// Construction

struct FileFaultCase {
  const char* name;
  const char* file;
  std::size_t keepBytes;  // 0: the file is missing
  const char* line;
};
class RendererFileFault : public RendererTest, public ::testing::WithParamInterface<FileFaultCase> {};

TEST_P(RendererFileFault, LeavesTheRendererUnusableWithItsLine) {
  const FileFaultCase& c = GetParam();
  files.write(scaledRegistration(), kWholeVis);
  files.truncate(c.file, c.keepBytes);
  algo_tests::LogCapture log;
  Renderer r(kVis, kMap, kResult, files.config(), false);
  EXPECT_FALSE(r.isInitialized());
  EXPECT_EQ(r.lastError(), -20);
  EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});

  std::vector<unsigned char> frame(kVis.size), out(kI420Bytes);
  layers_array layers{};
  std::vector<text_overlay> texts;
  std::string text = "x";
  EXPECT_EQ(r.uploadFrame(frame.data(), true), -4);
  EXPECT_EQ(r.waitForFrameUploadCompletion(), -4);
  EXPECT_EQ(r.downloadFrame(frame.data()), -4);
  EXPECT_EQ(r.makeFrameFromHeatMap(nullptr), -4);
  EXPECT_EQ(r.renderAugmentedVis(layers, out.data(), texts), -4);
  EXPECT_EQ(r.renderEmissionAugmentedVis(nullptr, nullptr, out.data(), text, kWhiteText, false, false), -4);
  EXPECT_EQ(r.renderSaftyAugmentedVis(nullptr, nullptr, out.data(), text, kWhiteText), -4);
}

INSTANTIATE_TEST_SUITE_P(Files, RendererFileFault,
                         ::testing::Values(FileFaultCase{"missing_registration", "visreg.bin", 0,
                                                         "Configuration error: VisReg file fault (-3)."},
                                           FileFaultCase{"short_registration", "visreg.bin", 47,
                                                         "Configuration error: VisReg file fault (-2)."},
                                           FileFaultCase{"missing_inner_rect", "innerrect.bin", 0,
                                                         "Configuration error: InnerRect file fault (-3)."},
                                           FileFaultCase{"short_inner_rect", "innerrect.bin", 12,
                                                         "Configuration error: InnerRect file fault (-2)."}),
                         algo_tests::caseName);

TEST_F(RendererTest, InvertedInnerRectIsAFileFault) {
  algo_tests::LogCapture log;
  auto r = make(kVis, Rect{100, 50, 99, 900});
  EXPECT_FALSE(r->isInitialized());
  EXPECT_EQ(r->lastError(), -20);
  ASSERT_EQ(log.lines().size(), 1u);
}

TEST_F(RendererTest, BuildsWithEitherStreamChoice) {
  for (bool useDefault : {false, true}) {
    auto r = make(kVis, kWholeVis, scaledRegistration(), false, useDefault);
    EXPECT_TRUE(r->isInitialized());
    EXPECT_EQ(r->lastError(), 0);
  }
}

#if !defined(GPU_USE_CUDA)
struct GpuFaultCase {
  const char* name;
  gpucpu::FaultSite site;
  unsigned nth;
  int status;
};
class RendererGpuFault : public RendererTest, public ::testing::WithParamInterface<GpuFaultCase> {};

// A failed step ends construction with its own status; the font's success after it must not
// make the renderer look usable.
TEST_P(RendererGpuFault, StopsConstructionAtTheFirstFailure) {
  const GpuFaultCase& c = GetParam();
  files.write(scaledRegistration(), kWholeVis);
  gpucpu::injectFault(c.site, c.nth, cudaErrorUnknown);
  Renderer r(kVis, kMap, kResult, files.config(), false);
  EXPECT_FALSE(r.isInitialized());
  EXPECT_EQ(r.lastError(), c.status);
}

INSTANTIATE_TEST_SUITE_P(Faults, RendererGpuFault,
                         ::testing::Values(GpuFaultCase{"stream", gpucpu::FaultSite::creation, 3, -1},
                                           GpuFaultCase{"event", gpucpu::FaultSite::creation, 5, -1},
                                           GpuFaultCase{"buffer", gpucpu::FaultSite::allocation, 4, -1},
                                           GpuFaultCase{"registration_upload", gpucpu::FaultSite::copy, 1,
                                                        -10},
                                           GpuFaultCase{"matrix_upload", gpucpu::FaultSite::copy, 2, -10}),
                         algo_tests::caseName);

TEST_F(RendererTest, FailedCopiesAreGpuFailures) {
  auto r = make();
  ASSERT_TRUE(r->isInitialized());
  std::vector<unsigned char> frame(kVis.size), out(kI420Bytes);
  layers_array layers{};
  std::vector<text_overlay> texts;
  gpucpu::injectFault(gpucpu::FaultSite::copy, 1, cudaErrorUnknown);
  EXPECT_EQ(r->uploadFrame(frame.data(), false), -10);
  gpucpu::injectFault(gpucpu::FaultSite::copy, 1, cudaErrorUnknown);
  EXPECT_EQ(r->downloadFrame(frame.data()), -10);
  gpucpu::injectFault(gpucpu::FaultSite::copy, 1, cudaErrorUnknown);  // the clearing of the buffer
  EXPECT_EQ(r->renderAugmentedVis(layers, out.data(), texts), -10);
  EXPECT_EQ(r->lastError(), -10);
  gpucpu::injectFault(gpucpu::FaultSite::copy, 1, cudaErrorUnknown);
  EXPECT_EQ(r->calcResToVisMat(true), -10);
  EXPECT_EQ(r->renderAugmentedVis(layers, out.data(), texts), 0);
}
#endif

// ---------------------------------------------------------------------------------------
// Placement and rotation

// A visible frame larger than the inner rectangle, so every displayed pixel samples inside it.
constexpr FrameConfig kWideVis{1000, 600, 1000, 1000 * 600 * 2};

struct PlacementCase {
  const char* name;
  Rect rect;
  unsigned offsetX, offsetY, width, height;  // the displayed area
};
class RendererPlacement : public RendererTest, public ::testing::WithParamInterface<PlacementCase> {};

// Outside the displayed area the result stays cleared (black), inside it shows the frame.
TEST_P(RendererPlacement, ShowsTheInnerRectangleCentredAndLeavesBandsBlack) {
  const PlacementCase& c = GetParam();
  auto r = make(kWideVis, c.rect);
  ASSERT_TRUE(r->isInitialized());
  const auto out = render(*r, uyvyFrame(kWideVis, [](unsigned, unsigned) { return 200u; }), noLayers());
  const I420 img(out, kResult.width, kResult.height);
  const int black = yuvOf(0, 0, 0).y, grey = yuvOfGrey(200).y;
  auto displayed = [&](unsigned x, unsigned y) {
    return x >= c.offsetX && x < c.offsetX + c.width && y >= c.offsetY && y < c.offsetY + c.height;
  };
  for (unsigned y = 0; y < kResult.height; ++y)
    for (unsigned x = 0; x < kResult.width; ++x) {
      const int luma = img.luma(x, y);
      if (displayed(x, y)) {
        ASSERT_LE(std::abs(luma - grey), 1) << x << "," << y;
      } else {
        ASSERT_EQ(luma, black) << x << "," << y;
      }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rects, RendererPlacement,
    ::testing::Values(
        // 960 x 540 into 800 x 600: full width, 450 rows, bands of 75 rows.
        PlacementCase{"wide_rect", Rect{30, 20, 569, 979}, 0, 75, 800, 450},
        // 320 x 480 into 800 x 600: full height, 400 columns (s = 1.25), bands of 200 columns.
        PlacementCase{"narrow_rect", Rect{0, 100, 479, 419}, 200, 0, 400, 600},
        // Same aspect as the result: fills it.
        PlacementCase{"same_aspect", Rect{10, 10, 309, 409}, 0, 0, 800, 600}),
    algo_tests::caseName);

struct CornerCase {
  const char* name;
  bool rotate;
  unsigned x, y;   // displayed pixel, relative to the displayed area
  bool farCorner;  // samples next to the inner rectangle's bottom-right corner
};
class RendererRotation : public RendererTest, public ::testing::WithParamInterface<CornerCase> {};

// Luma grows with u and v, so a corner's value tells which visible corner it came from.
TEST_P(RendererRotation, CornerSamplesTheExpectedVisibleCorner) {
  const CornerCase& c = GetParam();
  const Rect rect{30, 20, 569, 979};  // displayed 800 x 450 at row 75, d = 1.2
  auto r = make(kWideVis, rect, scaledRegistration(), c.rotate);
  ASSERT_TRUE(r->isInitialized());
  auto luma = [](unsigned u, unsigned v) { return u / 8 + v / 8; };
  const auto out = render(*r, uyvyFrame(kWideVis, luma), noLayers());
  const I420 img(out, kResult.width, kResult.height);
  const float d = 960.0f / 800.0f;
  const float u = c.farCorner ? rect.left + d * 799 : rect.left;
  const float v = c.farCorner ? rect.top + d * 449 : rect.top;
  const int expected =
      yuvOfGrey(static_cast<int>(luma(static_cast<unsigned>(u), static_cast<unsigned>(v)))).y;
  EXPECT_LE(std::abs(img.luma(c.x, 75 + c.y) - expected), 1) << "visible point " << u << "," << v;
}

INSTANTIATE_TEST_SUITE_P(Corners, RendererRotation,
                         ::testing::Values(CornerCase{"upright_origin", false, 0, 0, false},
                                           CornerCase{"upright_far", false, 799, 449, true},
                                           CornerCase{"rotated_origin", true, 0, 0, true},
                                           CornerCase{"rotated_far", true, 799, 449, false}),
                         algo_tests::caseName);

TEST_F(RendererTest, RotationChangesAtRunTime) {
  auto r = make(kWideVis, Rect{30, 20, 569, 979});
  const auto frame = uyvyFrame(kWideVis, [](unsigned u, unsigned v) { return u / 8 + v / 8; });
  const auto upright = render(*r, frame, noLayers());
  ASSERT_EQ(r->calcResToVisMat(true), 0);
  const auto rotated = render(*r, frame, noLayers());
  ASSERT_EQ(r->calcResToVisMat(false), 0);
  EXPECT_EQ(render(*r, frame, noLayers()), upright);
  const I420 a(upright, kResult.width, kResult.height), b(rotated, kResult.width, kResult.height);
  EXPECT_EQ(a.luma(10, 80), b.luma(789, 519));  // the same visible pixel, turned half round
}

// ---------------------------------------------------------------------------------------
// Layers and the I420 output

// Without layers the displayed area is the visible frame in grey, pixel for pixel.
TEST_F(RendererTest, ZeroLayersGiveThePlainGreyImage) {
  const Rect rect{30, 20, 569, 979};
  auto r = make(kWideVis, rect);
  auto luma = [](unsigned u, unsigned v) { return (u * 7 + v * 3) % 251; };
  const auto frame = uyvyFrame(kWideVis, luma);
  const auto out = render(*r, frame, noLayers());
  const I420 img(out, kResult.width, kResult.height);
  const float d = 960.0f / 800.0f;
  // Sampled where the matrix lands on whole visible pixels (every fifth displayed pixel).
  for (unsigned y = 0; y < 450; y += 5)
    for (unsigned x = 0; x < 800; x += 5) {
      const unsigned u = rect.left + static_cast<unsigned>(std::lround(d * x));
      const unsigned v = rect.top + static_cast<unsigned>(std::lround(d * y));
      ASSERT_LE(std::abs(img.luma(x, 75 + y) - yuvOfGrey(static_cast<int>(luma(u, v))).y), 1)
          << x << "," << y;
    }
}

struct LayerCase {
  const char* name;
  layer_kind kind;
  unsigned value;  // every map pixel
  bool enabled;
  int inside[3];   // RGB within the IR field (-1: the grey of the frame)
  int outside[3];  // RGB outside it
};
class RendererLayers : public RendererTest, public ::testing::WithParamInterface<LayerCase> {};

// A map shifted 60 columns left leaves the left quarter of the frame outside the IR field.
TEST_P(RendererLayers, PaintInsideAndOutsideTheIrField) {
  const LayerCase& c = GetParam();
  auto r = make(kVis, kWholeVis, scaledRegistration(60.0f));
  DeviceBuffer<unsigned> map(std::vector<unsigned>(kMap.width * kMap.height, c.value));
  const int grey = 100;
  const auto out = render(*r, uyvyFrame(kVis, [](unsigned, unsigned) { return 100u; }),
                          oneLayer(map.get(), c.kind, c.enabled));
  const I420 img(out, kResult.width, kResult.height);
  auto rgb = [&](const int(&colour)[3]) {
    return yuvOf(colour[0] < 0 ? grey : colour[0], colour[1] < 0 ? grey : colour[1],
                 colour[2] < 0 ? grey : colour[2]);
  };
  // Displayed x maps to visible 1.2 x, to map column 0.3 x - 60: outside below x = 200.
  expectNear(img.at(100, 300), rgb(c.outside), 1, "outside");
  expectNear(img.at(500, 300), rgb(c.inside), 1, "inside");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RendererLayers,
    ::testing::Values(LayerCase{"alarm_red", LAYER_DETECTION_CLASSES, 2, true, {255, 0, 0}, {0, 0, 0}},
                      LayerCase{"warning_yellow", LAYER_DETECTION_CLASSES, 1, true, {255, 255, 0}, {0, 0, 0}},
                      LayerCase{
                          "no_detection_grey", LAYER_DETECTION_CLASSES, 0, true, {-1, -1, -1}, {0, 0, 0}},
                      LayerCase{"emissions_opaque", LAYER_EMISSIONS_ALPHA, 255, true, {255, 0, 0}, {0, 0, 0}},
                      LayerCase{"emissions_clear", LAYER_EMISSIONS_ALPHA, 0, true, {-1, -1, -1}, {0, 0, 0}},
                      LayerCase{"magenta_marks", LAYER_MAGENTA_MARKS, 1, true, {255, -1, 255}, {0, 0, 0}},
                      LayerCase{"blue_marks", LAYER_BLUE_MARKS, 1, true, {-1, -1, 255}, {-1, -1, 255}},
                      LayerCase{"disabled", LAYER_DETECTION_CLASSES, 2, false, {-1, -1, -1}, {-1, -1, -1}}),
    algo_tests::caseName);

// The conversion's known colour and the exact size of the output: nothing past it is written.
TEST_F(RendererTest, I420OutputHoldsKnownColoursAndNothingMore) {
  auto r = make();
  DeviceBuffer<unsigned> alarm(std::vector<unsigned>(kMap.width * kMap.height, 2));
  std::vector<unsigned char> out(kI420Bytes + 64, 0xA5);
  const auto frame = uyvyFrame(kVis, [](unsigned, unsigned) { return 100u; });
  ASSERT_EQ(r->uploadFrame(frame.data(), false), 0);
  ASSERT_EQ(r->waitForFrameUploadCompletion(), 0);
  layers_array layers = oneLayer(alarm.get(), LAYER_DETECTION_CLASSES);
  std::vector<text_overlay> texts;
  ASSERT_EQ(r->renderAugmentedVis(layers, out.data(), texts), 0);
  EXPECT_EQ(I420(out, kResult.width, kResult.height).at(400, 300), (Yuv{82, 90, 240}));
  EXPECT_EQ(I420(out, kResult.width, kResult.height).at(400, 10), (Yuv{16, 128, 128}));  // a band
  EXPECT_TRUE(std::all_of(out.begin() + kI420Bytes, out.end(), [](unsigned char b) { return b == 0xA5; }));
}

// Same output whether the renderer has its own streams or uses the default one.
TEST_F(RendererTest, DefaultStreamRendersTheSame) {
  DeviceBuffer<unsigned> alarm(std::vector<unsigned>(kMap.width * kMap.height, 1));
  const auto frame = uyvyFrame(kVis, [](unsigned u, unsigned v) { return (u + v) % 256; });
  std::vector<text_overlay> texts{{"Status", 20, 20, kWhiteText, make_float4(0, 0, 0, 128), 4}};
  auto own = make(kVis, kWholeVis, scaledRegistration(), false, false);
  const auto a = render(*own, frame, oneLayer(alarm.get(), LAYER_DETECTION_CLASSES), texts);
  own.reset();
  auto shared = make(kVis, kWholeVis, scaledRegistration(), false, true);
  EXPECT_EQ(render(*shared, frame, oneLayer(alarm.get(), LAYER_DETECTION_CLASSES), texts), a);
}

// ---------------------------------------------------------------------------------------
// Texts

struct TextPlacementCase {
  const char* name;
  FrameConfig vis;
  Rect rect;
};
class RendererTextPlacement : public RendererTest, public ::testing::WithParamInterface<TextPlacementCase> {};

// Texts are placed in result pixels over the whole frame, rows W apart, whatever part of it
// the visible frame fills: in the bands too, and nothing but the texts changes.
TEST_P(RendererTextPlacement, TextsLandInResultPixelsIncludingTheBands) {
  const TextPlacementCase& c = GetParam();
  auto r = make(c.vis, c.rect);
  ASSERT_TRUE(r->isInitialized());
  const auto frame = uyvyFrame(c.vis, [](unsigned, unsigned) { return 100u; });
  const auto plain = render(*r, frame, noLayers());
  const auto texted = render(*r, frame, noLayers(),
                             {{"Band text", 20, 20, kWhiteText, kClear, 0},
                              {"Lower", 300, 560, make_float4(0, 255, 0, 255), kClear, 0},
                              {"Right", 640, 300, kWhiteText, kClear, 0}});
  const I420 a(plain, kResult.width, kResult.height), b(texted, kResult.width, kResult.height);
  struct Area {
    unsigned x0, y0, x1, y1;
    unsigned changed;
  };
  Area areas[] = {{20, 20, 160, 50, 0}, {300, 560, 400, 590, 0}, {640, 300, 730, 330, 0}};
  unsigned changedElsewhere = 0;
  for (unsigned y = 0; y < kResult.height; ++y)
    for (unsigned x = 0; x < kResult.width; ++x) {
      if (a.luma(x, y) == b.luma(x, y)) continue;
      Area* hit = nullptr;
      for (Area& area : areas)
        if (x >= area.x0 && x < area.x1 && y >= area.y0 && y < area.y1) hit = &area;
      ++(hit != nullptr ? hit->changed : changedElsewhere);
    }
  for (const Area& area : areas) EXPECT_GT(area.changed, 100u) << "text at " << area.x0 << "," << area.y0;
  EXPECT_EQ(changedElsewhere, 0u);
  EXPECT_EQ(b.luma(10, 10), yuvOf(0, 0, 0).y);  // band pixels beside the text stay black
}

INSTANTIATE_TEST_SUITE_P(
    Rects, RendererTextPlacement,
    ::testing::Values(
        // Displayed 800 x 450 with bands above and below.
        TextPlacementCase{"full_width", kVis, kWholeVis},
        // Displayed 400 x 600 from column 200: the texts at x 20 and 640 lie in the side bands.
        TextPlacementCase{"narrow", kWideVis, Rect{0, 100, 479, 419}}),
    algo_tests::caseName);

#if !defined(GPU_USE_CUDA)
TEST_F(RendererTest, FailedTextsAreLoggedOnceAndDoNotFailTheRendering) {
  auto r = make();
  const auto frame = uyvyFrame(kVis, [](unsigned, unsigned) { return 100u; });
  algo_tests::LogCapture log;
  // Launch 1 composes; 2 and 3 would draw the two texts (transparent backgrounds).
  gpucpu::injectFault(gpucpu::FaultSite::launch, 2, cudaErrorLaunchFailure);
  gpucpu::injectFault(gpucpu::FaultSite::launch, 3, cudaErrorLaunchFailure);
  const auto out = render(*r, frame, noLayers(),
                          {{"One", 20, 20, kWhiteText, kClear, 0}, {"Two", 20, 50, kWhiteText, kClear, 0}});
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Problem augmenting text overlay"});
  EXPECT_EQ(I420(out, kResult.width, kResult.height).luma(400, 300), yuvOfGrey(100).y);
}
#endif

// ---------------------------------------------------------------------------------------
// The emissions picture and the stored frame

class RendererEmissions : public RendererTest {
protected:
  void SetUp() override {
    r = make();
    ASSERT_TRUE(r->isInitialized());
  }
  std::vector<unsigned char> emissions(const unsigned* blueMask, std::string text, bool second,
                                       bool useStored) {
    std::vector<unsigned char> out(kI420Bytes);
    EXPECT_EQ(
        r->renderEmissionAugmentedVis(none.get(), blueMask, out.data(), text, kWhiteText, second, useStored),
        0);
    return out;
  }
  void upload(const std::vector<unsigned char>& frame, bool keep) {
    ASSERT_EQ(r->uploadFrame(frame.data(), keep), 0);
    ASSERT_EQ(r->waitForFrameUploadCompletion(), 0);
  }
  std::unique_ptr<Renderer> r;
  DeviceBuffer<unsigned> none{std::vector<unsigned>(kMap.width * kMap.height, 0)};
  const std::vector<unsigned char> dark = uyvyFrame(kVis, [](unsigned, unsigned) { return 40u; });
  const std::vector<unsigned char> bright = uyvyFrame(kVis, [](unsigned, unsigned) { return 200u; });
};

// The label's place, right of x = 20 from row 45.
unsigned labelPixels(const std::vector<unsigned char>& out, int background) {
  const I420 img(out, kResult.width, kResult.height);
  unsigned n = 0;
  for (unsigned y = 45; y < 75; ++y)
    for (unsigned x = 20; x < 400; ++x) n += img.luma(x, y) != background ? 1 : 0;
  return n;
}

TEST_F(RendererEmissions, UseStoredBeforeAnyStoreTakesTheLiveFrameWithoutLabel) {
  upload(bright, false);
  const auto out = emissions(nullptr, "", false, true);
  EXPECT_EQ(out, emissions(nullptr, "", false, false));
  EXPECT_EQ(I420(out, kResult.width, kResult.height).luma(400, 300), yuvOfGrey(200).y);
  EXPECT_EQ(labelPixels(out, yuvOf(0, 0, 0).y), 0u);
}

TEST_F(RendererEmissions, UseStoredTakesTheKeptFrameAndLabelsIt) {
  upload(dark, true);
  upload(bright, false);
  const auto stored = emissions(nullptr, "", true, true);
  const auto live = emissions(nullptr, "", true, false);
  const int black = yuvOf(0, 0, 0).y;
  EXPECT_LE(std::abs(I420(stored, kResult.width, kResult.height).luma(400, 300) - yuvOfGrey(40).y), 1);
  EXPECT_LE(std::abs(I420(live, kResult.width, kResult.height).luma(400, 300) - yuvOfGrey(200).y), 1);
  EXPECT_GT(labelPixels(stored, black), 100u);
  EXPECT_EQ(labelPixels(live, black), 0u);
}

// An empty text draws only the label; a text is drawn at (20, 20).
TEST_F(RendererEmissions, EmptyTextDrawsOnlyTheLabel) {
  upload(dark, true);
  const int black = yuvOf(0, 0, 0).y;
  auto textArea = [&](const std::vector<unsigned char>& out) {
    const I420 img(out, kResult.width, kResult.height);
    unsigned n = 0;
    for (unsigned y = 20; y < 44; ++y)
      for (unsigned x = 20; x < 400; ++x) n += img.luma(x, y) != black ? 1 : 0;
    return n;
  };
  const auto labelOnly = emissions(nullptr, "", false, true);
  EXPECT_EQ(textArea(labelOnly), 0u);
  EXPECT_GT(labelPixels(labelOnly, black), 100u);
  EXPECT_GT(textArea(emissions(nullptr, "Estimated overall flow: 1.25 liters.", false, true)), 100u);
}

// The blue mask shows only with a mask map and the switch on; the switch changes at run time.
TEST_F(RendererEmissions, BlueMaskFollowsItsMapAndSwitch) {
  upload(bright, false);
  DeviceBuffer<unsigned> mask(std::vector<unsigned>(kMap.width * kMap.height, 300));
  const Yuv grey = yuvOfGrey(200), blue = yuvOf(200, 200, 255);
  auto centre = [](const std::vector<unsigned char>& out) {
    return I420(out, kResult.width, kResult.height).at(400, 300);
  };
  expectNear(centre(emissions(nullptr, "", false, false)), grey, 1, "no mask map");
  expectNear(centre(emissions(mask.get(), "", false, false)), blue, 1, "mask on");
  EXPECT_EQ(r->setBMEnable(false), 0);
  expectNear(centre(emissions(mask.get(), "", false, false)), grey, 1, "switched off");
}

// The safety twin paints detection classes, then hot spots.
TEST_F(RendererEmissions, SafetyPictureShowsClassesAndHotSpots) {
  upload(bright, false);
  std::vector<unsigned> detection(kMap.width * kMap.height, 0), hot(kMap.width * kMap.height, 0);
  for (unsigned y = 0; y < kMap.height; ++y)
    for (unsigned x = 0; x < 60; ++x) detection[y * kMap.width + x] = 2;  // left quarter
  for (unsigned y = 0; y < kMap.height; ++y)
    for (unsigned x = 180; x < kMap.width; ++x) hot[y * kMap.width + x] = 1;  // right quarter
  DeviceBuffer<unsigned> d(detection), h(hot);
  std::string text;
  std::vector<unsigned char> out(kI420Bytes);
  ASSERT_EQ(r->renderSaftyAugmentedVis(d.get(), h.get(), out.data(), text, kWhiteText), 0);
  const I420 img(out, kResult.width, kResult.height);
  EXPECT_EQ(img.at(50, 300), yuvOf(255, 0, 0));
  EXPECT_EQ(img.at(750, 300), yuvOf(255, 0, 255));
  expectNear(img.at(400, 300), yuvOfGrey(200), 1, "centre");
}

// ---------------------------------------------------------------------------------------
// Mock-up frames

// Without a camera the frame record counts pixels, not bytes: the mock-up still fills and
// hands out whole UYVY frames, and rendering reads nothing past them (run under
// AddressSanitizer: host buffers are exactly one frame).
TEST_F(RendererTest, MockUpFramesEndToEnd) {
  const FrameConfig mockVis{kVis.width, kVis.height, kVis.pitch, kVis.width * kVis.height};
  auto r = make(mockVis);
  ASSERT_TRUE(r->isInitialized());
  std::vector<unsigned char> heat(kMap.width * kMap.height);
  for (unsigned y = 0; y < kMap.height; ++y)
    for (unsigned x = 0; x < kMap.width; ++x)
      heat[y * kMap.width + x] = static_cast<unsigned char>((x + y) / 2);
  DeviceBuffer<unsigned char> heatMap(heat);

  ASSERT_EQ(r->makeFrameFromHeatMap(heatMap.get()), 0);
  std::vector<unsigned char> frame(std::size_t{kVis.width} * kVis.height * 2, 0xEE);
  ASSERT_EQ(r->downloadFrame(frame.data()), 0);
  // Map column u / 4 and row v * 160 / 540, sampled bilinearly: the heat map's value there.
  for (unsigned v = 0; v < 520; v += 37)
    for (unsigned u = 0; u < 940; u += 41) {
      const float mx = u / 4.0f, my = v * 160.0f / 540.0f;
      const float expected = (mx + my) / 2.0f;
      const std::size_t at = (std::size_t{v} * kVis.width + u) * 2;
      EXPECT_EQ(frame[at], 0) << u << "," << v;
      EXPECT_NEAR(frame[at + 1], expected, 1.5f) << u << "," << v;
    }
  EXPECT_NE(frame.back(), 0xEE);  // the whole frame came back

  std::vector<unsigned char> out(kI420Bytes);
  DeviceBuffer<unsigned> alarm(std::vector<unsigned>(kMap.width * kMap.height, 0));
  layers_array layers = oneLayer(alarm.get(), LAYER_DETECTION_CLASSES);
  std::vector<text_overlay> texts{{"Mock-up", 20, 20, kWhiteText, kClear, 0}};
  EXPECT_EQ(r->renderAugmentedVis(layers, out.data(), texts), 0);
  std::string none;
  EXPECT_EQ(r->renderEmissionAugmentedVis(alarm.get(), nullptr, out.data(), none, kWhiteText, true, true), 0);
  // An upload of a mock-up-sized frame reads only what its record names.
  std::vector<unsigned char> small(mockVis.size, 90);
  EXPECT_EQ(r->uploadFrame(small.data(), true), 0);
  EXPECT_EQ(r->waitForFrameUploadCompletion(), 0);
}

// A camera buffer larger than one UYVY frame (driver padding): the upload takes one frame
// from it and no more (run under AddressSanitizer), and that frame comes back whole.
TEST_F(RendererTest, PaddedCameraBufferUploadsOneFrame) {
  const std::size_t frameBytes = std::size_t{kVis.width} * kVis.height * 2;
  const FrameConfig padded{kVis.width, kVis.height, kVis.pitch,
                           static_cast<std::uint32_t>(frameBytes + 4096)};
  auto r = make(padded);
  ASSERT_TRUE(r->isInitialized());
  std::vector<unsigned char> buffer =
      uyvyFrame(kVis, [](unsigned u, unsigned v) { return (u + 3 * v) % 256; });
  buffer.resize(padded.size, 0x5A);
  ASSERT_EQ(r->uploadFrame(buffer.data(), true), 0);
  ASSERT_EQ(r->waitForFrameUploadCompletion(), 0);
  std::vector<unsigned char> back(frameBytes);
  ASSERT_EQ(r->downloadFrame(back.data()), 0);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), buffer.begin()));
}

// ---------------------------------------------------------------------------------------
// Threads: the visible loop uploads frames while the emissions writer renders over the
// stored or the live frame and the Web UI turns the rotation and the blue mask on and off.
// An emissions picture is drawn over one whole frame, never over one being uploaded.

struct ThreadsCase {
  const char* name;
  bool useStored;
};
class RendererThreads : public RendererTest, public ::testing::WithParamInterface<ThreadsCase> {};

TEST_P(RendererThreads, LiveAndEmissionsRenderingsRunTogether) {
  const bool useStored = GetParam().useStored;
  auto r = make();
  ASSERT_TRUE(r->isInitialized());
  const auto dark = uyvyFrame(kVis, [](unsigned, unsigned) { return 40u; });
  const auto bright = uyvyFrame(kVis, [](unsigned, unsigned) { return 200u; });
  DeviceBuffer<unsigned> plume(std::vector<unsigned>(kMap.width * kMap.height, 1));
  DeviceBuffer<unsigned> clear(std::vector<unsigned>(kMap.width * kMap.height, 0));
  ASSERT_EQ(r->uploadFrame(dark.data(), true), 0);
  ASSERT_EQ(r->waitForFrameUploadCompletion(), 0);

  std::atomic<bool> writing{true};
  std::atomic<int> loopFailures{0}, writerFailures{0}, mixed{0};
  std::thread loop([&] {
    std::vector<unsigned char> out(kI420Bytes);
    for (int i = 0; i < 12 || writing; ++i) {
      layers_array layers = oneLayer(plume.get(), LAYER_DETECTION_CLASSES);
      std::vector<text_overlay> texts{{"System OK " + std::to_string(i), 20, 20, kWhiteText, kClear, 0}};
      const bool keep = i % 2 == 1;  // only dark frames are ever kept
      if (r->uploadFrame(keep ? dark.data() : bright.data(), keep) != 0 ||
          r->waitForFrameUploadCompletion() != 0 || r->renderAugmentedVis(layers, out.data(), texts) != 0)
        ++loopFailures;
    }
  });
  std::thread writer([&] {
    std::vector<unsigned char> out(kI420Bytes);
    for (int i = 0; i < 6; ++i) {
      std::string text = "Estimated overall flow: " + std::to_string(i) + ".00 liters.";
      if (r->renderEmissionAugmentedVis(clear.get(), nullptr, out.data(), text, kWhiteText, true,
                                        useStored) != 0)
        ++writerFailures;
      // Top, middle and bottom of the displayed frame, and its sides: all of one frame.
      const I420 img(out, kResult.width, kResult.height);
      const int centre = img.luma(400, 300);
      const int expected =
          useStored || std::abs(centre - yuvOfGrey(40).y) <= 1 ? yuvOfGrey(40).y : yuvOfGrey(200).y;
      for (auto [x, y] : {std::pair{400, 80}, {400, 300}, {400, 520}, {30, 300}, {770, 300}})
        if (std::abs(img.luma(x, y) - expected) > 1) ++mixed;
    }
    writing = false;
  });
  std::atomic<int> settingFailures{0};
  std::thread webUi([&] {
    for (int i = 0; i < 6; ++i)
      if (r->calcResToVisMat(i % 2 == 0) != 0 || r->setBMEnable(i % 2 == 0) != 0) ++settingFailures;
  });
  loop.join();
  writer.join();
  webUi.join();
  EXPECT_EQ(loopFailures, 0);
  EXPECT_EQ(writerFailures, 0);
  EXPECT_EQ(mixed, 0) << "points of an emissions picture off its frame";
  EXPECT_EQ(settingFailures, 0);
}

INSTANTIATE_TEST_SUITE_P(Pictures, RendererThreads,
                         ::testing::Values(ThreadsCase{"OverTheStoredFrame", true},
                                           ThreadsCase{"OverTheLiveFrame", false}),
                         [](const ::testing::TestParamInfo<ThreadsCase>& param) {
                           return std::string(param.param.name);
                         });

// ---------------------------------------------------------------------------------------
// Frames to look at

// The synthetic scene's maps of a plume, a hot spot and bad pixels, in map geometry, as the
// IR side would hand them to the visible loop.
struct SceneMaps {
  std::vector<unsigned> safety, emissions, hotSpots, badPixels;
};
SceneMaps sceneMaps(const SimScene::Scene& scene, std::uint64_t frame) {
  SceneMaps m;
  const std::size_t n = SimScene::kMapPixels;
  m.safety.assign(n, 0);
  m.emissions.assign(n, 0);
  const float peak = scene.config().plume.depth * scene.plumeFactor(frame);
  for (unsigned y = 0; y < SimScene::kMapHeight; ++y)
    for (unsigned x = 0; x < SimScene::kMapWidth; ++x) {
      // The plume's share of its peak cooling: alarm in its core, warning around it, and
      // the emissions map as its opacity.
      const float share = scene.plumeCooling(frame, static_cast<float>(x), static_cast<float>(y)) / peak;
      const std::size_t i = std::size_t{y} * SimScene::kMapWidth + x;
      m.safety[i] = share >= 0.5f ? 2 : (share >= 0.15f ? 1 : 0);
      m.emissions[i] = static_cast<unsigned>(std::lround(255.0f * share));
    }
  // The scene's masks hold 0 where a pixel is marked; the overlays mark with non-zero.
  for (unsigned v : scene.hotSpotsMask()) m.hotSpots.push_back(v == 0 ? 1 : 0);
  for (unsigned v : scene.validPixelMap()) m.badPixels.push_back(v == 0 ? 1 : 0);
  return m;
}

// Where map point (mx, my) of the scene's registration lands in the result frame when the
// whole 960 x 540 visible frame is displayed (800 x 450 from row 75).
std::pair<unsigned, unsigned> resultPixelOfMapPoint(float mx, float my) {
  const std::vector<float> reg = SimScene::Scene::visibleRegistration(kVis.width, kVis.height);
  const float u = (3.0f * mx - reg[0]) / reg[1], v = (3.0f * my - reg[6]) / reg[8];
  return {static_cast<unsigned>(std::lround(u / 1.2f)), 75 + static_cast<unsigned>(std::lround(v / 1.2f))};
}

// The visible subsystem's views over the synthetic scene with a plume, written as PNG into
// rendered/ of the build folder: the awareness view, the safety view and the emissions
// picture over a stored frame.
TEST_F(RendererTest, WritesRenderedFramesToLookAt) {
  SimScene::SceneConfig config;
  config.seed = 7;
  config.textureAmplitude = 3.0f;
  config.badPixels = 60;
  config.plume = {true, 150.0f, 60.0f, 28.0f, 1.5f, 0.2f};
  config.hotSpot = {true, 60, 112, 3, 150.0f};
  config.object = {true, 30.0f, 120.0f, 4.0f, 0.0f, 8.0f, 6.0f};
  const SimScene::Scene scene(config);
  auto r = make(kVis, kWholeVis, SimScene::Scene::visibleRegistration(kVis.width, kVis.height));
  ASSERT_TRUE(r->isInitialized());
  const std::uint64_t frame = 20;
  const SceneMaps maps = sceneMaps(scene, frame);
  DeviceBuffer<unsigned> safety(maps.safety), emissions(maps.emissions), hot(maps.hotSpots),
      bad(maps.badPixels);

  // Awareness: bad pixels, hot spots and the emissions; safety: hot spots and detection classes.
  layers_array awareness{};
  awareness.layers[0] = {bad.get(), LAYER_BLUE_MARKS, true};
  awareness.layers[1] = {hot.get(), LAYER_MAGENTA_MARKS, true};
  awareness.layers[2] = {emissions.get(), LAYER_EMISSIONS_ALPHA, true};
  awareness.layers[3] = {safety.get(), LAYER_DETECTION_CLASSES, false};
  awareness.count = 4;
  layers_array safetyLayers{};
  safetyLayers.layers[0] = {hot.get(), LAYER_MAGENTA_MARKS, true};
  safetyLayers.layers[1] = {safety.get(), LAYER_DETECTION_CLASSES, true};
  safetyLayers.count = 2;
  const text_overlay status{"System OK", 20, 20, make_float4(0, 255, 0, 255), kClear, 0};
  const text_overlay flow{"Estimated flow rate: 3.25 liters/min.", 20, 50, kWhiteText, kClear, 0};
  const text_overlay alarm{"ALARM", 700, 560, kWhiteText, make_float4(255, 0, 0, 200), 6};

  // The emissions picture shows the frame kept 15 frames earlier, with the object elsewhere.
  const auto kept = scene.renderVisible(frame - 15);
  ASSERT_EQ(r->uploadFrame(kept.data(), true), 0);
  const auto live = scene.renderVisible(frame);
  const auto aware = render(*r, live, awareness, {status, flow});
  const auto safe = render(*r, live, safetyLayers, {status, alarm});
  std::vector<unsigned char> picture(kI420Bytes);
  std::string pictureText = "Estimated overall flow: 3.25 liters.";
  ASSERT_EQ(r->renderEmissionAugmentedVis(emissions.get(), nullptr, picture.data(), pictureText,
                                          make_float4(255, 255, 0, 255), false, true),
            0);

  const std::filesystem::path dir = RENDERED_FRAMES_DIR;
  const std::pair<const char*, const std::vector<unsigned char>*> frames[] = {
      {"awareness.png", &aware}, {"safety.png", &safe}, {"emissions.png", &picture}};
  for (const auto& [name, data] : frames)
    EXPECT_TRUE(writePng(dir / name, kResult.width, kResult.height,
                         I420(*data, kResult.width, kResult.height).toRgb()))
        << name;

  // The plume's core is red in the safety view and reddish in the other two; the hot spot's
  // mask, just beside the hot spot, is magenta over the grey in the safety and awareness views.
  const auto [px, py] = resultPixelOfMapPoint(config.plume.x, config.plume.y);
  const auto [hx, hy] = resultPixelOfMapPoint(
      static_cast<float>(config.hotSpot.x + config.hotSpot.radius + 2), static_cast<float>(config.hotSpot.y));
  const I420 safeImage(safe, kResult.width, kResult.height), awareImage(aware, kResult.width, kResult.height);
  EXPECT_EQ(safeImage.at(px, py), yuvOf(255, 0, 0));
  EXPECT_GT(awareImage.at(px, py).v, 200);
  EXPECT_GT(I420(picture, kResult.width, kResult.height).at(px, py).v, 200);
  for (const I420* image : {&safeImage, &awareImage}) {
    EXPECT_GT(image->at(hx, hy).u, 150) << image->at(hx, hy);
    EXPECT_GT(image->at(hx, hy).v, 160) << image->at(hx, hy);
  }
}

}  // namespace
