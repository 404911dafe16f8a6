// Stand-in detection workers: they fire their done events only (see IRWorkers.hpp).
#include "IRWorkers.hpp"

#include "loguru.hpp"

namespace Quelda::SM::Workers {

namespace {

// A worker that names its thread and fires one of the subsystem's own events.
std::function<void()> firing(std::weak_ptr<IRContext> context, char const* thread,
                             std::shared_ptr<TARN::Event> IRContext::*done) {
  return [context = std::move(context), thread, done] {
    if (thread != nullptr) loguru::set_thread_name(thread);
    auto c = context.lock();
    if (!c) return;
    if (done != nullptr) IRContext::fire((*c).*done);
  };
}

}  // namespace

std::function<void()> safetyDetection(std::weak_ptr<IRContext> context) {
  return firing(std::move(context), "Safety classifier", &IRContext::safetyDetectionDone);
}

std::function<void()> safetyMap(std::weak_ptr<IRContext> context) {
  return firing(std::move(context), "Safety map gen", nullptr);
}

std::function<void()> emissionsDetection(std::weak_ptr<IRContext> context) {
  return firing(std::move(context), "Emissions detector", &IRContext::emissionsDetectionDone);
}

std::function<void()> emissionsMap(std::weak_ptr<IRContext> context) {
  return firing(std::move(context), "Emissions map gen", nullptr);
}

std::function<void()> emissionsFinalization(std::weak_ptr<IRContext> context) {
  return firing(std::move(context), nullptr, nullptr);
}

std::function<void()> badPixelsOverlay(std::weak_ptr<IRContext> context) {
  return firing(std::move(context), "BadPixels map gen", nullptr);
}

std::function<void()> motionMask(std::weak_ptr<IRContext> context) {
  return firing(std::move(context), "Motion mask generation", &IRContext::motionMaskDone);
}

}  // namespace Quelda::SM::Workers
