// Safety classification: threshold, cross-shaped opening and dilation, the run test, and a
// final 3 x 3 dilation.
#include "quelda/algo/SafetyClassifier.hpp"

#include "GpuResources.hpp"
#include "RunHistory.hpp"
#include "kernels/cu_rolling_lss.h"
#include "kernels/cu_spatial_morph.h"
#include "kernels/cu_threshold.h"

namespace Quelda::Algo {

namespace {
// Turns a strength map into a binary gas mask that keeps detections lasting over several frames.
// Each call thresholds the map, cleans it spatially, passes it through a run test per pixel and
// widens the result. The run test carries state in _runHistory from call to call, so frames must
// arrive in order, and reset clears that state. A mutex keeps process and reset apart, as they
// share the buffers and the stream.
constexpr unsigned kThresholdOver = 3;
}

unsigned SafetyClassifier::historyLength(unsigned sigFilterSWin, unsigned sigFilterLWin) {
  return detail::runHistoryLength(sigFilterSWin, sigFilterLWin);
}

SafetyClassifier::SafetyClassifier(FrameConfig const& map, SafetyClassifierConfig const& config,
                                   bool useDefaultStream)
    : _map(map),
      _pixels(map.width * map.height),
      _config(config),
      _history(historyLength(config.sigFilterSWin, config.sigFilterLWin)),
      _useDefaultStream(useDefaultStream),
      _gpu(std::make_unique<detail::GpuResources>()) {
  finish(kResourceFailure);
  // A minimum run of 10 with a long window of 42 needs 10 + 21 + 1 = 32 frames and fits; a window
  // of 44 needs 33 and is refused before any buffer is allocated.
  if (_history > detail::kMaxRunHistory) {
    finish(kOutOfRange);
    return;
  }
  if (!_useDefaultStream && !_gpu->createStreams(&_stream, 1)) return;
  for (unsigned*& w : _work) {
    w = _gpu->device<unsigned>(_pixels);
    if (w == nullptr) return;
  }
  _runHistory = _gpu->device<unsigned>(_pixels);
  if (_runHistory == nullptr) return;
  // Must be set before reset, which refuses to run without it.
  _buffersComplete = true;
  _initialized = reset() == kOk;
}

SafetyClassifier::~SafetyClassifier() = default;

int SafetyClassifier::reset() {
  if (!_buffersComplete) return finish(kIncompleteReset);
  std::lock_guard<std::mutex> lock(_mutex);
  if (cudaMemsetAsync(_runHistory, 0, _pixels * sizeof(unsigned), _stream) != cudaSuccess)
    return finish(kGpuFailure);
  return finish(kOk);
}

int SafetyClassifier::process(float const* strength, unsigned* gasMask) {
  if (!_initialized) return kNotReady;
  std::lock_guard<std::mutex> lock(_mutex);
  const unsigned w = _map.width;
  const unsigned h = _map.height;
  // _work[0] is reused for the dilated mask once the opening has read it; the order of the stream
  // makes this sound.
  cuTestThreshold_f(strength, _work[0], _pixels, kThresholdOver, _config.detectionThreshold, _stream);
  cuBinOpen3x3Cross(_work[0], _work[1], w, h, w, _stream);
  cuBinDilate3x3Cross(_work[1], _work[0], w, h, w, _stream);
  cuRollingLSSFilter(_work[0], _runHistory, _work[2], _pixels, _config.sigFilterSWin, _history, _stream);
  cuBinDilate3x3Rect(_work[2], gasMask, w, h, w, _stream);
  if (!_useDefaultStream && cudaStreamSynchronize(_stream) != cudaSuccess) return finish(kGpuFailure);
  return finish(kOk);
}

}  // namespace Quelda::Algo
