// Out-of-line members of the device interface and the library's exception.
#include "reel/video_device.hpp"

namespace KRL {

KRLException::KRLException(const char* message) : std::invalid_argument(message) {}

IVideoDevice::~IVideoDevice() = default;

}  // namespace KRL
