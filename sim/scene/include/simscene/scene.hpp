// A synthetic thermal scene for tests and demos: raw IR frames of the thermal core, visible
// UYVY frames and ambient readings, each a pure function of a seed and a frame number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace SimScene {

// Geometry of the thermal core's raw frame and of the maps the pipeline derives from it.
// The left half of a raw frame is the in-band image, the right half the out-band image;
// each half, transposed, is a map of kMapWidth x kMapHeight pixels.
inline constexpr std::uint32_t kIRWidth = 320;
inline constexpr std::uint32_t kIRHeight = 240;
inline constexpr std::uint32_t kIRPixels = kIRWidth * kIRHeight;
inline constexpr std::uint32_t kMapWidth = kIRHeight;
inline constexpr std::uint32_t kMapHeight = kIRWidth / 2;
inline constexpr std::uint32_t kMapPixels = kMapWidth * kMapHeight;

// The core's mark of a saturated or invalid pixel, and the largest value a scene pixel takes.
inline constexpr std::uint32_t kBadPixelWord = 16383;
inline constexpr std::uint32_t kMaxSceneWord = 16382;

// The plain linear relation between digital levels and degrees Celsius that the scene and
// its calibration files share: DL = kDLAtZeroCelsius + kDLPerKelvin * T.
inline constexpr float kDLPerKelvin = 50.0f;
inline constexpr float kDLAtZeroCelsius = 2000.0f;
constexpr float celsiusToDL(float celsius) {
  return kDLAtZeroCelsius + kDLPerKelvin * celsius;
}
constexpr float dlToCelsius(float dl) {
  return (dl - kDLAtZeroCelsius) / kDLPerKelvin;
}

// Raw frame coordinates of a pixel.
struct RawPixel {
  std::uint32_t x;
  std::uint32_t y;
};
// Where out-band map pixel (mapX, mapY) sits in the raw frame.
constexpr RawPixel outBandRawPixel(std::uint32_t mapX, std::uint32_t mapY) {
  return {kIRWidth / 2 + mapY, mapX};
}
// Where pixel (bandX, bandY) of the in-band half, before registration, sits in the raw frame.
constexpr RawPixel inBandRawPixel(std::uint32_t bandX, std::uint32_t bandY) {
  return {bandY, bandX};
}

// A gas cloud seen only in the in-band image: it cools the in-band pixels by `depth` degrees
// at its centre, falling to 0 at `radius` (map pixels); the depth of each frame is `depth`
// times a factor drawn uniformly from [1 - flicker, 1 + flicker]. It is there from frame
// `start` until before frame `end` (0: to the end), its depth growing linearly from nothing
// to full over its first `growFrames` frames (0: full at once), as a leak that thickens.
// With `every` (0: once) the window from `start` repeats every `every` frames, so a long run
// sees the leak come and go again and again.
struct Plume {
  bool enabled = false;
  float x = 120.0f;  // centre, out-band map coordinates
  float y = 80.0f;
  float radius = 12.0f;
  float depth = 1.5f;  // degrees Celsius
  float flicker = 0.5f;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t growFrames = 0;
  std::uint64_t every = 0;
};

// A warm square that moves through both bands (and the visible image), wrapping around the
// map's edges.
struct MovingObject {
  bool enabled = false;
  float x = 20.0f;  // centre at frame 0, map coordinates
  float y = 80.0f;
  float vx = 3.0f;  // map pixels per frame
  float vy = 0.0f;
  float halfSize = 6.0f;
  float contrast = 8.0f;  // degrees Celsius above the background
};

// A hot static object (a flare stack, a motor) at map pixel (x, y); radius 0 is one pixel.
struct HotSpot {
  bool enabled = false;
  std::uint32_t x = 60;
  std::uint32_t y = 40;
  std::uint32_t radius = 0;
  float temperature = 150.0f;
};

// Readings of the board controller, in its order, and the thermal core's compensation status.
struct Ambient {
  float relativeHumidity = 45.0f;
  float pressure = 1013.25f;
  float internalTemp[4] = {34.0f, 35.0f, 36.0f, 37.0f};
  float tAmb = 20.0f;
  float windSpeed = 2.5f;
  float windDirection = 270.0f;
  std::uint16_t tcompRange = 1;
  std::uint16_t tcompValue = 1200;
};

// A rectangle of map pixels whose raw pixels read kBadPixelWord in both bands (the in-band
// half at the same band coordinates), beside the randomly placed bad pixels.
struct BadBlock {
  bool enabled = false;
  std::uint32_t x = 0;  // top-left corner, map coordinates
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct SceneConfig {
  std::uint64_t seed = 1;
  float backgroundTemp = 40.0f;     // degrees Celsius
  float textureAmplitude = 2.0f;    // standard deviation of the background texture, degrees
  float noise = 0.5f;               // standard deviation of the temporal noise per band, DL
  float shutterTemp = 25.0f;        // the closed shutter's uniform temperature
  std::uint32_t badPixels = 0;      // raw pixels that always read kBadPixelWord
  BadBlock badBlock;
  float registrationShiftX = 0.0f;  // in-band half = out-band map shifted by this (map pixels)
  float registrationShiftY = 0.0f;
  std::uint32_t visWidth = 960;  // the visible camera's frame, which the registration files cover
  std::uint32_t visHeight = 540;
  Plume plume;
  MovingObject object;
  HotSpot hotSpot;
  Ambient ambient;
};

class Scene {
public:
  explicit Scene(SceneConfig const& config);

  SceneConfig const& config() const { return _config; }

  // Raw frame `frame` of the scene (kIRPixels words, row pitch kIRWidth): 14-bit values
  // in 32-bit words, bad pixels at kBadPixelWord.
  void renderIR(std::uint64_t frame, std::uint32_t* out) const;
  std::vector<std::uint32_t> renderIR(std::uint64_t frame) const;

  // Raw frame `frame` of the closed shutter: the shutter temperature plus noise.
  void renderShutter(std::uint64_t frame, std::uint32_t* out) const;
  std::vector<std::uint32_t> renderShutter(std::uint64_t frame) const;

  // Visible UYVY frame `frame` (rows `bytesPerLine` apart, width even) showing the scene
  // without its gas at the place the visible registration files give.
  void renderVisible(std::uint64_t frame, std::uint32_t width, std::uint32_t height,
                     std::uint32_t bytesPerLine, std::uint8_t* out) const;
  std::vector<std::uint8_t> renderVisible(std::uint64_t frame) const;

  // Ambient readings while frame `frame` was taken.
  Ambient ambient(std::uint64_t frame) const;

  // Scene temperature at out-band map point (x, y) in frame `frame`, without gas and noise.
  float temperature(std::uint64_t frame, float x, float y) const;
  // In-band cooling by the plume at map point (x, y) in frame `frame` (0 without a plume or
  // outside its time).
  float plumeCooling(std::uint64_t frame, float x, float y) const;
  // The plume's depth factor of frame `frame`, in [1 - flicker, 1 + flicker].
  float plumeFactor(std::uint64_t frame) const;
  // How far the plume has grown in frame `frame`: 0 outside its time, up to 1 when full.
  float plumeGrowth(std::uint64_t frame) const;

  // Raw pixel indices (y * kIRWidth + x) that read kBadPixelWord, ascending.
  std::vector<std::uint32_t> const& badPixels() const { return _badPixels; }
  bool isBadRawPixel(std::uint32_t x, std::uint32_t y) const;

  // The valid-pixel map (1 valid, 0 bad) of the registered maps: a map pixel is bad when its
  // out-band pixel or the in-band pixel registered onto it is bad.
  std::vector<std::uint32_t> validPixelMap() const;
  // The hot-spots mask (0 on and within two pixels of the hot spot, 1 elsewhere).
  std::vector<std::uint32_t> hotSpotsMask() const;

  // Visible pixel (u, v) of a width x height frame shows map point (mapX, mapY) with
  // mapX = a0 + a1 u and mapY = b0 + b2 v: the visible registration as coefficients of the
  // second-order polynomials (twelve values, each multiplied by 3 as the files store them).
  static std::vector<float> visibleRegistration(std::uint32_t width, std::uint32_t height);

private:
  float texture(float x, float y) const;
  // The texture at every (xs[i], ys[j]), row j after row j - 1.
  std::vector<float> textureGrid(std::vector<float> const& xs, std::vector<float> const& ys) const;
  bool inHotSpot(float x, float y) const;
  bool inObjectX(std::uint64_t frame, float x) const;
  bool inObjectY(std::uint64_t frame, float y) const;
  // Which grid columns and rows the hot spot and the object cover in one frame.
  class Rectangles {
  public:
    Rectangles(Scene const& scene, std::uint64_t frame, std::vector<float> const& xs,
               std::vector<float> const& ys);
    bool hotSpot(std::size_t i, std::size_t j) const { return _hotX[i] && _hotY[j]; }
    bool object(std::size_t i, std::size_t j) const { return _objectX[i] && _objectY[j]; }

  private:
    std::vector<char> _hotX, _hotY, _objectX, _objectY;
  };
  // Background plus `texture`, with the moving object added or the hot spot in its place.
  float withObjects(std::uint64_t frame, float x, float y, float texture) const;
  struct VisibleGrid {
    std::uint32_t width = 0, height = 0;
    std::vector<float> xs, ys;  // map point of each visible column and row
    std::vector<float> texture;
  };
  std::shared_ptr<VisibleGrid const> visibleGrid(std::uint32_t width, std::uint32_t height) const;
  std::uint32_t sceneWord(std::uint64_t frame, std::uint32_t band, std::uint32_t index, float celsius) const;

  SceneConfig _config;
  struct Wave {
    float kx, ky, phase, amplitude;
  };
  std::vector<Wave> _texture;
  std::vector<std::uint32_t> _badPixels;
  std::vector<bool> _badFlags;
  mutable std::mutex _visibleMutex;
  mutable std::shared_ptr<VisibleGrid const> _visibleGrid;  // of the last visible frame size
};

}  // namespace SimScene
