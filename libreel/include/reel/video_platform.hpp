// Video platforms (sources of capture devices) and the process-wide registry that holds them.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "reel/reel_export.h"
#include "reel/video_device.hpp"

namespace KRL {

// A platform registers itself on construction and must live as long as the process:
// the built-in one and those of plug-ins are static objects.
class REEL_EXPORT IVideoPlatform {
public:
  IVideoPlatform(const std::string& name, const std::string& vendor, const std::string& version);
  IVideoPlatform(const IVideoPlatform&) = delete;
  IVideoPlatform& operator=(const IVideoPlatform&) = delete;
  virtual ~IVideoPlatform();

  virtual std::vector<std::shared_ptr<IVideoDevice>> getDevices() = 0;
  virtual std::string getName() const;
  virtual std::string getVendor() const;
  virtual std::string getVersion() const;

private:
  std::string _name;
  std::string _vendor;
  std::string _version;
};

// Folder of the plug-in list files ("*.icd", one shared library per line).
inline constexpr const char* kVendorsFolder = "/etc/reel/vendors/";

class REEL_EXPORT PlatformRegistry {
public:
  static PlatformRegistry& instance();

  void registerPlatform(std::shared_ptr<IVideoPlatform> platform);
  // Loads every library named in the list files of the vendors folder; failures are skipped.
  void loadPlugins();
  // Loads the plug-ins, then returns the platforms in registration order.
  std::vector<std::shared_ptr<IVideoPlatform>> getPlatforms();

  // The folder loadPlugins reads; kVendorsFolder unless changed (tests use a folder of their own).
  void setVendorsFolder(const std::string& folder);
  std::string vendorsFolder() const;

private:
  PlatformRegistry();

  mutable std::mutex _mutex;  // guards the members below, never held while a plug-in loads
  std::vector<std::shared_ptr<IVideoPlatform>> _platforms;
  std::string _vendorsFolder;
};

}  // namespace KRL
