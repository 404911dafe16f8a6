// The renderer: placement of the visible frame in the broadcast frame, the composition of the
// IR layers, the text overlay and the I420 conversion on the renderer's streams.
#include "quelda/algo/Renderer.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "CalibrationUpload.hpp"
#include "GpuResources.hpp"
#include "cudaFont.h"
#include "kernels/cu_compose_linear.h"
#include "kernels/cu_rgba_to_i420.h"
#include "kernels/cu_warp.h"
#include "loguru.hpp"
#include "quelda/core/FileUtils.hpp"

namespace Quelda::Algo {
namespace {

constexpr const char* kFontPath = "/usr/share/fonts/truetype/freefont/FreeSansBold.ttf";
constexpr float kFontSize = 24.0f;
constexpr unsigned kRegistrationCount = 12;
constexpr const char* kStoredLabel = "Using VIS image from: ";
constexpr const char* kTextFailure = "Problem augmenting text overlay";
const float4 kTransparent = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
const float4 kWhite = make_float4(255.0f, 255.0f, 255.0f, 255.0f);

}  // namespace

Renderer::Renderer(FrameConfig const& vis, FrameConfig const& irMap, FrameConfig const& result,
                   RendererConfig const& config, bool useDefaultStream)
    : _vis(vis),
      _map(irMap),
      _result(result),
      _config(config),
      _blueMaskEnabled(config.enableBlueMaskOverlay),
      _useDefaultStream(useDefaultStream) {
  const int status = construct();
  // Without the font the renderer stays unusable, though nothing failed that has a status.
  _initialized = status == kOk && _font != nullptr;
  finish(status);
}

Renderer::~Renderer() {
  _font.reset();
  _gpu.reset();  // waits for the streams, then releases buffers, streams and the event
}

// Each step ends construction at its first failure, so lastError names the failed step.
int Renderer::construct() {
  try {
    _gpu = std::make_unique<detail::GpuResources>();
  } catch (std::bad_alloc const&) {
    return kResourceFailure;
  }
  if (!_useDefaultStream && (!_gpu->createStreams(_streams, kStreamCount) ||
                             !_gpu->createEvent(_uploadDone, cudaEventBlockingSync)))
    return kResourceFailure;

  // Visible buffers hold whole UYVY frames (two bytes a pixel) whatever size the frame
  // record gives: mock-up frames are described by their pixel count only.
  _visBytes = std::size_t{_vis.pitch} * _vis.height * 2;
  _rgbaBytes = std::size_t{_result.width} * _result.height * 4;
  _i420Bytes = static_cast<std::uint32_t>(_result.width * _result.height * 1.5);
  _visFrame = _gpu->device<unsigned char>(_visBytes);
  _storedFrame = _gpu->device<unsigned char>(_visBytes);
  if (_visFrame == nullptr || _storedFrame == nullptr) return kResourceFailure;
  for (unsigned char*& buffer : _pictureFrame)
    if ((buffer = _gpu->device<unsigned char>(_visBytes)) == nullptr) return kResourceFailure;
  for (unsigned char*& buffer : _rgba)
    if ((buffer = _gpu->device<unsigned char>(_rgbaBytes)) == nullptr) return kResourceFailure;
  for (unsigned char*& buffer : _i420)
    if ((buffer = _gpu->device<unsigned char>(_i420Bytes)) == nullptr) return kResourceFailure;

  if (const int status =
          detail::uploadCalibration(*_gpu, _config.visRegFile, kRegistrationCount, "VisReg", _registration);
      status != kOk)
    return status;

  if ((_resToVisMat = _gpu->device<float>(9)) == nullptr) return kResourceFailure;
  std::uint32_t rect[4];  // top, left, bottom, right, inclusive
  if (!detail::readCalibration(_config.innerRectFile, sizeof rect, rect, "InnerRect"))
    return kInvalidArgument;
  if (const int status = place(rect); status != kOk) return status;
  if (const int status = calcResToVisMat(_config.rotateVIS180); status != kOk) return status;

  _font.reset(cudaFont::Create(kFontPath, kFontSize));
  return kOk;
}

// Fits the inner rectangle into the result frame, keeping its aspect, centred.
int Renderer::place(const std::uint32_t rect[4]) {
  const std::uint32_t top = rect[0], left = rect[1], bottom = rect[2], right = rect[3];
  if (bottom < top || right < left) {
    LOG_F(ERROR, "Configuration error: InnerRect file holds no rectangle (%u, %u, %u, %u).", top, left,
          bottom, right);
    return kInvalidArgument;
  }
  const std::uint64_t w = std::uint64_t{right} - left + 1, h = std::uint64_t{bottom} - top + 1;
  const std::uint32_t W = _result.width, H = _result.height;
  Placement p;
  p.top = top;
  p.left = left;
  float s;
  if (w * H >= std::uint64_t{W} * h) {  // w / h >= W / H, exactly
    p.width = W;
    s = static_cast<float>(W) / static_cast<float>(w);
    p.height = static_cast<std::uint32_t>(static_cast<float>(h) * s);
  } else {
    p.height = H;
    s = static_cast<float>(H) / static_cast<float>(h);
    p.width = static_cast<std::uint32_t>(static_cast<float>(w) * s);
  }
  p.offsetX = (W - p.width) >> 1;
  p.offsetY = (H - p.height) >> 1;
  p.offsetBytes = (std::size_t{p.offsetX} + std::size_t{W} * p.offsetY) * 4;
  p.d = 1.0f / s;
  _placement = p;
  return kOk;
}

int Renderer::calcResToVisMat(bool rotate180) {
  const Placement& p = _placement;
  const float d = p.d;
  const float upright[9] = {d,    0.0f, static_cast<float>(p.left), 0.0f, d, static_cast<float>(p.top), 0.0f,
                            0.0f, 1.0f};
  const float rotated[9] = {-d,   0.0f, d * static_cast<float>(p.width - 1) + static_cast<float>(p.left),
                            0.0f, -d,   d * static_cast<float>(p.height - 1) + static_cast<float>(p.top),
                            0.0f, 0.0f, 1.0f};
  std::unique_lock<std::shared_mutex> matrixLock(_matrixMutex);
  if (cudaMemcpy(_resToVisMat, rotate180 ? rotated : upright, sizeof upright, cudaMemcpyHostToDevice) !=
      cudaSuccess)
    return kGpuFailure;
  return finish(kOk);
}

int Renderer::setBMEnable(bool enable) {
  _blueMaskEnabled = enable;
  return kOk;
}

int Renderer::uploadFrame(unsigned char const* uyvyFrame, bool keep) {
  if (!_initialized) return finish(kNotReady);
  const cudaStream_t stream = _streams[kUploadStream];
  // A frame record may name fewer bytes than a UYVY frame (mock-ups) or more (driver
  // padding); never read or write past either.
  const std::size_t bytes = std::min<std::size_t>(_vis.size, _visBytes);
  // The lock is held until the upload event covers the copy: a picture that takes its frame
  // next waits for this upload, and no upload starts while a picture copies its frame.
  std::lock_guard<std::mutex> lock(_mutex);
  if (cudaMemcpyAsync(_visFrame, uyvyFrame, bytes, cudaMemcpyHostToDevice, stream) != cudaSuccess)
    return finish(kGpuFailure);
  if (keep) {
    if (cudaMemcpyAsync(_storedFrame, _visFrame, _visBytes, cudaMemcpyDeviceToDevice, stream) != cudaSuccess)
      return finish(kGpuFailure);
    _stored = true;
    _storedTimeStamp = getTimeStampedFormattedString(false);
  }
  if (!_useDefaultStream && cudaEventRecord(_uploadDone, stream) != cudaSuccess) return finish(kGpuFailure);
  return finish(kOk);
}

int Renderer::waitForFrameUploadCompletion() {
  if (!_initialized) return finish(kNotReady);
  if (!_useDefaultStream && cudaEventSynchronize(_uploadDone) != cudaSuccess) return kGpuFailure;
  return finish(kOk);
}

int Renderer::downloadFrame(unsigned char* uyvyFrame) {
  if (!_initialized) return finish(kNotReady);
  if (_useDefaultStream)
    return finish(cudaMemcpy(uyvyFrame, _visFrame, _visBytes, cudaMemcpyDeviceToHost) == cudaSuccess
                      ? kOk
                      : kGpuFailure);
  const cudaStream_t stream = _streams[kDownloadStream];
  if (cudaMemcpyAsync(uyvyFrame, _visFrame, _visBytes, cudaMemcpyDeviceToHost, stream) != cudaSuccess ||
      cudaStreamSynchronize(stream) != cudaSuccess)
    return finish(kGpuFailure);
  return finish(kOk);
}

int Renderer::makeFrameFromHeatMap(unsigned char const* heatMap) {
  if (!_initialized) return finish(kNotReady);
  // Written like an upload: under the lock, and covered by the upload event.
  const cudaStream_t stream = _streams[kDownloadStream];
  std::lock_guard<std::mutex> lock(_mutex);
  cuWarpPoly2Linear_mono8_UYVY(heatMap, _map.width, _map.height, _map.pitch, _visFrame, _vis.width,
                               _vis.height, _vis.pitch, _registration, 0, stream);
  if (!_useDefaultStream && cudaEventRecord(_uploadDone, stream) != cudaSuccess) return finish(kGpuFailure);
  return finish(kOk);
}

bool Renderer::drawText(unsigned char* image, const std::string& text, int x, int y, float4 color,
                        float4 background, int padding, cudaStream_t stream) {
  // The whole result buffer, rows W apart: texts are placed in result pixels, bands included.
  return _font->OverlayText(image, IMAGE_RGBA8, _result.width, _result.height, text.c_str(), x, y, color,
                            background, padding, stream);
}

// Clears a rendering's RGBA buffer.
int Renderer::startRendering(unsigned char* image, cudaStream_t stream) {
  return cudaMemsetAsync(image, 0, _rgbaBytes, stream) == cudaSuccess ? kOk : kGpuFailure;
}

// Copies the frame a picture is drawn over into `copy`: the stored frame when asked for and
// there is one (its label then names its time), else the latest uploaded frame. The visible
// loop goes on uploading meanwhile; the lock keeps its next upload out until the copy is
// done, so the picture is drawn over one whole frame, and the loop waits for a copy only,
// never for a whole picture.
int Renderer::takeFrame(unsigned char* copy, bool useStored, std::string& label, cudaStream_t stream) {
  std::lock_guard<std::mutex> lock(_mutex);
  const unsigned char* source = _visFrame;
  if (useStored && _stored) {
    source = _storedFrame;
    label = kStoredLabel + _storedTimeStamp;
  }
  if (_useDefaultStream)
    return cudaMemcpy(copy, source, _visBytes, cudaMemcpyDeviceToDevice) == cudaSuccess ? kOk : kGpuFailure;
  if (cudaStreamWaitEvent(stream, _uploadDone, 0) != cudaSuccess) return kGpuFailure;
  // The stream is waited for even after a failed copy: the lock ends with this call.
  const bool copied =
      cudaMemcpyAsync(copy, source, _visBytes, cudaMemcpyDeviceToDevice, stream) == cudaSuccess;
  const bool done = cudaStreamSynchronize(stream) == cudaSuccess;
  return copied && done ? kOk : kGpuFailure;
}

// Converts the RGBA buffer to I420 and hands it to the host.
int Renderer::finishRendering(unsigned char* image, unsigned char* converted, unsigned char* i420Out,
                              cudaStream_t stream) {
  cuRGBAToI420(image, converted, _result.width, _result.height, stream);
  if (_useDefaultStream)
    return cudaMemcpy(i420Out, converted, _i420Bytes, cudaMemcpyDeviceToHost) == cudaSuccess ? kOk
                                                                                             : kGpuFailure;
  // The stream is waited for even after a failed copy: the caller's locks end with this call.
  const bool copied =
      cudaMemcpyAsync(i420Out, converted, _i420Bytes, cudaMemcpyDeviceToHost, stream) == cudaSuccess;
  const bool done = cudaStreamSynchronize(stream) == cudaSuccess;
  return copied && done ? kOk : kGpuFailure;
}

int Renderer::renderAugmentedVis(layers_array& layers, unsigned char* i420Out,
                                 std::vector<text_overlay>& texts) {
  if (!_initialized) return finish(kNotReady);
  const cudaStream_t stream = _streams[kRenderStream];
  std::shared_lock<std::shared_mutex> matrixLock(_matrixMutex);
  // The live view is drawn over the latest upload itself, after it.
  if (!_useDefaultStream && cudaStreamWaitEvent(stream, _uploadDone, 0) != cudaSuccess)
    return finish(kGpuFailure);
  if (const int status = startRendering(_rgba[0], stream); status != kOk) return finish(status);

  cuComposeAll(_visFrame, _vis.width, _vis.height, _vis.pitch, layers, _map.width, _map.height, _map.pitch,
               _rgba[0] + _placement.offsetBytes, _placement.width, _placement.height, _result.width,
               _resToVisMat, _registration, stream);

  bool textFailed = false;
  for (const text_overlay& t : texts)
    textFailed |= !drawText(_rgba[0], t.text, t.x, t.y, t.color, t.bgColor, t.bgPadding, stream);
  if (textFailed) LOG_F(ERROR, "%s", kTextFailure);

  return finish(finishRendering(_rgba[0], _i420[0], i420Out, stream));
}

int Renderer::renderEmissionAugmentedVis(unsigned const* emissions, unsigned const* blueMask,
                                         unsigned char* i420Out, std::string& text, float4 color, bool second,
                                         bool useStored) {
  if (!_initialized) return finish(kNotReady);
  const cudaStream_t stream = _streams[kEmissionsStream];
  unsigned char* const target = second ? _rgba[2] : _rgba[1];
  unsigned char* const source = second ? _pictureFrame[1] : _pictureFrame[0];
  std::string label;
  if (const int status = takeFrame(source, useStored, label, stream); status != kOk) return finish(status);
  std::shared_lock<std::shared_mutex> matrixLock(_matrixMutex);
  if (const int status = startRendering(target, stream); status != kOk) return finish(status);

  cuComposeEmissions(source, _vis.width, _vis.height, _vis.pitch, emissions, blueMask, _map.width,
                     _map.height, _map.pitch, target + _placement.offsetBytes, _placement.width,
                     _placement.height, _result.width, _resToVisMat, _registration,
                     blueMask != nullptr && _blueMaskEnabled, stream);

  if (!text.empty() && !drawText(target, text, 20, 20, color, kTransparent, 5, stream))
    LOG_F(ERROR, "%s", kTextFailure);
  if (!label.empty() && !drawText(target, label, 20, 45, kWhite, kTransparent, 5, stream))
    LOG_F(ERROR, "%s", kTextFailure);

  return finish(finishRendering(target, second ? _i420[2] : _i420[1], i420Out, stream));
}

// No caller in the system; shares the emissions rendering's stream and first pair of buffers.
int Renderer::renderSaftyAugmentedVis(unsigned* detection, unsigned* hotSpots, unsigned char* i420Out,
                                      std::string& text, float4 color) {
  if (!_initialized) return finish(kNotReady);
  const cudaStream_t stream = _streams[kEmissionsStream];
  std::string label;  // the live frame has none
  if (const int status = takeFrame(_pictureFrame[0], false, label, stream); status != kOk)
    return finish(status);
  std::shared_lock<std::shared_mutex> matrixLock(_matrixMutex);
  if (const int status = startRendering(_rgba[1], stream); status != kOk) return finish(status);
  cuComposeSafety(_pictureFrame[0], _vis.width, _vis.height, _vis.pitch, detection, hotSpots, _map.width,
                  _map.height, _map.pitch, _rgba[1] + _placement.offsetBytes, _placement.width,
                  _placement.height, _result.width, _resToVisMat, _registration, stream);
  if (!text.empty() && !drawText(_rgba[1], text, 20, 20, color, kTransparent, 5, stream))
    LOG_F(ERROR, "%s", kTextFailure);
  return finish(finishRendering(_rgba[1], _i420[1], i420Out, stream));
}

}  // namespace Quelda::Algo
