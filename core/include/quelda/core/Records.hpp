// Measurement records the main machine shares: board-controller readings, thermal-core
// compensation status and module temperatures.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quelda/core/FrameConfig.hpp"
#include "quelda/core/SharedValue.hpp"

namespace Quelda {

// The board controller's nine readings in the controller's order. Written field by field by
// the sensors thread, read without a lock by the IR pipeline, the recorders and the Web UI:
// a reader may see the record between two fields, never a torn field.
struct SensorData {
  SharedValue<float> relativeHumidity;  // percent
  SharedValue<float> pressure;
  SharedValue<float> internalTemp1;
  SharedValue<float> internalTemp2;
  SharedValue<float> internalTemp3;
  SharedValue<float> internalTemp4;
  SharedValue<float> tAmb;  // ambient temperature, degrees Celsius
  SharedValue<float> windSpeed;
  SharedValue<float> windDirection;
};

// The thermal core's temperature-compensation status.
struct TCompData {
  SharedValue<std::uint16_t> range;  // 0..3 accepted
  SharedValue<std::uint16_t> word1;
  SharedValue<std::uint16_t> word2;
  SharedValue<std::uint16_t> value;
  SharedValue<std::uint8_t> status;  // kTCompActive while compensation runs
};

inline constexpr std::uint8_t kTCompActive = 31;

// The module's three thermal-zone temperatures, degrees Celsius, zones 0, 1, 2.
struct SoMSensorData {
  SharedValue<float> zone0;
  SharedValue<float> zone1;
  SharedValue<float> zone2;
};

static_assert(sizeof(SensorData) == 36 && offsetof(SensorData, pressure) == 4 &&
                  offsetof(SensorData, tAmb) == 24 && offsetof(SensorData, windDirection) == 32,
              "SensorData is nine floats in the board controller's order");
static_assert(sizeof(TCompData) == 10 && offsetof(TCompData, word1) == 2 && offsetof(TCompData, word2) == 4 &&
                  offsetof(TCompData, value) == 6 && offsetof(TCompData, status) == 8,
              "TCompData is four 16-bit words and a status byte");
static_assert(sizeof(SoMSensorData) == 12 && offsetof(SoMSensorData, zone2) == 8,
              "SoMSensorData is three floats");

}  // namespace Quelda
