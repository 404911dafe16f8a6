// The records the IR subsystem writes for later analysis: the test-pixel log's 80-byte
// record and the 20-byte "met.bin" of a meteorology folder, both stored byte for byte.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "quelda/core/Records.hpp"

namespace Quelda {

#pragma pack(push, 1)
struct TestPxlRecord {
  std::uint16_t year;  // local time
  std::uint8_t month;  // 1-12
  std::uint8_t day;
  std::uint8_t hour;
  std::uint8_t minute;
  std::uint8_t second;
  std::uint8_t hundredths;
  std::uint32_t roiX;  // ROI centre of the inhibition configuration
  std::uint32_t roiY;
  float roiTemperature;
  float outBandAtROI;
  float inBandAtROI;
  float outBandAtProbe;
  float tAmb;  // degrees Celsius
  float relativeHumidity;
  float internalTemp[4];
  float windSpeed;
  float windDirection;
  float moduleTemp[3];  // zones 0, 1, 2, degrees Celsius
  std::uint16_t tcompValue;
  std::uint16_t tcompRange;
};

struct MeteorologyRecord {
  float relativeHumidity;
  float tAmb;  // degrees Celsius
  std::uint16_t tcompValue;
  std::uint16_t tcompRange;
  float windSpeed;
  float windDirection;
};
#pragma pack(pop)

static_assert(sizeof(TestPxlRecord) == 80, "a test-pixel record is 80 bytes");
static_assert(offsetof(TestPxlRecord, roiX) == 8 && offsetof(TestPxlRecord, roiTemperature) == 16 &&
                  offsetof(TestPxlRecord, outBandAtProbe) == 28 && offsetof(TestPxlRecord, tAmb) == 32 &&
                  offsetof(TestPxlRecord, internalTemp) == 40 && offsetof(TestPxlRecord, windSpeed) == 56 &&
                  offsetof(TestPxlRecord, moduleTemp) == 64 && offsetof(TestPxlRecord, tcompValue) == 76 &&
                  offsetof(TestPxlRecord, tcompRange) == 78,
              "test-pixel record layout");
static_assert(sizeof(MeteorologyRecord) == 20 && offsetof(MeteorologyRecord, tcompValue) == 8 &&
                  offsetof(MeteorologyRecord, windSpeed) == 12,
              "met.bin layout");

// One test-pixel record; the time fields from `when` in local time.
TestPxlRecord makeTestPxlRecord(std::chrono::system_clock::time_point when, std::uint32_t roiX,
                                std::uint32_t roiY, float roiTemperature, float const (&probeValues)[3],
                                SensorData const& sensors, SoMSensorData const& module,
                                TCompData const& tcomp);

MeteorologyRecord makeMeteorologyRecord(SensorData const& sensors, TCompData const& tcomp);

}  // namespace Quelda
