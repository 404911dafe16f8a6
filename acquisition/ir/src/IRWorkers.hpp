// The detection workers of Routine's regions, as actions of their internal transitions.
// Each locks what it needs at every run; a missing resource or a failed step logs and raises
// the critical error, except in the motion-mask worker, whose failures are warnings only.
#pragma once

#include <functional>
#include <memory>

#include "IRContext.hpp"

namespace Quelda::SM::Workers {

std::function<void()> safetyDetection(std::weak_ptr<IRContext> context);
std::function<void()> safetyMap(std::weak_ptr<IRContext> context);
std::function<void()> emissionsDetection(std::weak_ptr<IRContext> context);
std::function<void()> emissionsMap(std::weak_ptr<IRContext> context);
std::function<void()> emissionsFinalization(std::weak_ptr<IRContext> context);
std::function<void()> badPixelsOverlay(std::weak_ptr<IRContext> context);
std::function<void()> motionMask(std::weak_ptr<IRContext> context);

}  // namespace Quelda::SM::Workers
