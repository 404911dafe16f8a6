// Gas quantification: the column concentration (LEL·m) of a frame from its in-band and
// out-band temperature maps, the air radiance and the atmosphere's transmission.
#pragma once

#include <memory>
#include <vector>

#include "gpu/runtime.hpp"
#include "quelda/algo/Status.hpp"
#include "quelda/core/AlgoConfig.hpp"
#include "quelda/core/FrameConfig.hpp"
#include "quelda/core/Records.hpp"

namespace Quelda::Algo {

namespace detail {
class GpuResources;
}

class Quantification : public AlgoObject {
public:
  using QuantificationConfig = Quelda::Algo::QuantificationConfig;

  static constexpr unsigned kDistanceBands = 9;
  static constexpr unsigned kTemperatureBands = 5;
  static constexpr unsigned kAtmosphereTerms = 21;  // terms of total degree 5 or less in h and T
  // Transmissions used closer than the first distance band.
  static constexpr float kNearTransmissionInBand = 0.979f;
  static constexpr float kNearTransmissionOutBand = 0.99f;

  // What the last change of ambient, humidity or range left in force.
  struct Atmosphere {
    int distanceBand;  // -1: closer than the table
    int temperatureBand;
    float airRadianceInBand;
    float airRadianceOutBand;
    float transmissionInBand;
    float transmissionOutBand;
  };

  Quantification(FrameConfig const& map, QuantificationConfig const& config, bool useDefaultStream);
  ~Quantification();

  // In-band and out-band temperature maps in, concentration map out (device maps).
  int process(float const* inBandTemp, float const* outBandTemp, SensorData const& sensors,
              float* concentration);
  // Working distance in metres; -3 and no change unless finite and positive. A new distance
  // band brings new transmissions at once (or at the first frame, before any).
  int setRange(float workDistance);

  Atmosphere atmosphere() const;

  // Distance band of a working distance: -1 below 5 m (or not a number), else one band per
  // 5 m, the last one open-ended.
  static int distanceBandOf(float workDistance);
  static int temperatureBandOf(float ambient);
  // Term k of the atmosphere polynomials at humidity h (percent) and temperature T (kelvin).
  static double atmosphereTerm(unsigned k, double h, double T);

private:
  void updateTransAtmo();
  void updateAirPlanck();
  void updateWorkDistance();
  bool synchronise();

  FrameConfig _map;
  unsigned _pixels;
  QuantificationConfig _config;
  bool _useDefaultStream;

  int _distanceBand = -1;
  int _temperatureBand = 0;
  bool _ambientKnown = false;  // false until the first frame
  float _ambient = 0.0f;
  float _humidity = 0.0f;
  float _airInBand = 0.0f;
  float _airOutBand = 0.0f;
  float _transInBand = kNearTransmissionInBand;
  float _transOutBand = kNearTransmissionOutBand;

  std::vector<float> _atmosphereTable;  // kDistanceBands x 2 x kAtmosphereTerms
  float* _curveFits = nullptr;          // mapped pinned host memory: 55 floats
  float* _curveFitsDevice = nullptr;    // its device alias
  float _concentrationFit[3] = {};      // offset, gain, rate

  cudaStream_t _streamA = nullptr;
  cudaStream_t _streamB = nullptr;
  cudaEvent_t _inBandReady = nullptr;
  float* _m[6] = {};

  std::unique_ptr<detail::GpuResources> _gpu;
};

}  // namespace Quelda::Algo
