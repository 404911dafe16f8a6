// Pre-processing of IR frames: upload, shutter reference, band split and registration, focus
// matching, temperatures, heat-map image and hot-spots mask.
#include "quelda/algo/PreProcess.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "CalibrationUpload.hpp"
#include "Gaussian.hpp"
#include "GpuResources.hpp"
#include "SumStats.hpp"
#include "kernels/cu_convolve.h"
#include "kernels/cu_cumulative_mean.h"
#include "kernels/cu_drs_raw_to_float.h"
#include "kernels/cu_fit_functions.h"
#include "kernels/cu_heatmap.h"
#include "kernels/cu_mask.h"
#include "kernels/cu_multiply.h"
#include "kernels/cu_normalize.h"
#include "kernels/cu_remap.h"
#include "kernels/cu_spatial_morph.h"
#include "kernels/cu_split_frame.h"
#include "kernels/cu_subadd.h"
#include "kernels/cu_threshold.h"
#include "kernels/cu_transpose.h"
#include "kernels/cu_warp.h"
#include "loguru.hpp"

namespace Quelda::Algo {

namespace {

// Sizes the calibration tables and bounds the range index, so the check in updateTCompLocked and
// the file lengths must change together.
constexpr unsigned kTCompRanges = 4;
constexpr unsigned kSurfacePlanes = 6;
constexpr unsigned kThresholdOver = 3;
// Stands for "no value here": bad pixels in the focus test, places the warp cannot fill, and
// probes outside the map.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Coefficients of the symmetric 6 x 6 focus filter (corner to centre classes).
constexpr float kFocusKernel[6] = {0.5f, 0.375f, 0.125f, 0.15625f, -0.28125f, -1.09375f};

// The copy is blocking, so a local host buffer such as the blur vector may go once this returns.
bool upload(float* device, float const* host, unsigned count) {
  return cudaMemcpy(device, host, count * sizeof(float), cudaMemcpyHostToDevice) == cudaSuccess;
}

// A map position inside the map, as an element index; false outside.
bool mapIndex(FrameConfig const& map, long x, long y, unsigned& index) {
  // The comparison is made in signed numbers, so a negative position is caught before it could
  // turn into a huge unsigned index.
  if (x < 0 || y < 0 || x >= static_cast<long>(map.width) || y >= static_cast<long>(map.height)) return false;
  // Rows lie one after another at the map's width: in a map 320 wide, x = 5 and y = 2 give 645.
  index = static_cast<unsigned>(y) * map.width + static_cast<unsigned>(x);
  return true;
}

}  // namespace

PreProcess::PreProcess(FrameConfig const& irRaw, FrameConfig const& map, PreProcessConfig const& config,
                       std::weak_ptr<unsigned> badPxlsMap, SharedValue<int>& roiX, SharedValue<int>& roiY,
                       bool useDefaultStream)
    : _raw(irRaw),
      _map(map),
      _rawPixels(irRaw.width * irRaw.height),
      _mapPixels(map.width * map.height),
      _config(config),
      _hotspotThresh(config.hotspotThreshTemp),
      _useDefaultStream(useDefaultStream),
      _roiX(roiX),
      _roiY(roiY),
      _gpu(std::make_unique<detail::GpuResources>()) {
  // The status is set ahead of each group of steps, so a bare return reports the right cause and
  // only differing failures set their own.
  finish(kResourceFailure);
  if (!_useDefaultStream) {
    cudaStream_t streams[5];
    if (!_gpu->createStreams(streams, 5)) return;
    _upload = streams[0];
    _detection = streams[1];
    _calibration = streams[2];
    _heatMap = streams[3];
    _mask = streams[4];
    // Lets the detection and calibration streams wait on the GPU for a frame sent on the upload
    // stream.
    if (!_gpu->createEvent(_uploaded)) return;
  }

  finish(kGpuFailure);
  // Takes shared ownership, so the bad-pixel map lives at least as long as this object, even if
  // its other owners let go. An expired pointer ends construction with the kGpuFailure set above.
  _badPxlsMap = badPxlsMap.lock();
  if (!_badPxlsMap) {
    LOG_F(ERROR, "badPxlsMap.lock() failed in PreProcess");
    return;
  }

  finish(kResourceFailure);
  const std::vector<float> blur = detail::gaussian5x5();
  _focusKernel = _gpu->device<float>(6);
  if (_focusKernel == nullptr) return;
  if (!upload(_focusKernel, kFocusKernel, 6)) {
    finish(kGpuFailure);
    return;
  }
  _blurKernel = _gpu->device<float>(blur.size());
  if (_blurKernel == nullptr) return;
  if (!upload(_blurKernel, blur.data(), static_cast<unsigned>(blur.size()))) {
    finish(kGpuFailure);
    return;
  }

  // One calibration file: where it is, how many floats it must hold, its label, and the member
  // that receives the device pointer. `device` is a reference, so the loop fills the members
  // directly.
  struct File {
    std::string const& path;
    unsigned count;
    char const* kind;
    float*& device;
  };
  // The per-pixel tables hold whole raw-frame planes for every range: two per range for TCFit, six
  // for DLTFit. With 1000 raw pixels that is 8000 and 24000 floats.
  const File files[] = {
      {_config.bandsTransformFile, 9, "TMat", _bandsTransform},
      {_config.tcompFitCoeffsFile, kTCompRanges * 2 * _rawPixels, "TCFit", _tcompFit},
      {_config.dlToTempFitCoeffsFile, kTCompRanges * kSurfacePlanes * _rawPixels, "DLTFit", _dlToTempFit},
      {_config.dlNormalizeCoeffsFile, kTCompRanges * 2, "DLNorm", _dlNormalisation},
  };
  // Stops at the first file that fails and passes on its own status instead of the general one.
  for (File const& f : files) {
    const int status = detail::uploadCalibration(*_gpu, f.path, f.count, f.kind, f.device);
    if (status != kOk) {
      finish(status);
      return;
    }
  }

  // Rounds the frame's bytes up to whole 32-bit words, so 10 bytes take 3 words, and never
  // allocates less than one word per raw pixel.
  _rawUpload = _gpu->device<unsigned>(std::max((_raw.size + 3) / 4, _rawPixels));
  _frame = _gpu->device<float>(_rawPixels);
  _band = _gpu->device<float>(_mapPixels);
  _shutterMean = _gpu->device<float>(_rawPixels);
  _tcompOffset = _gpu->device<float>(_rawPixels);
  bool allocated = _rawUpload && _frame && _band && _shutterMean && _tcompOffset;
  for (float*& w : _work) allocated = allocated && (w = _gpu->device<float>(_rawPixels)) != nullptr;
  for (unsigned*& m : _maskWork) allocated = allocated && (m = _gpu->device<unsigned>(_mapPixels)) != nullptr;
  for (float*& q : _quant) allocated = allocated && (q = _gpu->device<float>(_rawPixels)) != nullptr;
  if (!allocated) return;

  if (cudaMemset(_shutterMean, 0, _rawPixels * sizeof(float)) != cudaSuccess) {
    finish(kGpuFailure);
    return;
  }
  finish(kOk);
  _initialized = true;
}

PreProcess::~PreProcess() = default;

// Queues the wait on the GPU and does not block the host. The default stream runs its work in
// order, so no event is needed there.
bool PreProcess::waitForUpload(cudaStream_t stream) {
  return _useDefaultStream || cudaStreamWaitEvent(stream, _uploaded, 0) == cudaSuccess;
}

bool PreProcess::synchronise(cudaStream_t stream) {
  return _useDefaultStream || cudaStreamSynchronize(stream) == cudaSuccess;
}

// The caller must hold _mutex. Recomputes the offset plane only when the range or value differs
// from the pair last used; a range outside the table is refused before anything changes.
int PreProcess::updateTCompLocked(std::uint16_t range, std::uint16_t value) {
  if (range >= kTCompRanges) return kInvalidArgument;
  if (range == _tcompRange && value == _tcompValue) return kOk;
  _tcompRange = range;
  _tcompValue = value;
  // Each range owns two planes of coefficients, so range 3 starts after six planes. The cast keeps
  // that product from being computed in 32 bits.
  cuLinearFitS_f(static_cast<float>(value), _tcompFit + static_cast<std::size_t>(range) * 2 * _rawPixels,
                 _tcompOffset, _rawPixels, 0, _calibration);
  return kOk;
}

// Starts a new calibration: the shutter mean, the frame count, the heat-map averages and the focus
// decision all begin again.
int PreProcess::reset(TCompData const& tcomp) {
  if (!_initialized) return kNotReady;
  std::lock_guard<std::mutex> lock(_mutex);
  // Until enough new shutter frames have arrived, the heat map, the quantification input and the
  // hot-spot refinement answer kNotReady.
  _shutterReady = false;
  // A bad range is reported, but the reference starts over all the same: frames that
  // follow must not be averaged with those of the previous calibration.
  const int tcompStatus = updateTCompLocked(tcomp.range, tcomp.value);
  _shutterFrames = 0;
  _ringFill = 0;
  _ringIndex = 0;
  // Makes the next prepForDetection judge the focus afresh.
  _focusState = kUndecided;
  if (cudaMemsetAsync(_shutterMean, 0, _rawPixels * sizeof(float), _calibration) != cudaSuccess)
    return finish(kGpuFailure);
  // Everything has been reset by now; this only reports whether the compensation range was
  // accepted.
  return finish(tcompStatus);
}

// Copies one raw frame to the device and turns it into the float frame that processShutter,
// prepForDetection and prepForQuantification read. It has to come before them, and each new upload
// replaces the frame.
int PreProcess::uploadDLFrame(unsigned const* frame, bool shutterFrame) {
  if (!_initialized) return kNotReady;
  std::lock_guard<std::mutex> lock(_mutex);
  if (cudaMemcpyAsync(_rawUpload, frame, _raw.size, cudaMemcpyHostToDevice, _upload) != cudaSuccess)
    return finish(kGpuFailure);
  cuRawDRSToFloat(_rawUpload, _frame, _rawPixels, _upload);
  // Waits for the upload: the caller's frame may be reused when this returns.
  const detail::Stats stats = detail::sumStats(_frame, _rawPixels, _upload);
  if (!stats.ok) return finish(kGpuFailure);
  // Recorded after the conversion, so a stream that waits for the event finds a complete float
  // frame and not just the raw words.
  if (!_useDefaultStream && cudaEventRecord(_uploaded, _upload) != cudaSuccess) return finish(kGpuFailure);
  // Only the logging is optional; the statistics are computed for each frame because their wait is
  // what releases the caller's buffer.
  if (_config.enableIRFrameStatsLogging && loguru::current_verbosity_cutoff() >= 9)
    LOG_F(9, "Frame info: %s, %.3f, %.3f", shutterFrame ? "N" : "R", stats.mean, stats.stdDev);
  return finish(kOk);
}

// Folds the last uploaded frame into the running shutter mean. An invalid range is refused before
// the mean is touched.
int PreProcess::processShutter(TCompData const& tcomp) {
  if (!_initialized) return kNotReady;
  std::lock_guard<std::mutex> lock(_mutex);
  if (updateTCompLocked(tcomp.range, tcomp.value) != kOk) return finish(kInvalidArgument);
  if (!waitForUpload(_calibration)) return finish(kGpuFailure);
  // The count passed is the number of frames already in the mean, 0 for the first one, so it is
  // raised only afterwards.
  cuCumulativeMean_f(_frame, _shutterMean, _rawPixels, static_cast<float>(_shutterFrames), _calibration);
  // The next upload overwrites the frame this reads: finish reading it first.
  if (!synchronise(_calibration)) return finish(kGpuFailure);
  // Counted only after the wait succeeded. With numFramesForDLShutter at 8 the eighth frame makes
  // the reference ready; later frames still go into the mean.
  if (++_shutterFrames >= _config.numFramesForDLShutter) _shutterReady = true;
  return finish(kOk);
}

// Decides which band, if either, must be blurred so that both are equally sharp. prepForDetection
// calls it while the state is undecided, hence once after a reset; on a failure the state stays
// undecided and the next frame tries again. It uses all of _work[0] to _work[3] and needs _mutex
// held.
int PreProcess::decideFocus(float const* inBand, float const* outBand) {
  float* maskedOB = _work[0];
  float* maskedIB = _work[1];
  // Works on masked copies, as the bands themselves are the caller's output and must keep their
  // values.
  cuMask_f(outBand, _badPxlsMap.get(), maskedOB, _mapPixels, kNaN, _detection);
  cuMask_f(inBand, _badPxlsMap.get(), maskedIB, _mapPixels, kNaN, _detection);
  const detail::Stats ob = detail::sumStats(maskedOB, _mapPixels, _detection);
  const detail::Stats ib = detail::sumStats(maskedIB, _mapPixels, _detection);
  if (!ob.ok || !ib.ok) return kGpuFailure;
  LOG_F(9, "Stats info (OB): Mean = %.3f, STDev = %.3f, Cnt = %d", ob.mean, ob.stdDev,
        static_cast<int>(ob.count));
  LOG_F(9, "Stats info (IB): Mean = %.3f, STDev = %.3f, Cnt = %d", ib.mean, ib.stdDev,
        static_cast<int>(ib.count));

  // Both bands need enough spread for a comparison to mean anything. In this negated form a NaN
  // deviation also ends in "no adjustment".
  if (!(ob.stdDev > _config.thresholdForSNR && ib.stdDev > _config.thresholdForSNR)) {
    LOG_F(INFO, "Contrast in frames is too low - no focus adjustment will be made.");
    _focusState = kNoAdjustment;
    return kOk;
  }
  // Focus score: mean squared response of the focus filter to the band normalised around
  // its mean.
  float* responseOB = _work[2];
  // _work[3] is also the target of blur(), which runs only after the scores have been read.
  float* responseIB = _work[3];
  // Each band is scaled by four times its own deviation, so that the scores compare sharpness
  // rather than contrast: a mean of 100 and a deviation of 5 give pivot 100 and scale 20.
  cuNormalizeAroundPivot_f(maskedOB, maskedOB, _mapPixels, ob.mean, 4.0f * ob.stdDev, _detection);
  cuNormalizeAroundPivot_f(maskedIB, maskedIB, _mapPixels, ib.mean, 4.0f * ib.stdDev, _detection);
  cuConvolve6x6_f_symHV(maskedOB, _focusKernel, responseOB, _map.width, _map.height, _map.pitch, _map.pitch,
                        _detection);
  cuConvolve6x6_f_symHV(maskedIB, _focusKernel, responseIB, _map.width, _map.height, _map.pitch, _map.pitch,
                        _detection);
  // Squared so that positive and negative filter responses do not cancel in the mean.
  cuMultiply_f(responseOB, responseOB, responseOB, _mapPixels, _detection);
  cuMultiply_f(responseIB, responseIB, responseIB, _mapPixels, _detection);
  const detail::Stats scoreOB = detail::sumStats(responseOB, _mapPixels, _detection);
  const detail::Stats scoreIB = detail::sumStats(responseIB, _mapPixels, _detection);
  if (!scoreOB.ok || !scoreIB.ok) return kGpuFailure;
  LOG_F(9, "Focus scores: OB = %.3f, IB = %.3f", scoreOB.mean, scoreIB.mean);
  // The band with the clearly higher score is the sharper one and gets blurred. With a threshold
  // of 1.2 and scores of 3.0 and 2.0 the ratio is 1.5, so the out-band is chosen; 2.2 against 2.0
  // gives 1.1 and changes nothing.
  if (_config.thresholdFocusRatio < scoreOB.mean / scoreIB.mean) {
    LOG_F(INFO, "Out-band focus will be adjusted.");
    _focusState = kBlurOutBand;
  } else if (_config.thresholdFocusRatio < scoreIB.mean / scoreOB.mean) {
    LOG_F(INFO, "In-band focus will be adjusted");
    _focusState = kBlurInBand;
  } else {
    LOG_F(INFO, "No focus adjustment is needed.");
    _focusState = kNoAdjustment;
  }
  return kOk;
}

// Smooths a band by way of _work[3] and copies the result back over it. Detection and
// quantification call this on different streams with the same buffer, so the caller must hold
// _mutex and wait for its stream before letting go.
int PreProcess::blur(float* band, cudaStream_t stream) {
  float* blurred = _work[3];
  cuConvolve5x5_f(band, _blurKernel, blurred, _map.width, _map.height, _map.pitch, _map.pitch, stream);
  if (cudaMemcpyAsync(band, blurred, _mapPixels * sizeof(float), cudaMemcpyDeviceToDevice, stream) !=
      cudaSuccess)
    return kGpuFailure;
  return kOk;
}

// Splits the uploaded frame into two bands, aligns the in-band with the out-band, reads the probe
// values and evens out the focus. The focus decision made here is reused by prepForQuantification.
int PreProcess::prepForDetection(float* inBand, float* outBand, float& outBandAtROI, float& inBandAtROI,
                                 float& outBandAtProbe) {
  if (!_initialized) return kNotReady;
  std::lock_guard<std::mutex> lock(_mutex);
  if (!waitForUpload(_detection)) return finish(kGpuFailure);
  // The out-band goes straight to the caller, while the other half stops in _band because it still
  // has to be warped.
  cuSplitFrameToBands(_frame, _raw.width, _raw.height, _raw.pitch, _band, outBand, _map.pitch, _detection);
  cuWarpAffine(_band, _map.width, _map.height, _map.pitch, inBand, _map.width, _map.height, _map.pitch,
               _bandsTransform, 0, kNaN, _detection);

  // Probe values; a position outside the map (an ROI never placed) reads NaN, not memory
  // beside the map.
  struct Probe {
    // `value` refers to the caller's variable, which the copy fills in directly.
    float const* map;
    long x, y;
    float& value;
  };
  const Probe probes[] = {
      {outBand, static_cast<long>(_config.probeX), static_cast<long>(_config.probeY), outBandAtProbe},
      {outBand, _roiX, _roiY, outBandAtROI},
      {inBand, _roiX, _roiY, inBandAtROI}};
  // Queued before the blur on the same stream, so the probes read the bands as they were before
  // any focus adjustment.
  for (Probe const& p : probes) {
    unsigned index = 0;
    if (!mapIndex(_map, p.x, p.y, index)) {
      p.value = kNaN;
      continue;
    }
    if (cudaMemcpyAsync(&p.value, p.map + index, sizeof(float), cudaMemcpyDeviceToHost, _detection) !=
        cudaSuccess)
      return finish(kGpuFailure);
  }

  // Decided on one frame and then kept, so the blur does not switch between bands from frame to
  // frame.
  if (_focusState == kUndecided) {
    const int status = decideFocus(inBand, outBand);
    if (status != kOk) return finish(status);
  }
  // At most one band is smoothed, the one found sharper.
  if (_focusState == kBlurOutBand || _focusState == kBlurInBand) {
    const int status = blur(_focusState == kBlurOutBand ? outBand : inBand, _detection);
    if (status != kOk) return finish(status);
  }
  if (!synchronise(_detection)) return finish(kGpuFailure);
  return finish(kOk);
}

int PreProcess::makeOBHeatMapImage(float const* outBand, unsigned char* image) {
  if (!_initialized) return kNotReady;
  std::lock_guard<std::mutex> lock(_mutex);
  // Checked under the lock: a reset between check and lock would clear the reference.
  if (!_shutterReady) return finish(kNotReady);
  // The transposed map without its last row is the map without its last column.
  float* transposed = _work[2];
  cuTranspose_f(outBand, transposed, _map.width, _map.height, _map.pitch, _map.height, _heatMap);
  // For a map of 320 x 240 this covers 240 x 319 = 76560 values; dropping a column by count alone
  // works only because the transposition made it the tail of the buffer.
  const detail::Stats stats = detail::sumStats(transposed, _map.height * (_map.width - 1), _heatMap);
  if (!stats.ok) return finish(kGpuFailure);

  _ringMean[_ringIndex] = stats.mean;
  _ringStdDev[_ringIndex] = stats.stdDev;
  // Wraps around, so once the window is full the newest frame replaces the oldest.
  _ringIndex = (_ringIndex + 1) % kHeatMapWindow;
  if (_ringFill < kHeatMapWindow) ++_ringFill;
  float mean = 0.0f;
  float stdDev = 0.0f;
  // Averages only the entries filled so far. The count was raised just above, so it is at least 1
  // and the divisions below are valid from the first frame after a reset.
  for (unsigned i = 0; i < _ringFill; ++i) {
    mean += _ringMean[i];
    stdDev += _ringStdDev[i];
  }
  mean /= static_cast<float>(_ringFill);
  stdDev /= static_cast<float>(_ringFill);
  _smoothedMean = mean;
  _smoothedStdDev = stdDev;

  // The grey scale spans two averaged deviations on either side of the averaged mean: 8000 and 50
  // give 7900 to 8100. The averaging keeps brightness from jumping with a single frame.
  cuConvIR14toMono8(outBand, image, _mapPixels, mean - 2.0f * stdDev, mean + 2.0f * stdDev, _heatMap);
  if (!synchronise(_heatMap)) return finish(kGpuFailure);
  return finish(kOk);
}

// Turns the last uploaded frame into band temperatures and a hot-spot mask. The compensation
// offset is subtracted, the result normalised for the range, the shutter mean added, and a
// per-pixel polynomial gives the temperature, which is then split and aligned as for detection.
int PreProcess::prepForQuantification(TCompData const& tcomp, float* inBandTemp, float* outBandTemp,
                                      unsigned* hotspotsMask) {
  if (!_initialized) return kNotReady;
  std::lock_guard<std::mutex> lock(_mutex);
  // Checked under the lock: a reset between check and lock would clear the reference.
  if (!_shutterReady) return finish(kNotReady);
  const std::uint16_t range = tcomp.range;
  const std::uint16_t value = tcomp.value;
  // Must come before the table lookups below: an invalid range would index past the coefficients.
  if (updateTCompLocked(range, value) != kOk) return finish(kInvalidArgument);
  if (!waitForUpload(_calibration)) return finish(kGpuFailure);

  // From here _quant[0] and _quant[1] take turns as source and target, so each step reads the
  // finished result of the one before it.
  cuSubtract_f(_frame, _tcompOffset, _quant[0], _rawPixels, _calibration);
  // Two normalisation coefficients per range: range 3 reads the last two of the eight, at index 6.
  cuLinearFit_f(_quant[0], _quant[1], _raw.width, _raw.height, _raw.pitch, _raw.pitch,
                _dlNormalisation + 2 * range, 0, _calibration);
  cuAdd_f(_quant[1], _shutterMean, _quant[0], _rawPixels, _calibration);
  // Evaluates the fit over two variables, the corrected frame and the compensation value. Each
  // range owns six planes, so range 2 starts after twelve.
  cuSurfaceFitPoly22_f(_quant[0], static_cast<float>(value),
                       _dlToTempFit + static_cast<std::size_t>(range) * kSurfacePlanes * _rawPixels,
                       _quant[1], _raw.width, _raw.height, _raw.pitch, _raw.width, _raw.pitch, 2,
                       _calibration);
  cuSplitFrameToBands(_quant[1], _raw.width, _raw.height, _raw.pitch, _band, outBandTemp, _map.pitch,
                      _calibration);
  cuWarpAffine(_band, _map.width, _map.height, _map.pitch, inBandTemp, _map.width, _map.height, _map.pitch,
               _bandsTransform, 0, kNaN, _calibration);
  // Uses the decision made by prepForDetection; while none has been made, neither band is blurred.
  if (_focusState == kBlurOutBand || _focusState == kBlurInBand) {
    const int status = blur(_focusState == kBlurOutBand ? outBandTemp : inBandTemp, _calibration);
    if (status != kOk) return finish(status);
  }
  // Tested on the out-band temperatures after any blur, so the mask matches the map handed to the
  // caller.
  cuTestThreshold_f(outBandTemp, hotspotsMask, _mapPixels, kThresholdOver, _hotspotThresh, _calibration);
  // Multiplied in place: where the bad-pixel map holds 0, a hot spot is cleared.
  cuMultiply_u32(hotspotsMask, _badPxlsMap.get(), hotspotsMask, _mapPixels, _calibration);
  if (!synchronise(_calibration)) return finish(kGpuFailure);
  return finish(kOk);
}

int PreProcess::refineHotspotsMask(unsigned const* mask, unsigned* validMask) {
  if (!_initialized) return kNotReady;
  std::lock_guard<std::mutex> lock(_mutex);
  // Checked under the lock: a reset between check and lock would clear the reference.
  if (!_shutterReady) return finish(kNotReady);
  // Two 3 x 3 dilations grow every hot spot by two pixels; the remap turns 0/1 into 1/0.
  cuBinDilate3x3Rect(mask, _maskWork[0], _map.width, _map.height, _map.pitch, _mask);
  // The passes go from one buffer to the other, so no dilation overwrites its own input. A single
  // hot pixel ends up as a 5 x 5 block, which the remap below marks as not valid.
  cuBinDilate3x3Rect(_maskWork[0], _maskWork[1], _map.width, _map.height, _map.pitch, _mask);
  cuRemap_u32(_maskWork[1], validMask, _mapPixels, 0, 1, 1, 0, _mask);
  if (!synchronise(_mask)) return finish(kGpuFailure);
  return finish(kOk);
}

// Takes any value and replaces the threshold copied from the configuration at construction.
int PreProcess::setHSThresh(float celsius) {
  _hotspotThresh = celsius;
  return kOk;
}

// Prepares the offset ahead of time, so a later call with the same range and value need not
// compute it. There is no wait here: the offset is read by work queued later on the same stream.
int PreProcess::updateTComp(TCompData const& tcomp) {
  if (!_initialized) return kNotReady;
  std::lock_guard<std::mutex> lock(_mutex);
  return finish(updateTCompLocked(tcomp.range, tcomp.value));
}

}  // namespace Quelda::Algo
