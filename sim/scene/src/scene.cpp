// The synthetic scene: background texture, gas plume, moving object, hot spot, noise and
// bad pixels, rendered into raw IR, shutter and visible frames.
#include "simscene/scene.hpp"

#include <algorithm>
#include <cmath>

#include "random.hpp"

namespace SimScene {

namespace {

// Computes frames from a configuration fixed at construction. The constructor draws the texture
// waves and the bad pixels; each render then works out a temperature per map point, from texture,
// hot spot, object and plume. Infrared rendering converts it to a word, adds noise and overwrites
// bad pixels last, while visible rendering maps it to luma. Random values depend on seed, stream
// and position, not on earlier calls, so frames can be rendered in any order. The one state that
// changes afterwards is the cached visible grid, guarded by a mutex.
constexpr unsigned kTextureWaves = 8;
constexpr float kTwoPi = 6.2831853f;
// Visible luma: mid-grey at the background temperature, this many levels per degree.
constexpr float kLumaPerKelvin = 12.0f;
constexpr float kVisibleNoise = 1.5f;

// Independent random streams of one scene.
enum Stream : std::uint32_t {
  // The number goes into the hash, so two streams with equal frame and index still get different
  // values. Renumbering changes the output for a given seed.
  kStreamOutBand = 1,
  kStreamInBand,
  kStreamShutter,
  kStreamVisible,
  kStreamFlicker,
  kStreamBadPixels,
  kStreamTexture
};

// Distance from a to b on a ring of length `period`, in [-period / 2, period / 2].
float wrapped(float a, float b, float period) {
  // Subtracts the nearest whole number of periods. On a ring of 100, a = 1 and b = 99 give d =
  // -98, which rounds to -1 period, so the result is 2.
  float d = a - b;
  d -= period * std::round(d / period);
  return d;
}

std::uint32_t toWord(float dl) {
  const float rounded = std::round(dl);
  // Written as a negated comparison so that NaN also ends up as 0. Both limits are tested before
  // the cast, because converting a float outside the integer's range is undefined.
  if (!(rounded > 0.0f)) return 0;
  if (rounded >= static_cast<float>(kMaxSceneWord)) return kMaxSceneWord;
  return static_cast<std::uint32_t>(rounded);
}

// Round half away from zero, as the registration's nearest-neighbour sampling does.
long nearest(float v) {
  return std::lround(v);
}

}  // namespace

Scene::Scene(SceneConfig const& config) : _config(config), _badFlags(kIRPixels, false) {
  // A cosine of amplitude A has variance A * A / 2. With eight waves and A = amplitude * sqrt(2 /
  // 8), the variances add up to the square of the configured amplitude, which makes that setting a
  // standard deviation.
  const float amplitude = _config.textureAmplitude * std::sqrt(2.0f / kTextureWaves);
  for (unsigned k = 0; k < kTextureWaves; ++k) {
    // Periods lie between 6 and 48 map pixels. The last hash argument (0, 1, 2) gives period,
    // angle and phase of one wave separate random values.
    const float period = 6.0f + 42.0f * uniform(_config.seed, kStreamTexture, k, 0);
    const float angle = kTwoPi * uniform(_config.seed, kStreamTexture, k, 1);
    const float phase = kTwoPi * uniform(_config.seed, kStreamTexture, k, 2);
    const float wavenumber = kTwoPi / period;
    _texture.push_back({wavenumber * std::cos(angle), wavenumber * std::sin(angle), phase, amplitude});
  }
  // Without this cap the loop below would never end when more bad pixels are wanted than there are
  // raw pixels.
  const std::uint32_t wanted = std::min(_config.badPixels, kIRPixels);
  for (std::uint64_t draw = 0; _badPixels.size() < wanted; ++draw) {
    const auto index = static_cast<std::uint32_t>(hash(_config.seed, kStreamBadPixels, draw, 0) % kIRPixels);
    // A pixel drawn twice is skipped and another draw made, so the list reaches exactly the wanted
    // number of different pixels.
    if (_badFlags[index]) continue;
    _badFlags[index] = true;
    _badPixels.push_back(index);
  }
  BadBlock const& b = _config.badBlock;
  for (std::uint32_t y = b.y; b.enabled && y < std::min(b.y + b.height, kMapHeight); ++y) {
    for (std::uint32_t x = b.x; x < std::min(b.x + b.width, kMapWidth); ++x) {
      // A map pixel has one raw pixel in each band and both go bad. The block comes on top of the
      // random bad pixels; the flag test keeps a pixel that is already bad from being listed
      // twice.
      for (RawPixel p : {outBandRawPixel(x, y), inBandRawPixel(x, y)}) {
        const std::uint32_t index = p.y * kIRWidth + p.x;
        if (_badFlags[index]) continue;
        _badFlags[index] = true;
        _badPixels.push_back(index);
      }
    }
  }
  std::sort(_badPixels.begin(), _badPixels.end());
}

float Scene::texture(float x, float y) const {
  float t = 0.0f;
  for (Wave const& w : _texture) t += w.amplitude * std::cos(w.kx * x + w.ky * y + w.phase);
  return t;
}

std::vector<float> Scene::textureGrid(std::vector<float> const& xs, std::vector<float> const& ys) const {
  // cos(a + b) = cos a cos b - sin a sin b: one cosine and sine per column and row and wave
  // instead of one per pixel and wave.
  const std::size_t w = xs.size();
  // Row-major, one row per entry of ys: point (xs[i], ys[j]) is at j * w + i. Callers index it the
  // same way.
  std::vector<float> grid(w * ys.size(), 0.0f);
  std::vector<float> cx(w), sx(w);
  for (Wave const& wave : _texture) {
    for (std::size_t i = 0; i < w; ++i) {
      // The amplitude is folded into the column factors here, so the row factors below must not
      // include it again.
      cx[i] = wave.amplitude * std::cos(wave.kx * xs[i]);
      sx[i] = wave.amplitude * std::sin(wave.kx * xs[i]);
    }
    for (std::size_t j = 0; j < ys.size(); ++j) {
      const float cy = std::cos(wave.ky * ys[j] + wave.phase);
      const float sy = std::sin(wave.ky * ys[j] + wave.phase);
      float* row = grid.data() + j * w;
      for (std::size_t i = 0; i < w; ++i) row[i] += cx[i] * cy - sx[i] * sy;
    }
  }
  return grid;
}

bool Scene::inHotSpot(float x, float y) const {
  HotSpot const& hot = _config.hotSpot;
  // The half pixel makes the square cover whole pixels: radius 0 at x = 5 reaches from 4.5 to 5.5,
  // and radius 2 is five pixels wide.
  const float reach = static_cast<float>(hot.radius) + 0.5f;
  return hot.enabled && std::fabs(x - static_cast<float>(hot.x)) <= reach &&
         std::fabs(y - static_cast<float>(hot.y)) <= reach;
}

bool Scene::inObjectX(std::uint64_t frame, float x) const {
  MovingObject const& obj = _config.object;
  // The object's position follows directly from the frame number, and the wrapped distance lets it
  // leave at one edge and return at the opposite one. No position is carried from frame to frame.
  const float d = wrapped(x, obj.x + obj.vx * static_cast<float>(frame), static_cast<float>(kMapWidth));
  return obj.enabled && std::fabs(d) <= obj.halfSize;
}

bool Scene::inObjectY(std::uint64_t frame, float y) const {
  MovingObject const& obj = _config.object;
  const float d = wrapped(y, obj.y + obj.vy * static_cast<float>(frame), static_cast<float>(kMapHeight));
  return obj.enabled && std::fabs(d) <= obj.halfSize;
}

// The hot spot wins over texture and object: inside it the temperature is absolute. The object
// adds its contrast to the textured background. The texture is passed in so that renderIR can use
// its precomputed grid.
float Scene::withObjects(std::uint64_t frame, float x, float y, float texture) const {
  if (inHotSpot(x, y)) return _config.hotSpot.temperature;
  float t = _config.backgroundTemp + texture;
  if (inObjectX(frame, x) && inObjectY(frame, y)) t += _config.object.contrast;
  return t;
}

// Tests columns and rows once per frame instead of testing each pixel; this works because both
// shapes are aligned with the axes. The limits must match inHotSpot, or visible and infrared
// frames would show different shapes.
Scene::Rectangles::Rectangles(Scene const& scene, std::uint64_t frame, std::vector<float> const& xs,
                              std::vector<float> const& ys)
    : _hotX(xs.size()), _hotY(ys.size()), _objectX(xs.size()), _objectY(ys.size()) {
  HotSpot const& hot = scene._config.hotSpot;
  const float reach = static_cast<float>(hot.radius) + 0.5f;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    _hotX[i] = hot.enabled && std::fabs(xs[i] - static_cast<float>(hot.x)) <= reach;
    _objectX[i] = scene.inObjectX(frame, xs[i]);
  }
  for (std::size_t j = 0; j < ys.size(); ++j) {
    _hotY[j] = hot.enabled && std::fabs(ys[j] - static_cast<float>(hot.y)) <= reach;
    _objectY[j] = scene.inObjectY(frame, ys[j]);
  }
}

float Scene::temperature(std::uint64_t frame, float x, float y) const {
  return withObjects(frame, x, y, texture(x, y));
}

float Scene::plumeFactor(std::uint64_t frame) const {
  // Maps a uniform value from [0, 1) to a factor around 1: flicker 0.2 gives 0.8 to 1.2. The value
  // depends on the frame alone, so the whole plume flickers together.
  return 1.0f + _config.plume.flicker * (2.0f * uniform(_config.seed, kStreamFlicker, frame, 0) - 1.0f);
}

// Returns the share of full depth, 0 when there is no plume. Example with start 10, end 20, every
// 50 and growFrames 4: frame 61 folds back to 10 + 51 % 50 = 11, and (11 - 10 + 1) / 4 gives 0.5.
float Scene::plumeGrowth(std::uint64_t frame) const {
  Plume const& p = _config.plume;
  if (!p.enabled || frame < p.start) return 0.0f;
  // A repeating window: the frame's place in its own repetition of the first window.
  if (p.every != 0) frame = p.start + (frame - p.start) % p.every;
  // Must come after the folding above, since end is given for the first window. End itself is
  // excluded, and 0 means no end.
  if (p.end != 0 && frame >= p.end) return 0.0f;
  if (p.growFrames == 0) return 1.0f;
  // The + 1 makes the plume visible from its first frame; growFrames of 0 was handled above, so
  // there is no division by zero.
  return std::min(1.0f, static_cast<float>(frame - p.start + 1) / static_cast<float>(p.growFrames));
}

float Scene::plumeCooling(std::uint64_t frame, float x, float y) const {
  Plume const& p = _config.plume;
  const float growth = plumeGrowth(frame);
  if (growth <= 0.0f || p.radius <= 0.0f) return 0.0f;
  const float dx = x - p.x;
  const float dy = y - p.y;
  const float r2 = (dx * dx + dy * dy) / (p.radius * p.radius);
  if (r2 >= 1.0f) return 0.0f;
  // The depth falls off as a parabola: full at the centre, 75 percent at half the radius, zero at
  // the edge. plumeFactor gets the real frame number, not the folded one, so repeated windows
  // flicker differently.
  return p.depth * growth * plumeFactor(frame) * (1.0f - r2);
}

std::uint32_t Scene::sceneWord(std::uint64_t frame, std::uint32_t band, std::uint32_t index,
                               float celsius) const {
  // Noise is added after the conversion to DL, so its setting is in DL and not in degrees. band is
  // the stream number and index the raw pixel, which keeps the noise of the two bands independent.
  return toWord(celsiusToDL(celsius) + _config.noise * gaussian(_config.seed, band, frame, index));
}

void Scene::renderIR(std::uint64_t frame, std::uint32_t* out) const {
  // The in-band half holds at band pixel (x, y) the scene point that registration brings
  // back onto out-band map pixel (x, y): the point (x - shift x, y - shift y).
  std::vector<float> xs(kMapWidth), ys(kMapHeight), inXs(kMapWidth), inYs(kMapHeight);
  for (std::uint32_t i = 0; i < kMapWidth; ++i) {
    xs[i] = static_cast<float>(i);
    inXs[i] = xs[i] - _config.registrationShiftX;
  }
  for (std::uint32_t j = 0; j < kMapHeight; ++j) {
    ys[j] = static_cast<float>(j);
    inYs[j] = ys[j] - _config.registrationShiftY;
  }
  // Each band needs its own grid, because the shift moves the points at which the in-band half
  // samples the texture.
  const std::vector<float> outTexture = textureGrid(xs, ys);
  const std::vector<float> inTexture = textureGrid(inXs, inYs);
  for (std::uint32_t my = 0; my < kMapHeight; ++my) {
    for (std::uint32_t mx = 0; mx < kMapWidth; ++mx) {
      const std::size_t m = static_cast<std::size_t>(my) * kMapWidth + mx;
      const RawPixel ob = outBandRawPixel(mx, my);
      const std::uint32_t obIndex = ob.y * kIRWidth + ob.x;
      out[obIndex] =
          sceneWord(frame, kStreamOutBand, obIndex, withObjects(frame, xs[mx], ys[my], outTexture[m]));
      const float sx = inXs[mx];
      const float sy = inYs[my];
      const RawPixel ib = inBandRawPixel(mx, my);
      const std::uint32_t ibIndex = ib.y * kIRWidth + ib.x;
      // The plume cools the in-band half alone, so the difference between the bands reveals it. It
      // is subtracted after withObjects and therefore also acts on the hot spot and the object.
      const float inBand = withObjects(frame, sx, sy, inTexture[m]) - plumeCooling(frame, sx, sy);
      out[ibIndex] = sceneWord(frame, kStreamInBand, ibIndex, inBand);
    }
  }
  // Has to come last: the loops above write bad pixels like any others.
  for (std::uint32_t index : _badPixels) out[index] = kBadPixelWord;
}

std::vector<std::uint32_t> Scene::renderIR(std::uint64_t frame) const {
  // Starts out zeroed, so a raw pixel that belongs to neither band would read 0.
  std::vector<std::uint32_t> out(kIRPixels);
  renderIR(frame, out.data());
  return out;
}

void Scene::renderShutter(std::uint64_t frame, std::uint32_t* out) const {
  for (std::uint32_t i = 0; i < kIRPixels; ++i)
    out[i] = sceneWord(frame, kStreamShutter, i, _config.shutterTemp);
  for (std::uint32_t index : _badPixels) out[index] = kBadPixelWord;
}

std::vector<std::uint32_t> Scene::renderShutter(std::uint64_t frame) const {
  std::vector<std::uint32_t> out(kIRPixels);
  renderShutter(frame, out.data());
  return out;
}

std::vector<float> Scene::visibleRegistration(std::uint32_t width, std::uint32_t height) {
  // Pixel centres line up: visible pixel u covers map columns from u * sx to (u + 1) * sx.
  const float sx = static_cast<float>(kMapWidth) / static_cast<float>(width);
  const float sy = static_cast<float>(kMapHeight) / static_cast<float>(height);
  // Six coefficients per map axis: a constant, the factors of u and v, then three unused zeros.
  // They are scaled by 3, which visibleGrid divides out again. Example: at twice the map width sx
  // is 0.5, so u = 0 lands on column -0.25 and u = 1 on 0.25, both inside map pixel 0.
  return {3.0f * (0.5f * sx - 0.5f), 3.0f * sx, 0,         0, 0, 0,   // map column
          3.0f * (0.5f * sy - 0.5f), 0,         3.0f * sy, 0, 0, 0};  // map row
}

std::shared_ptr<Scene::VisibleGrid const> Scene::visibleGrid(std::uint32_t width,
                                                             std::uint32_t height) const {
  // Held while the grid is built, so threads asking for the same size wait and then share one
  // result.
  std::lock_guard<std::mutex> lock(_visibleMutex);
  if (_visibleGrid && _visibleGrid->width == width && _visibleGrid->height == height) return _visibleGrid;
  auto grid = std::make_shared<VisibleGrid>();
  grid->width = width;
  grid->height = height;
  const std::vector<float> reg = visibleRegistration(width, height);
  grid->xs.resize(width);
  grid->ys.resize(height);
  for (std::uint32_t u = 0; u < width; ++u) grid->xs[u] = (reg[0] + reg[1] * static_cast<float>(u)) / 3.0f;
  for (std::uint32_t v = 0; v < height; ++v) grid->ys[v] = (reg[6] + reg[8] * static_cast<float>(v)) / 3.0f;
  grid->texture = textureGrid(grid->xs, grid->ys);
  // Only the latest size is kept. A renderer still using the previous grid holds its own shared
  // pointer, so replacing it here does not pull the data away.
  _visibleGrid = grid;
  return grid;
}

void Scene::renderVisible(std::uint64_t frame, std::uint32_t width, std::uint32_t height,
                          std::uint32_t bytesPerLine, std::uint8_t* out) const {
  // The texture does not change: it is worked out once per frame size.
  const std::shared_ptr<VisibleGrid const> grid = visibleGrid(width, height);
  // Object and hot spot are rectangles in map coordinates: columns and rows are tested apart.
  const Rectangles inside(*this, frame, grid->xs, grid->ys);
  for (std::uint32_t v = 0; v < height; ++v) {
    std::uint8_t* row = out + static_cast<std::size_t>(v) * bytesPerLine;
    NoiseRow noise(_config.seed, kStreamVisible, frame, v);
    const float* texture = grid->texture.data() + static_cast<std::size_t>(v) * width;
    for (std::uint32_t u = 0; u < width; ++u) {
      float t = _config.backgroundTemp + texture[u];
      // Same precedence as withObjects, hot spot before object. The plume is left out, so visible
      // frames do not show it.
      if (inside.hotSpot(u, v)) {
        t = _config.hotSpot.temperature;
      } else if (inside.object(u, v)) {
        t += _config.object.contrast;
      }
      const float level =
          128.0f + kLumaPerKelvin * (t - _config.backgroundTemp) + kVisibleNoise * noise.next();
      // UYVY: the chroma byte before each luma (U for even pixels, V for odd), neutral here.
      row[2 * u] = 128;
      // Limits luma to the video range of 16 to 235; adding 0.5 rounds to the nearest level. Two
      // degrees above the background give 128 + 24 = 152 before noise, and a hot spot soon
      // saturates at 235.
      row[2 * u + 1] = static_cast<std::uint8_t>(std::clamp(level, 16.0f, 235.0f) + 0.5f);
    }
  }
}

std::vector<std::uint8_t> Scene::renderVisible(std::uint64_t frame) const {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(_config.visWidth) * _config.visHeight * 2);
  renderVisible(frame, _config.visWidth, _config.visHeight, _config.visWidth * 2, out.data());
  return out;
}

Ambient Scene::ambient(std::uint64_t) const {
  return _config.ambient;
}

bool Scene::isBadRawPixel(std::uint32_t x, std::uint32_t y) const {
  // The range tests must come first, as they guard the index into the flags. Coordinates outside
  // the frame count as not bad.
  return x < kIRWidth && y < kIRHeight && _badFlags[y * kIRWidth + x];
}

// Marks a map pixel 0 when the raw pixel behind it is bad in either band, otherwise 1.
std::vector<std::uint32_t> Scene::validPixelMap() const {
  std::vector<std::uint32_t> map(kMapPixels, 1);
  for (std::uint32_t my = 0; my < kMapHeight; ++my) {
    for (std::uint32_t mx = 0; mx < kMapWidth; ++mx) {
      const RawPixel ob = outBandRawPixel(mx, my);
      bool bad = isBadRawPixel(ob.x, ob.y);
      // The shift is added here because renderIR subtracts it: with a shift of 2, band column 12
      // shows scene column 10, so map column 10 must look at band column 12.
      const long bx = nearest(static_cast<float>(mx) + _config.registrationShiftX);
      const long by = nearest(static_cast<float>(my) + _config.registrationShiftY);
      // Near the edge the shifted point can fall outside the band; then the out-band pixel decides
      // alone.
      if (bx >= 0 && by >= 0 && bx < static_cast<long>(kMapWidth) && by < static_cast<long>(kMapHeight)) {
        const RawPixel ib = inBandRawPixel(static_cast<std::uint32_t>(bx), static_cast<std::uint32_t>(by));
        bad = bad || isBadRawPixel(ib.x, ib.y);
      }
      if (bad) map[my * kMapWidth + mx] = 0;
    }
  }
  return map;
}

std::vector<std::uint32_t> Scene::hotSpotsMask() const {
  std::vector<std::uint32_t> mask(kMapPixels, 1);
  HotSpot const& hot = _config.hotSpot;
  if (!hot.enabled) return mask;
  const long reach = static_cast<long>(hot.radius) + 2;  // the mask grows two pixels around it
  // Signed arithmetic lets the square start below zero when the hot spot is near the edge; the
  // test inside skips those points. Radius 3 gives a reach of 5, a square 11 pixels wide around a
  // hot spot 7 wide.
  for (long y = static_cast<long>(hot.y) - reach; y <= static_cast<long>(hot.y) + reach; ++y) {
    for (long x = static_cast<long>(hot.x) - reach; x <= static_cast<long>(hot.x) + reach; ++x) {
      if (x >= 0 && y >= 0 && x < static_cast<long>(kMapWidth) && y < static_cast<long>(kMapHeight))
        mask[static_cast<std::size_t>(y) * kMapWidth + static_cast<std::size_t>(x)] = 0;
    }
  }
  return mask;
}

}  // namespace SimScene
