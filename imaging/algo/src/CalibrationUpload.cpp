// Reads calibration files and moves them to the device.
#include "CalibrationUpload.hpp"

#include <new>
#include <vector>

#include "loguru.hpp"
#include "quelda/algo/Status.hpp"
#include "quelda/core/FileUtils.hpp"

namespace Quelda::Algo::detail {

// Calibration data goes from disk through a temporary host vector to the device. The device array
// is allocated first, so a failed allocation costs no file access, and a file fault is logged with
// the caller's `kind` to tell the files apart.
bool readCalibration(std::string const& path, unsigned bytes, void* data, char const* kind) {
  const int status = readBlob(path, bytes, data);
  if (status == 0) return true;
  LOG_F(ERROR, "Configuration error: %s file fault (%d).", kind, status);
  return false;
}

int uploadCalibration(GpuResources& gpu, std::string const& path, unsigned count, char const* kind,
                      float*& out) {
  out = gpu.device<float>(count);
  if (out == nullptr) return kResourceFailure;
  std::vector<float> host;
  try {
    host.resize(count);
  } catch (std::bad_alloc const&) {
    return kResourceFailure;
  }
  if (!readCalibration(path, count * sizeof(float), host.data(), kind)) return kInvalidArgument;
  // The copy must be the blocking form: `host` is destroyed on return.
  if (cudaMemcpy(out, host.data(), count * sizeof(float), cudaMemcpyHostToDevice) != cudaSuccess)
    return kGpuFailure;
  return kOk;
}

}  // namespace Quelda::Algo::detail
