// JPEG decoding for the tests: libjpeg with a non-exiting error handler.
#include "jpeg_decode.hpp"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

#include "recording_test_support.hpp"

namespace recording_tests {

namespace {

// Turns a JPEG file into interleaved Y, Cb, Cr bytes in memory. decodeJpeg loads the file and
// passes its bytes to decodeInto, which fills the caller's image one row at a time. A fatal
// libjpeg error jumps from onError back into decodeInto, which frees the decoder and returns
// false.
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf escape;
};

void onError(j_common_ptr info) {
  // The cast relies on base being the first member of ErrorManager; libjpeg requires that this
  // handler does not return.
  std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->escape, 1);
}

// Plain C-style decoding: nothing with a destructor lives between setjmp and longjmp.
bool decodeInto(unsigned char const* data, unsigned long size, DecodedImage* out) {
  jpeg_decompress_struct info;
  ErrorManager errors;
  info.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = &onError;
  errors.base.output_message = [](j_common_ptr) {};
  if (setjmp(errors.escape) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data, size);
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  info.out_color_space = JCS_YCbCr;
  jpeg_start_decompress(&info);
  out->width = info.output_width;
  out->height = info.output_height;
  out->ycc.resize(static_cast<std::size_t>(out->width) * out->height * 3);
  while (info.output_scanline < info.output_height) {
    // At width 128, scanline 2 starts at byte 2 * 128 * 3 = 768.
    JSAMPROW row = out->ycc.data() + static_cast<std::size_t>(info.output_scanline) * out->width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

}  // namespace

DecodedImage decodeJpeg(std::string const& path) {
  DecodedImage image;
  std::string const bytes = readAll(path);
  if (bytes.empty()) return image;
  // A failure after the resize leaves the dimensions and partial pixels set, so check ok first.
  image.ok = decodeInto(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(), &image);
  return image;
}

}  // namespace recording_tests
