// Gas quantification: band radiances from the curve fits, background radiance from the
// out-band channel, gas transmission and concentration, corrected for the atmosphere.
#include "quelda/algo/Quantification.hpp"

#include <cmath>
#include <new>

#include "CalibrationUpload.hpp"
#include "GpuResources.hpp"
#include "kernels/cu_fit_functions.h"
#include "kernels/cu_median_filter.h"
#include "kernels/cu_quantification_specific.h"
#include "loguru.hpp"

namespace Quelda::Algo {

namespace {

constexpr unsigned kCubic = 4;       // c3, c2, c1, c0
constexpr unsigned kBackground = 3;  // coefficients of the background fit
// Also the offset at which the out-band cubics start, after the in-band ones: 5 temperature bands
// of 4 coefficients make 20.
constexpr unsigned kOutBandCubics = Quantification::kTemperatureBands * kCubic;
constexpr unsigned kBackgroundFits = 2 * kOutBandCubics;
// The background fits start at 40 and take 5 x 3 floats, 55 in all, which matches the 220 bytes
// asserted below.
constexpr unsigned kCurveFitFloats = kBackgroundFits + Quantification::kTemperatureBands * kBackground;
constexpr unsigned kAtmosphereFloats = Quantification::kDistanceBands * 2 * Quantification::kAtmosphereTerms;
constexpr double kZeroCelsius = 273.15;

// The layout is read straight from the files, so a changed band or term count must stop the build
// rather than shift the coefficients.
static_assert(kCurveFitFloats * 4 == 220, "the curve-fit file is 220 bytes");
static_assert(kAtmosphereFloats * 4 == 1512, "the atmosphere file is 1512 bytes");

// Coefficients run from the highest power down to the constant.
float cubic(float const* c, float t) {
  return c[0] * t * t * t + c[1] * t * t + c[2] * t + c[3];
}

}  // namespace

int Quantification::distanceBandOf(float workDistance) {
  // Negated so that NaN is also sent to -1, the value for which updateTransAtmo uses fixed
  // near-range transmissions.
  if (!(workDistance >= 5.0f)) return -1;
  // Bands are clamped before the conversion: a huge distance must not overflow it.
  const float band = std::floor((workDistance - 5.0f) / 5.0f);
  // Bands are 5 m wide and start at 5 m: 12 m gives floor(1.4) = 1, and the last band takes
  // everything beyond.
  return band >= static_cast<float>(kDistanceBands - 1) ? static_cast<int>(kDistanceBands - 1)
                                                         : static_cast<int>(band);
}

// Upper limits belong to the lower band, so 0 degrees is band 1 and 20 degrees band 2. Anything
// above 40 falls into band 4, as does NaN, which fails each comparison.
int Quantification::temperatureBandOf(float ambient) {
  if (ambient <= -20.0f) return 0;
  if (ambient <= 0.0f) return 1;
  if (ambient <= 20.0f) return 2;
  if (ambient <= 40.0f) return 3;
  return 4;
}

double Quantification::atmosphereTerm(unsigned k, double h, double T) {
  // Terms by total degree, the power of T rising within a degree: 1, h, T, h², hT, T², ...
  unsigned degree = 0;
  // Walks through the degrees until k is the power of T within one. For k = 4 it leaves 3 at
  // degree 1, then 1 at degree 2, which gives h times T.
  while (k > degree) {
    k -= degree + 1;
    ++degree;
  }
  return std::pow(h, static_cast<double>(degree - k)) * std::pow(T, static_cast<double>(k));
}

Quantification::Quantification(FrameConfig const& map, QuantificationConfig const& config, bool useDefaultStream)
    : _map(map),
      _pixels(map.width * map.height),
      _config(config),
      _useDefaultStream(useDefaultStream),
      _gpu(std::make_unique<detail::GpuResources>()) {
  // Needs only the configuration. The transmissions have to wait for the first sensor data in
  // process().
  updateWorkDistance();
  finish(kResourceFailure);
  if (!_useDefaultStream) {
    cudaStream_t streams[2];
    if (!_gpu->createStreams(streams, 2)) return;
    _streamA = streams[0];
    _streamB = streams[1];
    if (!_gpu->createEvent(_inBandReady)) return;
  }

  try {
    _atmosphereTable.resize(kAtmosphereFloats);
  } catch (std::bad_alloc const&) {
    return;
  }
  if (!detail::readCalibration(_config.transAtmoCoeffsFile, kAtmosphereFloats * sizeof(float),
                               _atmosphereTable.data(), "TAtmoC")) {
    finish(kInvalidArgument);
    return;
  }
  // Mapped memory because both sides read these fits: the host for the air radiance, the kernels
  // for the images.
  _curveFits = _gpu->mappedHost<float>(kCurveFitFloats, _curveFitsDevice);
  if (_curveFits == nullptr) return;
  if (!detail::readCalibration(_config.curveFitsCoeffsFile, kCurveFitFloats * sizeof(float), _curveFits,
                               "CrvFit") ||
      !detail::readCalibration(_config.fitGrCoeffsFile, sizeof(_concentrationFit), _concentrationFit, "GrFit")) {
    finish(kInvalidArgument);
    return;
  }
  for (float*& m : _m) {
    if ((m = _gpu->device<float>(_pixels)) == nullptr) return;
  }
  finish(kOk);
  _initialized = true;
}

Quantification::~Quantification() = default;

bool Quantification::synchronise() {
  // Waiting for _streamA is enough, since process() makes it wait for the in-band work of _streamB
  // before its last steps.
  return _useDefaultStream || cudaStreamSynchronize(_streamA) == cudaSuccess;
}

void Quantification::updateWorkDistance() {
  _distanceBand = distanceBandOf(_config.workDistance);
}

// Evaluates the band cubics on the host at the ambient temperature. _temperatureBand must already
// match _ambient, as it selects the coefficients.
void Quantification::updateAirPlanck() {
  const unsigned band = static_cast<unsigned>(_temperatureBand);
  _airInBand = cubic(_curveFits + band * kCubic, _ambient);
  _airOutBand = cubic(_curveFits + kOutBandCubics + band * kCubic, _ambient);
}

void Quantification::updateTransAtmo() {
  if (_distanceBand < 0) {
    _transInBand = kNearTransmissionInBand;
    _transOutBand = kNearTransmissionOutBand;
    return;
  }
  const double h = _humidity;
  // The polynomial takes kelvin: 20 degrees Celsius becomes 293.15.
  const double T = static_cast<double>(_ambient) + kZeroCelsius;
  // Each distance band stores its in-band terms first and its out-band terms right behind them.
  float const* inBand = _atmosphereTable.data() + static_cast<unsigned>(_distanceBand) * 2 * kAtmosphereTerms;
  float const* outBand = inBand + kAtmosphereTerms;
  double in = 0.0;
  double out = 0.0;
  // Summed in double because high powers of T differ widely in size; the result is narrowed to
  // float only at the end.
  for (unsigned k = 0; k < kAtmosphereTerms; ++k) {
    const double term = atmosphereTerm(k, h, T);
    in += inBand[k] * term;
    out += outBand[k] * term;
  }
  _transInBand = static_cast<float>(in);
  _transOutBand = static_cast<float>(out);
}

int Quantification::setRange(float workDistance) {
  if (!_initialized) return kNotReady;
  if (!std::isfinite(workDistance) || workDistance <= 0.0f) return kOutOfRange;
  std::lock_guard<std::mutex> lock(_mutex);
  _config.workDistance = workDistance;
  const int previous = _distanceBand;
  updateWorkDistance();
  // Before the first process() there is no ambient temperature to compute with; that call then
  // picks up the new distance band by itself.
  if (_distanceBand != previous && _ambientKnown) updateTransAtmo();
  return kOk;
}

Quantification::Atmosphere Quantification::atmosphere() const {
  // Locked so that the six values belong to the same update.
  std::lock_guard<std::mutex> lock(_mutex);
  return {_distanceBand, _temperatureBand, _airInBand, _airOutBand, _transInBand, _transOutBand};
}

// Updates the air terms if the sensors changed, converts both bands to radiance, estimates the
// background from the out-band, and derives transmission and then concentration from it.
int Quantification::process(float const* inBandTemp, float const* outBandTemp, SensorData const& sensors,
                            float* concentration) {
  if (!_initialized) return kNotReady;
  std::lock_guard<std::mutex> lock(_mutex);
  const float ambient = sensors.tAmb;
  const float humidity = sensors.relativeHumidity;
  // Compared exactly, so the host-side polynomials are evaluated again only when a reading
  // changes. A new temperature affects radiance and transmission, humidity alone only the
  // transmission.
  if (!_ambientKnown || ambient != _ambient) {
    _ambientKnown = true;
    _ambient = ambient;
    _temperatureBand = temperatureBandOf(ambient);
    updateAirPlanck();
    // Stored before updateTransAtmo, which reads the member and not the sensor data.
    _humidity = humidity;
    updateTransAtmo();
  } else if (humidity != _humidity) {
    _humidity = humidity;
    updateTransAtmo();
  }

  const unsigned band = static_cast<unsigned>(_temperatureBand);
  // Device-side view of the same table: band 2 reads in-band at 8, out-band at 28 and background
  // at 46.
  float const* inBandCubic = _curveFitsDevice + band * kCubic;
  float const* outBandCubic = _curveFitsDevice + kOutBandCubics + band * kCubic;
  float const* background = _curveFitsDevice + kBackgroundFits + band * kBackground;
  const unsigned w = _map.width;
  const unsigned h = _map.height;
  const unsigned pitch = _map.pitch;

  // Radiances of both bands, on their own streams.
  cuCurveFitPoly3_f(outBandTemp, outBandCubic, _m[0], _pixels, 0, _streamA);
  cuCurveFitPoly3_f(inBandTemp, inBandCubic, _m[1], _pixels, 0, _streamB);
  // The filtered radiance goes to its own buffer, which frees _m[0] for the background step below.
  cuMedianFilter2x2_f(_m[0], _m[2], w, h, pitch, pitch, _streamA);
  cuMedianFilter2x2_f(_m[1], _m[3], w, h, pitch, pitch, _streamB);
  // Recorded after the median filter, so that the event stands for a finished _m[3].
  if (!_useDefaultStream && cudaEventRecord(_inBandReady, _streamB) != cudaSuccess) return finish(kGpuFailure);

  // Background radiance the in-band channel would see without gas.
  cuCalcBGPlanck(_m[2], _m[0], _pixels, _config.emsAir * _airOutBand, _transOutBand, _streamA);
  cuCurveFitPoly2Scale_f(_m[0], background, _m[4], _pixels, _config.emsBackground, 0, _streamA);

  // Joins the two streams on the GPU: the transmission needs the in-band radiance from _streamB
  // and the background from _streamA.
  if (!_useDefaultStream && cudaStreamWaitEvent(_streamA, _inBandReady, 0) != cudaSuccess)
    return finish(kGpuFailure);
  cuCalcGasTransmission(_m[3], _m[4], _m[5], _pixels, _config.emsAir * _airInBand, _transInBand, _streamA);
  cuCalcGasConcentration(_m[5], concentration, _pixels, _concentrationFit[0], _concentrationFit[1],
                         _concentrationFit[2], _streamA);
  return finish(synchronise() ? kOk : kGpuFailure);
}

}  // namespace Quelda::Algo
