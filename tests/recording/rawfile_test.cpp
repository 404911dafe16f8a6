// The raw frame file: the stored layout byte by byte, the reader's refusals and the writer's.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "quelda/recording/RawFile.hpp"
#include "recording_test_support.hpp"

namespace {

using namespace Quelda;
using recording_tests::caseName;
using recording_tests::readAll;
using recording_tests::TempFolder;
using recording_tests::writeAll;

// A header in which every field holds a distinct value, none of them symmetric in its bytes.
RawFile::RawHeader distinctHeader() {
  // The braces zero every field first, so one that is left unset here would be stored as zeros and
  // stand out.
  RawFile::RawHeader h{};
  h.headerVersion = 0x0102;
  h.headerVariant = 0x0304;
  h.headerSize = 0x05060708;
  h.recorderTag = 0x1112131415161718ULL;
  h.frameNumber = 0x21222324;
  h.visFrameNumber = -2;  // 0xFFFFFFFE
  h.captureTime = 0x3132333435363738ULL;
  h.width = 0x41424344;
  h.height = 0x45464748;
  h.bitsPerPixel = 0x494A4B4C;
  h.bytesPerLine = 0x4D4E4F50;
  // Gives 1.5, 2.5 up to 9.5, all exact in binary, so each sensor slot has its own bit pattern.
  for (int i = 0; i < 9; ++i) h.sensors[i] = 1.5F + static_cast<float>(i);
  h.tcompRange = -1;
  h.tcompValue = 0x6162;
  // The second word comes before the first, as in the stored layout. Different values make a swap
  // of the two visible.
  h.tcompWord2 = 0x6364;
  h.tcompWord1 = 0x6566;
  return h;
}

// The same header as the file must hold it, built field by field in little-endian order.
std::vector<unsigned char> expectedHeaderBytes() {
  std::vector<unsigned char> bytes;
  // Appends the lowest byte first, whatever the byte order of the host: put(0x0102, 2) yields 02
  // 01.
  auto put = [&](std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
  };
  put(0x0102, 2);
  put(0x0304, 2);
  put(0x05060708, 4);
  put(0x1112131415161718ULL, 8);
  put(0x21222324, 4);
  put(0xFFFFFFFE, 4);
  put(0x3132333435363738ULL, 8);
  put(0x41424344, 4);
  put(0x45464748, 4);
  put(0x494A4B4C, 4);
  put(0x4D4E4F50, 4);
  for (int i = 0; i < 9; ++i) {
    float const value = 1.5F + static_cast<float>(i);
    std::uint32_t word = 0;
    // Copies the float's bits without converting the value. For 1.5F the word is 0x3FC00000,
    // stored as 00 00 C0 3F.
    std::memcpy(&word, &value, 4);
    put(word, 4);
  }
  // tcompRange is -1, which in two bytes is 0xFFFF.
  put(0xFFFF, 2);
  put(0x6162, 2);
  put(0x6364, 2);
  put(0x6566, 2);
  return bytes;
}

// Starts 3, 10, 17 and wraps at 256. Since 7 is odd, no value repeats within 256 bytes, so a lost
// or shifted byte shows up in a comparison.
std::vector<unsigned char> imageBytes(unsigned n) {
  std::vector<unsigned char> image(n);
  for (unsigned i = 0; i < n; ++i) image[i] = static_cast<unsigned char>(i * 7 + 3);
  return image;
}

TEST(RawWriter, StoresMarksHeaderAndImageByteForByte) {
  TempFolder folder;
  // An odd length, so padding the image to a multiple of two or four would change the file size.
  auto const image = imageBytes(37);
  RawWriter writer(distinctHeader(), image.data(), 37, folder.at("frame.raw"));
  ASSERT_TRUE(writer.isLoaded());
  ASSERT_EQ(writer.write(), 0);

  // The start mark is 55 AA and the end mark is its mirror image, AA 55. With the 92 header bytes
  // between them, the image begins at offset 96.
  std::vector<unsigned char> expected = {0x55, 0xAA};
  auto const header = expectedHeaderBytes();
  ASSERT_EQ(header.size(), 92U);
  expected.insert(expected.end(), header.begin(), header.end());
  expected.push_back(0xAA);
  expected.push_back(0x55);
  expected.insert(expected.end(), image.begin(), image.end());

  std::string const stored = readAll(folder.at("frame.raw"));
  // Must stop the test on a mismatch, because the loop below indexes the stored bytes by the
  // expected length.
  ASSERT_EQ(stored.size(), 96U + 37U);
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(static_cast<unsigned char>(stored[i]), expected[i]) << "byte " << i;
}

TEST(RawWriter, ReadBackGivesTheSameHeaderAndImage) {
  TempFolder folder;
  auto const image = imageBytes(320 * 4);
  RawWriter writer(distinctHeader(), image.data(), static_cast<unsigned>(image.size()),
                   folder.at("frame.raw"));
  ASSERT_EQ(writer.write(), 0);

  RawReader reader(folder.at("frame.raw"));
  RawFile::RawHeader header{};
  ASSERT_EQ(reader.header(header), 0);
  RawFile::RawHeader const original = distinctHeader();
  // Compares the whole struct at once, so a header field added later is covered here without a
  // change.
  EXPECT_EQ(std::memcmp(&header, &original, sizeof header), 0);
  ASSERT_EQ(reader.imageSize(), image.size());
  EXPECT_EQ(std::memcmp(reader.image(), image.data(), image.size()), 0);
}

TEST(RawWriter, ReplacesALongerFile) {
  TempFolder folder;
  // The old file has 500 bytes and the new one needs 96 + 4. Any size other than 100 means old
  // content survived the write.
  writeAll(folder.at("frame.raw"), std::string(500, 'x'));
  auto const image = imageBytes(4);
  RawWriter writer(distinctHeader(), image.data(), 4, folder.at("frame.raw"));
  ASSERT_EQ(writer.write(), 0);
  EXPECT_EQ(readAll(folder.at("frame.raw")).size(), 100U);
}

TEST(RawWriter, MissingFolderFailsAndCreatesNothing) {
  TempFolder folder;
  auto const image = imageBytes(8);
  // The parent folder does not exist and the writer must not make it: write() gives 3 and the
  // temporary folder stays empty.
  RawWriter writer(distinctHeader(), image.data(), 8, folder.at("absent/frame.raw"));
  EXPECT_EQ(writer.write(), 3);
  EXPECT_TRUE(folder.names().empty());
}

TEST(RawFile, NothingHeldUntilLoaded) {
  RawFile file("unused");
  RawFile::RawHeader header{};
  EXPECT_EQ(file.header(header), 1);
  EXPECT_EQ(file.image(), nullptr);
  EXPECT_EQ(file.imageSize(), 0U);
  // The call returns the size that was asked for.
  EXPECT_EQ(file.allocateInternalBuffer(64), 64U);
  EXPECT_EQ(file.header(header), 1);  // a buffer alone is not a loaded file
}

// --- Reader: what loads, what the header call then says ---

struct ReadCase {
  char const* name;
  int length;  // bytes in the file; -1: no file
  // Both mark flags matter only from 96 bytes up; shorter files are filler throughout.
  bool goodStart;
  bool goodEnd;
  // 0 for a good header, 1 when nothing is loaded, 2 when a mark is wrong.
  int headerResult;
  unsigned imageSize;
};

// GoogleTest finds this by argument lookup and prints the case name in failures instead of the raw
// bytes of the struct.
void PrintTo(ReadCase const& c, std::ostream* os) {
  *os << c.name;
}

// The limit is 96 bytes: 95 loads nothing, while 96 loads with an empty image. A wrong mark is a
// different matter: the file still loads and its 12 image bytes are available, but header()
// reports 2.
std::vector<ReadCase> const kReadCases = {
    {"MissingFile", -1, true, true, 1, 0},           {"EmptyFile", 0, true, true, 1, 0},
    {"OneByteShortOfAHeader", 95, true, true, 1, 0}, {"HeaderWithoutImage", 96, true, true, 0, 0},
    {"HeaderAndImage", 96 + 12, true, true, 0, 12},  {"WrongStartMark", 96 + 12, false, true, 2, 12},
    {"WrongEndMark", 96 + 12, true, false, 2, 12},
};

class RawReaderCases : public ::testing::TestWithParam<ReadCase> {};

TEST_P(RawReaderCases, LoadsOnlyWholeFilesAndChecksTheMarks) {
  ReadCase const& c = GetParam();
  TempFolder folder;
  if (c.length >= 0) {
    std::string bytes(static_cast<std::size_t>(c.length), '\x11');
    if (c.length >= 96) {
      bytes[0] = '\x55';
      // A bad mark differs from the good one in a single byte, so both bytes of the mark have to
      // be compared.
      bytes[1] = c.goodStart ? '\xAA' : '\x55';
      bytes[94] = c.goodEnd ? '\xAA' : '\x55';
      bytes[95] = '\x55';
    }
    writeAll(folder.at("frame.raw"), bytes);
  }
  RawReader reader(folder.at("frame.raw"));
  RawFile::RawHeader header{};
  EXPECT_EQ(reader.header(header), c.headerResult);
  EXPECT_EQ(reader.imageSize(), c.imageSize);
  // Depends on length alone. Files with wrong marks count as loaded too, and a file without image
  // bytes still gives a non-null image pointer.
  bool const loaded = c.length >= 96;
  EXPECT_EQ(reader.isLoaded(), loaded);
  EXPECT_EQ(reader.image() != nullptr, loaded);
  if (loaded && c.imageSize > 0) {
    // Offset 96 holds filler, while offset 95 holds 0x55, so an image pointer one byte too low
    // fails here.
    EXPECT_EQ(reader.image()[0], 0x11);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RawReaderCases, ::testing::ValuesIn(kReadCases), caseName);

}  // namespace
