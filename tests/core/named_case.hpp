// Parameterised test cases that print and name themselves by their `name` field.
#pragma once

#include <ostream>
#include <string>

namespace core_tests {

// Name generator for INSTANTIATE_TEST_SUITE_P.
inline auto const caseName = [](auto const& param) { return std::string(param.param.name); };

}  // namespace core_tests

// Lets gtest print a case as its name instead of a byte dump; use beside the case type.
#define PRINT_CASE_BY_NAME(Case)                                   \
  [[maybe_unused]] void PrintTo(Case const& c, std::ostream* os) { \
    *os << c.name;                                                 \
  }
