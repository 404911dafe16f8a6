// The detection workers of Routine's regions, as actions of their internal transitions.
//
// Minimal stand-ins until the detection workers land: each runs its detection step where it
// is cheap to do so and fires its done event, so the events chain through the aggregated
// triggers as they will. Replaced by the workers' own implementation.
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
