// The thermal core's shutter position shared between the thermal-core and camera simulators,
// as one 32-bit word in a small file that both map: the core writes it when a shutter
// command arrives, the camera reads it for every frame (closed: shutter frames).
#pragma once

#include <cstdint>
#include <string>

namespace sim {

class ShutterWord {
public:
  // Opens `path`, creating it (open shutter) when missing, and maps its word.
  explicit ShutterWord(const std::string& path);
  ~ShutterWord();
  ShutterWord(const ShutterWord&) = delete;
  ShutterWord& operator=(const ShutterWord&) = delete;

  // False, with the reason in error(), when the file could not be opened or mapped.
  bool valid() const { return word_ != nullptr; }
  const std::string& error() const { return error_; }

  bool closed() const;
  void set(bool closed);

private:
  std::uint32_t* word_ = nullptr;
  std::string error_;
};

}  // namespace sim
