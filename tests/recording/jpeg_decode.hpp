// Decodes JPEG files for the tests with Debian's libjpeg, as planes of Y, Cb and Cr.
#pragma once

#include <string>
#include <vector>

namespace recording_tests {

struct DecodedImage {
  bool ok = false;
  unsigned width = 0;
  unsigned height = 0;
  std::vector<unsigned char> ycc;  // three bytes per pixel, rows top to bottom

  // Y, Cb, Cr at (x, y).
  unsigned char at(unsigned x, unsigned y, unsigned component) const {
    return ycc[(y * width + x) * 3 + component];
  }
};

// ok false for a file that is missing or not a whole JPEG image.
DecodedImage decodeJpeg(std::string const& path);

}  // namespace recording_tests
