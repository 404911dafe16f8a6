// The grey heat-map image of rawQuelda's IR stream, computed on the GPU.
#include "rawquelda/HeatMap.hpp"

#include <algorithm>

#include "rawquelda/HeatMapKernels.hpp"

namespace TVX::Algo {

HeatMap::HeatMap(FrameConfig const& frameConfig, bool withoutSync)
    : config(frameConfig), elements(frameConfig.width * frameConfig.height), noSync(withoutSync) {
  unsigned const bytes = elements * 4;
  uploadBytes = std::min(config.size, bytes);
  if (!noSync && cudaStreamCreate(&stream) != cudaSuccess) {
    stream = nullptr;
    return;
  }
  if (cudaMalloc(reinterpret_cast<void**>(&rawDev), bytes) != cudaSuccess ||
      cudaMalloc(reinterpret_cast<void**>(&floatDev), bytes) != cudaSuccess ||
      cudaMalloc(reinterpret_cast<void**>(&greyDev), bytes) != cudaSuccess)
    return;
  status = 0;
  initialized = true;
}

HeatMap::~HeatMap() {
  if (stream != nullptr) cudaStreamSynchronize(stream);
  cudaFree(rawDev);
  cudaFree(floatDev);
  cudaFree(greyDev);
  if (stream != nullptr) cudaStreamDestroy(stream);
}

void HeatMap::sampleMean(float mean) {
  if (resetRequested.exchange(false)) {
    meanCount = 0;
    phase = 0;
    nextIndex = 0;
  }
  if (phase == 0) {
    means[nextIndex] = mean;
    meanCount = std::min(meanCount + 1, kRingSize);
    nextIndex = (nextIndex + 1) % kRingSize;
    float sum = 0.0f;
    for (unsigned i = 0; i < meanCount; ++i) sum += means[i] / static_cast<float>(meanCount);
    average = sum;
  }
  phase = (phase + 1) % kSampleEvery;
}

int HeatMap::process(const unsigned* raw, unsigned char* grey) {
  if (!initialized) {
    status = -4;
    return -4;
  }
  int result = 0;
  float mean = 0.0f;
  float stdDev = 0.0f;
  if (cudaMemcpyAsync(rawDev, raw, uploadBytes, cudaMemcpyHostToDevice, stream) != cudaSuccess ||
      cuRawDRSToFloat(rawDev, floatDev, elements, stream) != cudaSuccess) {
    result = -10;
  } else {
    cuSumStats_f(floatDev, elements, &mean, &stdDev, stream);
    sampleMean(mean);
    float const lo = average - kHalfWindow;
    float const hi = average + kHalfWindow;
    if (cuConvIR14toMono8(rawDev, greyDev, elements, lo, hi, stream) != cudaSuccess ||
        cudaMemcpyAsync(grey, greyDev, elements, cudaMemcpyDeviceToHost, stream) != cudaSuccess)
      result = -10;
  }
  if (!noSync && cudaStreamSynchronize(stream) != cudaSuccess) result = -10;
  status = result;
  return result;
}

int HeatMap::reset() {
  int const result = initialized ? 0 : -4;
  if (initialized) resetRequested = true;
  status = result;
  return result;
}

}  // namespace TVX::Algo
