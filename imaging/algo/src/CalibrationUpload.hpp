// Calibration files of the algorithm objects: read whole, then copied to the device.
#pragma once

#include <string>

#include "GpuResources.hpp"

namespace Quelda::Algo::detail {

// Reads the first `bytes` of `path` into `data`. A missing or short file logs ERROR
// "Configuration error: <kind> file fault (<readBlob status>)." and gives false.
bool readCalibration(std::string const& path, unsigned bytes, void* data, char const* kind);

// Allocates `count` floats on the device into `out`, reads them from `path` and uploads
// them (the host copy is released at once). 0, -1 (allocation), -20 (file, logged as
// readCalibration does) or -10 (copy).
int uploadCalibration(GpuResources& gpu, std::string const& path, unsigned count, char const* kind,
                      float*& out);

}  // namespace Quelda::Algo::detail
