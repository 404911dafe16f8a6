// The IR sub-machine's groups of shared maps use the one map guard of the core.
#pragma once

#include "quelda/core/MapGuard.hpp"

namespace Quelda::IR {

using MapGuard = Quelda::MapGuard;

}  // namespace Quelda::IR
