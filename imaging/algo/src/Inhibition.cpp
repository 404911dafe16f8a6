// Inhibition test: contrast masks of the out-band temperature map, the ROI's statistics and
// the two proposals, and the placement of the ROI from result-frame coordinates.
#include "quelda/algo/Inhibition.hpp"

#include <cmath>
#include <cstdint>
#include <new>

#include "CalibrationUpload.hpp"
#include "GpuResources.hpp"
#include "kernels/cu_multiply.h"
#include "kernels/cu_spatial_morph.h"
#include "kernels/cu_threshold.h"
#include "loguru.hpp"

namespace Quelda::Algo {

namespace {

// Compares the ROI of a temperature map with the ambient temperature and derives two separate
// proposals, inhibit and uninhibit. The constructor reads the calibration, builds the placement,
// then the matrix, then places the ROI, and this order matters because each step uses what the one
// before it left. A result-frame point passes through the placement offsets, the matrix and two
// registration polynomials to become a map pixel. process() builds the contrast masks on the GPU
// and judges the ROI from host copies. One mutex keeps the ROI from moving while process() runs.
constexpr unsigned kRegistrationFloats = 12;
constexpr unsigned kInnerRectWords = 4;
enum InnerRect { kTop = 0, kLeft = 1, kBottom = 2, kRight = 3 };

// k0 + k1 u + k2 v + k3 u v + k4 u² + k5 v².
float polynomial(float const* k, float u, float v) {
  return k[0] + k[1] * u + k[2] * v + k[3] * u * v + k[4] * u * u + k[5] * v * v;
}

// The distance of two temperatures truncated toward zero to whole degrees, made positive.
float wholeDegreesApart(float a, float b) {
  // Differences below one degree count as 0, and 25.9 against 22.0 gives 3 in either order.
  // Thresholds compared with this result therefore see whole degrees only.
  return std::fabs(std::trunc(a - b));
}

}  // namespace

Inhibition::Inhibition(FrameConfig const& map, InhibitionConfig& config, RendererConfig const& renderer,
                       std::weak_ptr<unsigned> badPxlsMap, SharedValue<int>& roiX, SharedValue<int>& roiY,
                       bool useDefaultStream)
    : _map(map),
      _pixels(map.width * map.height),
      _config(config),
      _roiWidth(config.roiWidth),
      _roiHeight(config.roiHeight),
      _resultWidth(renderer.resWidth),
      _resultHeight(renderer.resHeight),
      _useDefaultStream(useDefaultStream),
      _roiX(roiX),
      _roiY(roiY),
      _gpu(std::make_unique<detail::GpuResources>()) {
  // The failure code is set ahead of the steps that can fail, so the bare returns below need none
  // of their own. It changes with each group of steps and becomes kOk only at the end.
  finish(kResourceFailure);
  if (!_useDefaultStream && !_gpu->createStreams(&_stream, 1)) return;

  // The spelling must match exactly. Any other text than these two names logs a warning and leaves
  // the mean test selected.
  if (_config.testMethod == "Precentile") {
    _shareTest = true;
  } else if (_config.testMethod != "DistOfMean") {
    LOG_F(WARNING, "Requested inhibition test method is undefined, reverting to: DistOfMean");
  }

  finish(kGpuFailure);
  // Holding the locked pointer keeps the map alive for as long as this object uses it; an owner
  // that is already gone ends construction here.
  _badPxlsMap = badPxlsMap.lock();
  if (!_badPxlsMap) {
    LOG_F(ERROR, "badPxlsMap.lock() failed in Inhibition");
    return;
  }

  finish(kResourceFailure);
  for (unsigned*& w : _work) {
    if ((w = _gpu->device<unsigned>(_pixels)) == nullptr) return;
  }
  // Both host buffers get their full size once, so process() can copy into them without
  // allocating. The ROI size is fixed from here on.
  try {
    const std::size_t roiPixels = static_cast<std::size_t>(_roiWidth) * _roiHeight;
    _roiValues.resize(roiPixels);
    _roiMask.resize(roiPixels);
  } catch (std::bad_alloc const&) {
    return;
  }

  if (!detail::readCalibration(renderer.visRegFile, kRegistrationFloats * sizeof(float), _registration,
                               "VISReg") ||
      !detail::readCalibration(renderer.innerRectFile, kInnerRectWords * sizeof(unsigned), _innerRect,
                               "InnerRect")) {
    finish(kInvalidArgument);
    return;
  }
  buildPlacement();
  buildMatrix(renderer.rotateVIS180);

  // A configured centre that cannot be placed falls back to the middle of the result frame. The
  // configured coordinates are not overwritten, and construction fails only if the middle cannot
  // be placed either.
  if (placeLocked(_config.roiCentX, _config.roiCentY) != kOk) {
    LOG_F(WARNING, "Configured ROI is invalid, reverting to center of result frame.");
    if (placeLocked(_resultWidth / 2, _resultHeight / 2) != kOk) {
      finish(kInvalidArgument);
      return;
    }
  }
  finish(kOk);
  _initialized = true;
}

Inhibition::~Inhibition() = default;

namespace {

// Whole displayed pixels of a scaled side; a side that comes out negative or not a number (a
// rectangle upside down, or of no height) shows nothing.
unsigned displayedPixels(float side, unsigned limit) {
  const float whole = std::floor(side);
  return whole > 0.0f ? (whole < static_cast<float>(limit) ? static_cast<unsigned>(whole) : limit) : 0u;
}

}  // namespace

// Fits the inner rectangle into the result frame with its aspect ratio kept and centres it along
// the side that has room left. A 100 x 50 rectangle in a 200 x 200 frame gets scale 2, is
// displayed as 200 x 100 with a vertical offset of 50, and has an inverse scale of 0.5.
void Inhibition::buildPlacement() {
  // Signed sizes: a rectangle given upside down shows nothing rather than wrapping around.
  const float w = static_cast<float>(static_cast<std::int64_t>(_innerRect[kRight]) - _innerRect[kLeft] + 1);
  // The rectangle's edges are inclusive, hence the + 1: left 10 and right 19 make a width of 10.
  const float h = static_cast<float>(static_cast<std::int64_t>(_innerRect[kBottom]) - _innerRect[kTop] + 1);
  const float W = static_cast<float>(_resultWidth);
  const float H = static_cast<float>(_resultHeight);
  Placement p{};
  if (w / h >= W / H) {
    const float scale = W / w;
    p.displayedWidth = _resultWidth;
    p.displayedHeight = displayedPixels(h * scale, _resultHeight);
    p.verticalOffset = (static_cast<int>(_resultHeight) - static_cast<int>(p.displayedHeight)) / 2;
    p.inverseScale = 1.0f / scale;
  } else {
    const float scale = H / h;
    p.displayedHeight = _resultHeight;
    p.displayedWidth = displayedPixels(w * scale, _resultWidth);
    p.horizontalOffset = (static_cast<int>(_resultWidth) - static_cast<int>(p.displayedWidth)) / 2;
    p.inverseScale = 1.0f / scale;
  }
  _placement = p;
}

// Fills a row-major 2 x 3 matrix that takes a point relative to the displayed area into the
// coordinates of the inner rectangle. It reads _placement, so buildPlacement() has to run first.
void Inhibition::buildMatrix(bool rotate180) {
  const float d = _placement.inverseScale;
  const float left = static_cast<float>(_innerRect[kLeft]);
  const float top = static_cast<float>(_innerRect[kTop]);
  if (rotate180) {
    // Rotated, the point 0 lands on the far edge and the last displayed pixel on the near one.
    // With left 10, inverse scale 0.5 and 200 displayed columns, right is 109.5, and column 199
    // maps back to 109.5 - 99.5 = 10.
    const float right = left + d * static_cast<float>(_placement.displayedWidth - 1);
    const float bottom = top + d * static_cast<float>(_placement.displayedHeight - 1);
    const float m[6] = {-d, 0.0f, right, 0.0f, -d, bottom};
    std::copy(m, m + 6, _resToVis);
  } else {
    const float m[6] = {d, 0.0f, left, 0.0f, d, top};
    std::copy(m, m + 6, _resToVis);
  }
}

// Replaces the matrix only. The ROI stays where it is until the next placement request goes
// through the new matrix.
int Inhibition::calcResToVisMat(bool rotate180) {
  std::lock_guard<std::mutex> lock(_mutex);
  buildMatrix(rotate180);
  return kOk;
}

// Expects the caller to hold the mutex, except in the constructor. Members are written only after
// the last check, so a rejected point leaves the former ROI and the shared centre untouched.
int Inhibition::placeLocked(unsigned x, unsigned y) {
  // Signed arithmetic lets a point in the margin beside the displayed area come out negative and
  // be rejected instead of wrapping to a large value.
  const long xr = static_cast<long>(x) - _placement.horizontalOffset;
  const long yr = static_cast<long>(y) - _placement.verticalOffset;
  if (xr < 0 || yr < 0 || xr >= static_cast<long>(_placement.displayedWidth) ||
      yr >= static_cast<long>(_placement.displayedHeight)) {
    LOG_F(9, "Invalid ROI coordinate requested - outside of image. ROI remains unchanged.");
    return kInvalidArgument;
  }
  const float fx = static_cast<float>(xr);
  const float fy = static_cast<float>(yr);
  const float u = _resToVis[0] * fx + _resToVis[1] * fy + _resToVis[2];
  const float v = _resToVis[3] * fx + _resToVis[4] * fy + _resToVis[5];
  // The first six registration coefficients give the column, the last six the row. Adding 0.5
  // makes the later cast round to the nearest pixel: a polynomial value of 302 becomes 101.17 and
  // then 101.
  const float column = polynomial(_registration, u, v) / 3.0f + 0.5f;
  const float row = polynomial(_registration + 6, u, v) / 3.0f + 0.5f;
  // A registration that sends the point far away (or nowhere) leaves the map like any other.
  constexpr float kFar = 1e9f;
  // Converting a float outside the range of int is undefined, so the cast waits for this test. NaN
  // fails both comparisons and is rejected too.
  const bool near = std::fabs(column) < kFar && std::fabs(row) < kFar;
  const long c = near ? static_cast<long>(static_cast<int>(column)) : -1;
  const long r = near ? static_cast<long>(static_cast<int>(row)) : -1;
  // For an even size the centre pixel lies just right of and below the middle: width 4 at column
  // 10 covers 8 to 11. The whole ROI must fit in the map; it is not clipped at the border.
  const long left = c - static_cast<long>(_roiWidth / 2);
  const long top = r - static_cast<long>(_roiHeight / 2);
  if (!near || left < 0 || top < 0 || left + _roiWidth > _map.width || top + _roiHeight > _map.height) {
    LOG_F(9, "Inhibition ROI remained at <%d, %d> (in OBCS).", _left, _top);
    return kInvalidArgument;
  }
  _left = static_cast<int>(left);
  _top = static_cast<int>(top);
  // The shared values receive the centre pixel, while _left and _top hold the corner that
  // process() reads from.
  _roiX = static_cast<int>(c);
  _roiY = static_cast<int>(r);
  LOG_F(9, "Inhibition ROI set to <%d, %d> (in OBCS).", _left, _top);
  return kOk;
}

// Moves the ROI without recording the point in the configuration, unlike
// updateROICenterWithResCoords().
int Inhibition::updateCenterWithResCoords(unsigned x, unsigned y) {
  std::lock_guard<std::mutex> lock(_mutex);
  return placeLocked(x, y);
}

int Inhibition::updateROICenterWithResCoords(unsigned x, unsigned y) {
  if (!_initialized) return kNotReady;
  std::lock_guard<std::mutex> lock(_mutex);
  const int status = placeLocked(x, y);
  if (status == kOk) {
    _config.roiCentX = x;
    _config.roiCentY = y;
  }
  return status;
}

// When disabled, process() still delivers the masks and the mean, but proposes no inhibition and
// always proposes to uninhibit.
int Inhibition::setInhibitionTesting(bool enable) {
  _config.enableInhibitTest = enable;
  return kOk;
}

int Inhibition::roiLeft() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _left;
}

int Inhibition::roiTop() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _top;
}

int Inhibition::process(float const* outBandTemp, SensorData const& sensors, unsigned* contrastMask,
                        unsigned* validContrastMask, float* roiMean, bool* inhibit, bool* uninhibit) {
  if (!_initialized) return kNotReady;
  std::lock_guard<std::mutex> lock(_mutex);
  finish(kGpuFailure);
  const float ambient = sensors.tAmb;
  const std::size_t pitchBytes = static_cast<std::size_t>(_map.pitch) * sizeof(float);
  // The pitch counts elements, not bytes: top 2, left 10 and pitch 384 start at element 778. The
  // same offset serves the temperatures and the mask.
  const std::size_t roiOffset = static_cast<std::size_t>(_top) * _map.pitch + static_cast<std::size_t>(_left);
  if (cudaMemcpy2DAsync(_roiValues.data(), _roiWidth * sizeof(float), outBandTemp + roiOffset, pitchBytes,
                        _roiWidth * sizeof(float), _roiHeight, cudaMemcpyDeviceToHost, _stream) != cudaSuccess)
    return kGpuFailure;

  // Contrast to the air inside the operating range, cleaned up. The morphology leaves the
  // last column out, so the mask is cleared first: that column reads 0, never old memory.
  cuCutAbsDistFromRefs_f(outBandTemp, _work[0], _pixels, ambient, _config.lowThreshTAmb, _config.midOpTemp,
                         _config.maxDiffOpTemp, _stream);
  const unsigned w = _map.width - 1;
  const unsigned h = _map.height;
  const unsigned pitch = _map.pitch;
  cuBinClose3x3Rect(_work[0], _work[1], w, h, pitch, _stream);
  cuBinOpen3x3Cross(_work[1], _work[0], w, h, pitch, _stream);
  cuBinClose3x3Cross(_work[0], _work[1], w, h, pitch, _stream);
  cuBinErode3x3Rect(_work[1], _work[0], w, h, pitch, _stream);
  if (cudaMemsetAsync(contrastMask, 0, _pixels * sizeof(unsigned), _stream) != cudaSuccess) return kGpuFailure;
  cuBinErode3x3Rect(_work[0], contrastMask, w, h, pitch, _stream);

  cuMultiply_u32(contrastMask, _badPxlsMap.get(), validContrastMask, _pixels, _stream);
  const std::size_t maskPitchBytes = static_cast<std::size_t>(_map.pitch) * sizeof(unsigned);
  if (cudaMemcpy2DAsync(_roiMask.data(), _roiWidth * sizeof(unsigned), validContrastMask + roiOffset,
                        maskPitchBytes, _roiWidth * sizeof(unsigned), _roiHeight, cudaMemcpyDeviceToHost,
                        _stream) != cudaSuccess)
    return kGpuFailure;
  // The loop below reads both host copies, so the queued work on an own stream has to finish
  // first.
  if (!_useDefaultStream && cudaStreamSynchronize(_stream) != cudaSuccess) return kGpuFailure;

  const float high = _config.highThreshTAmb;
  const float n = static_cast<float>(_roiValues.size());
  float sum = 0.0f;
  unsigned contrasted = 0;      // m: valid pixels with contrast
  unsigned farFromAir = 0;      // k: pixels further than the high threshold from the air
  for (std::size_t i = 0; i < _roiValues.size(); ++i) {
    sum += _roiValues[i];
    if (_roiMask[i] != 0) ++contrasted;
    if (wholeDegreesApart(_roiValues[i], ambient) > high) ++farFromAir;
  }
  const float mean = sum / n;
  if (roiMean != nullptr) *roiMean = mean;

  bool inhibitProposal = false;
  bool uninhibitProposal = true;
  if (_config.enableInhibitTest) {
    if (_shareTest) {
      // The share without contrast is compared with roiThresh. With 100 pixels, 30 of them
      // contrasted, and a threshold of 0.6, 0.7 exceeds it and inhibition is proposed. If 50 are
      // far from the air, 0.5 is below it and uninhibit is proposed as well, so a caller must
      // expect both or neither.
      inhibitProposal = _config.roiThresh < (n - static_cast<float>(contrasted)) / n;
      uninhibitProposal = (n - static_cast<float>(farFromAir)) / n < _config.roiThresh;
    } else {
      // Between the two thresholds, both ends included, neither proposal is made. With 2 and 4, a
      // distance of 3.7 degrees counts as 3 and yields false for both.
      inhibitProposal = wholeDegreesApart(mean, ambient) < _config.lowThreshTAmb;
      uninhibitProposal = wholeDegreesApart(mean, ambient) > high;
    }
  }
  if (inhibit != nullptr) *inhibit = inhibitProposal;
  if (uninhibit != nullptr) *uninhibit = uninhibitProposal;
  return finish(kOk);
}

}  // namespace Quelda::Algo
