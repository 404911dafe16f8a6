// The platform base class and the registry that loads plug-in platforms from list files.
#include "reel/video_platform.hpp"

#include <dlfcn.h>

#include <fstream>

#include "reel/system_calls.hpp"

namespace KRL {

IVideoPlatform::IVideoPlatform(const std::string& name, const std::string& vendor, const std::string& version)
    : _name(name), _vendor(vendor), _version(version) {
  // The registry never owns a platform: platforms are static objects of their libraries.
  PlatformRegistry::instance().registerPlatform(
      std::shared_ptr<IVideoPlatform>(this, [](IVideoPlatform*) {}));
}

IVideoPlatform::~IVideoPlatform() = default;

std::string IVideoPlatform::getName() const {
  return _name;
}
std::string IVideoPlatform::getVendor() const {
  return _vendor;
}
std::string IVideoPlatform::getVersion() const {
  return _version;
}

PlatformRegistry::PlatformRegistry() : _vendorsFolder(kVendorsFolder) {}

PlatformRegistry& PlatformRegistry::instance() {
  static PlatformRegistry registry;
  return registry;
}

void PlatformRegistry::registerPlatform(std::shared_ptr<IVideoPlatform> platform) {
  std::lock_guard<std::mutex> lock(_mutex);
  _platforms.push_back(std::move(platform));
}

void PlatformRegistry::setVendorsFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(_mutex);
  _vendorsFolder = folder;
  if (_vendorsFolder.empty() || _vendorsFolder.back() != '/') _vendorsFolder += '/';
}

std::string PlatformRegistry::vendorsFolder() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _vendorsFolder;
}

namespace {
bool isListFile(const std::string& name) {
  static const std::string suffix = ".icd";
  return name.size() >= suffix.size() &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}
}  // namespace

void PlatformRegistry::loadPlugins() {
  const std::string folder = vendorsFolder();
  std::vector<std::string> names;
  if (!systemCalls().listFolder(folder.c_str(), names)) return;

  std::vector<std::string> lists;
  for (const auto& name : names) {
    if (isListFile(name)) lists.push_back(folder + name);
  }
  // A library loaded before is not initialised again, so its platforms register only once.
  // The handles stay open for the life of the process.
  for (const auto& list : lists) {
    std::ifstream in(list);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) systemCalls().dlopen(line.c_str(), RTLD_NOW | RTLD_GLOBAL);
  }
}

std::vector<std::shared_ptr<IVideoPlatform>> PlatformRegistry::getPlatforms() {
  loadPlugins();
  std::lock_guard<std::mutex> lock(_mutex);
  return _platforms;
}

}  // namespace KRL
