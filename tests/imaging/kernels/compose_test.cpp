// The composing rules of cuComposeAll, cuComposeSafety and cuComposeEmissions as one table
// of small scenes: a known visible frame, maps with a few marked cells, and the colour
// expected at one displayed pixel; every run also checks that the displayed area is opaque
// and nothing beyond it is written.
#include <gtest/gtest.h>

#include <vector>

#include "kernel_checks.hpp"
#include "kernels/cu_compose_linear.h"

namespace {

using namespace ktest;
using Byte = unsigned char;

// The visible frame: 10 x 8 UYVY pixels whose luma is 20 + 10 x + y.
constexpr unsigned kVisWidth = 10, kVisHeight = 8;
// The displayed area: 6 x 4 pixels in rows 9 pixels apart.
constexpr unsigned kWidth = 6, kHeight = 4, kOutPitch = 9;
// The maps: 5 x 4 words in rows 6 words apart; map points with a column of 4 or more lie
// outside (the last column is only read as a right-hand neighbour).
constexpr unsigned kMapWidth = 5, kMapHeight = 4, kMapPitch = 6;

Byte visLuma(unsigned x, unsigned y) {
  return static_cast<Byte>(20 + 10 * x + y);
}

enum class Launcher { all, safety, emissions };

struct Cell {
  unsigned x, y;
  Word value;
};
struct MapContent {
  Word fill;
  std::vector<Cell> cells;
};
struct Layer {
  Word kind;
  bool enabled;
};
struct Rgb {
  unsigned r, g, b;
  bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

struct ComposeCase {
  std::string name;
  Launcher launcher;
  std::vector<MapContent> maps;  // one per layer; (E, M) or (D, S) for the other launchers
  std::vector<Layer> layers;  // cuComposeAll only; layer i paints map i
  unsigned x, y;              // the displayed pixel looked at
  Rgb want;
  // The map point of displayed pixel (x, y) is (x + shift, y + shift): 0 samples map cells
  // exactly, 0.5 half-way between four cells.
  float shift = 0.0f;
  int count = -1;           // layers in use; -1: all of them
  bool blueMaskOn = false;  // cuComposeEmissions
  bool noBlueMask = false;  // cuComposeEmissions: pass no blue-mask map at all
  std::vector<float> matrix = {1, 0, 1, 0, 1, 1, 0, 0, 1};  // displayed (x, y) -> visible (x + 1, y + 1)
};

// Grey at displayed (x, y) under the default matrix.
constexpr unsigned grey(unsigned x, unsigned y) {
  return 20 + 10 * (x + 1) + (y + 1);
}
constexpr unsigned kIn = grey(1, 1);   // 42, at a pixel inside the map
constexpr unsigned kOut = grey(5, 1);  // 82, at a pixel outside the map

const MapContent kZero{0, {}};
MapContent at11(Word v) {
  return {0, {{1, 1, v}}};
}

// clang-format off
std::vector<ComposeCase> composeCases() {
  using L = Launcher;
  const Layer classes{LAYER_DETECTION_CLASSES, true}, alpha{LAYER_EMISSIONS_ALPHA, true};
  const Layer magenta{LAYER_MAGENTA_MARKS, true}, blue{LAYER_BLUE_MARKS, true};
  // A four-cell neighbourhood at (1, 1) read half-way, for the class votes.
  const auto votes = [](Word a, Word b, Word c, Word d) {
    return MapContent{0, {{1, 1, a}, {2, 1, b}, {1, 2, c}, {2, 2, d}}};
  };
  std::vector<ComposeCase> cases = {
      // cuComposeAll
      {"NoLayersGivesGrey", L::all, {at11(2)}, {classes}, 1, 1, {kIn, kIn, kIn}, 0.0f, 0},
      {"NoLayersGreyOutsideTheMap", L::all, {}, {}, 5, 1, {kOut, kOut, kOut}},
      {"ClassesOfZeroLeaveGrey", L::all, {kZero}, {classes}, 1, 1, {kIn, kIn, kIn}},
      {"ClassesPaintOutsideBlack", L::all, {kZero}, {classes}, 5, 1, {0, 0, 0}},
      {"ClassesLastColumnIsOutside", L::all, {{2, {}}}, {classes}, 4, 2, {0, 0, 0}},
      {"ClassTwoRed", L::all, {at11(2)}, {classes}, 1, 1, {255, 0, 0}},
      {"ClassOneYellow", L::all, {at11(1)}, {classes}, 1, 1, {255, 255, 0}},
      {"ClassAboveTwoCountsAsTwo", L::all, {votes(9, 1, 1, 0)}, {classes}, 1, 1, {255, 255, 0}, 0.5f},
      {"ClassAboveTwoWins", L::all, {votes(9, 7, 1, 0)}, {classes}, 1, 1, {255, 0, 0}, 0.5f},
      {"ClassTieGoesHigher", L::all, {votes(2, 1, 1, 2)}, {classes}, 1, 1, {255, 0, 0}, 0.5f},
      {"ClassMajorityOne", L::all, {votes(2, 1, 1, 1)}, {classes}, 1, 1, {255, 255, 0}, 0.5f},
      {"ClassMajorityZero", L::all, {votes(2, 1, 0, 0)}, {classes}, 1, 1, {kIn, kIn, kIn}, 0.5f},
      // Half-way below the last map row the missing row is the last row again.
      {"ClassBelowTheLastRow", L::all, {{0, {{1, 3, 2}, {2, 3, 2}}}}, {classes}, 1, 3, {255, 0, 0}, 0.5f},
      // ((255 - a) c + a layer) / 255 with a = 128 over grey 42.
      {"EmissionsAlphaBlendsRed", L::all, {at11(128)}, {alpha}, 1, 1, {148, 20, 20}},
      {"EmissionsAlphaModulo256", L::all, {at11(256 + 128)}, {alpha}, 1, 1, {148, 20, 20}},
      {"EmissionsAlphaZero", L::all, {kZero}, {alpha}, 1, 1, {kIn, kIn, kIn}},
      // The bilinear alpha of 0, 100, 200 and 100 half-way is 100.
      {"EmissionsAlphaBilinear", L::all, {votes(0, 100, 200, 100)}, {alpha}, 1, 1,
       {(155 * 42 + 100 * 255) / 255, 155 * 42 / 255, 155 * 42 / 255}, 0.5f},
      {"EmissionsPaintOutsideBlack", L::all, {kZero}, {alpha}, 5, 1, {0, 0, 0}},
      {"MagentaOverGrey", L::all, {at11(7)}, {magenta}, 1, 1, {255, kIn, 255}},
      {"MagentaKeepsGreen", L::all, {at11(1), at11(7)}, {classes, magenta}, 1, 1, {255, 255, 255}},
      {"MagentaZeroUnchanged", L::all, {kZero}, {magenta}, 1, 1, {kIn, kIn, kIn}},
      {"MagentaPaintsOutsideBlack", L::all, {kZero}, {magenta}, 5, 1, {0, 0, 0}},
      {"BlueMarks", L::all, {at11(1)}, {blue}, 1, 1, {kIn, kIn, 255}},
      {"BlueZeroUnchanged", L::all, {kZero}, {blue}, 1, 1, {kIn, kIn, kIn}},
      {"BlueOutsideKeepsRedAndGreen", L::all, {kZero}, {blue}, 5, 1, {kOut, kOut, 255}},
      {"UnknownKindUnchanged", L::all, {at11(2)}, {{4, true}}, 1, 1, {kIn, kIn, kIn}},
      {"UnknownKindUnchangedOutside", L::all, {at11(2)}, {{4, true}}, 5, 1, {kOut, kOut, kOut}},
      {"DisabledLayerSkipped", L::all, {at11(2)}, {{LAYER_DETECTION_CLASSES, false}}, 1, 1, {kIn, kIn, kIn}},
      {"CountLimitsTheLayers", L::all, {kZero, at11(2)}, {blue, classes}, 1, 1, {kIn, kIn, kIn}, 0.0f, 1},
      {"LaterLayersPaintOver", L::all, {at11(1), at11(2)}, {blue, classes}, 1, 1, {255, 0, 0}},
      {"EarlierLayersShowThrough", L::all, {at11(2), at11(1)}, {classes, blue}, 1, 1, {255, 0, 255}},
      // A count beyond the five slots uses the five slots.
      {"CountBeyondTheSlots", L::all, {at11(1), kZero, kZero, kZero, kZero}, {blue, blue, blue, blue, blue},
       1, 1, {kIn, kIn, 255}, 0.0f, 1000},
      // The visible point (1.5, 1) is half-way between the lumas 31 and 41.
      {"GreyIsBilinear", L::all, {}, {}, 1, 0, {36, 36, 36}, 0.0f, -1, false, false,
       {0.5f, 0, 1, 0, 1, 1, 0, 0, 1}},
      // Visible points in the last two columns or rows give grey 0.
      {"GreyZeroNearTheRightEdge", L::all, {}, {}, 3, 0, {0, 0, 0}, 0.0f, -1, false, false,
       {1, 0, 5, 0, 1, 1, 0, 0, 1}},
      {"GreyZeroNearTheBottomEdge", L::all, {}, {}, 0, 1, {0, 0, 0}, 0.0f, -1, false, false,
       {1, 0, 1, 0, 1, 5, 0, 0, 1}},
      {"GreyZeroLeftOfTheFrame", L::all, {}, {}, 0, 1, {0, 0, 0}, 0.0f, -1, false, false,
       {1, 0, -1, 0, 1, 1, 0, 0, 1}},
      // cuComposeSafety: detection map D, hot-spots map S.
      {"SafetyRed", L::safety, {at11(2), kZero}, {}, 1, 1, {255, 0, 0}},
      {"SafetyYellow", L::safety, {at11(1), at11(1)}, {}, 1, 1, {255, 255, 0}},
      {"SafetyHotSpotMagenta", L::safety, {kZero, at11(5)}, {}, 1, 1, {255, 0, 255}},
      {"SafetyNothingGrey", L::safety, {kZero, kZero}, {}, 1, 1, {kIn, kIn, kIn}},
      {"SafetyOutsideGrey", L::safety, {{2, {}}, {1, {}}}, {}, 5, 1, {kOut, kOut, kOut}},
      // cuComposeEmissions: emissions map E, blue-mask map M.
      {"EmissionsFullRed", L::emissions, {at11(255), kZero}, {}, 1, 1, {255, 0, 0}},
      {"EmissionsSaturatesAt256", L::emissions, {at11(1000), kZero}, {}, 1, 1, {255, 0, 0}},
      {"EmissionsZeroGrey", L::emissions, {kZero, kZero}, {}, 1, 1, {kIn, kIn, kIn}},
      // a = 51 / 255 = 0.2: R = 42 * 0.8 + 51, G = B = 42 * 0.8, truncated.
      {"EmissionsFifth", L::emissions, {at11(51), kZero}, {}, 1, 1, {84, 33, 33}},
      {"BlueMaskOn", L::emissions, {kZero, at11(255)}, {}, 1, 1, {kIn, kIn, 255}, 0.0f, -1, true},
      {"BlueMaskUnderEmissions", L::emissions, {at11(51), at11(255)}, {}, 1, 1, {84, 33, 204}, 0.0f, -1,
       true},
      {"BlueMaskOff", L::emissions, {kZero, at11(255)}, {}, 1, 1, {kIn, kIn, kIn}},
      {"BlueMaskOffIsNeverRead", L::emissions, {at11(51)}, {}, 1, 1, {84, 33, 33}, 0.0f, -1, false, true},
      {"EmissionsOutsideBlueWhenOn", L::emissions, {kZero, kZero}, {}, 5, 1, {kOut, kOut, 255}, 0.0f, -1,
       true},
      {"EmissionsOutsideGreyWhenOff", L::emissions, {{255, {}}, kZero}, {}, 5, 1, {kOut, kOut, kOut}},
  };
  return cases;
}
// clang-format on

class ComposeTest : public KernelTest {
protected:
  // Runs one case; returns the whole RGBA output (pitch kOutPitch, then a guard row).
  std::vector<Byte> compose(const ComposeCase& c) {
    std::vector<Byte> vis(kVisWidth * kVisHeight * 2, 0x55);
    for (unsigned y = 0; y < kVisHeight; ++y)
      for (unsigned x = 0; x < kVisWidth; ++x) vis[(y * kVisWidth + x) * 2 + 1] = visLuma(x, y);
    // Registration: map column = (a0 + 3 u) / 3 + 0.5 = u - 1 + shift, the row alike.
    const float a0 = 3.0f * (c.shift - 1.5f);
    const std::vector<float> coeffs = {a0, 3, 0, 0, 0, 0, a0, 0, 3, 0, 0, 0};
    std::vector<std::unique_ptr<DeviceBuffer<Word>>> maps;
    for (const auto& content : c.maps) {
      std::vector<Word> words(kMapPitch * kMapHeight, content.fill);
      for (const Cell& cell : content.cells) words[cell.y * kMapPitch + cell.x] = cell.value;
      maps.push_back(std::make_unique<DeviceBuffer<Word>>(words));
    }
    const auto map = [&](std::size_t i) -> const Word* { return i < maps.size() ? maps[i]->get() : nullptr; };
    DeviceBuffer<Byte> dVis(vis);
    DeviceBuffer<float> dMatrix(c.matrix), dCoeffs(coeffs);
    DeviceBuffer<Byte> out(std::vector<Byte>((kOutPitch * kHeight + kOutPitch) * 4, kSentinel));
    int status = cudaSuccess;
    switch (c.launcher) {
      case Launcher::all: {
        layers_array layers{};
        for (std::size_t i = 0; i < c.layers.size(); ++i)
          layers.layers[i] = layer_desc{map(i), c.layers[i].kind, c.layers[i].enabled};
        layers.count =
            c.count >= 0 ? static_cast<std::uint32_t>(c.count) : static_cast<std::uint32_t>(c.layers.size());
        status = cuComposeAll(dVis.get(), kVisWidth, kVisHeight, kVisWidth, layers, kMapWidth, kMapHeight,
                              kMapPitch, out.get(), kWidth, kHeight, kOutPitch, dMatrix.get(), dCoeffs.get(),
                              stream_);
        break;
      }
      case Launcher::safety:
        status = cuComposeSafety(dVis.get(), kVisWidth, kVisHeight, kVisWidth, map(0), map(1), kMapWidth,
                                 kMapHeight, kMapPitch, out.get(), kWidth, kHeight, kOutPitch, dMatrix.get(),
                                 dCoeffs.get(), stream_);
        break;
      case Launcher::emissions:
        status = cuComposeEmissions(dVis.get(), kVisWidth, kVisHeight, kVisWidth, map(0),
                                    c.noBlueMask ? nullptr : map(1), kMapWidth, kMapHeight, kMapPitch,
                                    out.get(), kWidth, kHeight, kOutPitch, dMatrix.get(), dCoeffs.get(),
                                    c.blueMaskOn, stream_);
        break;
    }
    EXPECT_EQ(status, cudaSuccess) << c.name;
    EXPECT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    return out.download();
  }

  static constexpr Byte kSentinel = 0xC3;
};

TEST_P(ComposeTest, EachRulePaintsItsColour) {
  for (const auto& c : composeCases()) {
    const auto rgba = compose(c);
    const Byte* p = &rgba[(c.y * kOutPitch + c.x) * 4];
    EXPECT_EQ((Rgb{p[0], p[1], p[2]}), c.want)
        << c.name << ": got (" << +p[0] << ", " << +p[1] << ", " << +p[2] << "), want (" << c.want.r << ", "
        << c.want.g << ", " << c.want.b << ")";
    // Every displayed pixel is opaque; the rest of each row and the guard row stay untouched.
    for (unsigned y = 0; y <= kHeight; ++y)
      for (unsigned x = 0; x < kOutPitch; ++x) {
        const Byte* q = &rgba[(y * kOutPitch + x) * 4];
        if (y < kHeight && x < kWidth)
          EXPECT_EQ(q[3], 255) << c.name << ": alpha at (" << x << ", " << y << ")";
        else
          EXPECT_TRUE(q[0] == kSentinel && q[1] == kSentinel && q[2] == kSentinel && q[3] == kSentinel)
              << c.name << ": wrote outside the displayed area at (" << x << ", " << y << ")";
      }
  }
}

TEST_P(ComposeTest, EmptyDisplayedAreaReturnsInvalidConfiguration) {
  layers_array layers{};
  DeviceBuffer<Byte> buf(std::vector<Byte>(64, 1));
  DeviceBuffer<float> m(std::vector<float>(12, 0.0f));
  const Word* none = nullptr;
  EXPECT_EQ(cuComposeAll(buf.get(), 4, 4, 4, layers, 4, 4, 4, buf.get(), 0, 4, 4, m.get(), m.get(), stream_),
            cudaErrorInvalidConfiguration);
  EXPECT_EQ(
      cuComposeSafety(buf.get(), 4, 4, 4, none, none, 4, 4, 4, buf.get(), 4, 0, 4, m.get(), m.get(), stream_),
      cudaErrorInvalidConfiguration);
  EXPECT_EQ(cuComposeEmissions(buf.get(), 4, 4, 4, none, none, 4, 4, 4, buf.get(), 0, 0, 4, m.get(), m.get(),
                               false, stream_),
            cudaErrorInvalidConfiguration);
  sync();
  EXPECT_EQ(buf.download(), std::vector<Byte>(64, 1));
}

GPU_INSTANTIATE_STREAM_MODES(ComposeTest);

}  // namespace
