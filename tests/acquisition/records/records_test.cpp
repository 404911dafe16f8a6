// The cyclic record file and the two record layouts the IR subsystem writes, against
// golden bytes written from the field tables.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "quelda/acquisition/CyclicRecordsFile.hpp"
#include "quelda/acquisition/TestPxlRecord.hpp"

namespace {

// Appends pairs to a cyclic record file and, after the appends, re-reads it from disk through a
// separate stream, so the bytes on disk are judged and not the class's own view of them. The
// layout expected there is a four-byte slot word followed by packed records. The two record tests
// fill sensor structs, build a record from them and compare its raw memory with a stored golden
// file. Ring tests work in a temporary folder made by the fixture, while the record tests read
// from GOLDEN_DIR.
struct Pair {
  std::uint32_t a;
  std::uint32_t b;
};

// A file that can't be opened yields an empty vector, so a missing golden file shows up as a
// mismatch.
std::vector<std::uint8_t> bytesOf(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The slot word and the records of a file of pairs.
struct Contents {
  std::uint32_t slot = 0;
  std::vector<std::uint32_t> firsts;
};

// Records come back in file order, not by age. Under four bytes the result is slot 0 with no
// records, and a partial record at the end is dropped.
Contents contentsOf(std::string const& path) {
  const std::vector<std::uint8_t> bytes = bytesOf(path);
  Contents c;
  if (bytes.size() < 4) return c;
  std::memcpy(&c.slot, bytes.data(), 4);
  for (std::size_t at = 4; at + sizeof(Pair) <= bytes.size(); at += sizeof(Pair)) {
    Pair p{};
    std::memcpy(&p, bytes.data() + at, sizeof p);
    c.firsts.push_back(p.a);
  }
  return c;
}

class CyclicFile : public ::testing::Test {
protected:
  CyclicFile() {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/cyclic_XXXXXX";
    _folder = ::mkdtemp(pattern);
    path = _folder + "/ring.bin";
  }
  ~CyclicFile() override { std::filesystem::remove_all(_folder); }
  std::string _folder;
  std::string path;
};

TEST_F(CyclicFile, GrowsToItsCapacityThenReplacesTheOldest) {
  Quelda::CyclicRecordsFile<Pair> ring(path, 3, std::ios::trunc);
  EXPECT_FALSE(ring.isOpen());
  EXPECT_FALSE(ring.append({1, 0})) << "not open yet";
  ASSERT_TRUE(ring.open());
  EXPECT_EQ(bytesOf(path), (std::vector<std::uint8_t>{0, 0, 0, 0}));
  struct Step {
    std::uint32_t slot;
    std::vector<std::uint32_t> firsts;
  };
  // The slot names the record to be overwritten next and stays 0 while the file grows. Record 4
  // lands in slot 0 and moves it to 1; record 6 fills slot 2 and wraps it to 0.
  const std::vector<Step> steps = {{0, {1}},       {0, {1, 2}},    {0, {1, 2, 3}}, {1, {4, 2, 3}},
                                   {2, {4, 5, 3}}, {0, {4, 5, 6}}, {1, {7, 5, 6}}};
  for (std::uint32_t k = 0; k < steps.size(); ++k) {
    // The file is read back while the ring is still open, so each append must have reached it by
    // the time it returns.
    ASSERT_TRUE(ring.append({k + 1, 100 + k}));
    const Contents c = contentsOf(path);
    EXPECT_EQ(c.slot, steps[k].slot) << "after record " << k + 1;
    EXPECT_EQ(c.firsts, steps[k].firsts) << "after record " << k + 1;
  }
  EXPECT_EQ(std::filesystem::file_size(path), ring.byteLimit());
  // Truncating mode: every opening starts an empty log.
  ring.close();
  EXPECT_FALSE(ring.append({9, 9}));
  ASSERT_TRUE(ring.open());
  EXPECT_EQ(std::filesystem::file_size(path), 4u);
}

TEST_F(CyclicFile, WithoutTruncationReopeningGoesOnAtTheStoredSlot) {
  {
    // The inner scope destroys this ring before the second one opens the file. Record 3 has
    // replaced record 1, leaving slot 1, so record 4 must replace record 2; restarting at slot 0
    // would give 4, 2.
    Quelda::CyclicRecordsFile<Pair> ring(path, 2, std::ios_base::openmode{});
    ASSERT_TRUE(ring.open());
    for (std::uint32_t k = 1; k <= 3; ++k) ASSERT_TRUE(ring.append({k, 0}));
  }
  Quelda::CyclicRecordsFile<Pair> ring(path, 2, std::ios_base::openmode{});
  ASSERT_TRUE(ring.open());
  ASSERT_TRUE(ring.append({4, 0}));
  const Contents c = contentsOf(path);
  EXPECT_EQ(c.firsts, (std::vector<std::uint32_t>{3, 4}));
  EXPECT_EQ(c.slot, 0u);
}

TEST_F(CyclicFile, AnUnopenableFileReportsFalse) {
  Quelda::CyclicRecordsFile<Pair> ring(_folder + "/missing/ring.bin", 3, std::ios::trunc);
  EXPECT_FALSE(ring.open());
  EXPECT_FALSE(ring.isOpen());
  EXPECT_FALSE(ring.append({1, 1}));
}

TEST(TestPixelLog, HoldsThreeHundredSixtyThousandRecordsOfEightyBytes) {
  Quelda::CyclicRecordsFile<Quelda::TestPxlRecord> log("/nonexistent/testpxl.bin", 360000, std::ios::trunc);
  // 4 + 360000 * 80 = 28800004; the limit is available without opening the file.
  EXPECT_EQ(log.byteLimit(), 28800004u);
}

std::vector<std::uint8_t> golden(char const* name) {
  return bytesOf(std::string(GOLDEN_DIR) + "/" + name);
}

// Copies the object representation, padding included, so T must be trivially copyable.
template <class T>
std::vector<std::uint8_t> bytes(T const& value) {
  std::vector<std::uint8_t> out(sizeof value);
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}

TEST(Records, TestPixelRecordMatchesTheGoldenBytes) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  Quelda::SensorData sensors;
  // The values differ from field to field, so two swapped fields would change the bytes.
  sensors.relativeHumidity = 45.5f;
  sensors.pressure = 1013.0f;  // not recorded
  sensors.internalTemp1 = 34.0f;
  sensors.internalTemp2 = 35.0f;
  sensors.internalTemp3 = 36.0f;
  sensors.internalTemp4 = 37.0f;
  sensors.tAmb = 20.5f;
  sensors.windSpeed = 3.5f;
  sensors.windDirection = 270.0f;
  Quelda::SoMSensorData module;
  module.zone0 = 50.0f;
  module.zone1 = 51.0f;
  module.zone2 = 52.0f;
  Quelda::TCompData tcomp;
  tcomp.value = 1200;
  tcomp.range = 1;
  tcomp.status = 31;
  // 2026-03-04 05:06:07.89 UTC
  const auto when = std::chrono::system_clock::from_time_t(1772600767) + std::chrono::milliseconds(899);
  const float probes[3] = {30.25f, 29.75f, 31.0f};
  const Quelda::TestPxlRecord record =
      Quelda::makeTestPxlRecord(when, 120, 80, 21.5f, probes, sensors, module, tcomp);
  EXPECT_EQ(bytes(record), golden("testpxl_record.bin"));
}

TEST(Records, MeteorologyRecordMatchesTheGoldenBytes) {
  Quelda::SensorData sensors;
  sensors.relativeHumidity = 45.5f;
  sensors.tAmb = 21.25f;
  sensors.windSpeed = 3.5f;
  sensors.windDirection = 270.0f;
  Quelda::TCompData tcomp;
  tcomp.value = 300;
  tcomp.range = 2;
  EXPECT_EQ(bytes(Quelda::makeMeteorologyRecord(sensors, tcomp)), golden("met.bin"));
}

}  // namespace
