// The renderer of the augmented video: the visible frame in grey with the IR results as
// coloured layers and text, converted to I420 for the streams, and the emissions picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "gpu/runtime.hpp"
#include "kernels/layers_array.h"
#include "quelda/algo/Status.hpp"
#include "quelda/core/AlgoConfig.hpp"
#include "quelda/core/FrameConfig.hpp"
#include "quelda/core/SharedValue.hpp"

class cudaFont;

namespace Quelda::Algo {

// A text drawn over a rendered frame, at (x, y) in result pixels, colours RGBA in 0..255.
struct text_overlay {
  std::string text;
  int x = 0;
  int y = 0;
  float4 color = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
  float4 bgColor = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
  int bgPadding = 0;
};

namespace detail {
class GpuResources;
}

// The visible loop renders the live views and uploads frames; the emissions-image writer
// renders the emissions picture at the same time, on its own stream and buffers.
class Renderer : public AlgoObject {
public:
  using RendererConfig = Quelda::Algo::RendererConfig;

  // vis: the visible UYVY frames (pitch in pixels); irMap: the IR map geometry; result: the
  // broadcast frame {W, H, W, W * H * 4}.
  Renderer(FrameConfig const& vis, FrameConfig const& irMap, FrameConfig const& result,
           RendererConfig const& config, bool useDefaultStream);
  ~Renderer();

  // Copies a host UYVY frame to the device (at most one frame of the visible geometry); with
  // `keep` it also becomes the stored frame, stamped with the present time. The copy runs
  // on: the host frame must stay as it is until waitForFrameUploadCompletion returns.
  int uploadFrame(unsigned char const* uyvyFrame, bool keep);
  int waitForFrameUploadCompletion();
  // Copies the device visible frame, width * height * 2 bytes of UYVY, to the host.
  int downloadFrame(unsigned char* uyvyFrame);
  // Fills the device visible frame with a grey mock-up warped from the 8-bit heat-map image
  // (device, map geometry).
  int makeFrameFromHeatMap(unsigned char const* heatMap);

  // The live view: layers over the visible frame, then the texts; I420 of W * H * 1.5 bytes.
  int renderAugmentedVis(layers_array& layers, unsigned char* i420Out, std::vector<text_overlay>& texts);
  // The emissions picture: emissions map in red, blue-mask map (may be null) in blue, `text`
  // at (20, 20); over the stored frame, labelled with its time, when `useStored` and a frame
  // was stored. `second` renders into the second pair of buffers.
  int renderEmissionAugmentedVis(unsigned const* emissions, unsigned const* blueMask, unsigned char* i420Out,
                                 std::string& text, float4 color, bool second, bool useStored);
  // The safety picture: detection classes and hot spots over the live frame, `text` at (20, 20).
  int renderSaftyAugmentedVis(unsigned* detection, unsigned* hotSpots, unsigned char* i420Out,
                              std::string& text, float4 color);

  int calcResToVisMat(bool rotate180);
  int setBMEnable(bool enable);

private:
  struct Placement {
    std::uint32_t top = 0, left = 0;      // the inner rectangle's first row and column
    std::uint32_t width = 0, height = 0;  // displayed width and height
    std::uint32_t offsetX = 0, offsetY = 0;
    std::size_t offsetBytes = 0;  // of the first displayed pixel in an RGBA result buffer
    float d = 1.0f;               // visible pixels per displayed pixel
  };
  enum StreamIndex { kRenderStream, kEmissionsStream, kUploadStream, kDownloadStream, kStreamCount };

  int construct();
  int place(const std::uint32_t rect[4]);
  bool drawText(unsigned char* rgba, const std::string& text, int x, int y, float4 color, float4 background,
                int padding, cudaStream_t stream);
  int takeFrame(unsigned char* copy, bool useStored, std::string& label, cudaStream_t stream);
  int startRendering(unsigned char* rgba, cudaStream_t stream);
  int finishRendering(unsigned char* rgba, unsigned char* i420, unsigned char* i420Out, cudaStream_t stream);

  FrameConfig _vis;
  FrameConfig _map;
  FrameConfig _result;
  RendererConfig _config;
  SharedValue<bool> _blueMaskEnabled;  // written by the Web-UI thread
  bool _useDefaultStream;

  std::unique_ptr<detail::GpuResources> _gpu;
  std::size_t _visBytes = 0;   // one UYVY frame of the visible geometry
  std::size_t _rgbaBytes = 0;  // W * H * 4
  std::size_t _i420Bytes = 0;  // (uint32)(W * H * 1.5)
  unsigned char* _visFrame = nullptr;
  unsigned char* _storedFrame = nullptr;
  unsigned char* _pictureFrame[2] = {};  // the frame each pair of picture buffers is drawn over
  unsigned char* _rgba[3] = {};          // live, emissions, second emissions
  unsigned char* _i420[3] = {};
  float* _registration = nullptr;  // 12 coefficients, visible pixel to map column and row
  float* _resToVisMat = nullptr;   // 3 x 3, result pixel to visible pixel
  // Renderings hold it shared until their stream is done with the matrix; the Web UI's
  // rotation change rewrites the matrix only while it is held alone.
  std::shared_mutex _matrixMutex;
  Placement _placement;
  cudaStream_t _streams[kStreamCount] = {};  // all null with the default stream
  cudaEvent_t _uploadDone = nullptr;

  // Guarded by the object's lock (written by the visible loop's uploads, copied out by the
  // picture renderings): the visible and stored frames, whether there is a stored frame,
  // and its time stamp.
  bool _stored = false;
  std::string _storedTimeStamp;

  std::unique_ptr<cudaFont> _font;
};

}  // namespace Quelda::Algo
