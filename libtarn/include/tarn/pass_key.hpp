// PassKey: a token only its owner can create, guarding the constructors of its states and sub-machines.
#pragma once

template <typename Owner>
class PassKey {
  friend Owner;
  // User-provided (not defaulted) so that `PassKey<Owner>{}` cannot be aggregate-initialised
  // from outside the owner.
  PassKey() {}
};
