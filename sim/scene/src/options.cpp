// Parses scene settings given by name.
#include "simscene/options.hpp"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <vector>

namespace SimScene {

namespace {

// Splits "a,b,c" into numbers; false unless exactly `count` finite numbers.
bool numbers(std::string const& text, std::size_t count, char separator, std::vector<double>& out) {
  // The caller's vector is reused as output, so old values must go first. Text without any item
  // leaves it empty, which fails the count test at the end.
  out.clear();
  std::stringstream list(text);
  std::string item;
  while (std::getline(list, item, separator)) {
    // strtod on an empty item would stop at its terminator and pass as 0, so "1,,2" has to be
    // refused here.
    if (item.empty()) return false;
    char* end = nullptr;
    const double v = std::strtod(item.c_str(), &end);
    // The whole item must be consumed, which refuses "5C". strtod also reads "inf" and "nan",
    // hence the finite test; "1e3" is accepted as 1000.
    if (end == nullptr || *end != '\0' || !std::isfinite(v)) return false;
    out.push_back(v);
  }
  return out.size() == count;
}

bool isCount(double v) {
  // The limit is 2^32 - 1, so a value that passes converts to 32 bits without overflow. A double
  // holds whole numbers of this size exactly, which makes the comparison with floor reliable.
  return v >= 0 && v <= 4294967295.0 && v == std::floor(v);
}

using Values = std::vector<double>;
// Checks a setting's numbers and stores them; false when one is out of range.
using Store = std::function<bool(SceneConfig&, Values const&)>;

// One float field, reached through `field`, at least `min`.
template <class Field>
Store floatAtLeast(Field field, double min = -HUGE_VAL) {
  // The closure copies field and min, since it lives on in the settings table after this call
  // returns. The limit is tested on the double, before narrowing to float; the default of minus
  // infinity lets any finite number through.
  return [=](SceneConfig& c, Values const& v) {
    if (v[0] < min) return false;
    field(c) = static_cast<float>(v[0]);
    return true;
  };
}

// Two float fields from one value.
template <class First, class Second>
Store floatPair(First first, Second second) {
  // Has no range check of its own. Reading v[1] relies on the table row asking for two numbers.
  return [=](SceneConfig& c, Values const& v) {
    first(c) = static_cast<float>(v[0]);
    second(c) = static_cast<float>(v[1]);
    return true;
  };
}

// One row of the settings table. count and store belong together: store indexes its values without
// checking, so count must cover the highest index it uses. applyOption calls store only after
// numbers() has confirmed the count.
struct Setting {
  const char* key;
  const char* help;
  std::size_t count;  // numbers in the value
  char separator;
  Store store;
};

std::vector<Setting> const& settings() {
  // Built on the first call and kept until the program ends, so references to it stay valid. Row
  // order is the order of the help text and of the keys.
  static const std::vector<Setting> table = {
      {"seed", "seed of every random choice", 1, ',',
       [](SceneConfig& c, Values const& v) {
         if (!isCount(v[0])) return false;
         c.seed = static_cast<std::uint64_t>(v[0]);
         return true;
       }},
      {"background", "background temperature, degrees Celsius", 1, ',',
       floatAtLeast([](SceneConfig& c) -> float& { return c.backgroundTemp; })},
      {"texture", "standard deviation of the background texture, degrees", 1, ',',
       floatAtLeast([](SceneConfig& c) -> float& { return c.textureAmplitude; }, 0)},
      {"noise", "temporal noise per band, DL (standard deviation)", 1, ',',
       floatAtLeast([](SceneConfig& c) -> float& { return c.noise; }, 0)},
      {"shutter", "temperature of the closed shutter, degrees Celsius", 1, ',',
       floatAtLeast([](SceneConfig& c) -> float& { return c.shutterTemp; })},
      {"bad-pixels", "number of raw pixels that read 16383", 1, ',',
       [](SceneConfig& c, Values const& v) {
         if (!isCount(v[0]) || v[0] > kIRPixels) return false;
         c.badPixels = static_cast<std::uint32_t>(v[0]);
         return true;
       }},
      {"bad-block", "map pixels X,Y,WIDTH,HEIGHT that read 16383 in both bands", 4, ',',
       [](SceneConfig& c, Values const& v) {
         // All four numbers are tested before any is stored. The leading true switches the block
         // on, so giving the setting is enough to enable it.
         for (double f : v)
           if (!isCount(f)) return false;
         c.badBlock = {true, static_cast<std::uint32_t>(v[0]), static_cast<std::uint32_t>(v[1]),
                       static_cast<std::uint32_t>(v[2]), static_cast<std::uint32_t>(v[3])};
         return true;
       }},
      {"shift", "in-band registration shift DX,DY, map pixels", 2, ',',
       floatPair([](SceneConfig& c) -> float& { return c.registrationShiftX; },
                 [](SceneConfig& c) -> float& { return c.registrationShiftY; })},
      {"plume", "gas plume X,Y,RADIUS,DEPTH (map pixels, degrees of in-band cooling)", 4, ',',
       [](SceneConfig& c, Values const& v) {
         // The radius must be positive because plumeCooling divides by its square.
         if (v[2] <= 0) return false;
         // Fields are set one by one, so flicker and timing given earlier on the command line
         // survive. Those other settings do not enable the plume by themselves.
         c.plume.enabled = true;
         c.plume.x = static_cast<float>(v[0]);
         c.plume.y = static_cast<float>(v[1]);
         c.plume.radius = static_cast<float>(v[2]);
         c.plume.depth = static_cast<float>(v[3]);
         return true;
       }},
      {"flicker", "relative frame-to-frame variation of the plume's depth, 0 to 1", 1, ',',
       [](SceneConfig& c, Values const& v) {
         // With at most 1, plumeFactor stays between 0 and 2, so flicker can never reverse the
         // sign of the depth.
         if (v[0] < 0 || v[0] > 1) return false;
         c.plume.flicker = static_cast<float>(v[0]);
         return true;
       }},
      {"plume-time", "plume from frame START until before END (0: no end), its depth growing over GROW frames", 3, ',',
       [](SceneConfig& c, Values const& v) {
         // Example: "10,50,5" shows the plume in frames 10 to 49. Its depth is 1/5 of the full
         // value in frame 10 and complete in frame 14.
         for (double f : v)
           if (!isCount(f)) return false;
         c.plume.start = static_cast<std::uint64_t>(v[0]);
         c.plume.end = static_cast<std::uint64_t>(v[1]);
         c.plume.growFrames = static_cast<std::uint64_t>(v[2]);
         return true;
       }},
      {"plume-every", "the plume's time window starts again every N frames (0: once)", 1, ',',
       [](SceneConfig& c, Values const& v) {
         if (!isCount(v[0])) return false;
         c.plume.every = static_cast<std::uint64_t>(v[0]);
         return true;
       }},
      {"object", "moving object X,Y,VX,VY (map pixels, per frame)", 4, ',',
       [](SceneConfig& c, Values const& v) {
         // Size and contrast are left alone, so object-size and object-contrast may come before or
         // after this setting.
         c.object.enabled = true;
         c.object.x = static_cast<float>(v[0]);
         c.object.y = static_cast<float>(v[1]);
         c.object.vx = static_cast<float>(v[2]);
         c.object.vy = static_cast<float>(v[3]);
         return true;
       }},
      {"object-size", "half the moving object's side, map pixels", 1, ',',
       floatAtLeast([](SceneConfig& c) -> float& { return c.object.halfSize; }, 0)},
      {"object-contrast", "the moving object's temperature above the background, degrees", 1, ',',
       floatAtLeast([](SceneConfig& c) -> float& { return c.object.contrast; })},
      {"hot-spot", "hot spot X,Y,RADIUS,TEMPERATURE (map pixels, degrees Celsius)", 4, ',',
       [](SceneConfig& c, Values const& v) {
         // The centre has to be a whole pixel on the map, but the radius may reach over the edge;
         // hotSpotsMask leaves out what lies beyond. The temperature may be any finite number.
         if (!isCount(v[0]) || !isCount(v[1]) || !isCount(v[2]) || v[0] >= kMapWidth || v[1] >= kMapHeight)
           return false;
         c.hotSpot = {true, static_cast<std::uint32_t>(v[0]), static_cast<std::uint32_t>(v[1]),
                      static_cast<std::uint32_t>(v[2]), static_cast<float>(v[3])};
         return true;
       }},
      {"ambient", "ambient TEMPERATURE,HUMIDITY (degrees Celsius, percent)", 2, ',',
       floatPair([](SceneConfig& c) -> float& { return c.ambient.tAmb; },
                 [](SceneConfig& c) -> float& { return c.ambient.relativeHumidity; })},
      {"tcomp", "thermal-core compensation RANGE,VALUE", 2, ',',
       [](SceneConfig& c, Values const& v) {
         // Both numbers must fit the 16-bit fields they are cast to below.
         if (!isCount(v[0]) || !isCount(v[1]) || v[0] > 65535 || v[1] > 65535) return false;
         c.ambient.tcompRange = static_cast<std::uint16_t>(v[0]);
         c.ambient.tcompValue = static_cast<std::uint16_t>(v[1]);
         return true;
       }},
      {"vis-size", "visible frame WxH that the registration files cover (even width, at most 8192)", 2, 'x',
       [](SceneConfig& c, Values const& v) {
         // The width must be even because UYVY stores one U and one V for each pair of pixels.
         if (!isCount(v[0]) || !isCount(v[1]) || v[0] < 2 || v[1] < 1 || std::fmod(v[0], 2.0) != 0)
           return false;
         c.visWidth = static_cast<std::uint32_t>(v[0]);
         c.visHeight = static_cast<std::uint32_t>(v[1]);
         return true;
       }},
  };
  return table;
}

}  // namespace

// Looks the key up in the table, parses the value as its row demands and stores it in a copy.
// config is replaced only when everything succeeded, so a refused value leaves it as it was. error
// may be null and is written only on failure.
bool applyOption(SceneConfig& config, std::string const& key, std::string const& value, std::string* error) {
  for (Setting const& s : settings()) {
    if (key != s.key) continue;
    std::vector<double> v;
    SceneConfig changed = config;
    // The order matters: store may run only when numbers() has delivered the full count.
    if (!numbers(value, s.count, s.separator, v) || !s.store(changed, v)) {
      if (error != nullptr) *error = "bad value for " + key + ": \"" + value + "\" (" + s.help + ")";
      return false;
    }
    config = changed;
    return true;
  }
  if (error != nullptr) *error = "unknown scene setting \"" + key + "\"";
  return false;
}

// Applies whitespace-separated KEY=VALUE words in order, all or nothing: one bad word leaves
// config untouched, even if earlier words were fine. A later word overrides an earlier one with
// the same key, and empty text succeeds without a change. Example: "noise=2 shift=1.5,0".
bool parseOptions(std::string const& text, SceneConfig& config, std::string* error) {
  SceneConfig changed = config;
  std::stringstream words(text);
  std::string word;
  while (words >> word) {
    const auto equals = word.find('=');
    if (equals == std::string::npos) {
      if (error != nullptr) *error = "scene setting without '=': " + word;
      return false;
    }
    // Splits at the first '=', so any further one belongs to the value. applyOption fills in error
    // when it fails.
    if (!applyOption(changed, word.substr(0, equals), word.substr(equals + 1), error)) return false;
  }
  config = changed;
  return true;
}

// Returns copies of the keys in table order; main numbers its long options by position in this
// list.
std::vector<std::string> optionKeys() {
  std::vector<std::string> keys;
  for (Setting const& s : settings()) keys.emplace_back(s.key);
  return keys;
}

std::string optionsHelp() {
  std::string text;
  for (Setting const& s : settings()) text += std::string("  ") + s.key + ": " + s.help + "\n";
  return text;
}

}  // namespace SimScene
