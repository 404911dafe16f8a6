// Fuzzes the calibration files the algorithm objects read and place the pictures with: the
// inner rectangle (16 bytes) and the visible-image registration (48 bytes), read by Inhibition
// and Renderer, then used to place the ROI and to render one frame with one layer whose map
// words come from the input, as a mask file's words would. Small geometries keep one input
// fast.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_log.hpp"
#include "fuzz_support.hpp"
#include "gpu/runtime.hpp"
#include "quelda/algo/Inhibition.hpp"
#include "quelda/algo/Renderer.hpp"
#include "quelda/core/Config.hpp"

namespace {

using Quelda::FrameConfig;

constexpr FrameConfig kVis{32, 18, 32, 32 * 18 * 2};
constexpr FrameConfig kMap{24, 16, 24, 24 * 16 * 4};
constexpr FrameConfig kResult{32, 18, 32, 32 * 18 * 4};
constexpr std::size_t kRectBytes = 16;
constexpr std::size_t kRegistrationBytes = 48;

using Fuzz::check;

template <class T>
std::shared_ptr<T> deviceFilled(std::size_t count, T value) {
  T* p = nullptr;
  if (cudaMalloc(&p, count * sizeof(T)) != cudaSuccess) std::abort();
  std::vector<T> host(count, value);
  if (cudaMemcpy(p, host.data(), count * sizeof(T), cudaMemcpyHostToDevice) != cudaSuccess) std::abort();
  return std::shared_ptr<T>(p, [](T* q) { (void)cudaFree(q); });
}

// The two files live in a private folder.
struct Harness {
  Harness() {
    Fuzz::silenceLog();
    renderer = Quelda::Config::_defaultRendererCfg;
    renderer.resWidth = kResult.width;
    renderer.resHeight = kResult.height;
    renderer.innerRectFile = folder.file("inner_rect.bin");
    renderer.visRegFile = folder.file("vis_reg.bin");
    inhibition = Quelda::Config::_defaultInhibitionCfg;
    inhibition.roiWidth = 4;
    inhibition.roiHeight = 4;
  }
  Fuzz::ScratchFolder folder{"algo-fuzz"};
  Quelda::Algo::RendererConfig renderer;
  Quelda::Algo::InhibitionConfig inhibition;
  std::shared_ptr<unsigned> valid = deviceFilled<unsigned>(kMap.width * kMap.height, 1u);
  std::shared_ptr<unsigned> layer = deviceFilled<unsigned>(kMap.width * kMap.height, 2u);
  std::vector<unsigned char> frame = std::vector<unsigned char>(kVis.size, 0x80);
  std::vector<unsigned char> out = std::vector<unsigned char>(kResult.width * kResult.height * 3 / 2);
};

}  // namespace

// Input: inner rectangle (16 bytes), registration (48 bytes), then a flags byte (bit 0: the
// visible image turned by 180 degrees; bits 1-2: the layer's kind), the ROI centre requested
// in result pixels, and the layer's map words (four bytes each, little-endian; missing words
// are 2, a high detection).
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  static Harness h;
  if (size < kRectBytes + kRegistrationBytes) return -1;
  std::uint8_t const flags = size > 64 ? data[64] : 0;
  unsigned const roiX = size > 65 ? data[65] : kResult.width / 2;
  unsigned const roiY = size > 66 ? data[66] : kResult.height / 2;
  if (!Fuzz::writeFile(h.renderer.innerRectFile, data, kRectBytes) ||
      !Fuzz::writeFile(h.renderer.visRegFile, data + kRectBytes, kRegistrationBytes))
    std::abort();
  h.renderer.rotateVIS180 = (flags & 1) != 0;

  Quelda::Algo::InhibitionConfig config = h.inhibition;
  Quelda::SharedValue<int> mapX{-1}, mapY{-1};
  Quelda::Algo::Inhibition inhibition(kMap, config, h.renderer, h.valid, mapX, mapY, true);
  if (inhibition.isInitialized()) {
    (void)inhibition.updateROICenterWithResCoords(roiX, roiY);
    (void)inhibition.calcResToVisMat(!h.renderer.rotateVIS180);
    // The ROI lies inside the map whatever the files hold.
    check(inhibition.roiLeft() >= 0 && inhibition.roiTop() >= 0);
    check(inhibition.roiLeft() + 4 <= static_cast<int>(kMap.width) &&
          inhibition.roiTop() + 4 <= static_cast<int>(kMap.height));
  }

  Quelda::Algo::Renderer renderer(kVis, kMap, kResult, h.renderer, true);
  if (renderer.isInitialized()) {
    std::vector<unsigned> words(kMap.width * kMap.height, 2u);
    std::size_t const given = size > 67 ? std::min<std::size_t>((size - 67) / 4, words.size()) : 0;
    if (given > 0) std::memcpy(words.data(), data + 67, given * 4);
    check(cudaMemcpy(h.layer.get(), words.data(), words.size() * 4, cudaMemcpyHostToDevice) == cudaSuccess);
    layers_array layers{};
    layers.layers[0] = {h.layer.get(), static_cast<std::uint32_t>((flags >> 1) & 3), true};
    layers.count = 1;
    std::vector<Quelda::Algo::text_overlay> texts;
    check(renderer.uploadFrame(h.frame.data(), false) == 0);
    check(renderer.renderAugmentedVis(layers, h.out.data(), texts) == 0);
  }
  return 0;
}
