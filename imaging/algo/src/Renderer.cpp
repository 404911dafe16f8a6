// The renderer: placement of the visible frame in the broadcast frame, the composition of the
// IR layers, the text overlay and the I420 conversion on the renderer's streams.
#include "quelda/algo/Renderer.hpp"

#include <cstring>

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
const float4 kTransparent = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
const float4 kWhite = make_float4(255.0f, 255.0f, 255.0f, 255.0f);

}  // namespace

Renderer::Renderer(FrameConfig const& vis, FrameConfig const& irMap, FrameConfig const& result,
                   RendererConfig const& rendererConfig, bool defaultStream)
    : visConfig(vis),
      mapConfig(irMap),
      resultConfig(result),
      config(rendererConfig),
      blueMaskEnabled(rendererConfig.enableBlueMaskOverlay),
      useDefaultStream(defaultStream) {
  lastError = construct();
  initialized = lastError == 0 && font != nullptr;
}

// Each step stops construction at its first failure, so a failed step is what lastError shows.
int Renderer::construct() {
  if (!useDefaultStream) {
    if (cudaStreamCreate(&renderStream) != cudaSuccess || cudaStreamCreate(&emissionsStream) != cudaSuccess ||
        cudaStreamCreate(&uploadStream) != cudaSuccess || cudaStreamCreate(&downloadStream) != cudaSuccess ||
        cudaEventCreateWithFlags(&uploadDone, cudaEventBlockingSync) != cudaSuccess)
      return -1;
  }

  // Visible buffers hold whole UYVY frames (two bytes a pixel) whatever size the frame
  // record gives: mock-up frames are described by their pixel count only.
  visBytes = std::size_t{visConfig.pitch} * visConfig.height * 2;
  i420Bytes = static_cast<std::uint32_t>(resultConfig.width * resultConfig.height * 1.5);
  const std::size_t rgbaBytes = std::size_t{resultConfig.width} * resultConfig.height * 4;
  if (cudaMalloc(&visFrame, visBytes) != cudaSuccess || cudaMalloc(&storedFrame, visBytes) != cudaSuccess)
    return -1;
  for (unsigned char*& buffer : rgba)
    if (cudaMalloc(&buffer, rgbaBytes) != cudaSuccess) return -1;
  for (unsigned char*& buffer : i420)
    if (cudaMalloc(&buffer, i420Bytes) != cudaSuccess) return -1;
  if (cudaMalloc(&registration, kRegistrationCount * sizeof(float)) != cudaSuccess) return -1;

  float coefficients[kRegistrationCount];
  if (const int status = readBlob(config.visRegFile, sizeof coefficients, coefficients); status != 0) {
    LOG_F(ERROR, "Configuration error: VisReg file fault (%d).", status);
    return -20;
  }
  if (cudaMemcpy(registration, coefficients, sizeof coefficients, cudaMemcpyHostToDevice) != cudaSuccess)
    return -10;

  if (cudaMalloc(&resToVisMat, 9 * sizeof(float)) != cudaSuccess) return -1;
  std::uint32_t rect[4];  // top, left, bottom, right, inclusive
  if (const int status = readBlob(config.innerRectFile, sizeof rect, rect); status != 0) {
    LOG_F(ERROR, "Configuration error: InnerRect file fault (%d).", status);
    return -20;
  }
  if (const int status = place(rect); status != 0) return status;
  if (const int status = calcResToVisMat(config.rotateVIS180); status != 0) return status;

  // Without the font the renderer stays unusable, though nothing else failed.
  font.reset(cudaFont::Create(kFontPath, kFontSize));
  return 0;
}

// Fits the inner rectangle into the result frame, keeping its aspect, centred.
int Renderer::place(const std::uint32_t rect[4]) {
  const std::uint32_t top = rect[0], left = rect[1], bottom = rect[2], right = rect[3];
  if (bottom < top || right < left) {
    LOG_F(ERROR, "Configuration error: InnerRect file holds no rectangle (%u, %u, %u, %u).", top, left,
          bottom, right);
    return -20;
  }
  const std::uint64_t w = std::uint64_t{right} - left + 1, h = std::uint64_t{bottom} - top + 1;
  const std::uint32_t W = resultConfig.width, H = resultConfig.height;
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
  placement = p;
  return 0;
}

Renderer::~Renderer() {
  font.reset();
  releaseAll();
}

// Buffers, then streams, then the event; the first release that fails ends it.
int Renderer::releaseAll() {
  void* buffers[] = {visFrame, storedFrame, rgba[0], rgba[1],      rgba[2],
                     i420[0],  i420[1],     i420[2], registration, resToVisMat};
  for (void* buffer : buffers)
    if (cudaFree(buffer) != cudaSuccess) return -10;
  for (cudaStream_t stream : {renderStream, emissionsStream, uploadStream, downloadStream})
    if (stream != nullptr && cudaStreamDestroy(stream) != cudaSuccess) return -10;
  if (uploadDone != nullptr && cudaEventDestroy(uploadDone) != cudaSuccess) return -10;
  return 0;
}

int Renderer::calcResToVisMat(bool rotate180) {
  const Placement& p = placement;
  const float d = p.d;
  float m[9];
  if (rotate180) {
    const float mx[9] = {-d,   0.0f, d * static_cast<float>(p.width - 1) + static_cast<float>(p.left),
                         0.0f, -d,   d * static_cast<float>(p.height - 1) + static_cast<float>(p.top),
                         0.0f, 0.0f, 1.0f};
    std::memcpy(m, mx, sizeof m);
  } else {
    const float mx[9] = {d,    0.0f, static_cast<float>(p.left), 0.0f, d, static_cast<float>(p.top), 0.0f,
                         0.0f, 1.0f};
    std::memcpy(m, mx, sizeof m);
  }
  if (cudaMemcpy(resToVisMat, m, sizeof m, cudaMemcpyHostToDevice) != cudaSuccess) return -10;
  return lastError = 0;
}

int Renderer::setBMEnable(bool enable) {
  blueMaskEnabled = enable;
  return 0;
}

int Renderer::uploadFrame(unsigned char const* uyvyFrame, bool keep) {
  if (!initialized) return lastError = -4;
  // A frame record may name fewer bytes than a UYVY frame (mock-ups) or more (driver
  // padding); never read or write past either.
  const std::size_t bytes = std::min<std::size_t>(visConfig.size, visBytes);
  // Keeping holds the stored frame's lock until the upload event covers the copy, so an
  // emissions rendering that takes the lock next waits for the new stored frame.
  std::unique_lock<std::mutex> lock(storedMutex, std::defer_lock);
  if (keep) lock.lock();
  if (cudaMemcpyAsync(visFrame, uyvyFrame, bytes, cudaMemcpyHostToDevice, uploadStream) != cudaSuccess)
    return lastError = -10;
  if (keep) {
    if (cudaMemcpyAsync(storedFrame, visFrame, visBytes, cudaMemcpyDeviceToDevice, uploadStream) !=
        cudaSuccess)
      return lastError = -10;
    stored = true;
    storedTimeStamp = getTimeStampedFormattedString(false);
  }
  if (!useDefaultStream && cudaEventRecord(uploadDone, uploadStream) != cudaSuccess) return lastError = -10;
  return lastError = 0;
}

int Renderer::waitForFrameUploadCompletion() {
  if (!initialized) return lastError = -4;
  if (!useDefaultStream && cudaEventSynchronize(uploadDone) != cudaSuccess) return -10;
  return lastError = 0;
}

int Renderer::downloadFrame(unsigned char* uyvyFrame) {
  if (!initialized) return lastError = -4;
  if (useDefaultStream)
    return lastError =
               cudaMemcpy(uyvyFrame, visFrame, visBytes, cudaMemcpyDeviceToHost) == cudaSuccess ? 0 : -10;
  if (cudaMemcpyAsync(uyvyFrame, visFrame, visBytes, cudaMemcpyDeviceToHost, downloadStream) != cudaSuccess ||
      cudaStreamSynchronize(downloadStream) != cudaSuccess)
    return lastError = -10;
  return lastError = 0;
}

int Renderer::makeFrameFromHeatMap(unsigned char const* heatMap) {
  if (!initialized) return lastError = -4;
  cuWarpPoly2Linear_mono8_UYVY(heatMap, mapConfig.width, mapConfig.height, mapConfig.pitch, visFrame,
                               visConfig.width, visConfig.height, visConfig.pitch, registration, 0,
                               downloadStream);
  return lastError = 0;
}

cudaError_t Renderer::drawText(unsigned char* image, const std::string& text, int x, int y, float4 color,
                               float4 background, int padding, cudaStream_t stream) {
  // The whole result buffer, rows W apart: texts are placed in result pixels, bands included.
  return font->OverlayText(image, IMAGE_RGBA8, resultConfig.width, resultConfig.height, text.c_str(), x, y,
                           color, background, padding, stream)
             ? cudaSuccess
             : cudaErrorLaunchFailure;
}

// Converts the RGBA buffer to I420 and hands it to the host.
int Renderer::finishRendering(unsigned char* image, unsigned char* converted, unsigned char* i420Out,
                              cudaStream_t stream) {
  cuRGBAToI420(image, converted, resultConfig.width, resultConfig.height, stream);
  if (useDefaultStream)
    return cudaMemcpy(i420Out, converted, i420Bytes, cudaMemcpyDeviceToHost) == cudaSuccess ? 0 : -10;
  if (cudaMemcpyAsync(i420Out, converted, i420Bytes, cudaMemcpyDeviceToHost, stream) != cudaSuccess ||
      cudaStreamSynchronize(stream) != cudaSuccess)
    return -10;
  return 0;
}

int Renderer::renderAugmentedVis(layers_array& layers, unsigned char* i420Out,
                                 std::vector<text_overlay>& texts) {
  if (!initialized) return lastError = -4;
  const std::size_t rgbaBytes = std::size_t{resultConfig.width} * resultConfig.height * 4;
  if (!useDefaultStream && cudaStreamWaitEvent(renderStream, uploadDone, 0) != cudaSuccess)
    return lastError = -10;
  if (cudaMemsetAsync(rgba[0], 0, rgbaBytes, renderStream) != cudaSuccess) return lastError = -10;

  cuComposeAll(visFrame, visConfig.width, visConfig.height, visConfig.pitch, layers, mapConfig.width,
               mapConfig.height, mapConfig.pitch, rgba[0] + placement.offsetBytes, placement.width,
               placement.height, resultConfig.width, resToVisMat, registration, renderStream);

  bool textFailed = false;
  for (const text_overlay& t : texts)
    textFailed |=
        drawText(rgba[0], t.text, t.x, t.y, t.color, t.bgColor, t.bgPadding, renderStream) != cudaSuccess;
  if (textFailed) LOG_F(ERROR, "Problem augmenting text overlay");

  return lastError = finishRendering(rgba[0], i420[0], i420Out, renderStream);
}

int Renderer::renderEmissionAugmentedVis(unsigned const* emissions, unsigned const* blueMask,
                                         unsigned char* i420Out, std::string& text, float4 color, bool second,
                                         bool useStored) {
  if (!initialized) return lastError = -4;
  const std::size_t rgbaBytes = std::size_t{resultConfig.width} * resultConfig.height * 4;
  unsigned char* const target = second ? rgba[2] : rgba[1];
  // The stored frame may not change until this rendering is done with it. The lock comes
  // before the wait so that the wait covers the copy of the latest stored frame.
  std::unique_lock<std::mutex> lock(storedMutex, std::defer_lock);
  if (useStored) lock.lock();
  if (!useDefaultStream && cudaStreamWaitEvent(emissionsStream, uploadDone, 0) != cudaSuccess)
    return lastError = -10;
  if (cudaMemsetAsync(target, 0, rgbaBytes, emissionsStream) != cudaSuccess) return lastError = -10;

  const unsigned char* source = visFrame;
  std::string label;
  if (useStored && stored) {
    source = storedFrame;
    label = kStoredLabel + storedTimeStamp;
  }

  cuComposeEmissions(source, visConfig.width, visConfig.height, visConfig.pitch, emissions, blueMask,
                     mapConfig.width, mapConfig.height, mapConfig.pitch, target + placement.offsetBytes,
                     placement.width, placement.height, resultConfig.width, resToVisMat, registration,
                     blueMask != nullptr && blueMaskEnabled, emissionsStream);

  if (!text.empty() && drawText(target, text, 20, 20, color, kTransparent, 5, emissionsStream) != cudaSuccess)
    LOG_F(ERROR, "Problem augmenting text overlay");
  if (!label.empty() &&
      drawText(target, label, 20, 45, kWhite, kTransparent, 5, emissionsStream) != cudaSuccess)
    LOG_F(ERROR, "Problem augmenting text overlay");

  return lastError = finishRendering(target, second ? i420[2] : i420[1], i420Out, emissionsStream);
}

// No caller in the system; shares the emissions rendering's stream and first pair of buffers.
int Renderer::renderSaftyAugmentedVis(unsigned* detection, unsigned* hotSpots, unsigned char* i420Out,
                                      std::string& text, float4 color) {
  if (!initialized) return lastError = -4;
  const std::size_t rgbaBytes = std::size_t{resultConfig.width} * resultConfig.height * 4;
  if (!useDefaultStream && cudaStreamWaitEvent(emissionsStream, uploadDone, 0) != cudaSuccess)
    return lastError = -10;
  if (cudaMemsetAsync(rgba[1], 0, rgbaBytes, emissionsStream) != cudaSuccess) return lastError = -10;
  cuComposeSafety(visFrame, visConfig.width, visConfig.height, visConfig.pitch, detection, hotSpots,
                  mapConfig.width, mapConfig.height, mapConfig.pitch, rgba[1] + placement.offsetBytes,
                  placement.width, placement.height, resultConfig.width, resToVisMat, registration,
                  emissionsStream);
  if (!text.empty() &&
      drawText(rgba[1], text, 20, 20, color, kTransparent, 5, emissionsStream) != cudaSuccess)
    LOG_F(ERROR, "Problem augmenting text overlay");
  return lastError = finishRendering(rgba[1], i420[1], i420Out, emissionsStream);
}

}  // namespace Quelda::Algo
