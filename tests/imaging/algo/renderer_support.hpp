// Support of the renderer tests: calibration files in a temporary folder, synthetic UYVY
// frames, reading and checking I420 output, and PNG files of rendered frames.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "quelda/core/AlgoConfig.hpp"
#include "quelda/core/FrameConfig.hpp"

namespace rtest {

using Quelda::FrameConfig;

// The camera's geometries: visible 960 x 540, IR map 240 x 160 (of 320 x 240 IR frames),
// broadcast 800 x 600.
constexpr FrameConfig kVis{960, 540, 960, 960 * 540 * 2};
constexpr FrameConfig kMap{240, 160, 240, 240 * 160 * 4};
constexpr FrameConfig kResult{800, 600, 800, 800 * 600 * 4};

// Inner rectangle {top, left, bottom, right}, inclusive.
struct Rect {
  std::uint32_t top, left, bottom, right;
};
constexpr Rect kWholeVis{0, 0, 539, 959};

// Registration coefficients: map column = (a0 + a1 u + a2 v + ...) / 3, then row likewise.
using Registration = std::vector<float>;
// Visible 960 x 540 onto the 240 x 160 map, shifted `columnShift` map columns to the left.
Registration scaledRegistration(float columnShift = 0.0f);

// The calibration files of one renderer in a fresh temporary folder, removed afterwards.
class CalibrationFiles {
public:
  CalibrationFiles();
  ~CalibrationFiles();
  void write(const Registration& registration, Rect rect);
  // Replaces a file by its first `bytes` bytes (0: removes it).
  void truncate(const std::string& which, std::size_t bytes);
  Quelda::Algo::RendererConfig config(bool rotate = false, bool blueMask = true) const;
  const std::filesystem::path& dir() const { return dir_; }

private:
  std::filesystem::path dir_;
};

// A UYVY frame with chroma 128 and luma(x, y) per pixel.
std::vector<unsigned char> uyvyFrame(const FrameConfig& geometry,
                                     const std::function<unsigned(unsigned, unsigned)>& luma);

struct Yuv {
  int y, u, v;
  bool operator==(const Yuv& o) const { return y == o.y && u == o.u && v == o.v; }
};
std::ostream& operator<<(std::ostream& os, const Yuv& c);

// The I420 value of a 2 x 2 block of one RGB colour (BT.601 studio range, as the
// conversion kernel computes it).
Yuv yuvOf(int r, int g, int b);
inline Yuv yuvOfGrey(int g) {
  return yuvOf(g, g, g);
}

// Read access to an I420 frame of W x H.
class I420 {
public:
  I420(const std::vector<unsigned char>& data, unsigned width, unsigned height)
      : data_(data), width_(width), height_(height) {}
  int luma(unsigned x, unsigned y) const { return data_[std::size_t{y} * width_ + x]; }
  // The block holding (x, y): its luma at (x, y) and its chroma.
  Yuv at(unsigned x, unsigned y) const;
  // RGB bytes, three per pixel, for looking at.
  std::vector<unsigned char> toRgb() const;

private:
  const std::vector<unsigned char>& data_;
  unsigned width_, height_;
};

// Writes 8-bit RGB pixels as a PNG file; false when the file cannot be written.
bool writePng(const std::filesystem::path& path, unsigned width, unsigned height,
              const std::vector<unsigned char>& rgb);

}  // namespace rtest
