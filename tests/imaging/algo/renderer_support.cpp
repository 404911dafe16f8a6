// Support of the renderer tests: calibration files, synthetic frames, I420 access, PNG files.
#include "renderer_support.hpp"

#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <ostream>

#include "quelda/core/FileUtils.hpp"

namespace rtest {

// Supplies the renderer tests with input and reads back their output. CalibrationFiles keeps a
// registration and an inner rectangle in a temporary directory and hands their paths out in a
// config; uyvyFrame() builds camera frames. On the output side, yuvOf() gives the expected colour,
// and I420 looks up pixels or converts the picture to RGB for writePng().
Registration scaledRegistration(float columnShift) {
  // column = u * 240 / 960 - shift, row = v * 160 / 540; the file holds three times each.
  return {-3.0f * columnShift, 3.0f * 240.0f / 960.0f, 0, 0, 0, 0, 0, 0, 3.0f * 160.0f / 540.0f, 0, 0, 0};
}

// Needs a running test, whose name goes into the path. Slashes in parameterised names would create
// subdirectories, and the process id keeps parallel runs apart.
CalibrationFiles::CalibrationFiles() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "-" + info->name();
  std::replace(name.begin(), name.end(), '/', '_');
  dir_ = std::filesystem::temp_directory_path() / ("renderer-" + std::to_string(::getpid()) + "-" + name);
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
CalibrationFiles::~CalibrationFiles() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void CalibrationFiles::write(const Registration& registration, Rect rect) {
  ASSERT_EQ(registration.size(), 12u);
  ASSERT_EQ(Quelda::writeBlob((dir_ / "visreg.bin").string(), 48, registration.data()), 0);
  ASSERT_EQ(Quelda::writeBlob((dir_ / "innerrect.bin").string(), 16, &rect), 0);
}

// Zero bytes removes the file, so an empty one cannot be made this way. A size above the present
// one would extend it.
void CalibrationFiles::truncate(const std::string& which, std::size_t bytes) {
  const auto path = dir_ / which;
  if (bytes == 0) {
    std::filesystem::remove(path);
    return;
  }
  std::filesystem::resize_file(path, bytes);
}

Quelda::Algo::RendererConfig CalibrationFiles::config(bool rotate, bool blueMask) const {
  Quelda::Algo::RendererConfig c;
  c.resWidth = kResult.width;
  c.resHeight = kResult.height;
  c.visRegFile = (dir_ / "visreg.bin").string();
  c.innerRectFile = (dir_ / "innerrect.bin").string();
  c.rotateVIS180 = rotate;
  c.enableBlueMaskOverlay = blueMask;
  c.enableHotspotsOverlay = true;
  c.showEmissionsOverlay = false;
  return c;
}

std::vector<unsigned char> uyvyFrame(const FrameConfig& geometry,
                                     const std::function<unsigned(unsigned, unsigned)>& luma) {
  // Filling with 128 gives neutral chroma. Luma sits in the odd bytes, so pixel 1 of row 0 is byte
  // 3.
  std::vector<unsigned char> frame(std::size_t{geometry.pitch} * geometry.height * 2, 128);
  for (unsigned y = 0; y < geometry.height; ++y)
    for (unsigned x = 0; x < geometry.width; ++x)
      frame[(std::size_t{y} * geometry.pitch + x) * 2 + 1] =
          static_cast<unsigned char>(std::min(luma(x, y), 255u));
  return frame;
}

std::ostream& operator<<(std::ostream& os, const Yuv& c) {
  return os << "Y " << c.y << " U " << c.u << " V " << c.v;
}

// Pure red gives Y 82, U 90, V 240. The last step averages four equal pixels, as for a 2 x 2
// block, and equals u + 128.
Yuv yuvOf(int r, int g, int b) {
  const int y = ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16;
  const int u = (-38 * r - 74 * g + 112 * b + 128) >> 8;
  const int v = (112 * r - 94 * g - 18 * b + 128) >> 8;
  return {y, (4 * u + 512) >> 2, (4 * v + 512) >> 2};
}

// Four pixels share one chroma pair. In a 4 x 2 picture, pixel (3, 1) reads U at 8 + 1 = 9 and V
// at 8 + 2 + 1 = 11.
Yuv I420::at(unsigned x, unsigned y) const {
  const std::size_t plane = std::size_t{width_} * height_;
  const std::size_t chroma = std::size_t{y / 2} * (width_ / 2) + x / 2;
  return {luma(x, y), data_[plane + chroma], data_[plane + plane / 4 + chroma]};
}

std::vector<unsigned char> I420::toRgb() const {
  std::vector<unsigned char> rgb(std::size_t{width_} * height_ * 3);
  // Rounding can overshoot: the red above comes back as 256 and is cut to 255.
  auto clamp = [](int v) { return static_cast<unsigned char>(std::clamp(v, 0, 255)); };
  for (unsigned y = 0; y < height_; ++y)
    for (unsigned x = 0; x < width_; ++x) {
      const Yuv c = at(x, y);
      const int cy = c.y - 16, d = c.u - 128, e = c.v - 128;
      unsigned char* p = &rgb[(std::size_t{y} * width_ + x) * 3];
      p[0] = clamp((298 * cy + 409 * e + 128) >> 8);
      p[1] = clamp((298 * cy - 100 * d - 208 * e + 128) >> 8);
      p[2] = clamp((298 * cy + 516 * d + 128) >> 8);
    }
  return rgb;
}

// Expects tightly packed rows of width * 3 bytes. A directory that cannot be created throws; a
// libpng failure returns false.
bool writePng(const std::filesystem::path& path, unsigned width, unsigned height,
              const std::vector<unsigned char>& rgb) {
  std::filesystem::create_directories(path.parent_path());
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGB;
  const bool ok = png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

}  // namespace rtest
