// Emissions classification: learns an adaptive threshold of the emissions detection strength
// from the scene after every reset, marks the pixels above it and estimates a concentration
// map (LEL·m) and a leak flow rate (litres per minute).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "gpu/runtime.hpp"
#include "quelda/algo/Status.hpp"
#include "quelda/core/AlgoConfig.hpp"
#include "quelda/core/FrameConfig.hpp"

namespace Quelda::Algo {

namespace detail {
class GpuResources;
}

// Median of nine values by an exchange network: each triple sorted, then the median of the
// largest minimum, the middle median and the smallest maximum.
struct Median9 {
  float operator()(float const* values) const;
};

// Median of `count` values (the mean of the two middle ones for an even count); 0 for none.
struct MedianGen {
  float operator()(float const* values, unsigned count) const;
};

// Median9 for nine values, MedianGen otherwise.
struct Median {
  float operator()(float const* values, unsigned count) const;
};

class EmissionsClassifier : public AlgoObject {
public:
  using EmissionsClassifierConfig = Quelda::Algo::EmissionsClassifierConfig;

  // `badPxlsMap` (1 = valid map pixel) is locked once and kept. A flow ring of 0 frames or a
  // learning phase of one frame (a deviation needs two) fails construction with -3.
  EmissionsClassifier(FrameConfig const& map, EmissionsClassifierConfig const& config, float workDistance,
                      std::weak_ptr<unsigned> badPxlsMap, bool useDefaultStream);
  ~EmissionsClassifier();

  // Learns from valid frames until the threshold is known, then marks pixels above it
  // (device maps). An invalid frame gives an empty mask and does not advance the learning.
  int process(float const* strength, bool valid, unsigned* emissionsMask);
  // Concentration map and flow of a valid frame once the threshold is known (nothing is
  // touched otherwise): `flowRate` receives the rate, `overallFlow` is increased.
  int quantifyEmissions(float const* strength, bool valid, unsigned const* motionMask, bool maskMotion,
                        float* concentration, float& flowRate, float& overallFlow);
  // Starts the learning over and clears every history; rebuilds the eroded valid mask.
  int reset();
  // Pixel area from the working distance (metres); -3 and no change unless finite and positive.
  int setPixelSizeByRange(float workDistance);
  // Rebuilds the eroded valid mask from the valid-pixel mask.
  int updateEEMask();

  // What the learning found (threshold +infinity until it is known).
  bool thresholdLearned() const;
  float threshold() const;
  float learnedMean() const;
  float learnedDeviation() const;
  float pixelArea() const { return _pixelArea; }
  float flowTotal() const;

private:
  int erodeValidMask();
  int learnQuietRegion(float const* filtered);
  int learnThreshold();
  int restartLearning();
  int fillZero(unsigned* mask);
  bool synchronise();

  FrameConfig _map;
  unsigned _pixels;
  EmissionsClassifierConfig _config;
  unsigned _period;      // K, frames of each learning phase
  unsigned _flowPeriod;  // P, frames of the flow rings
  std::size_t _concentrationPitch;  // elements per slot of the concentration ring (even)
  bool _useDefaultStream;
  std::shared_ptr<unsigned> _badPxlsMap;
  bool _buffersComplete = false;

  bool _thresholdLearned = false;
  unsigned _slot = 0;           // strength ring
  unsigned _warmUp = 0;         // frames left of the warm-up
  unsigned _learning = 0;       // frames left of the threshold learning
  unsigned _learnedFrames = 0;  // learning frames that held a quiet value
  float _learnedMean = 0.0f;
  float _learnedDeviation = 0.0f;
  float _threshold = 0.0f;
  unsigned _concentrationSlot = 0;
  std::vector<float> _sums;     // tracked sums, P entries
  std::vector<float> _medians;  // their running medians
  unsigned _flowIndex = 0;
  float _flowTotal = 0.0f;
  std::atomic<float> _pixelArea{0.0f};

  cudaStream_t _stream = nullptr;
  float* _gaussian = nullptr;  // 5 x 5
  unsigned* _erodedValid = nullptr;
  float* _ring = nullptr;      // K + 1 slots of the filtered strength
  double* _sum = nullptr;
  double* _sumSq = nullptr;
  float* _deviation = nullptr;
  unsigned* _quiet = nullptr;
  float* _concentrationRing = nullptr;  // lelmTMeanPeriod + 1 slots
  float* _concentrationMean = nullptr;
  float* _reduced = nullptr;   // one float
  float* _f[4] = {};           // scratch maps
  unsigned* _u[2] = {};

  std::unique_ptr<detail::GpuResources> _gpu;
};

}  // namespace Quelda::Algo
