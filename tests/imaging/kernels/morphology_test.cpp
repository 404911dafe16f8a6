// Morphology launchers against the set definitions (erode: every cell of the element set,
// dilate: any; open and close as one after the other, the first stage also beyond the image)
// on random masks and grey images of awkward sizes, and single-pixel, full and last-row mask examples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kernel_images.hpp"
#include "kernels/cu_spatial_morph.h"

namespace {

using namespace kerneltest;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr Word kSentinel = 0xDEADBEEFu;

using Cells = std::vector<std::pair<int, int>>;  // (dx, dy) of the element's positions

Cells box(int x0, int x1, int y0, int y1, int maxDistance = 1000) {
  Cells c;
  for (int dy = y0; dy <= y1; ++dy)
    for (int dx = x0; dx <= x1; ++dx)
      if (std::abs(dx) + std::abs(dy) <= maxDistance) c.emplace_back(dx, dy);
  return c;
}
const Cells kRect3x3 = box(-1, 1, -1, 1), kCross3x3 = box(-1, 1, -1, 1, 1), kRect2x2 = box(0, 1, 0, 1),
            kRect4x4 = box(-1, 2, -1, 2), kRect2x5 = box(-2, 2, 0, 1), kBall5x5 = box(-2, 2, -2, 2, 2);

enum class Op { erode, dilate };
using BinLauncher = int (*)(const unsigned*, unsigned*, unsigned, unsigned, unsigned, cudaStream_t);
using GreyLauncher = int (*)(const float*, float*, unsigned, unsigned, unsigned, cudaStream_t);

struct MorphCase {
  std::string name;
  const Cells* element;
  std::vector<Op> stages;
  BinLauncher binary = nullptr;
  GreyLauncher grey = nullptr;
};

const std::vector<MorphCase>& morphCases() {
  const std::vector<Op> erode{Op::erode}, dilate{Op::dilate}, open{Op::erode, Op::dilate},
      close{Op::dilate, Op::erode};
  static const std::vector<MorphCase> cases = {
      {"BinErode3x3Rect", &kRect3x3, erode, cuBinErode3x3Rect},
      {"BinDilate3x3Rect", &kRect3x3, dilate, cuBinDilate3x3Rect},
      {"BinOpen3x3Rect", &kRect3x3, open, cuBinOpen3x3Rect},
      {"BinClose3x3Rect", &kRect3x3, close, cuBinClose3x3Rect},
      {"BinErode3x3Cross", &kCross3x3, erode, cuBinErode3x3Cross},
      {"BinDilate3x3Cross", &kCross3x3, dilate, cuBinDilate3x3Cross},
      {"BinOpen3x3Cross", &kCross3x3, open, cuBinOpen3x3Cross},
      {"BinClose3x3Cross", &kCross3x3, close, cuBinClose3x3Cross},
      {"BinErode2x2Rect", &kRect2x2, erode, cuBinErode2x2Rect},
      {"BinDilate2x2Rect", &kRect2x2, dilate, cuBinDilate2x2Rect},
      {"BinOpen2x2Rect", &kRect2x2, open, cuBinOpen2x2Rect},
      {"BinClose2x2Rect", &kRect2x2, close, cuBinClose2x2Rect},
      {"BinErode4x4Rect", &kRect4x4, erode, cuBinErode4x4Rect},
      {"BinDilate4x4Rect", &kRect4x4, dilate, cuBinDilate4x4Rect},
      {"BinOpen4x4Rect", &kRect4x4, open, cuBinOpen4x4Rect},
      {"BinClose4x4Rect", &kRect4x4, close, cuBinClose4x4Rect},
      {"BinErode2x5Rect", &kRect2x5, erode, cuBinErode2x5Rect},
      {"BinDilate2x5Rect", &kRect2x5, dilate, cuBinDilate2x5Rect},
      {"BinOpen2x5Rect", &kRect2x5, open, cuBinOpen2x5Rect},
      {"BinClose2x5Rect", &kRect2x5, close, cuBinClose2x5Rect},
      {"BinErode5x5Ball", &kBall5x5, erode, cuBinErode5x5Ball},
      {"BinDilate5x5Ball", &kBall5x5, dilate, cuBinDilate5x5Ball},
      {"BinOpen5x5Ball", &kBall5x5, open, cuBinOpen5x5Ball},
      {"BinClose5x5Ball", &kBall5x5, close, cuBinClose5x5Ball},
      {"GsErode4x4Rect", &kRect4x4, erode, nullptr, cuGsErode4x4Rect},
      {"GsDilate4x4Rect", &kRect4x4, dilate, nullptr, cuGsDilate4x4Rect},
      {"GsErode3x3Cross", &kCross3x3, erode, nullptr, cuGsErode3x3Cross},
      {"GsDilate3x3Cross", &kCross3x3, dilate, nullptr, cuGsDilate3x3Cross},
      {"GsErode5x5Ball", &kBall5x5, erode, nullptr, cuGsErode5x5Ball},
      {"GsDilate5x5Ball", &kBall5x5, dilate, nullptr, cuGsDilate5x5Ball},
  };
  return cases;
}

// Whether the element is centred: it holds (-dx, -dy) for each of its positions (dx, dy).
bool centred(const Cells& element) {
  for (const auto& [dx, dy] : element)
    if (std::find(element.begin(), element.end(), std::pair{-dx, -dy}) == element.end()) return false;
  return true;
}

// The value after `stage` stages at (x, y) (stage 0: the input). Outside the image the input
// reads the first stage's neutral value: 1 or +infinity for an erode, 0 or -infinity for a
// dilate. The first stage of an open or close with a centred element is computed beyond the
// image as well and used as computed; with an element that reaches only right and down, the
// second stage reads its own neutral value there instead, so that nothing comes in from the
// outside (an open of an all-zero mask would otherwise set the last row and column).
Word stageValue(const HostImage& in, const MorphCase& c, std::size_t stage, int x, int y) {
  const bool grey = c.grey != nullptr;
  if (!in.inside(x, y) && (stage == 0 || !centred(*c.element))) {
    const bool erodeReads = c.stages[stage] == Op::erode;
    return grey ? bitsOf(erodeReads ? kInf : -kInf) : (erodeReads ? 1u : 0u);
  }
  if (stage == 0) return in.at(static_cast<unsigned>(x), static_cast<unsigned>(y));
  const Op op = c.stages[stage - 1];
  bool all = true, any = false;
  float extreme = kNaN;  // fmin / fmax drop NaN unless every value is NaN
  for (const auto& [dx, dy] : *c.element) {
    const Word v = stageValue(in, c, stage - 1, x + dx, y + dy);
    all = all && v == 1u;
    any = any || v == 1u;
    extreme = op == Op::erode ? std::fmin(extreme, floatOf(v)) : std::fmax(extreme, floatOf(v));
  }
  if (grey) return bitsOf(extreme);
  return (op == Op::erode ? all : any) ? 1u : 0u;
}

int launch(const MorphCase& c, const Word* in, Word* out, const ImageSize& s, cudaStream_t stream) {
  if (c.grey != nullptr)
    return c.grey(reinterpret_cast<const float*>(in), reinterpret_cast<float*>(out), s.width, s.height,
                  s.pitch, stream);
  return c.binary(in, out, s.width, s.height, s.pitch, stream);
}

class MorphologyTest : public kerneltest::StreamTest {
protected:
  // Runs one launcher; the output starts filled with a sentinel.
  HostImage run(const MorphCase& c, const HostImage& in) {
    DeviceImage dIn(in.size), dOut(in.size);
    dIn.upload(in);
    dOut.upload(HostImage(in.size, kSentinel));
    EXPECT_EQ(launch(c, dIn.get(), dOut.get(), in.size, stream_), cudaSuccess) << c.name;
    EXPECT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    return dOut.download();
  }
};

HostImage randomImage(const ImageSize& s, bool grey, int onesPercent, std::mt19937& rng) {
  HostImage image(s);
  std::uniform_int_distribution<int> percent(0, 99);
  for (unsigned y = 0; y < s.height; ++y)
    for (unsigned x = 0; x < s.width; ++x) {
      if (grey)
        image.at(x, y) = bitsOf(percent(rng) < 10 ? kNaN : randomGridFloat(rng));
      else
        image.at(x, y) = percent(rng) < onesPercent ? 1u : 0u;
    }
  // Beside the image: a 2 would change any binary sum, +-1e30 any grey extreme.
  for (unsigned y = 0; y < s.height; ++y)
    for (unsigned x = s.width; x < s.pitch; ++x)
      image.at(x, y) = grey ? bitsOf(x % 2 == 0 ? 1e30f : -1e30f) : 2u;
  return image;
}

TEST_P(MorphologyTest, EveryLauncherMatchesTheSetDefinitionOnAwkwardSizes) {
  std::mt19937 rng(7321);
  for (const MorphCase& c : morphCases()) {
    for (const ImageSize& s : awkwardSizes()) {
      // Sparse and dense masks, so that both erosions and dilations leave something to see.
      for (const int onesPercent : {25, 85}) {
        const HostImage in = randomImage(s, c.grey != nullptr, onesPercent, rng);
        const HostImage out = run(c, in);
        Mismatches wrong(c.name + " " + s.name + " " + std::to_string(onesPercent) + "% ones");
        for (unsigned y = 0; y < s.height; ++y) {
          for (unsigned x = 0; x < s.width; ++x) {
            const Word want = stageValue(in, c, c.stages.size(), static_cast<int>(x), static_cast<int>(y));
            const bool same =
                c.grey != nullptr ? sameFloat(out.f(x, y), floatOf(want)) : out.at(x, y) == want;
            wrong.check(same, x, y, out.at(x, y), want);
          }
          for (unsigned x = s.width; x < s.pitch && y + 1 < s.height; ++x)
            wrong.check(out.at(x, y) == kSentinel, x, y, out.at(x, y), kSentinel);
        }
        if (c.grey != nullptr) break;  // one density is enough for grey images
      }
    }
  }
}

const MorphCase& byName(const std::string& name) {
  for (const MorphCase& c : morphCases())
    if (c.name == name) return c;
  throw std::invalid_argument(name);
}

using Pixels = std::set<std::pair<unsigned, unsigned>>;

// A mask of w x h with ones at `ones`, one launcher, and the pixels that must come out 1.
struct MaskExample {
  std::string launcher;
  Pixels ones;
  Pixels expected;
};

Pixels allPixels(unsigned w, unsigned h, std::pair<unsigned, unsigned> except = {~0u, ~0u}) {
  Pixels p;
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x)
      if (std::pair{x, y} != except) p.insert({x, y});
  return p;
}

TEST_P(MorphologyTest, SinglePixelFullAndLastRowMaskExamples) {
  const unsigned w = 12, h = 12;
  const Pixels single = {{5, 5}}, none;
  Pixels lastRow;
  for (unsigned x = 0; x < w; ++x) lastRow.insert({x, h - 1});
  std::vector<MaskExample> examples = {
      {"BinErode3x3Rect", allPixels(w, h), allPixels(w, h)},  // outside counts as 1
      {"BinDilate3x3Rect", none, none},
      {"BinDilate3x3Cross", single, {{5, 5}, {4, 5}, {6, 5}, {5, 4}, {5, 6}}},
      {"BinDilate2x2Rect", single, {{4, 4}, {5, 4}, {4, 5}, {5, 5}}},  // the pixels whose window holds it
      {"BinErode2x5Rect", lastRow, lastRow},                           // the row below the image counts as 1
      // The windows are not mirrored between the two stages of a close.
      {"BinClose3x3Rect", single, single},
      {"BinClose3x3Cross", single, single},
      {"BinClose5x5Ball", single, single},
      {"BinClose2x2Rect", single, {{4, 4}}},
      {"BinClose4x4Rect", single, {{4, 4}}},
      {"BinClose2x5Rect", single, {{5, 4}}},
      {"BinOpen3x3Rect", allPixels(w, h, {0, 0}), allPixels(w, h, {0, 0})},
  };
  // A last column of ones, opened, and a single column at W - 2, closed: a centred element
  // keeps both as they are, its first stage computed beyond the right edge from the padded
  // input; an element reaching right and down reads the second stage's neutral value there.
  const auto columns = [&](unsigned first, unsigned last) {
    Pixels p;
    for (unsigned x = first; x <= last; ++x)
      for (unsigned y = 0; y < h; ++y) p.insert({x, y});
    return p;
  };
  const Pixels lastColumn = columns(w - 1, w - 1), beforeLast = columns(w - 2, w - 2);
  for (const char* element : {"3x3Rect", "3x3Cross", "5x5Ball"}) {
    examples.push_back({std::string("BinOpen") + element, lastColumn, lastColumn});
    examples.push_back({std::string("BinClose") + element, beforeLast, beforeLast});
  }
  examples.push_back({"BinOpen2x2Rect", lastColumn, columns(w - 2, w - 1)});
  examples.push_back({"BinOpen4x4Rect", lastColumn, none});
  examples.push_back({"BinOpen2x5Rect", lastColumn, none});
  examples.push_back({"BinClose2x2Rect", beforeLast, columns(w - 3, w - 3)});
  examples.push_back({"BinClose4x4Rect", beforeLast, columns(w - 3, w - 1)});
  examples.push_back({"BinClose2x5Rect", beforeLast, columns(w - 2, w - 1)});
  // An open never adds and a close never removes pixels at the image's edges either.
  for (const char* element : {"3x3Rect", "3x3Cross", "2x2Rect", "4x4Rect", "2x5Rect", "5x5Ball"}) {
    examples.push_back({std::string("BinErode") + element, single, none});
    examples.push_back({std::string("BinOpen") + element, single, none});
    examples.push_back({std::string("BinOpen") + element, none, none});
    examples.push_back({std::string("BinClose") + element, allPixels(w, h), allPixels(w, h)});
  }
  const ImageSize size{"12x12", w, h, w};
  for (const MaskExample& e : examples) {
    HostImage in(size);
    for (const auto& [x, y] : e.ones) in.at(x, y) = 1u;
    const HostImage out = run(byName(e.launcher), in);
    Mismatches wrong(e.launcher);
    for (unsigned y = 0; y < h; ++y)
      for (unsigned x = 0; x < w; ++x) {
        const Word want = e.expected.count({x, y}) != 0 ? 1u : 0u;
        wrong.check(out.at(x, y) == want, x, y, out.at(x, y), want);
      }
  }
}

TEST_P(MorphologyTest, GreyErodeOfAConstantImageIsTheConstantUpToTheBorders) {
  const ImageSize size{"21x9", 21, 9, 21};
  HostImage in(size, bitsOf(2.5f));
  for (const char* launcher : {"GsErode5x5Ball", "GsDilate5x5Ball", "GsErode4x4Rect", "GsDilate3x3Cross"}) {
    const HostImage out = run(byName(launcher), in);
    for (unsigned y = 0; y < size.height; ++y)
      for (unsigned x = 0; x < size.width; ++x)
        ASSERT_EQ(out.f(x, y), 2.5f) << launcher << " (" << x << ", " << y << ")";
  }
}

GPU_INSTANTIATE_STREAM_MODES(MorphologyTest);

}  // namespace
