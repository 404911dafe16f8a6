// The machine tests' way to a key of the main machine, whose states take one.
#pragma once

#include "quelda/sm/QueldaSM.hpp"

namespace Quelda::SM {

class QueldaSMTestAccess {
public:
  static PassKey<QueldaSM> key() { return QueldaSM::key(); }
};

}  // namespace Quelda::SM
