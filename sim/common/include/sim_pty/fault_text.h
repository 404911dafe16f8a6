// Fault texts as the simulators' --fault options and "fault" control lines take them:
// "KIND[,key=value]...", with numbers in decimal or 0x-prefixed hexadecimal.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// A value of an enumeration and the name fault texts give it.
template <class E>
struct Named {
  const char* name;
  E value;
};

// The name of `value` in `table`; "?" when the table lacks it.
template <class E, std::size_t N>
std::string nameOf(const Named<E> (&table)[N], E value) {
  for (const auto& entry : table) {
    if (entry.value == value) return entry.name;
  }
  return "?";
}

using FaultItems = std::vector<std::pair<std::string, std::string>>;  // key, value

// Splits `text` at its commas into the kind and the items after it, each at its first '=';
// false (with `error` set) when an item has no '='.
bool splitFaultText(const std::string& text, std::string& kind, FaultItems& items, std::string& error);

// Splits `text` and looks its kind up in `kinds`; false (with `error` set) on an unknown kind or
// an item without '='.
template <class E, std::size_t N>
bool readFaultText(const std::string& text, const Named<E> (&kinds)[N], E& kind, FaultItems& items,
              std::string& error) {
  std::string name;
  if (!splitFaultText(text, name, items, error)) return false;
  for (const auto& entry : kinds) {
    if (name == entry.name) {
      kind = entry.value;
      return true;
    }
  }
  error = "unknown misbehaviour '" + name + "'";
  return false;
}

// Decimal or 0x-prefixed hexadecimal without a sign, within [0, max].
bool parseNumber(const std::string& text, unsigned long max, unsigned long& out);

}  // namespace sim
