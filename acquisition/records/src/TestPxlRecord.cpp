// Fills the test-pixel and meteorology records from the shared readings.
#include "quelda/acquisition/TestPxlRecord.hpp"

#include <ctime>

namespace Quelda {

// Two pure builders that flatten the shared sensor, module and compensation readings into packed
// records and return them by value, touching no file and keeping no state. Only the test-pixel
// record carries a time, split into local calendar fields plus hundredths. The readings are copied
// unconverted, so a NaN in a source record reaches the stored bytes.
TestPxlRecord makeTestPxlRecord(std::chrono::system_clock::time_point when, std::uint32_t roiX,
                                std::uint32_t roiY, float roiTemperature, float const (&probeValues)[3],
                                SensorData const& sensors, SoMSensorData const& module,
                                TCompData const& tcomp) {
  TestPxlRecord r{};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  // The calendar fields stop at whole seconds, so the remainder is taken against the same
  // `seconds` value and both describe one instant.
  const auto sinceSecond = when - std::chrono::system_clock::from_time_t(seconds);
  const long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceSecond).count();
  r.year = static_cast<std::uint16_t>(local.tm_year + 1900);
  r.month = static_cast<std::uint8_t>(local.tm_mon + 1);
  r.day = static_cast<std::uint8_t>(local.tm_mday);
  r.hour = static_cast<std::uint8_t>(local.tm_hour);
  r.minute = static_cast<std::uint8_t>(local.tm_min);
  r.second = static_cast<std::uint8_t>(local.tm_sec);
  // A library may round in to_time_t, which makes the remainder negative; it is then clamped to 0
  // instead of wrapping in the unsigned byte. Example: 437000000 ns gives 437 ms, stored as 43.
  r.hundredths = static_cast<std::uint8_t>((nanos < 0 ? 0 : nanos) / 1000000 / 10);
  r.roiX = roiX;
  r.roiY = roiY;
  r.roiTemperature = roiTemperature;
  r.outBandAtROI = probeValues[0];
  r.inBandAtROI = probeValues[1];
  r.outBandAtProbe = probeValues[2];
  r.tAmb = sensors.tAmb;
  r.relativeHumidity = sensors.relativeHumidity;
  r.internalTemp[0] = sensors.internalTemp1;
  r.internalTemp[1] = sensors.internalTemp2;
  r.internalTemp[2] = sensors.internalTemp3;
  r.internalTemp[3] = sensors.internalTemp4;
  r.windSpeed = sensors.windSpeed;
  r.windDirection = sensors.windDirection;
  r.moduleTemp[0] = module.zone0;
  r.moduleTemp[1] = module.zone1;
  r.moduleTemp[2] = module.zone2;
  r.tcompValue = tcomp.value;
  r.tcompRange = tcomp.range;
  return r;
}

MeteorologyRecord makeMeteorologyRecord(SensorData const& sensors, TCompData const& tcomp) {
  MeteorologyRecord r{};
  r.relativeHumidity = sensors.relativeHumidity;
  r.tAmb = sensors.tAmb;
  r.tcompValue = tcomp.value;
  r.tcompRange = tcomp.range;
  r.windSpeed = sensors.windSpeed;
  r.windDirection = sensors.windDirection;
  return r;
}

}  // namespace Quelda
