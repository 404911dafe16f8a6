// PassKey: a token only its owner class can create, so that only that owner builds the
// states and sub-machines whose constructors ask for it.
#pragma once

template <typename Owner>
class PassKey {
  friend Owner;
  // User-provided (not defaulted) so that `PassKey<Owner>{}` cannot be aggregate-initialised
  // from outside the owner.
  PassKey() {}
};
