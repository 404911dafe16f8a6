// rawQuelda's shared records: frame geometry and the measurements the sensors thread publishes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "quelda/core/SharedValue.hpp"

namespace TVX {

using Quelda::SharedValue;

// Four 32-bit words: width, height, pitch (elements per row) and bytes of one frame.
struct FrameConfig {
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t pitch;
  std::uint32_t size;
};

inline constexpr float kNotMeasured = std::numeric_limits<float>::quiet_NaN();

// The board controller's nine readings in its order; NaN until read (and after a failed
// read), so no header or screen ever shows a value nobody measured.
struct SensorData {
  SharedValue<float> relativeHumidity{kNotMeasured};
  SharedValue<float> pressure{kNotMeasured};
  SharedValue<float> internalTemp1{kNotMeasured};
  SharedValue<float> internalTemp2{kNotMeasured};
  SharedValue<float> internalTemp3{kNotMeasured};
  SharedValue<float> internalTemp4{kNotMeasured};
  SharedValue<float> tAmb{kNotMeasured};  // degrees Celsius
  SharedValue<float> windSpeed{kNotMeasured};
  SharedValue<float> windDirection{kNotMeasured};
};

// The thermal core's temperature-compensation status; status 0 (not active) until read.
struct TCompData {
  SharedValue<std::uint16_t> range;
  SharedValue<std::uint16_t> word1;
  SharedValue<std::uint16_t> word2;
  SharedValue<std::uint16_t> value;
  SharedValue<std::uint8_t> status;
};

inline constexpr std::uint8_t kTCompActive = 31;

// The module's thermal zones 0, 1, 2 in degrees Celsius; NaN while unread or unreadable.
struct SoMSensorData {
  SharedValue<float> zone0{kNotMeasured};
  SharedValue<float> zone1{kNotMeasured};
  SharedValue<float> zone2{kNotMeasured};
};

static_assert(sizeof(FrameConfig) == 16, "FrameConfig is four 32-bit words");
static_assert(sizeof(SensorData) == 36 && offsetof(SensorData, tAmb) == 24, "nine floats in the board's order");
static_assert(sizeof(TCompData) == 10 && offsetof(TCompData, value) == 6 && offsetof(TCompData, status) == 8,
              "four 16-bit words and a status byte");
static_assert(sizeof(SoMSensorData) == 12, "three floats");

}  // namespace TVX
